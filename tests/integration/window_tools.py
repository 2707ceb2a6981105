"""What the real-window page tests share: the local service's control API, waiting, the keyboard
through xdotool, and a private home for the program."""
import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.request

SERVICE = "http://localhost:8787"


def control(method, path, body=None):
    req = urllib.request.Request(SERVICE + path, method=method, data=json.dumps(body).encode() if body is not None else None,
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as res:
        text = res.read().decode()
        return json.loads(text) if text else None


def hits():
    return control("GET", "/__control/hits")["hits"]


def wait(what, test, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        try:
            got = test()
        except Exception:
            got = None
        if got:
            return got
        time.sleep(0.2)
    raise SystemExit(f"FAIL: {what}")


def x(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout.strip()


def keys(*names):
    for k in names:
        x("key", "--clearmodifiers", k)
        time.sleep(0.15)


class Focus:
    """The element with the keyboard focus, as assistive technology is told of it (the atspi_focus
    tool): pages move by Tab to a named control, not by a count of the tab stops before it, which
    every new stop on a page would break."""

    def __init__(self, tool):
        self.proc = subprocess.Popen([tool], stdout=subprocess.PIPE, text=True)
        self.seen = []
        self.lock = threading.Condition()
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("FAIL: the focus tool listens on the accessibility bus")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            role, _, name = line.rstrip("\n").partition("\t")
            with self.lock:
                self.seen.append((role, name))
                self.lock.notify_all()

    def now(self):
        with self.lock:
            return self.seen[-1] if self.seen else ("", "")

    def key(self, name, seconds=3):
        """One key; the element it moves the focus to (the old one if it moves nowhere in `seconds`)."""
        with self.lock:
            count = len(self.seen)
        x("key", "--clearmodifiers", name)
        with self.lock:
            self.lock.wait_for(lambda: len(self.seen) > count, seconds)
        time.sleep(0.1)
        return self.now()

    def tab_to(self, name, back=False, bound=40):
        """Tab (Shift+Tab when `back`) until the focused element's name is `name` (a regular expression
        that matches it whole), at most `bound` times."""
        trail = []
        for _ in range(bound):
            role, got = self.key("shift+Tab" if back else "Tab")
            trail.append(got or role)
            if re.fullmatch(name, got):
                return got
        raise SystemExit(f"FAIL: «{name}» is reached by {'Shift+Tab' if back else 'Tab'} (the focus went by {trail})")


def typed(text):
    x("type", "--delay", "40", text)
    time.sleep(0.2)


def luminance(path):
    out = subprocess.run(["convert", path, "-colorspace", "gray", "-format", "%[fx:mean]", "info:"], capture_output=True, text=True)
    return float(out.stdout or 0)


def window_env(work, theme):
    """A private home, runtime and data folders under `work`, and the GTK theme's variant."""
    env = dict(os.environ, HOME=f"{work}/home", XDG_RUNTIME_DIR=f"{work}/run", XDG_DATA_HOME=f"{work}/data",
               XDG_CONFIG_HOME=f"{work}/config", XDG_CACHE_HOME=f"{work}/cache")
    for d in ("home", "run", "data", "config", "cache"):
        os.makedirs(f"{work}/{d}", mode=0o700)
    if theme == "dark":
        # WebKitGTK answers prefers-color-scheme from the GTK theme's variant.
        env["GTK_THEME"] = "Adwaita:dark"
    return env


class Peers:
    """Other devices and accounts: clients of the local service run by web/e2e/peer_devices.ts."""

    def __init__(self, web, log):
        self.proc = subprocess.Popen([f"{web}/node_modules/.bin/tsx", "e2e/peer_devices.ts"], cwd=web, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log, text=True)

    def __call__(self, op, name, **args):
        self.proc.stdin.write(json.dumps({"op": op, "name": name, **args}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise SystemExit(f"FAIL: {op} on {name}: {answer.get('error')}")
        return answer


def running(pid):
    """Whether the process runs (an ended child not yet waited for does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main_window(pid, seconds=90):
    """The program's main window, focused; its id. A loaded machine is slow, not stuck: a start
    counts as hung only after `seconds`, and then its threads' stacks say where; a program that
    ended says so at once."""
    end = time.time() + seconds
    while True:
        try:
            wid = x("search", "--onlyvisible", "--pid", str(pid), "--name", "^Morvalen$").split("\n")[0]
        except subprocess.CalledProcessError:
            wid = None
        if wid:
            break
        if not running(pid):
            raise SystemExit("FAIL: the program ended before its main window appeared")
        if time.time() >= end:
            if shutil.which("gdb"):
                stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 20"], capture_output=True, text=True)
                print("\n".join(l for l in stacks.stdout.splitlines() if re.match(r"^(Thread|#)", l)))
            raise SystemExit(f"FAIL: the main window appears (none in {seconds} s)")
        time.sleep(0.2)
    x("windowfocus", "--sync", wid)
    return wid


def shot(wid, path):
    subprocess.run(["import", "-window", wid, path], check=True, capture_output=True)


def rendered(wid, probe):
    """Text and the mark are on screen, not a blank window."""
    shot(wid, probe)
    colours = subprocess.run(["convert", probe, "-format", "%k", "info:"], capture_output=True, text=True).stdout
    return int(colours or 0) > 50


def difference(wid, before, now, region=None):
    """How far the window, pictured into `now`, is from the picture `before`, as a share of full scale
    (0..1); only within `region` ("WxH+X+Y") when given."""
    shot(wid, now)
    part = f"[{region}]" if region else ""
    out = subprocess.run(["compare", "-metric", "RMSE", before + part, now + part, "null:"], capture_output=True, text=True).stderr
    return float(re.search(r"\(([0-9.e-]+)\)", out)[1])


def sign_in(wid, probe, email, password, failed=None):
    """An existing account signed in from a fresh window's welcome page, from the keyboard; each step
    waits for the window to have taken the one before, as a loaded machine draws pages late. The
    caller waits for what the signed-in window does first. `failed`: where to keep the window's
    picture when a step does not take."""
    welcome = f"{probe}.welcome.png"
    try:
        wait("the welcome page renders", lambda: rendered(wid, probe), 60)
        time.sleep(1)
        shot(wid, welcome)
        keys("Tab", "Tab", "Tab", "Return")  # «Descargar apps», «Crear cuenta», «Ya tengo cuenta»
        # Well above what a caret changes.
        wait("the sign-in page opens", lambda: difference(wid, welcome, probe) > 0.02, 30)
        time.sleep(1)  # its e-mail field takes the focus once drawn
        typed(email)
        keys("Tab")
        typed(password)
        sent = hits().get("POST /v1/auth/prelogin", 0)
        keys("Return")
        wait("the sign-in is sent", lambda: hits().get("POST /v1/auth/prelogin", 0) > sent, 30)
    except SystemExit:
        if failed:
            shot(wid, failed)
        raise


def saved_space_kit(wid, home):
    """From a passwords kit's page, its «Descargar PDF» saved through the save dialog into the home's
    Downloads; the kit's seven groups as the PDF carries them, the focus back on «Descargar PDF»."""
    keys("Tab", "Return")
    dialog = wait("the save dialog opens", lambda: x("search", "--name", "^Guardar archivo$").split("\n")[0], 20)
    time.sleep(0.8)
    x("windowfocus", "--sync", dialog)
    keys("Return")
    pdf_path = f"{home}/home/Downloads/Morvalen-kit-Contrasenas.pdf"
    wait("the kit is saved", lambda: os.path.exists(pdf_path) and os.path.getsize(pdf_path) > 1000, 20)
    groups = re.findall(r"\(([0-9A-Z*~$=]{3,4})\) Tj", open(pdf_path, encoding="latin-1").read())[:7]
    if len(groups) != 7 or len(groups[6]) != 3:
        raise SystemExit(f"FAIL: the saved kit carries {groups}")
    x("windowfocus", "--sync", wid)
    time.sleep(0.5)
    return groups


def stop(*procs):
    """Ends the programs a test started: asked first, then killed."""
    for p in procs:
        if p and p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
