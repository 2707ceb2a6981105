#!/usr/bin/python3
"""A split of the passwords space that lost an answer, in the real desktop window, from the keyboard:
an account whose space has one access for both (made on another device of it, with one login) splits
it from «Datos y bóvedas»; the answer of the migration's identity is lost (the service applied it),
so the split stops and says how to go on. Turning the Secret Key on then waits for the split and
leads to it; «Continuar» asks the new password once more and shows the new kit, saved through the
save dialog and confirmed with its last block; the Secret Key's activation then goes on to its kit.
The local account service is the only peer; each screen is screenshotted.
Usage: mode_change_window_test.py APP WEB_DIR ARTIFACTS THEME (light|dark)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from window_tools import Peers, control, hits, keys, luminance, main_window, saved_space_kit, sign_in, stop, typed, wait, window_env

APP, WEB, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
THEME = sys.argv[4]
PASSWORD = "correct horse battery staple"
NEW = "una segunda clave nueva y larga 2026"


def hits_like(pattern):
    return sum(n for k, n in hits().items() if re.fullmatch(pattern, k))


def go_by_search(query):
    """The frame's search (Ctrl+K) to its first result."""
    keys("ctrl+k")
    time.sleep(0.6)
    typed(query)
    time.sleep(1.2)
    keys("Return")
    time.sleep(2.5)


work = tempfile.mkdtemp(prefix="mvm-")
os.makedirs(ARTIFACTS, exist_ok=True)
# The web view tells the page it is offline while no route leads out of the machine, and a key change
# is refused offline: in the test's own network namespace (nothing but the loopback in it), a default
# route over the loopback stands in for the network.
links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout.splitlines()
routes = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout.strip()
if len(links) == 1 and ": lo:" in links[0] and not routes:
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787", "--objects-port", "8788"], cwd=WEB,
                           stdout=subprocess.DEVNULL, stderr=open(f"{work}/service.log", "w"))
app = None
peers = None
try:
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    peers = Peers(WEB, open(f"{work}/peers.log", "w"))
    email = f"modo-{THEME}-{int(time.time())}@example.com"
    peers("register", "other", email=email, password=PASSWORD)
    peers("combinedSpace", "other", title="Banco")

    home = f"{work}/window"
    os.makedirs(home)
    app = subprocess.Popen([APP], env=window_env(home, THEME), stdout=open(f"{home}/app.log", "w"), stderr=subprocess.STDOUT)
    wid = main_window(app.pid)
    grants = hits_like(r"POST /v1/spaces/[^/]+/grant")
    sign_in(wid, f"{home}/probe.png", email, PASSWORD, f"{ARTIFACTS}/mode-change-desktop-signin-failed-{THEME}.png")
    # The codes unlock opens the space too.
    wait("the codes unlock opens the passwords space", lambda: hits_like(r"POST /v1/spaces/[^/]+/grant") > grants, 120)
    time.sleep(2)

    def shoot(name, settle=1.5):
        time.sleep(settle)
        path = f"{ARTIFACTS}/mode-change-desktop-{name}-{THEME}.png"
        subprocess.run(["import", "-window", wid, path], check=True)
        lum = luminance(path)
        if (THEME == "light" and lum < 0.6) or (THEME == "dark" and lum > 0.4):
            raise SystemExit(f"FAIL: {name} is not {THEME} (mean luminance {lum:.2f})")
        print(f"ok - {name} ({THEME}): {path}")

    # «Datos y bóvedas» from the frame's search. Its Tabs reach the frame's search field, which opens
    # the search; closed, it gives the focus back to the field: «Al día», the account's menu, the five
    # sections, «Atrás», «Nueva bóveda», the codes' «Personal», «Separar Contraseñas».
    go_by_search("separar")
    keys(*["Tab"] * 9, "Escape")
    time.sleep(0.5)
    keys(*["Tab"] * 11, "Return")
    time.sleep(2.5)
    keys("Tab", "space", "Tab")  # «Entiendo lo que cambia», «Nueva segunda contraseña maestra»
    typed(NEW)
    keys("Tab", "Tab")  # the show button, «Repite la contraseña»
    typed(NEW)
    keys("Tab", "Tab")  # «Contraseña maestra de Códigos»
    typed(PASSWORD)
    shoot("1-split", 0.5)
    identity = r"PUT /v1/spaces/[^/]+/migrations/[^/]+/identity"
    commits = r"POST /v1/spaces/[^/]+/migrations/[^/]+/commit"
    sent = hits_like(identity)
    control("POST", "/__control/drop-answers", {"method": "PUT", "path": "/v1/spaces/*/migrations/*/identity"})
    keys("Return")
    wait("the split reaches its identity", lambda: hits_like(identity) > sent, 120)
    shoot("2-split-stopped", 3)
    if hits_like(commits):
        raise SystemExit("FAIL: the split was committed after its identity's answer was lost")
    print("ok - the split stops when its identity's answer is lost, and says how to go on")

    # The Secret Key's page: «Activar Secret Key» after the security sections (six, open) and the
    # other four, and «Atrás».
    go_by_search("secret key")
    keys(*["Tab"] * 12, "Return")
    time.sleep(1.5)
    switched = hits().get("POST /v1/account/kdf", 0)
    typed(PASSWORD)
    keys("Return")
    wait("the Secret Key is switched on", lambda: hits().get("POST /v1/account/kdf", 0) > switched, 120)
    shoot("3-secret-key-waits", 4)
    if hits_like(commits):
        raise SystemExit("FAIL: the activation went past the split")
    print("ok - turning the Secret Key on waits for the split and says so")

    # The notice's «Ir a Contraseñas» takes the first Tab: the split asks its new password once more.
    keys("Tab", "Return")
    time.sleep(2.5)
    shoot("4-split-pending", 0.5)
    keys("Tab")  # «Segunda contraseña maestra»
    typed(NEW)
    keys("Return")  # «Continuar»
    wait("the split is committed", lambda: hits_like(commits) > 0, 120)
    shoot("5-split-kit", 4)
    groups = saved_space_kit(wid, home)
    keys("Tab", "Tab")  # «Imprimir», the confirmation
    typed(groups[6].lower())
    keys("Return")
    shoot("6-split-done", 3)
    print("ok - «Continuar» asks the new password again and shows the kit the split made live")

    # The activation goes on from its «Continuar», after the sections and «Atrás», to the account's new kit.
    go_by_search("secret key")
    issued = hits().get("PUT /v1/account/recovery-kit", 0)
    keys(*["Tab"] * 12, "Return")
    wait("the activation goes on to its kit", lambda: hits().get("PUT /v1/account/recovery-kit", 0) > issued, 120)
    shoot("7-secret-key-kit", 4)
    print("ok - the Secret Key's activation goes on once the split is done")
finally:
    stop(app, service, peers.proc if peers else None)
    shutil.rmtree(work, ignore_errors=True)
