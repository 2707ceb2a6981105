#!/usr/bin/python3
"""Approvals in the real desktop window, from the keyboard: another device of the account asks to
be unlocked and the window approves it with the master password; a new device asks to sign in and
the window refuses it; while the window is not in front, the same requests raise one desktop
notification each (python3-dbusmock's notification daemon on the private session bus), and none
while it is. The local account service is the only peer; each dialog is screenshotted.
Usage: approvals_window_test.py APP WEB_DIR ARTIFACTS THEME (light|dark)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbusmock

from window_tools import Peers, control, hits, keys, luminance, main_window, sign_in, stop, typed, wait, window_env, x

APP, WEB, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
THEME = sys.argv[4]
PASSWORD = "correct horse battery staple"
EMAIL = f"aprobar-{THEME}-{int(time.time())}@example.com"


work = tempfile.mkdtemp(prefix="mva-")
env = window_env(work, THEME)
os.makedirs(ARTIFACTS, exist_ok=True)
service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787"], cwd=WEB,
                           stdout=subprocess.DEVNULL, stderr=open(f"{work}/service.log", "w"))
notifier, notifications = dbusmock.DBusTestCase.spawn_server_template("notification_daemon", {}, stdout=subprocess.DEVNULL)
app = peers = other = None


def notified():
    return [str(args[4]) for _, args in notifications.GetMethodCalls("Notify", dbus_interface=dbusmock.MOCK_IFACE)]


try:
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    peers = Peers(WEB, open(f"{work}/peers.log", "w"))
    peers("register", "owner", email=EMAIL, password=PASSWORD)
    app = subprocess.Popen([APP], env=env, stdout=open(f"{work}/app.log", "w"), stderr=subprocess.STDOUT)
    wid = main_window(app.pid)

    def shoot(name, settle=1.5):
        time.sleep(settle)
        path = f"{ARTIFACTS}/approvals-desktop-{name}-{THEME}.png"
        subprocess.run(["import", "-window", wid, path], check=True)
        lum = luminance(path)
        # The dialog over a dimmed page: lighter than 0.45 in the light theme, darker than 0.3 in the dark one.
        if (THEME == "light" and lum < 0.45) or (THEME == "dark" and lum > 0.3):
            raise SystemExit(f"FAIL: {name} is not {THEME} (mean luminance {lum:.2f})")
        print(f"ok - {name} ({THEME}): {path}")

    sign_in(wid, f"{work}/probe.png", EMAIL, PASSWORD, f"{ARTIFACTS}/approvals-desktop-signin-failed-{THEME}.png")
    # Unlocked, the window's unlock approvals read the account's requests.
    wait("the window signs in and lists unlock requests", lambda: hits().get("GET /v1/devices/unlock-requests", 0) >= 1, 90)
    time.sleep(2)

    # ---- in front: the dialog, no notification ----
    peers("signIn", "laptop", email=EMAIL, password=PASSWORD)
    peers("lock", "laptop")
    listed = hits().get("GET /v1/devices/unlock-requests", 0)
    peers("askUnlock", "laptop")
    wait("the window reads the unlock request", lambda: hits().get("GET /v1/devices/unlock-requests", 0) > listed, 30)
    shoot("unlock-dialog", 3)
    if notified():
        raise SystemExit(f"FAIL: notified while the window is in front: {notified()}")
    keys("Return")  # «Aprobar» has the focus
    time.sleep(1)
    shoot("unlock-password")
    typed(PASSWORD)
    keys("Return")  # «Confirmar y aprobar»
    done = peers("outcome", "laptop")
    if done["outcome"] != "done" or done["status"] != "unlocked":
        raise SystemExit(f"FAIL: the laptop ended {done}")
    print("ok - the other device unlocked after the window approved")

    listed = hits().get("GET /v1/devices/signin-requests", 0)
    denials = sum(n for k, n in hits().items() if k.startswith("POST /v1/devices/signin-requests/") and k.endswith("/deny"))
    peers("askSignIn", "phone", email=EMAIL)
    wait("the window reads the sign-in request", lambda: hits().get("GET /v1/devices/signin-requests", 0) > listed, 30)
    shoot("signin-dialog", 3)
    keys("Return")  # «Rechazar» has the focus: Enter never picks a word set
    wait("the window refuses the sign-in", lambda: sum(n for k, n in hits().items() if k.startswith("POST /v1/devices/signin-requests/") and k.endswith("/deny")) > denials, 30)
    refused = peers("outcome", "phone")
    if refused["outcome"] == "done":
        raise SystemExit("FAIL: the refused phone signed in")
    print(f"ok - the phone's sign-in was refused ({refused['outcome']})")
    if notified():
        raise SystemExit(f"FAIL: notified while the window is in front: {notified()}")

    # ---- behind another window: one notification a request ----
    other = subprocess.Popen(["xmessage", "-center", "otra ventana"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    owid = wait("another window appears", lambda: x("search", "--onlyvisible", "--classname", "^xmessage$").split("\n")[0], 20)
    x("windowfocus", "--sync", owid)
    time.sleep(1)
    peers("askSignIn", "tablet", email=EMAIL)
    wait("a sign-in request is notified", lambda: "Solicitud para iniciar sesión en tu cuenta" in notified(), 20)
    peers("lock", "laptop")
    peers("askUnlock", "laptop")
    wait("an unlock request is notified", lambda: "Alguien pidió desbloquear Morvalen en otro dispositivo" in notified(), 20)
    time.sleep(2)
    got = notified()
    if sorted(got) != sorted(["Solicitud para iniciar sesión en tu cuenta", "Alguien pidió desbloquear Morvalen en otro dispositivo"]):
        raise SystemExit(f"FAIL: the notifications were {got}")
    titles = {str(args[3]) for _, args in notifications.GetMethodCalls("Notify", dbus_interface=dbusmock.MOCK_IFACE)}
    if titles != {"Morvalen"}:
        raise SystemExit(f"FAIL: notification titles {titles}")
    print("ok - one notification for each request while the window is behind another")
    print("ok")
finally:
    stop(other, app, peers.proc if peers else None, service, notifier)
    shutil.rmtree(work, ignore_errors=True)
