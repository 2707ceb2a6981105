#!/usr/bin/python3
"""The desktop window's side of the browser-extension run, for drive.mjs (one JSON line out each):
  window.py signin PID WEB EMAIL PASSWORD  registers the account, signs it in from the welcome page: {wid, userId, email}
  window.py shot WID FILE                  the window as it looks now, into FILE: {}
  window.py changed WID FILE INPUT...      once the window looks other than in FILE (a dialog, another
                                           page), the inputs: a key, or "text:" and what to type: {}
  window.py tray DOWNS                     the tray menu's item DOWNS steps down, by the keyboard: {}"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from window_tools import Peers, control, difference, hits, keys, main_window, shot, sign_in, typed, wait, x  # noqa: E402


def tray_pick(downs):
    # A notification area for the icon, for this step only.
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "60",
                             "--heighttype", "pixel", "--height", "30", "--SetDockType", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def shown():
            return x("search", "--onlyvisible", "--class", "^morvalen$").split()

        def icon():
            for w in shown():
                m = re.search(r"Geometry: (\d+)x(\d+)", x("getwindowgeometry", w))
                if m and int(m[1]) <= 64 and int(m[2]) <= 64:
                    return w
            return None

        w = wait("the tray icon is shown", icon, 20)
        before = len(shown())
        x("mousemove", "--sync", "--window", w, "0", "10", "click", "3")
        wait("the tray menu opens", lambda: len(shown()) > before, 10)
        keys(*["Down"] * downs, "Return")
    finally:
        tray.terminate()
        tray.wait()


shown_window = None


def main(op, *args):
    global shown_window
    if op in ("shot", "changed"):
        shown_window = args[0]
    with tempfile.TemporaryDirectory(prefix="mvx-") as folder:
        if op == "signin":
            pid, web, email, password = args
            wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
            with open(f"{folder}/peers.log", "w") as log:
                peers = Peers(web, log)
                user = peers("register", "extension-owner", email=email, password=password)["userId"]
                peers.proc.stdin.close()
                peers.proc.wait(10)
            wid = shown_window = main_window(pid)
            before = sum(n for k, n in hits().items() if k.endswith("/v1/spaces/me"))
            sign_in(wid, f"{folder}/probe.png", email, password)
            # Unlocked, the space's description is read.
            wait("the window signs in", lambda: sum(n for k, n in hits().items() if k.endswith("/v1/spaces/me")) > before, 90)
            return {"wid": wid, "userId": user, "email": email}
        if op == "shot":
            shot(*args)
            return {}
        if op == "changed":
            wid, before, *inputs = args
            # Well above what a code's countdown or a caret changes.
            wait("the window shows something else", lambda: difference(wid, before, f"{folder}/now.png") > 0.05, 30)
            x("windowfocus", "--sync", wid)
            for what in inputs:
                if what.startswith("text:"):
                    typed(what[5:])
                else:
                    keys(what)
            return {}
        if op == "tray":
            tray_pick(int(args[0]))
            return {}
    raise SystemExit(f"unknown step {op}")


try:
    print(json.dumps(main(*sys.argv[1:])))
except SystemExit:
    # What the window showed when a step gave up, for whoever reads the failure.
    if shown_window and os.environ.get("MORVALEN_ARTIFACTS"):
        os.makedirs(os.environ["MORVALEN_ARTIFACTS"], exist_ok=True)
        subprocess.run(["import", "-window", shown_window, f"{os.environ['MORVALEN_ARTIFACTS']}/browser-extension-{sys.argv[1]}-failed.png"],
                       capture_output=True)
    raise
