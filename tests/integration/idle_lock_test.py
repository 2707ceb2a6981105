#!/usr/bin/python3
"""The idle lock in the real desktop window, from the keyboard: signed in, «Bloquear automáticamente»
set to «Después de 1 minuto» on the security settings, then the window is left alone: it locks by
itself once that minute is over (not before, and well before the five minutes it starts with), and
the master password opens it again on the page it locked on. The local account service is the only
peer. Usage: idle_lock_test.py APP WEB_DIR ARTIFACTS THEME (light|dark)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from window_tools import Peers, control, difference, hits, keys, luminance, main_window, shot, sign_in, stop, typed, wait, window_env

APP, WEB, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
THEME = sys.argv[4]
PASSWORD = "correct horse battery staple"
EMAIL = f"inactivo-{THEME}-{int(time.time())}@example.com"
IDLE = 60  # «Después de 1 minuto»

work = tempfile.mkdtemp(prefix="mvi-")
env = window_env(work, THEME)
os.makedirs(ARTIFACTS, exist_ok=True)
service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787"], cwd=WEB,
                           stdout=subprocess.DEVNULL, stderr=open(f"{work}/service.log", "w"))
app = peers = None
probe, before, page = f"{work}/probe.png", f"{work}/before.png", f"{work}/page.png"


def shoot(name):
    path = f"{ARTIFACTS}/idle-lock-desktop-{name}-{THEME}.png"
    shot(wid, path)
    lum = luminance(path)
    if (THEME == "light" and lum < 0.6) or (THEME == "dark" and lum > 0.4):
        raise SystemExit(f"FAIL: {name} is not {THEME} (mean luminance {lum:.2f})")
    print(f"ok - {name} ({THEME}): {path}")


def changes(what, seconds=30, by=0.02):
    """Waits for the window to move away from the picture `before`."""
    wait(what, lambda: difference(wid, before, probe) > by, seconds)


def settled(seconds=20):
    """Waits for two pictures a moment apart to match; the first of them is kept as `before`."""
    def still():
        shot(wid, before)
        time.sleep(0.5)
        return difference(wid, before, probe) < 0.01  # a caret may blink
    wait("the window settles", still, seconds)


def search_for(query, tries=3):
    """The frame's search (Ctrl+K) with `query` typed. A loaded window may draw the search again
    while it is typed into, losing the text, also after the list showed: then it is closed and
    opened anew."""
    empty = f"{work}/empty-search.png"
    for n in range(tries):
        settled()
        keys("ctrl+k")
        changes("the search opens")
        settled()
        shutil.copy(before, empty)
        typed(query)
        try:
            changes("the search lists what it found", 15, by=0.05)
            settled()
        except SystemExit:
            if n == tries - 1:
                raise
            keys("Escape")
            continue
        # Still listed once the window stands still.
        if difference(wid, empty, probe) > 0.05:
            return
        if n == tries - 1:
            raise SystemExit("FAIL: the search lists what it found (the typed text was lost)")
        keys("Escape")


try:
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    peers = Peers(WEB, open(f"{work}/peers.log", "w"))
    peers("register", "owner", email=EMAIL, password=PASSWORD)
    app = subprocess.Popen([APP], env=env, stdout=open(f"{work}/app.log", "w"), stderr=subprocess.STDOUT)
    wid = main_window(app.pid)
    failed = f"{ARTIFACTS}/idle-lock-desktop-failed-{THEME}.png"
    try:
        sign_in(wid, probe, EMAIL, PASSWORD, failed)
        # Unlocked, the frame reads the passwords space.
        wait("the window signs in", lambda: hits().get("GET /v1/spaces/me", 0) >= 1, 90)
        settled()

        # The frame's search: its first row offers the passwords space, the next one is the page.
        search_for("seguridad y recuperacion")
        keys("Down")
        # The highlight moves to the next row (the field above, with its caret, is left out).
        wait("the next row is chosen", lambda: difference(wid, before, probe, "760x160+220+180") > 0.01, 10)
        keys("Return")
        changes("the security page opens", by=0.05)
        settled()
        shutil.copy(before, page)
        # The page starts at the frame: the brand, its three areas, then the search field, which opens
        # the search; closed, the focus goes on from the field: «Al día», the account, the ten
        # sections, «Atrás», «Contraseña maestra», «Secret Key», «Verificación en dos pasos», «Iniciar
        # sesión con otro dispositivo», «Kit de recuperación», «Contactos de confianza», the lock.
        keys(*["Tab"] * 5)
        changes("the search opens from its field")
        settled()
        keys("Escape")
        changes("the search closes")
        keys(*["Tab"] * 20)
        settled()
        typed("1")  # the list opens with what is typed
        changes("the list of lock times opens")
        settled()
        typed(" minuto")
        settled()
        keys("Return")
        left = time.time()  # the last key; from here the window is left alone
        settled()
        shoot("1-one-minute")
    except SystemExit:
        shot(wid, failed)
        raise

    # No key, pointer or wheel from here: the lock page replaces the whole page.
    try:
        changes("the window locks by itself", IDLE + 90, by=0.05)
    except SystemExit:
        shot(wid, failed)
        raise
    after = time.time() - left
    if after < IDLE - 3:  # the activity is counted once a second
        raise SystemExit(f"FAIL: the window locked {after:.0f} s after the last key")
    shoot("2-locked")
    print(f"ok - left alone, the window locked by itself {after:.0f} s after the last key")

    # The password field has the focus; unlocked, the realtime channel opens again.
    tickets = hits().get("POST /v1/ws-ticket", 0)
    typed(PASSWORD)
    keys("Return")
    wait("the master password unlocks", lambda: hits().get("POST /v1/ws-ticket", 0) > tickets, 60)
    # Back at the top of the page it locked on.
    wait("the window goes back to the page it locked on", lambda: difference(wid, page, probe) < 0.03, 30)
    shoot("3-unlocked")
    print("ok - the master password opens it again on the security page")
    print("ok")
finally:
    stop(app, peers.proc if peers else None, service)
    shutil.rmtree(work, ignore_errors=True)
