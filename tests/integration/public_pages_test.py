#!/usr/bin/python3
"""A new user's first minutes in the real desktop window, from the keyboard: welcome, the
registration with the mailed code, the kit saved through the save dialog, the first code pasted
from the clipboard and saved from its review, the codes. The local account service is the only peer; each step is
screenshotted. Usage: public_pages_test.py APP WEB_DIR ARTIFACTS THEME (light|dark)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from window_tools import control, difference, hits, keys, luminance, main_window, shot, stop, typed, wait, window_env, x

APP, WEB, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
THEME = sys.argv[4]
PASSWORD = "correct horse battery staple"
LINK = "otpauth://totp/Banco%20Azul:ana%40example.com?secret=JBSWY3DPEHPK3PXP&issuer=Banco%20Azul"
EMAIL = f"escritorio-{THEME}-{int(time.time())}@example.com"


work = tempfile.mkdtemp(prefix="mvp-")
env = window_env(work, THEME)
os.makedirs(ARTIFACTS, exist_ok=True)
service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787"], cwd=WEB,
                           stdout=subprocess.DEVNULL, stderr=open(f"{work}/service.log", "w"))
app = None
clipboard = None
step_no = 0
try:
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    app = subprocess.Popen([APP], env=env, stdout=open(f"{work}/app.log", "w"), stderr=subprocess.STDOUT)
    wid = main_window(app.pid)

    def shoot(name, settle=1.2):
        global step_no
        step_no += 1
        time.sleep(settle)
        path = f"{ARTIFACTS}/public-desktop-{step_no}-{name}-{THEME}.png"
        subprocess.run(["import", "-window", wid, path], check=True)
        lum = luminance(path)
        # The page follows the window's theme: a light background or a dark one.
        if (THEME == "light" and lum < 0.6) or (THEME == "dark" and lum > 0.4):
            raise SystemExit(f"FAIL: {name} is not {THEME} (mean luminance {lum:.2f})")
        print(f"ok - {name} ({THEME}): {path}")

    def rendered():
        probe = f"{work}/probe.png"
        subprocess.run(["import", "-window", wid, probe], check=True, capture_output=True)
        colours = subprocess.run(["convert", probe, "-format", "%k", "info:"], capture_output=True, text=True).stdout
        return int(colours or 0) > 50

    # Rendered once text and the mark are on screen, not a blank window.
    wait("the welcome page renders", rendered, 60)
    shoot("welcome")
    keys("Tab", "Tab", "Return")  # «Descargar apps», «Crear cuenta»

    shoot("email")
    typed(EMAIL)
    keys("Return")
    time.sleep(1)
    shoot("password")
    typed(PASSWORD)
    keys("Tab", "Tab")  # the show/hide button, «Confírmala»
    typed(PASSWORD)
    keys("Return")
    # The local service switches the Secret Key on, so registration offers it; this account goes without.
    shoot("secret-key", 2)
    keys("Tab", "Tab", "Tab", "Return")  # «¿Qué pasa si pierdo la llave?», «Sí, activarla», «Ahora no»
    code = wait("the service mails the code", lambda: next((m["code"] for m in control("GET", f"/__control/mail?to={EMAIL}")["mail"] if m["kind"] == "verify"), None))
    shoot("verify", 2.5)
    typed(code)
    wait("the code is verified", lambda: hits().get("POST /v1/auth/verify-email", 0) >= 1)
    shoot("recovery")
    keys("Tab", "Tab", "space", "Tab", "Return")  # the kit alone: «Personas de confianza» off, «Configurar el kit»

    shoot("kit")
    downloads = f"{work}/home/Downloads"
    keys("Tab", "Tab", "Return")  # «Atrás», «Descargar PDF»
    dialog = wait("the save dialog opens", lambda: x("search", "--name", "^Guardar archivo$").split("\n")[0], 20)
    time.sleep(0.8)
    x("windowfocus", "--sync", dialog)
    keys("Return")
    pdf_path = f"{downloads}/Morvalen-kit-de-recuperacion.pdf"
    wait("the kit is saved", lambda: os.path.exists(pdf_path) and os.path.getsize(pdf_path) > 1000, 20)
    pdf = open(pdf_path, encoding="latin-1").read()
    # Groups of the code as the PDF draws them; the last symbol is a check symbol, which may be *~$=U.
    groups = re.findall(r"\(([0-9A-Z*~$=]{3,4})\) Tj", pdf)
    kit = "".join(groups[:7])
    if len(kit) != 27:
        raise SystemExit(f"FAIL: the saved kit carries {groups}")
    x("windowfocus", "--sync", wid)
    time.sleep(0.5)
    keys("Tab", "Tab")  # «Imprimir», the confirmation
    typed(kit[-4:])
    probe, earlier = f"{work}/probe.png", f"{work}/earlier.png"

    def moved_on(what, seconds=60, by=0.02):
        """Waits for the window to leave the picture `earlier`, then for it to stand still."""
        wait(what, lambda: difference(wid, earlier, probe) > by, seconds)

        def still():
            shot(wid, earlier)
            time.sleep(0.5)
            return difference(wid, earlier, probe) < 0.01  # a caret may blink
        wait(f"{what}: the window settles", still, 30)

    shot(wid, earlier)
    keys("Return")
    wait("the vault is created", lambda: hits().get("POST /v1/account/bootstrap", 0) >= 1)
    # The keys below are for the next page: it must be there first, however long the vault took.
    moved_on("the first code's page shows", by=0.05)
    shoot("first-code", 0.5)

    # xclip holds the clipboard in the foreground, so it can be ended with the rest.
    clipboard = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, text=True)
    clipboard.stdin.write(LINK)
    clipboard.stdin.close()
    time.sleep(0.5)
    def batches():
        return sum(n for k, n in hits().items() if k.endswith("/items:batch"))
    before = batches()
    shot(wid, earlier)
    keys("Tab", "Tab", "ctrl+v")  # the image chooser, «Pegar enlace otpauth://»
    # The pasted code is reviewed before it is saved, and nothing is sent before.
    moved_on("the pasted code is shown for review", 30)
    shoot("first-code-review", 0.5)
    if batches() != before:
        raise SystemExit("FAIL: the first code was saved before its review")
    # From the frame's top: the search field opens the palette, which Escape closes; then «Al día»,
    # «Tu cuenta», the way back, the code's kind and «Servicio», where Return saves.
    keys(*["Tab"] * 5, "Escape")
    time.sleep(0.5)
    keys(*["Tab"] * 5, "Return")
    wait("the code reaches the service", lambda: batches() > before, 30)
    shoot("codes", 5)
    print("ok")
finally:
    stop(clipboard, app, service)
    shutil.rmtree(work, ignore_errors=True)
