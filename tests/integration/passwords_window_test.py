#!/usr/bin/python3
"""The passwords space in the real desktop window, from the keyboard, as a new user would: signed in,
the frame's «Contraseñas» leads to the set-up in its own mode, the kit is saved through the save
dialog and confirmed with its last block, the space is locked and unlocked with its own password.
Then another account sets up the single access with its codes kit: locking the passwords locks the
codes too, and the codes unlock opens both. In between, the first account's first login: a folder, the
login with a generated password (Alt+G), found by the list's search (the row opens it in the pane
beside the list) and the frame's search, its password copied (xclip reads it, and it is cleared after
the delay), edited (the old one in its history), a file attached and saved back through the save dialog
with the same bytes, moved to the folder and the move undone, then deleted after its question (the dark
run makes the login and shows its pages only); the space's recovery settings and its contacts' set-up; and (light run) a team vault's
folder restricted, its people shown and the restriction taken away. The local account service is the
only peer, with the account's other devices as its clients; each screen is screenshotted.
Usage: passwords_window_test.py APP WEB_DIR ARTIFACTS THEME (light|dark), with MORVALEN_FOCUS_TOOL
naming the build's atspi_focus."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from window_tools import Focus, control, hits, keys, luminance, main_window, saved_space_kit, sign_in, stop, typed, wait, window_env, x

APP, WEB, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
THEME = sys.argv[4]
PASSWORD = "correct horse battery staple"
SECOND = "otra clave larga para contrasenas 2026"
STAMP = int(time.time())


def hit_count(suffix):
    return sum(n for k, n in hits().items() if k.endswith(suffix))


def hits_like(pattern):
    return sum(n for k, n in hits().items() if re.fullmatch(pattern, k))


def clipboard():
    return subprocess.run(["timeout", "5", "xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True).stdout


class Peers:
    """Accounts registered by web/e2e/peer_devices.ts, a client of the local service."""

    def __init__(self, log):
        self.proc = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "e2e/peer_devices.ts"], cwd=WEB, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log, text=True)

    def __call__(self, op, name, **args):
        self.proc.stdin.write(json.dumps({"op": op, "name": name, **args}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise SystemExit(f"FAIL: {op} on {name}: {answer.get('error')}")
        return answer


work = tempfile.mkdtemp(prefix="mvw-")
os.makedirs(ARTIFACTS, exist_ok=True)
service = subprocess.Popen([f"{WEB}/node_modules/.bin/tsx", "fake-service/server.ts", "--host", "localhost", "--port", "8787", "--objects-port", "8788"], cwd=WEB,
                           stdout=subprocess.DEVNULL, stderr=open(f"{work}/service.log", "w"))
running = []
peers = None
focus = None


def open_window(name, email):
    """A fresh program with its own folders, signed in from the welcome page; its window id."""
    home = f"{work}/{name}"
    os.makedirs(home)
    app = subprocess.Popen([APP], env=window_env(home, THEME), stdout=open(f"{home}/app.log", "w"), stderr=subprocess.STDOUT)
    running.append(app)
    wid = main_window(app.pid)
    before = hit_count("/v1/spaces/me")
    sign_in(wid, f"{home}/probe.png", email, PASSWORD, f"{ARTIFACTS}/passwords-desktop-{name}-signin-failed-{THEME}.png")
    # Unlocked, the space's description is read.
    wait("the window signs in and reads the passwords space", lambda: hit_count("/v1/spaces/me") > before, 120)  # the key derivation is slow on a loaded machine
    time.sleep(2)
    return app, wid, home


def shooter(wid, prefix):
    def shoot(name, settle=1.5):
        time.sleep(settle)
        path = f"{ARTIFACTS}/passwords-desktop-{prefix}-{name}-{THEME}.png"
        subprocess.run(["import", "-window", wid, path], check=True)
        lum = luminance(path)
        if (THEME == "light" and lum < 0.6) or (THEME == "dark" and lum > 0.4):
            raise SystemExit(f"FAIL: {name} is not {THEME} (mean luminance {lum:.2f})")
        print(f"ok - {prefix} {name} ({THEME}): {path}")
    return shoot


def gone(what, name):
    def closed():
        try:
            return x("search", "--name", name) == ""
        except subprocess.CalledProcessError:
            return True  # xdotool answers 1 when nothing matches
    wait(what, closed, 20)


def first_login(wid, home, shoot):
    """The first login, from the keyboard. Each page starts with the focus before its content, so the
    steps go by Tab from there to the control they name; pages opened from the frame's search give it
    back where it was. The clipboard's clearing (30 s) is waited for last, while the file and the move take their time."""
    writes = r"PUT /v1/vaults/[^/]+/items/[^/]+"
    moves = r"POST /v1/vaults/[^/]+/items:batch"
    started = time.time()
    focus.tab_to("Nueva carpeta en Personal")
    keys("Return")
    time.sleep(0.8)
    typed("Trabajo")
    before = hits_like(writes)
    keys("Return")
    # The dialog gives the focus back to its button once the folder is written.
    wait("the folder is saved", lambda: hits_like(writes) > before, 30)
    time.sleep(1)
    # From the new-folder button to the head's «Agregar contraseña».
    focus.tab_to("Agregar contraseña")
    keys("Return")
    time.sleep(1)
    typed("Correo de trabajo")  # the name takes the focus
    keys("Tab")
    typed("ana@trabajo.mx")
    keys("Tab", "Tab", "alt+g")  # «Generar correo enmascarado», the password
    shoot("10-editor", 0.5)
    before = hits_like(writes)
    known = {k for k in hits() if re.fullmatch(writes, k)}
    keys("Return")
    wait("the login is saved", lambda: hits_like(writes) > before, 30)
    login = next(k for k in hits() if re.fullmatch(writes, k) and k not in known)
    shoot("11-detail")

    # The list's search, then the row.
    keys("Tab", "Return")  # back to «Contraseñas»
    time.sleep(2)
    focus.tab_to("Buscar contraseñas")
    typed("trabajo")
    shoot("12-list", 0.8)
    focus.tab_to("Correo de trabajo ana@trabajo.mx")  # the row: the wide window opens it in the pane beside the list
    keys("Return")
    shoot("13-pane")
    if THEME != "light":
        return  # the dark run only shows the four screens; the light run goes on
    focus.tab_to("Copiar")  # the password's, after the user's «Copiar Usuario»
    keys("Return")
    generated = wait("the password is copied", lambda: clipboard(), 30)
    if len(generated) != 20 or any(c.isspace() for c in generated):
        raise SystemExit(f"FAIL: the generated password copied as {generated!r}")
    print("ok - the login found by the list's search; its generated password is on the clipboard")

    # The frame's search opens its own page; the pane goes with the list.
    subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], check=True)
    keys("ctrl+k")
    time.sleep(0.5)
    typed("correo de trabajo")
    time.sleep(0.8)
    keys("Return")
    time.sleep(1.5)
    focus.tab_to("Copiar")
    keys("Return")
    if wait("the frame's search opens the login", lambda: clipboard(), 30) != generated:
        raise SystemExit("FAIL: the frame's search opened another page")
    print("ok - the frame's search finds and opens the login")

    # An edit: the new password is copied, the old one is in «Historial (1)».
    edited = "otra clave del correo 2026"
    focus.tab_to("Editar contraseña", back=True)
    keys("Return")
    time.sleep(1.5)
    keys("Tab", "Tab", "Tab", "ctrl+a", "BackSpace")
    typed(edited)
    before = hits_like(writes)
    keys("Return")  # the breach check, then the save
    wait("the edit is saved", lambda: hits_like(writes) > before, 30)
    time.sleep(1)
    focus.tab_to("Copiar")
    keys("Return")
    try:
        wait("the new password is copied", lambda: clipboard() == edited, 30)  # a loaded program answers the clipboard late
    except SystemExit:
        raise SystemExit(f"FAIL: the new password is copied (the clipboard holds {clipboard()!r})")
    focus.tab_to(r"Historial \(1\)")
    keys("Return")
    time.sleep(0.8)
    focus.tab_to("Copiar")  # the history entry's, after «Borrar historial»
    keys("Return")
    wait("the history holds the generated password", lambda: clipboard() == generated, 30)
    copied_at = time.time()
    print("ok - the edited password is copied, and the generated one is its history's entry")

    # A file attached from the file chooser and saved back through the save dialog.
    original = os.urandom(3000)
    source = f"{home}/home/adjunto.bin"
    with open(source, "wb") as f:
        f.write(original)
    before = hit_count("/complete")
    focus.tab_to("Adjuntar archivo")
    keys("Return")
    chooser = wait("the file chooser opens", lambda: x("search", "--name", "^Select Files$").split("\n")[0], 20)
    x("windowfocus", "--sync", chooser)
    keys("ctrl+l")
    typed(source)
    keys("Return")
    wait("the file is uploaded", lambda: hit_count("/complete") > before, 30)
    gone("the file chooser closes", "^Select Files$")
    x("windowfocus", "--sync", wid)
    time.sleep(0.8)
    focus.tab_to("Descargar", back=True)  # from «Adjuntar archivo», the file's
    keys("Return")
    dialog = wait("the save dialog opens", lambda: x("search", "--name", "^Guardar archivo$").split("\n")[0], 20)
    time.sleep(0.8)
    x("windowfocus", "--sync", dialog)
    keys("Return")
    saved = f"{home}/home/Downloads/adjunto.bin"
    wait("the file is saved", lambda: os.path.exists(saved) and open(saved, "rb").read() == original, 20)
    print("ok - the attached file is saved back with the same bytes")

    # Moved to the folder, and the move undone from its notice.
    gone("the save dialog closes", "^Guardar archivo$")
    x("windowfocus", "--sync", wid)
    time.sleep(0.8)
    focus.tab_to("Mover a…")
    keys("Return")
    time.sleep(0.8)
    keys("Tab", "Down", "Return")  # the tree's «Trabajo»
    before = hits_like(moves)
    focus.tab_to("Mover aquí")
    keys("Return")
    wait("the login is moved", lambda: hits_like(moves) == before + 1, 20)
    time.sleep(1)  # the dialog gives the focus back to «Mover a…» and the notice shows for 10 s
    focus.tab_to("Deshacer")  # the notice's
    keys("Return")
    wait("the move is undone", lambda: hits_like(moves) == before + 2, 20)
    print("ok - moved to «Trabajo» and undone")

    # Deleted from its page: it asks first, its tombstone reaches the service, and the list opens
    # without it (a deletion has no undo: the question says it cannot be got back). The notice took
    # the focus with it, so the page is opened again from another screen, with the focus at its start.
    deleting = time.time()
    go_by_search("seguridad y recuperacion")
    go_by_search("correo de trabajo")
    focus.tab_to("Eliminar contraseña")
    keys("Return")
    time.sleep(0.8)
    written = hits().get(login, 0)
    focus.tab_to("Eliminar contraseña")  # the question's, after «Cerrar» and «Cancelar»
    keys("Return")
    wait("the deletion reaches the service", lambda: hits().get(login, 0) > written, 20)
    vault, item = re.fullmatch(r"PUT /v1/vaults/([^/]+)/items/([^/]+)", login).groups()
    stored = {i["itemId"]: i for i in control("GET", f"/__control/vaults/{vault}/items")["items"]}
    if not stored[item]["deleted"]:
        raise SystemExit("FAIL: the deleted login is still a record of the service")
    shoot("20-deleted")
    print(f"ok - the login deleted after its question, on the service too ({time.time() - deleting:.0f} s, done {time.time() - copied_at:.0f} s after the copy)")

    left = 35 - (time.time() - copied_at)
    wait("the copied password is cleared", lambda: clipboard() == "", max(left, 1))
    print(f"ok - the clipboard is cleared after its delay ({time.time() - started:.0f} s for the first login)")


def go_by_search(query):
    """The frame's search (Ctrl+K) to its first result."""
    keys("ctrl+k")
    time.sleep(0.5)
    typed(query)
    time.sleep(0.8)
    keys("Return")
    time.sleep(1.5)


def list_from_elsewhere():
    """The list opened from another screen by the frame's search: the passwords pages come back with the
    focus at their start, wherever it was before."""
    go_by_search("seguridad y recuperacion")
    go_by_search("contrasenas")


def recovery_pages(shoot):
    """The space's recovery settings and its contacts' set-up, as a user finds them: the list's «Ajustes
    de Contraseñas», its «Recuperación de Contraseñas», then «Personas de confianza de Contraseñas».
    A page that replaces the one holding the focus starts with the focus before its content."""
    list_from_elsewhere()
    focus.tab_to("Ajustes de Contraseñas")
    keys("Return")
    time.sleep(1.5)
    before = hit_count("/v1/recovery/passwords/config")
    # Past the settings' sections and the account's own recovery.
    focus.tab_to("Recuperación de Contraseñas .*")
    keys("Return")
    wait("the recovery settings read the space's contacts", lambda: hit_count("/v1/recovery/passwords/config") > before, 20)
    shoot("14-recovery-settings")
    focus.tab_to("Personas de confianza de Contraseñas.*")
    keys("Return")
    shoot("15-recovery-contacts", 2)
    print("ok - the recovery settings and the contacts' set-up of the space")


def restricted_folder(shoot):
    """A team vault's folder restricted from its menu in the tree, who can see it, and the restriction
    taken away, from the keyboard. The team's vault, with the folder and a login in it, is made on
    another device of the account; opening the space again reads it."""
    peers("teamVault", "separated", password=SECOND, vault="Oficina", folder="Proyectos", title="Servidor")
    started = time.time()
    keys("Tab", "Tab", "Return")  # from the set-up page's start: back, «Bloquear Contraseñas»
    time.sleep(1)
    opened = hit_count("/wrappers/w_password/open")
    typed(SECOND)
    keys("Return")
    wait("the space opens again", lambda: hit_count("/wrappers/w_password/open") > opened, 60)
    time.sleep(2)
    list_from_elsewhere()
    # The tree of «Oficina»; its folder and the folder's menu.
    focus.tab_to(r"Oficina \d+")
    keys("Down", "shift+F10")
    time.sleep(0.5)
    keys("Down", "Down", "Down", "Return")  # «Renombrar…», «Mover a…», «Restringir acceso…»
    time.sleep(2)  # the vault's people are read
    shoot("16-restrict", 0.5)
    made = hit_count("POST /v1/vaults")
    keys("Tab", "Tab", "Return")  # «Cancelar», «Restringir»
    wait("the folder gets a vault of its own", lambda: hit_count("POST /v1/vaults") > made, 60)
    shoot("17-restricted", 3)
    # The dialog took the focus with it (and the frame's search field opens the search when the Tab
    # reaches it), so the list is opened again from another screen, with the focus at its start.
    list_from_elsewhere()
    focus.tab_to(r"Acciones de la bóveda Proyectos \(restringida\)")
    keys("Return")
    time.sleep(0.5)
    keys("Down", "Return")  # «Quién puede verla»
    shoot("18-people", 2)
    keys("Escape")  # back to the vault's actions
    time.sleep(0.5)
    keys("Return")
    time.sleep(0.5)
    keys("Down", "Down", "Return")  # «Quitar restricción»
    time.sleep(1)
    typed("Proyectos")  # the folder's name, to confirm
    shoot("19-unrestrict", 0.5)
    gone_before = hits_like(r"DELETE /v1/vaults/[^/]+")
    keys("Return")
    wait("the folder's vault is removed", lambda: hits_like(r"DELETE /v1/vaults/[^/]+") > gone_before, 60)
    print(f"ok - a team folder restricted, its people shown, and the restriction taken away ({time.time() - started:.0f} s)")


try:
    wait("the local service starts", lambda: control("GET", "/v1/auth/config"), 30)
    focus = Focus(os.environ["MORVALEN_FOCUS_TOOL"])
    peers = Peers(open(f"{work}/peers.log", "w"))

    # ---- its own master password ----
    email = f"claves-{THEME}-{STAMP}@example.com"
    peers("register", "separated", email=email, password=PASSWORD)
    app, wid, home = open_window("separated", email)
    shoot = shooter(wid, "separated")
    keys("Tab", "Tab", "Tab", "Return")  # the brand, «Códigos», «Contraseñas»
    shoot("1-setup-mode")
    keys("Tab", "Tab", "Return")  # the chosen mode, «Continuar»
    shoot("2-setup-password")
    keys("Tab")
    typed(SECOND)
    keys("Tab", "Tab")  # the show button, «Repite la contraseña»
    typed(SECOND + "x")
    keys("Tab", "Tab")
    typed(PASSWORD)
    before = hit_count("POST /v1/spaces")
    keys("Return")
    shoot("3-setup-mismatch")
    if hit_count("POST /v1/spaces") != before:
        raise SystemExit("FAIL: mismatched passwords reached the service")
    print("ok - mismatched passwords are refused without a request")
    keys("shift+Tab", "shift+Tab")  # from the codes password: the show button, the repeat
    keys("ctrl+a", "BackSpace")
    typed(SECOND)
    keys("Return")
    wait("the space is created", lambda: hit_count("POST /v1/spaces") > before, 120)  # the key derivation is slow on a loaded machine
    shoot("4-kit", 3)

    groups = saved_space_kit(wid, home)
    keys("Tab", "Tab")  # «Imprimir», the confirmation
    typed("ZZZ" if groups[6] != "ZZZ" else "YYY")
    keys("Return")
    shoot("5-kit-wrong")
    keys("ctrl+a", "BackSpace")
    typed(groups[6].lower())
    keys("Return")
    shoot("6-ready")
    keys("Tab", "Return")  # «Ir a Contraseñas»
    shoot("7-passwords")
    focus.tab_to("Bloquear Contraseñas")  # the head's, past the sidebar
    keys("Return")
    shoot("8-unlock")
    opened = hit_count("/wrappers/w_password/open")
    typed(SECOND)
    keys("Return")
    wait("the space opens with its own password", lambda: hit_count("/wrappers/w_password/open") > opened, 60)
    shoot("9-unlocked", 3)
    try:
        first_login(wid, home, shoot)
        recovery_pages(shoot)
        if THEME == "light":
            restricted_folder(shoot)
    except SystemExit:
        subprocess.run(["import", "-window", "root", f"{ARTIFACTS}/passwords-desktop-separated-failed-{THEME}.png"])
        raise
    app.terminate()
    app.wait(10)

    # ---- one access for both ----
    email = f"unsolo-{THEME}-{STAMP}@example.com"
    kit = peers("register", "combined", email=email, password=PASSWORD)["kitCode"]
    app, wid, home = open_window("combined", email)
    shoot = shooter(wid, "combined")
    keys("Tab", "Tab", "Tab", "Return")  # the brand, «Códigos», «Contraseñas»
    time.sleep(1.5)  # the set-up page draws before its keys
    keys("Tab", "Down")  # the chosen mode, then the single access
    keys("Tab", "Return")  # «Continuar»
    shoot("1-warning")
    keys("Tab", "space")  # «Entiendo el riesgo de usar un solo acceso»
    keys("Tab")
    typed(kit)
    before = hit_count("POST /v1/spaces")
    keys("Return")
    try:
        wait("the space is created", lambda: hit_count("POST /v1/spaces") > before, 120)  # the key derivation is slow on a loaded machine
    except SystemExit:
        subprocess.run(["import", "-window", "root", f"{ARTIFACTS}/passwords-desktop-combined-failed-{THEME}.png"])
        raise
    shoot("2-ready", 3)
    keys("Tab", "Return")  # «Ir a Contraseñas»
    shoot("3-passwords")
    focus.tab_to("Bloquear Contraseñas")  # past the list's sidebar: the codes lock with it
    keys("Return")
    shoot("4-lock-screen")
    grants = hit_count("/grant")
    typed(PASSWORD)
    keys("Return")
    wait("the codes unlock opens the passwords space too", lambda: hit_count("/grant") > grants, 60)
    shoot("5-both-open", 3)
    print("ok")
except SystemExit:
    subprocess.run(["import", "-window", "root", f"{ARTIFACTS}/passwords-desktop-failed-{THEME}.png"])
    raise
finally:
    stop(*running, service, peers.proc if peers else None, focus.proc if focus else None)
    shutil.rmtree(work, ignore_errors=True)
