#!/usr/bin/python3
"""The shipped program in a Wayland session: weston with XWayland, the desktop's tray watcher and
portal played by desktop_standins.py on the session bus. Weston draws into a window of the test's
virtual X display, which gives it a keyboard and a pointer (its headless backend has none, and
XWayland cannot take typed keys without one); the program itself knows only weston's XWayland.
The window starts there, signs in from the keyboard and shows the codes list, pictured by the
compositor itself; the portal's shortcut opens the quick window over it, and the tray's lock item
locks the program. Usage: wayland_session_test.py APP WEB_DIR ARTIFACTS."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from window_tools import Peers, control, hits, sign_in, stop, wait, window_env, x

APP, WEB, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "correct horse battery staple"
EMAIL = f"wayland-{int(time.time())}@example.com"

work = tempfile.mkdtemp(prefix="mvw-")
env = window_env(work, "light")
os.makedirs(ARTIFACTS, exist_ok=True)
weston = standins = service = peers = app = None


def gdbus(dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--timeout", "10", "--dest", dest, "--object-path", path, "--method", method, *args],
                          capture_output=True, text=True).stdout


def stand_in():
    out = gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.State")
    return json.loads(out[out.index("'") + 1:out.rindex("'")])


def screenshot(name):
    """The compositor's own picture of its output: what a user of this session sees."""
    for old in os.listdir(work):
        if old.startswith("wayland-screenshot"):
            os.remove(os.path.join(work, old))
    subprocess.run(["weston-screenshooter"], cwd=work, env=env, check=True, timeout=30)
    shot = wait("the compositor pictures its output", lambda: next((f for f in os.listdir(work) if f.startswith("wayland-screenshot")), None), 10)
    path = f"{ARTIFACTS}/wayland-{name}.png"
    shutil.move(os.path.join(work, shot), path)
    print(f"ok - {name}: {path}")
    return path


def on_xwayland(*args):
    """xdotool on the program's display, weston's XWayland."""
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout


def colours(path, region=None):
    crop = ["-crop", region, "+repage"] if region else []
    return int(subprocess.run(["convert", path, *crop, "-format", "%k", "info:"], capture_output=True, text=True).stdout or 0)


try:
    # The compositor, drawing with pixman so that it can be pictured (--debug lets a client picture
    # it); XWayland starts with the first X client. Keys and pictures of the screen go through the
    # virtual display, where weston's window is all there is.
    env.update(WAYLAND_DISPLAY="wayland-morvalen", XDG_SESSION_TYPE="wayland")
    log = f"{work}/weston.log"
    # No panel: nothing on the output but the program's windows.
    with open(f"{work}/weston.ini", "w") as ini:
        ini.write("[shell]\npanel-position=none\n")
    weston = subprocess.Popen(["weston", f"--config={work}/weston.ini", "--backend=x11-backend.so", "--use-pixman", "--xwayland", "--debug", "--idle-time=0",
                               "--width=1600", "--height=1000", "--socket=wayland-morvalen", f"--log={log}"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    display = wait("weston offers an X display", lambda: re.search(r"xserver listening on display (:\d+)", open(log).read()), 30)[1]
    output = wait("weston's window shows", lambda: x("search", "--onlyvisible", "--class", "weston").split("\n")[0], 30)
    x("windowfocus", "--sync", output)
    env["DISPLAY"] = display
    os.environ.update(WAYLAND_DISPLAY=env["WAYLAND_DISPLAY"], XDG_RUNTIME_DIR=env["XDG_RUNTIME_DIR"])

    standins = subprocess.Popen(["/usr/bin/python3", f"{HERE}/desktop_standins.py"], stdout=subprocess.PIPE, text=True)
    if standins.stdout.readline().strip() != "ready":
        raise SystemExit("FAIL: the stand-ins did not start")

    service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787"], cwd=WEB,
                               stdout=subprocess.DEVNULL, stderr=open(f"{work}/service.log", "w"))
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    peers = Peers(WEB, open(f"{work}/peers.log", "w"))
    peers("register", "owner", email=EMAIL, password=PASSWORD)
    peers("addCodes", "owner", count=3)

    app = subprocess.Popen([APP], env=env, stdout=open(f"{work}/app.log", "w"), stderr=subprocess.STDOUT)
    wid = wait("the main window appears on XWayland", lambda: on_xwayland("search", "--onlyvisible", "--pid", str(app.pid), "--name", "^Morvalen$").split("\n")[0], 60)
    # A click near its top gives it the keyboard (weston's xwm places it near where XWayland says).
    def placed():
        place = dict(re.findall(r"(X|Y)=(-?\d+)", on_xwayland("getwindowgeometry", "--shell", wid)))
        return (int(place["X"]), int(place["Y"])) if place and int(place["Y"]) >= 12 else None
    left, top = wait("weston places the window", placed, 30)
    x("mousemove", "--window", output, str(left + 300), str(top - 10), "click", "1")
    time.sleep(1)
    item = f"org.kde.StatusNotifierItem-{app.pid}-1"
    wait("the tray registers with the watcher", lambda: item in stand_in()["items"], 30)
    print("ok - the tray is a StatusNotifierItem")

    sign_in(output, f"{work}/probe.png", EMAIL, PASSWORD, f"{ARTIFACTS}/wayland-signin-failed.png")
    wait("the window signs in", lambda: hits().get("GET /v1/spaces/me", 0) >= 1, 90)
    # Unlocked (the key is derived behind the lock page), the codes' realtime channel opens.
    wait("the window unlocks", lambda: hits().get("POST /v1/ws-ticket", 0) >= 1, 90)
    time.sleep(4)
    listed = screenshot("codes-list")
    if colours(listed, "1200x780+200+110") < 200:
        raise SystemExit("FAIL: the codes list is not on the compositor's output")

    # The portal's shortcut, fired as the desktop fires it, opens the quick window over the list.
    sessions = wait("the shortcuts are bound through the portal", lambda: [s for s in stand_in()["sessions"].values() if s], 30)
    shortcut, props = next(iter(sessions[0].items()))
    if props["trigger"] != "CTRL+SHIFT+t":
        raise SystemExit(f"FAIL: the portal was offered {props}")
    gdbus("org.morvalen.StandIn", "/StandIn", "org.morvalen.StandIn.Fire", shortcut)
    quick = lambda: on_xwayland("search", "--onlyvisible", "--name", "^Búsqueda rápida de Morvalen$").strip()
    wait("the portal's shortcut opens the quick window", quick, 20)
    time.sleep(4)
    screenshot("quick-window")

    # The tray's lock item locks the program: the quick window goes.
    gdbus(item, "/MenuBar", "com.canonical.dbusmenu.Event", "2", "clicked", "<''>", "0")
    wait("the tray's lock item hides the quick window", lambda: not quick(), 20)
    time.sleep(2)
    screenshot("locked")
    print("ok")
except SystemExit:
    if app and weston:
        try:
            screenshot("failed")
        except Exception:
            pass
    raise
finally:
    stop(app, peers.proc if peers else None, service, standins, weston)
    shutil.rmtree(work, ignore_errors=True)
