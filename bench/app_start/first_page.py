#!/usr/bin/python3
"""The app's real first page against the floor, a minimal WebKitGTK window (see run.sh).
Usage: first_page.py APP FLOOR_BIN FLOOR_HTML MATCH PAGE_TEXT WEB WORK ROUNDS CODES BIG
Prints one line per round and a summary; exits 1 when a median ratio is over its target."""
import os
import re
import subprocess
import sys
import time

APP, FLOOR, FLOOR_HTML, MATCH, PAGE_TEXT, WEB, WORK = sys.argv[1:8]
ROUNDS, CODES, BIG = (int(a) for a in sys.argv[8:11])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/integration"))
from window_tools import Peers, control, hits, keys, sign_in, stop, typed, wait  # noqa: E402

PASSWORD = "correct horse battery staple"
SETTLE = int(os.environ.get("BENCH_SETTLE", 8))  # seconds a listed window is left before its memory is read
LIST_WAIT = int(os.environ.get("BENCH_LIST_WAIT", 300))  # seconds the first unlock may take to list every code
TARGETS = {"lock page": 1.08, "unlock to list": 1.3, "memory": 1.2}
# BENCH_ROWS=lock (the start to the lock page, small account), unlock (the unlock rows, no memory
# readings) or memory (the big account alone): a quicker loop while working on one row.
# BENCH_SIZES=few or many keeps one account size.
ROWS = os.environ.get("BENCH_ROWS", "all")
LOCK_ONLY, UNLOCK_ONLY, ONLY_MEMORY = ROWS == "lock", ROWS == "unlock", ROWS == "memory"
SIZES = ["few"] if LOCK_ONLY else ["many"] if ONLY_MEMORY else os.environ.get("BENCH_SIZES", "few,many").split(",")
# BENCH_APP_B: other builds of the app (separated by ":"), run in the same rounds on the same account (A/B).
APPS_B = [a for a in os.environ.get("BENCH_APP_B", "").split(":") if a]


def homes(name):
    """A private home for one window kind, kept across its rounds as a user's is across starts."""
    base = f"{WORK}/{name}"
    env = dict(os.environ, HOME=f"{base}/home", XDG_RUNTIME_DIR=f"{base}/run", XDG_DATA_HOME=f"{base}/data",
               XDG_CONFIG_HOME=f"{base}/config", XDG_CACHE_HOME=f"{base}/cache")
    for d in ("home", "run", "data", "config", "cache"):
        os.makedirs(f"{base}/{d}", mode=0o700, exist_ok=True)
    return env


def pss_kb(pid, parts=None):
    """Proportional set size of a process and all its descendants (WebKit's web and network
    processes); each program's share is added into `parts` when given."""
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo += [int(c) for c in subprocess.run(["pgrep", "-P", str(p)], capture_output=True, text=True).stdout.split()]
    total = 0
    for p in tree:
        try:
            kb = int(re.search(r"^Pss:\s+(\d+)", open(f"/proc/{p}/smaps_rollup").read(), re.M)[1])
            name = open(f"/proc/{p}/comm").read().strip()
        except (OSError, TypeError):
            continue
        total += kb
        if os.environ.get("BENCH_KEEP"):  # kept with the work folder, to see where the memory goes
            with open(f"{WORK}/smaps-{pid}-{name}-{p}-{int(time.time())}.txt", "w") as out:
                out.write(open(f"/proc/{p}/smaps").read())
        if parts is not None:
            parts[name] = parts.get(name, 0) + kb
    return total


def match(*args, timeout=60000):
    out = subprocess.run([MATCH, *args, str(timeout)], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"FAIL: {' '.join(args[:2])}: {out.stderr.strip()}")
    return out.stdout.strip()


def todos_count(pid):
    """The count of the list's "Todos" filter as the page reads it to a screen reader; None while
    the page shows no list."""
    out = subprocess.run([PAGE_TEXT, str(pid)], capture_output=True, text=True, timeout=60).stdout
    got = re.search(r"^(?:link|push button|list item)\tTodos\s*([\d.]+)", out, re.M)
    if not got and not re.search(r"^document web\t", out, re.M):
        return "no page"  # the web view's tree is not joined to the screen reader's (seen on a loaded machine)
    return int(got[1].replace(".", "")) if got else None


PERIOD = 30  # the codes' period, in seconds


def early_in_period():
    """Waits until early in a code period. A list drawn from there, and its reference picture, show
    codes that neither change nor show their next code and red timers (the last 5 s) before the
    list is drawn: the picture matches on the page, not on the clock."""
    phase = time.time() % PERIOD
    if not 1 <= phase < 10:
        time.sleep((PERIOD - phase + 1) % PERIOD)


def monotonic_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000


class Window:
    def __init__(self, name, cmd, env):
        self.name, self.log = name, open(f"{WORK}/{name}.log", "a")
        self.t0 = monotonic_ms()
        # The log's own clock marks, to read a window's own lines against the benchmark's.
        self.log.write(f"--- started at {self.t0:.1f} ms (CLOCK_MONOTONIC)\n")
        self.log.flush()
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        # xdotool can hang in a read while windows come and go: each look is bounded, then retried.
        self.wid = wait(f"the {name} window appears",
                        lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Morvalen$"],
                                               capture_output=True, text=True, timeout=10).stdout.split("\n")[0], 60)

    def focus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.wid], check=True)

    def keep(self, picture):
        match("settle", self.wid, picture)

    def drawn(self, picture, share):
        t = float(match("wait", self.wid, picture, str(share)))
        self.log.write(f"--- drawn at {t:.1f} ms\n")
        self.log.flush()
        return t

    def unlock(self):
        """Types the password; the time Return was sent (early in a code period, for the app)."""
        self.focus()
        typed(PASSWORD)
        if not self.name.startswith("floor"):
            early_in_period()
        t = monotonic_ms()
        keys("Return")
        return t

    def close(self):
        stop(self.proc)


def share_for(a, b):
    """What still counts as page `b`: a quarter of the way from the picture before it (codes tick,
    the caret blinks), at most 2 % of the window."""
    d = float(subprocess.run([MATCH, "diff", a, b], capture_output=True, text=True).stdout)
    return min(0.02, d / 4)


def prepare(name, codes):
    """An account with `codes` codes made on another device, signed in once in the app from the
    keyboard; the app then starts on its lock page as for a returning user."""
    email = f"{name}-{int(time.time())}@example.com"
    peers("register", name, email=email, password=PASSWORD)
    t = time.time()
    peers("addCodes", name, count=codes)
    print(f"{name}: {codes} codes added by another device in {time.time() - t:.1f} s", flush=True)
    env = homes(f"app-{name}")
    w = Window(f"app-{name}", [APP], env)
    seen = hits().get("GET /v1/spaces/me", 0)
    sign_in(w.wid, f"{WORK}/probe.png", email, PASSWORD, f"{WORK}/{name}-signin-failed.png")
    t = time.time()
    # Unlocked, the frame reads the passwords space.
    wait("the window signs in", lambda: hits().get("GET /v1/spaces/me", 0) > seen, 120)
    # The pull has stored every code once the service is asked for no more pages of items.
    def pulled():
        return sum(v for k, v in hits().items() if k.startswith("GET ") and "/items" in k)
    last, still = pulled(), 0
    while still < 5:
        time.sleep(1)
        now = pulled()
        still = still + 1 if now == last else 0
        last = now
    print(f"{name}: {last} item reads in all", flush=True)
    subprocess.run(["import", "-window", w.wid, f"{WORK}/{name}-signed-in.png"], capture_output=True)
    print(f"{name}: signed in and listed in {time.time() - t:.1f} s", flush=True)
    time.sleep(2)
    w.close()
    return env


def first_pictures(w, lock, shown, codes=None):
    """The lock page as drawn once it settles, and the list it leads to: the page must first leave the
    lock page (which stays still while the key is derived) before it settles again. With `codes`, the
    list is kept only once its "Todos" filter counts them all: a still page may be a loading one."""
    w.keep(lock)
    if LOCK_ONLY:
        return lock, shown
    sent = w.unlock()
    match("change", w.wid, lock, "0.02")
    w.keep(shown)
    if codes is not None:
        end, n = time.time() + LIST_WAIT, None
        blind = time.time() + 30
        while (n := todos_count(w.proc.pid)) != codes and time.time() < end and not (n == "no page" and time.time() > blind):
            time.sleep(1)  # sparingly: a screen reader's walk takes the page's time
        if n == "no page":
            print(f"{w.name}: the screen reader sees no page in this window; its list is kept unchecked", flush=True)
        elif n != codes:
            subprocess.run(["import", "-window", w.wid, f"{WORK}/{w.name}-unlisted.png"], capture_output=True)
            raise SystemExit(f"FAIL: {w.name}: {LIST_WAIT} s after unlock its list counts {n} codes, not {codes}")
        print(f"{w.name}: first unlock listed {codes} codes after {(monotonic_ms() - sent) / 1000:.1f} s", flush=True)
        early_in_period()
        w.keep(shown)
    return lock, shown


def app_round(name, env, refs, app=APP, tag="app"):
    w = Window(f"{tag}-{name}", [app], env)
    lock, shown = refs
    if lock is None:  # the first start keeps the lock page and the list it leads to
        refs = first_pictures(w, f"{WORK}/{tag}-{name}-lock.pic", shown, COUNTS[name])
        w.close()
        return refs, None
    t_lock = w.drawn(lock, share_lock[tag + name])
    if LOCK_ONLY:
        w.close()
        return refs, (t_lock - w.t0, None, None)
    if os.environ.get("BENCH_KEEP"):
        time.sleep(SETTLE)
        pss_kb(w.proc.pid, parts.setdefault(f"{tag} {name}, locked", {}))
    sent = w.unlock()
    t_list = w.drawn(shown, share_list[tag + name])
    # The screen reader's tree may follow the pixels by a moment.
    end = time.time() + 10
    while (n := todos_count(w.proc.pid)) != COUNTS[name] and time.time() < end:
        time.sleep(0.5)
    if n == "no page":
        print(f"{tag} {name}: the screen reader sees no page in this window; its count is not checked", flush=True)
    elif n != COUNTS[name]:
        raise SystemExit(f"FAIL: {tag} {name}: the list's picture matched, but its filter counts {n} codes, not {COUNTS[name]}")
    kb = 0
    if not UNLOCK_ONLY:
        time.sleep(SETTLE)  # settled: what a user leaves running
        kb = pss_kb(w.proc.pid, parts.setdefault(f"{tag} {name}", {}))
    w.close()
    return refs, (t_lock - w.t0, t_list - sent, kb)


def floor_memory(name, n, env):
    """The floor of memory: the codes held in a page and drawn as plain rows, with no key derivation
    left behind (the app's ends with its worker)."""
    w = Window(f"floor-{name}-rows", [FLOOR, f"file://{FLOOR_HTML}#rows={n}"], env)
    w.keep(f"{WORK}/floor-{name}-rows.pic")
    time.sleep(SETTLE)
    kb = pss_kb(w.proc.pid, parts.setdefault(f"floor {name}", {}))
    w.close()
    return kb


def floor_round(name, page, env, refs):
    w = Window(f"floor-{name}", [FLOOR, page], env)
    lock, listed = refs
    if lock is None:
        refs = first_pictures(w, f"{WORK}/floor-{name}-lock.pic", listed)
        w.close()
        return refs, None
    t_lock = w.drawn(lock, share_lock["floor-" + name])
    if LOCK_ONLY:
        w.close()
        return refs, (t_lock - w.t0, None, None)
    sent = w.unlock()
    t_list = w.drawn(listed, share_list["floor-" + name])
    w.close()
    kb = 0 if UNLOCK_ONLY else floor_memory(name, int(page.split("=")[-1]), env)
    return refs, (t_lock - w.t0, t_list - sent, kb)


def median(xs):
    return sorted(xs)[len(xs) // 2]


service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787"], cwd=WEB,
                           stdout=subprocess.DEVNULL, stderr=open(f"{WORK}/service.log", "w"))
peers = None
COUNTS = {"few": CODES, "many": BIG}
share_lock, share_list = {}, {}
parts = {}  # kB per program, summed over the rounds
try:
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    # Room for the big account's codes beside its preferences: the service's limit per vault is raised.
    values = control("GET", "/__control/config")["document"]["values"]
    values.setdefault("limits", {})["itemsPerVault"] = max(BIG + 100, values.get("limits", {}).get("itemsPerVault", 0))
    control("POST", "/__control/config", {"values": values})
    peers = Peers(WEB, open(f"{WORK}/peers.log", "w"))
    results = {}
    for name, n in (("few", CODES), ("many", BIG)):
        if name not in SIZES:
            continue
        env = prepare(name, n)
        floor_env = homes(f"floor-{name}")
        page = f"file://{FLOOR_HTML}#lock={n}"
        app_refs, _ = app_round(name, env, (None, f"{WORK}/app-{name}-list.pic"))
        b_refs = [app_round(name, env, (None, f"{WORK}/appb{i}-{name}-list.pic"), b, f"appb{i}")[0] for i, b in enumerate(APPS_B)]
        floor_refs, _ = floor_round(name, page, floor_env, (None, f"{WORK}/floor-{name}-list.pic"))
        refs = (("app" + name, app_refs), ("floor-" + name, floor_refs)) + tuple((f"appb{i}" + name, r) for i, r in enumerate(b_refs))
        for key, (lock, listed) in refs:
            share_lock[key] = share_for(f"{WORK}/blank.pic", lock) if os.path.exists(f"{WORK}/blank.pic") else 0.01
            if not LOCK_ONLY:
                share_list[key] = share_for(lock, listed)
        rows = results.setdefault(name, {"app": [], "floor": [], **{f"appb{i}": [] for i in range(len(APPS_B))}})
        for r in range(ROUNDS):
            # Alternated, so that the machine's load falls on both alike; B's place swaps each round.
            _, f = floor_round(name, page, floor_env, floor_refs)
            def others():
                for i, b in enumerate(APPS_B):
                    rows[f"appb{i}"].append(app_round(name, env, b_refs[i], b, f"appb{i}")[1])
            if r % 2 == 0:
                others()
            _, a = app_round(name, env, app_refs)
            if r % 2 == 1:
                others()
            rows["floor"].append(f)
            rows["app"].append(a)
            if LOCK_ONLY:
                b = "".join(f", B{i} {rows[f'appb{i}'][-1][0]:.0f} ms" for i in range(len(APPS_B)))
                print(f"{name} round {r + 1}: lock page {a[0]:.0f} / {f[0]:.0f} ms (app / floor){b}, load {os.getloadavg()[0]:.1f}", flush=True)
                continue
            b = "".join(f", B{i} {rows[f'appb{i}'][-1][1]:.0f} ms {rows[f'appb{i}'][-1][2]} kB" for i in range(len(APPS_B)))
            print(f"{name} round {r + 1}: lock page {a[0]:.0f} / {f[0]:.0f} ms, unlock to list {a[1]:.0f} / {f[1]:.0f} ms, "
                  f"PSS {a[2]} / {f[2]} kB (app / floor){b}, load {os.getloadavg()[0]:.1f}", flush=True)
finally:
    stop(peers.proc if peers else None, service)

over = []


def report(label, app, floor, target):
    ratios = sorted(a / f for a, f in zip(app, floor))
    ratio = median(app) / median(floor)
    print(f"{label}: app {median(app):.0f}, floor {median(floor):.0f}, ratio {ratio:.2f} "
          f"(per round {ratios[0]:.2f}-{median(ratios):.2f} min-median; target {target})")
    if ratio > target:
        over.append(label)


def report_rows(who, key):
    few, many = results.get("few"), results.get("many")
    if few and not ONLY_MEMORY:
        report(f"{who}start to lock page, ms ({CODES} codes)", [a[0] for a in few[key]], [f[0] for f in few["floor"]], TARGETS["lock page"])
        if not LOCK_ONLY:
            report(f"{who}unlock to the list drawn, ms ({CODES} codes)", [a[1] for a in few[key]], [f[1] for f in few["floor"]], TARGETS["unlock to list"])
    if many:
        report(f"{who}unlock to the list drawn, ms ({BIG} codes)", [a[1] for a in many[key]], [f[1] for f in many["floor"]], TARGETS["unlock to list"])
        if not UNLOCK_ONLY:
            report(f"{who}memory after listing {BIG} codes, PSS kB", [a[2] for a in many[key]], [f[2] for f in many["floor"]], TARGETS["memory"])


report_rows("", "app")
for i, b in enumerate(APPS_B):
    report_rows(f"B{i} ({b}): ", f"appb{i}")
for who, got in parts.items():
    print(f"PSS by program, {who} (median round's share): " + ", ".join(f"{k} {v // ROUNDS} kB" for k, v in sorted(got.items(), key=lambda x: -x[1])))
if over:
    print("over target: " + ", ".join(over))
    sys.exit(1)
