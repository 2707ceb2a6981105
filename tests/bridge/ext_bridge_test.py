"""The bridge against the test extension, through the desktop's own program as relay.

    python3 ext_bridge_test.py <bridge_peer_host>
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ext_test_client import (N, WAIT, Connection, Extension, OneTimeKey, b64u,  # noqa: E402
                             signed_message, unb64u, verify_raw)

HOST = None


def key_b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Bridge:
    """The app with its bridge, in a private runtime folder."""

    def __init__(self, prompt_ms=None):
        # A short name: the socket path under it must stay within the 107 bytes a socket address holds.
        self.dir = tempfile.mkdtemp(prefix="mvb-")
        os.chmod(self.dir, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, XDG_DATA_HOME=self.dir,
                   HOME=self.dir)
        times = [str(t) for t in prompt_ms] if prompt_ms else []
        self.proc = subprocess.Popen([HOST, "serve", self.dir] + times, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.socket = ready[1]
        self.origins = ready[2:]
        self.origin = self.origins[0]
        self.conns = []

    def control(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def pair(self, ext, user="user-1", origin=None, browser="Chrome"):
        answer = self.control("pair %s %s %s %s" % (origin or self.origin, user, ext.ext_pub,
                                                    browser))
        assert answer[0] == "paired", answer
        return answer[1], answer[2]

    def command(self, name, **args):
        """The page's command from the main window: (ok, value)."""
        self.proc.stdin.write("command %s %s\n" % (name, json.dumps(args)))
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().rstrip("\n").split(" ", 2)
        assert line[0] == "answer" and len(line) == 3, line
        return line[1] == "ok", json.loads(line[2])

    def event(self, name):
        """The payload of the last event of that name raised to the page, or None."""
        self.proc.stdin.write("event %s\n" % name)
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().rstrip("\n").split(" ", 1)
        return None if line[1] == "none" else json.loads(line[1])

    def wait_event(self, name, timeout=WAIT, after=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.event(name)
            if value is not None and value != after:
                return value
            time.sleep(0.02)
        raise AssertionError("no %s event" % name)

    def main_visible(self):
        return self.control("main-visible") == ["visible", "1"]

    def keys(self, user, codes=None, passwords=None):
        self.control("keys %s %s %s" % (user or "-", key_b64(codes) if codes else "-",
                                        key_b64(passwords) if passwords else "-"))

    def connect(self, hello=True, direct=False):
        conn = (Connection(socket_path=self.socket) if direct else
                Connection(relay_cmd=[HOST, "relay", self.socket]))
        self.conns.append(conn)
        if hello:
            conn.hello(self.origin)
        return conn

    def close(self):
        for c in self.conns:
            c.close()
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge()
        self.ext = Extension()
        self.codes_key = os.urandom(32)
        self.passwords_key = os.urandom(32)

    def tearDown(self):
        self.bridge.close()

    def paired_and_unlocked(self):
        pairing_id, desktop_pub = self.bridge.pair(self.ext)
        self.bridge.keys("user-1", self.codes_key, self.passwords_key)
        return pairing_id, desktop_pub

    def enroll(self, conn, pairing_id, desktop_pub, space):
        conn.status()
        eph = OneTimeKey()
        nonce = conn.nonce
        reply = conn.enroll(self.ext, pairing_id, space, eph)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["t"], "key")
        return eph.unwrap(desktop_pub, nonce, pairing_id, reply["key"])

    def test_status_gives_a_fresh_nonce_that_replaces_the_last(self):
        conn = self.bridge.connect()
        first = conn.status()
        self.assertEqual(first["id"], 1)
        self.assertTrue(first["ok"])
        self.assertEqual(len(first["nonce"]), 43)
        self.assertEqual(len(unb64u(first["nonce"])), 32)
        self.assertIsNone(first["paired"])
        self.assertEqual(first["unlocked"], {"codes": False, "passwords": False})
        self.assertTrue(first["enabled"] and first["signin"])
        pairing_id, _ = self.paired_and_unlocked()
        second = conn.status(pairing_id)
        self.assertNotEqual(first["nonce"], second["nonce"])
        self.assertTrue(second["paired"])
        self.assertEqual(second["unlocked"], {"codes": True, "passwords": True})
        # A request signed over the first challenge no longer verifies.
        reply = conn.enroll(self.ext, pairing_id, "codes", OneTimeKey(), nonce=first["nonce"])
        self.assertEqual(reply["code"], "bad_signature")
        # Either way the challenge is used up.
        self.assertEqual(conn.enroll(self.ext, pairing_id, "codes", OneTimeKey())["code"],
                         "bad_nonce")

    def test_enroll_then_unlock_returns_the_enrolled_secret(self):
        pairing_id, desktop_pub = self.paired_and_unlocked()
        conn = self.bridge.connect()
        secret = self.enroll(conn, pairing_id, desktop_pub, "codes")
        self.assertEqual(len(secret), 32)
        conn.status()
        eph = OneTimeKey()
        nonce = conn.nonce
        reply = conn.unlock(self.ext, pairing_id, ["codes"], eph)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["unavailable"], [])
        self.assertEqual(len(reply["keys"]), 1)
        self.assertEqual(eph.unwrap(desktop_pub, nonce, pairing_id, reply["keys"][0]), secret)
        # The page heard of the enrolment.
        self.assertGreaterEqual(int(self.bridge.control("events ext:pairings-changed")[1]), 2)
        # A wrap for one label does not open as another.
        wrapped = dict(reply["keys"][0], space="passwords")
        with self.assertRaises(Exception):
            eph.unwrap(desktop_pub, nonce, pairing_id, wrapped)

    def test_unlock_keeps_the_request_order_in_both_lists_and_the_signed_text(self):
        pairing_id, desktop_pub = self.paired_and_unlocked()
        conn = self.bridge.connect()
        codes = self.enroll(conn, pairing_id, desktop_pub, "codes")
        passwords = self.enroll(conn, pairing_id, desktop_pub, "passwords")
        self.assertNotEqual(codes, passwords)
        conn.status()
        reply = conn.unlock(self.ext, pairing_id, ["passwords", "codes"], OneTimeKey(),
                            signed_spaces=["codes", "passwords"])
        self.assertEqual(reply["code"], "bad_signature")
        conn.status()
        eph = OneTimeKey()
        nonce = conn.nonce
        reply = conn.unlock(self.ext, pairing_id, ["passwords", "codes"], eph)
        self.assertEqual([k["space"] for k in reply["keys"]], ["passwords", "codes"])
        self.assertEqual([eph.unwrap(desktop_pub, nonce, pairing_id, k) for k in reply["keys"]],
                         [passwords, codes])
        # With the codes key only, passwords is locked; and in the order asked.
        self.bridge.keys("user-1", self.codes_key, None)
        conn.status()
        reply = conn.unlock(self.ext, pairing_id, ["passwords", "codes"], OneTimeKey())
        self.assertEqual([k["space"] for k in reply["keys"]], ["codes"])
        self.assertEqual(reply["unavailable"], [{"space": "passwords", "reason": "locked"}])
        # Another account's keys.
        self.bridge.keys("user-2", self.codes_key, self.passwords_key)
        conn.status()
        reply = conn.unlock(self.ext, pairing_id, ["codes"], OneTimeKey())
        self.assertEqual(reply["unavailable"], [{"space": "codes", "reason": "user_mismatch"}])
        conn.status()
        self.assertEqual(conn.request("unlock", pairingId=pairing_id, spaces=["codes", "codes"],
                                      ephPub=OneTimeKey().pub, sig="AA")["code"], "bad_request")

    def test_a_changed_space_key_is_stale_once_then_not_enrolled(self):
        pairing_id, desktop_pub = self.paired_and_unlocked()
        conn = self.bridge.connect()
        self.enroll(conn, pairing_id, desktop_pub, "passwords")
        self.bridge.keys("user-1", self.codes_key, os.urandom(32))
        for reason in ("stale", "not_enrolled"):
            conn.status()
            reply = conn.unlock(self.ext, pairing_id, ["passwords"], OneTimeKey())
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(reply["unavailable"], [{"space": "passwords", "reason": reason}])

    def test_revoke_answers_and_the_same_connection_hears_the_notice(self):
        pairing_id, _ = self.paired_and_unlocked()
        conn = self.bridge.connect()
        other = self.bridge.connect()
        other.status()
        conn.status()
        reply = conn.revoke(self.ext, pairing_id)
        self.assertEqual(reply["t"], "revoked")
        self.assertTrue(reply["ok"])
        expected = {"t": "revoked", "pairingId": pairing_id}
        self.assertEqual(conn.notice(), expected)
        self.assertEqual(other.notice(), expected)
        self.assertFalse(conn.status(pairing_id)["paired"])
        conn.status()
        self.assertEqual(conn.revoke(self.ext, pairing_id)["code"], "unknown_pairing")

    def test_the_fifth_bad_signature_closes_the_connection(self):
        pairing_id, _ = self.paired_and_unlocked()
        conn = self.bridge.connect()
        impostor = Extension()
        for _ in range(4):
            conn.status()
            self.assertEqual(conn.revoke(impostor, pairing_id)["code"], "bad_signature")
        self.assertTrue(conn.status()["ok"])
        # s = n is refused whatever the rest says.
        message = signed_message("revoke", conn.nonce, pairing_id)
        r = unb64u(self.ext.sign(message))[:32]
        reply = conn.request("revoke", pairingId=pairing_id, sig=b64u(r + N.to_bytes(32, "big")))
        self.assertEqual(reply["code"], "bad_signature")
        self.assertTrue(conn.closed_without_bytes())

    def test_a_first_message_other_than_the_hello_closes_without_a_reply(self):
        for first in ({"t": "status", "id": 1},
                      {"t": "host", "origin": "chrome-extension://" + "a" * 32 + "/", "v": 1},
                      {"t": "host", "origin": self.bridge.origin.rstrip("/") + "x", "v": 1},
                      [1, 2]):
            conn = self.bridge.connect(hello=False)
            conn.send(first)
            conn.send({"t": "status", "id": 2})
            self.assertTrue(conn.closed_without_bytes(), first)

    def test_ids_and_frame_lengths(self):
        conn = self.bridge.connect()
        conn.send({"t": "status", "id": 1.5})
        self.assertEqual(conn.read_frame(), {"ok": False, "code": "bad_request"})
        conn.send({"t": "status", "id": 0})
        self.assertEqual(conn.read_frame()["id"], 0)
        conn.send({"t": "status", "id": 2 ** 53})
        self.assertNotIn("id", conn.read_frame())
        conn.send({"t": "nope", "id": 3})
        self.assertEqual(conn.read_frame(), {"id": 3, "ok": False, "code": "bad_request"})
        # The largest frame is read.
        body = b'{"t":"status","id":7,"pad":"'
        body += b"x" * (65536 - len(body) - 2) + b'"}'
        self.assertEqual(len(body), 65536)
        conn.send_raw(len(body).to_bytes(4, "little") + body)
        self.assertEqual(conn.read_frame()["id"], 7)
        for length in (0, 65537):
            bad = self.bridge.connect()
            bad.send_raw(length.to_bytes(4, "little") + b"{" * min(length, 16))
            self.assertTrue(bad.closed_without_bytes(), length)
        garbled = self.bridge.connect()
        garbled.send_raw(b"\x03\x00\x00\x00{x}")
        self.assertTrue(garbled.closed_without_bytes())
        # A number beyond the range of a double is still JSON: the id is unusable.
        for body in (b'{"t":"status","id":1e400}', b'{"t":"status","id":-1e400}',
                     b'{"t":"status","id":1' + b"0" * 400 + b'}'):
            conn.send_raw(len(body).to_bytes(4, "little") + body)
            self.assertEqual(conn.read_frame(), {"ok": False, "code": "bad_request"}, body[:30])
        body = b'{"t":"nope","id":8,"x":[1e400,"1e400\\\\"]}'
        conn.send_raw(len(body).to_bytes(4, "little") + body)
        self.assertEqual(conn.read_frame(), {"id": 8, "ok": False, "code": "bad_request"})
        conn.send({"t": "status", "id": 9})
        self.assertEqual(conn.read_frame()["id"], 9)
        # A byte-order mark is not white space, and a number JSON does not write is no
        # number however large.
        for body in (b'\xef\xbb\xbf{"t":"status","id":1}', b'{"t":"status","id":01e400}',
                     b'{"t":"status","id":1e400.5}'):
            refused = self.bridge.connect()
            refused.send_raw(len(body).to_bytes(4, "little") + body)
            self.assertTrue(refused.closed_without_bytes(), body)

    def test_locking_tells_every_connection_that_said_hello(self):
        self.paired_and_unlocked()
        told = [self.bridge.connect(), self.bridge.connect()]
        silent = self.bridge.connect(hello=False)
        for c in told:
            self.assertTrue(c.status()["ok"])  # the hello has been taken
        time.sleep(0.2)
        self.assertEqual(self.bridge.control("tray-lock"), ["ok"])
        for c in told:
            self.assertEqual(c.notice(), {"t": "locked", "spaces": ["codes", "passwords"]})
        # The other hears nothing, then or after its hello.
        silent.hello(self.bridge.origin)
        reply = silent.status()
        self.assertEqual(silent.notices, [])
        self.assertEqual(reply["unlocked"], {"codes": False, "passwords": False})

    def test_a_peer_that_is_not_this_program_gets_not_a_byte(self):
        conn = self.bridge.connect(hello=False, direct=True)
        conn.hello(self.bridge.origin)
        conn.send({"t": "status", "id": 1})
        self.assertTrue(conn.closed_without_bytes())

    def host(self):
        """Host mode itself, as a browser starts it: it says the hello on its own."""
        conn = Connection(relay_cmd=["env", "XDG_RUNTIME_DIR=" + self.bridge.dir, HOST, "host",
                                     self.bridge.origin])
        self.bridge.conns.append(conn)
        return conn

    def test_a_host_takes_the_slot_of_the_connection_idle_longest(self):
        eight = [self.bridge.connect() for _ in range(8)]
        for c in eight:
            self.assertTrue(c.status()["ok"])
        self.assertTrue(eight[0].status()["ok"])  # now the second is idle longest
        host = self.host()
        self.assertTrue(host.status()["ok"])
        self.assertTrue(eight[1].closed_without_bytes())
        for c in eight[:1] + eight[2:]:
            self.assertTrue(c.status()["ok"])

    def test_a_host_that_cannot_reach_a_busy_bridge_says_down(self):
        # Eight connections in the middle of a frame hold every slot and none is idle. Each
        # frame's first byte goes in one write with a request, so it is at the bridge before the
        # answer comes back, and the bridge takes it up right after answering: the host below
        # does not find a connection whose byte is still on its way.
        stalled = []
        for _ in range(8):
            conn = self.bridge.connect()
            self.assertTrue(conn.request("status", then=b"\x05")["ok"])
            stalled.append(conn)
        first_begun = time.monotonic()
        host = self.host()
        self.assertEqual(host.read_frame(timeout=30), {"t": "down"})
        self.assertTrue(host.closed_without_bytes())
        # Once the stalled frames are cut, a host is served again.
        for conn in stalled:
            self.assertTrue(conn.closed_without_bytes(timeout=30))
        self.assertGreater(time.monotonic() - first_begun, 9.5)
        self.assertTrue(self.host().status()["ok"])

    def test_a_frame_begun_and_stalled_is_closed_while_an_idle_connection_stays(self):
        idle = self.bridge.connect()
        self.assertTrue(idle.status()["ok"])
        stalled = []
        # Six stop inside the length, one inside the body; with the idle one they hold every
        # slot, and no other client waits for one.
        first_begun = None
        for begun in [b"\x05"] * 6 + [b"\x10\x00\x00\x00{\"t\""]:
            conn = self.bridge.connect()
            self.assertTrue(conn.status()["ok"])
            conn.send_raw(begun)
            first_begun = first_begun or time.monotonic()
            stalled.append(conn)
        # The later ones began their frames later, by as long as a loaded machine took to answer
        # the earlier ones; each ends within its own limit, the first no sooner than its own.
        self.assertTrue(stalled[0].closed_without_bytes(timeout=30))
        self.assertGreater(time.monotonic() - first_begun, 9.5)
        for conn in stalled[1:]:
            self.assertTrue(conn.closed_without_bytes(timeout=30))
        # Idle between frames for longer than the limit, and still served.
        self.assertTrue(idle.status()["ok"])

    def test_desktop_signatures_verify_here_and_the_reverse(self):
        pairing_id, desktop_pub = self.paired_and_unlocked()
        # The pairing's desktop key as the extension sees it: a P-256 SPKI.
        self.assertEqual(len(unb64u(desktop_pub)), 91)
        conn = self.bridge.connect()
        conn.status()
        eph = OneTimeKey()
        nonce = conn.nonce
        reply = conn.enroll(self.ext, pairing_id, "codes", eph)
        key = reply["key"]
        message = signed_message("key", nonce, pairing_id, "codes", eph.pub, key["dPub"], key["ct"])
        self.assertTrue(verify_raw(desktop_pub, message, key["sig"]))
        self.assertFalse(verify_raw(desktop_pub, message + b"x", key["sig"]))


class PromptTest(unittest.TestCase):
    """Pairing and sign-in, answered through the page's commands. Short limits: each prompt
    waits 5 s and a refusal holds off new prompts for 3 s; the answers of a test must come
    within them even on a loaded machine."""

    HOLD_S = 3.0

    def setUp(self):
        self.bridge = Bridge(prompt_ms=(5000, 5000, 5000, int(self.HOLD_S * 1000)))
        self.ext = Extension()
        self.bridge.keys("user-1", os.urandom(32))
        self.bridge.control("hide-main")

    def tearDown(self):
        self.bridge.close()

    def prompt_pair(self, conn, ext=None, user="user-1"):
        conn.status()
        nonce = conn.nonce
        return conn.send_pair(ext or self.ext, self.bridge.origin, user), nonce

    def test_a_pairing_the_user_allows_is_signed_and_then_usable(self):
        conn = self.bridge.connect()
        # Connected before the prompt opens, so that only its request falls in the prompt's wait.
        other = self.bridge.connect()
        other.status()
        rid, nonce = self.prompt_pair(conn)
        asked = self.bridge.wait_event("ext:pair-request")
        self.assertEqual(asked, {"requestId": 1, "browser": "Chrome"})
        self.assertTrue(self.bridge.main_visible())
        # Another extension asking meanwhile is told at once, without a second prompt.
        other_rid = other.send_pair(Extension(), self.bridge.origin, "user-1")
        self.assertEqual(other.reply(other_rid)["code"], "busy")
        self.assertEqual(self.bridge.control("events ext:pair-request"), ["events", "1"])

        self.assertEqual(self.bridge.command("ext_pair_answer", requestId=1, allow=True),
                         (True, True))
        reply = conn.reply(rid)
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["t"], "paired")
        pairing_id, desktop_pub = reply["pairingId"], reply["desktopPub"]
        self.assertTrue(verify_raw(desktop_pub, signed_message(
            "paired", nonce, pairing_id, desktop_pub, self.ext.ext_pub), reply["sig"]))
        self.assertEqual(self.bridge.command("ext_pair_answer", requestId=1, allow=True),
                         (True, False))
        self.assertIsNone(self.bridge.event("ext:pair-cancel"))
        # The new pairing is listed for the page and works for the extension.
        ok, listed = self.bridge.command("ext_pairings")
        self.assertEqual([(p["id"], p["browser"], p["sameAccount"]) for p in listed["pairings"]],
                         [(pairing_id, "Chrome", True)])
        conn.status()
        eph, enroll_nonce = OneTimeKey(), conn.nonce
        key = conn.enroll(self.ext, pairing_id, "codes", eph)
        self.assertEqual(len(eph.unwrap(desktop_pub, enroll_nonce, pairing_id, key["key"])), 32)

    def test_a_refusal_and_a_time_out_are_denied_and_hold_off_new_prompts(self):
        conn = self.bridge.connect()
        rid, _ = self.prompt_pair(conn)
        self.bridge.wait_event("ext:pair-request")
        self.assertEqual(self.bridge.command("ext_pair_answer", requestId=1, allow=False),
                         (True, True))
        self.assertEqual(conn.reply(rid)["code"], "denied")
        rid, _ = self.prompt_pair(conn)
        self.assertEqual(conn.reply(rid)["code"], "denied")  # held: no prompt
        self.assertEqual(self.bridge.control("events ext:pair-request"), ["events", "1"])
        time.sleep(self.HOLD_S + 0.1)
        rid, _ = self.prompt_pair(conn)
        self.assertEqual(self.bridge.wait_event("ext:pair-request", after={
            "requestId": 1, "browser": "Chrome"})["requestId"], 2)
        self.assertEqual(conn.reply(rid)["code"], "denied")  # nobody answered
        self.assertEqual(self.bridge.event("ext:pair-cancel"), {"requestId": 2})
        self.assertEqual(self.bridge.command("ext_pair_answer", requestId=2, allow=True),
                         (True, False))

    def test_sixteen_pairings_make_an_allowed_seventeenth_busy(self):
        for i in range(16):
            self.bridge.pair(Extension(), user="other-%d" % i)
        conn = self.bridge.connect()
        rid, _ = self.prompt_pair(conn)
        self.bridge.wait_event("ext:pair-request")
        self.bridge.command("ext_pair_answer", requestId=1, allow=True)
        self.assertEqual(conn.reply(rid)["code"], "busy")

    def test_a_pairing_allowed_after_the_extension_left_is_still_made(self):
        conn = self.bridge.connect()
        self.prompt_pair(conn)
        self.bridge.wait_event("ext:pair-request")
        conn.close()
        time.sleep(0.1)
        self.assertEqual(self.bridge.command("ext_pair_answer", requestId=1, allow=True),
                         (True, True))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            ok, listed = self.bridge.command("ext_pairings")
            if listed["pairings"]:
                break
            time.sleep(0.05)
        self.assertEqual([p["browser"] for p in listed["pairings"]], ["Chrome"])

    def grant(self, user="user-1"):
        self.wrap_key = os.urandom(32)
        self.grant_id = b64u(os.urandom(32))
        return {"grantId": self.grant_id, "userId": user, "email": "ana@example.org",
                "wrapKey": key_b64(self.wrap_key)}

    def test_a_consent_sign_in_hands_over_the_wrapped_account_key(self):
        conn = self.bridge.connect()
        conn.status()
        nonce, eph = conn.nonce, OneTimeKey()
        rid = conn.send_signin(self.ext, self.bridge.origin, eph)
        asked = self.bridge.wait_event("ext:signin-request")
        self.assertEqual(asked, {"requestId": 1, "browser": "Firefox",
                                 "extPub": self.ext.ext_pub, "consent": True})
        self.assertTrue(self.bridge.main_visible())
        self.assertEqual(self.bridge.command("ext_signin_answer", requestId=1,
                                             grant=self.grant(), code=None), (True, True))
        reply = conn.reply(rid)
        self.assertTrue(reply["ok"], reply)
        pairing_id, desktop_pub = reply["pairingId"], reply["desktopPub"]
        self.assertEqual((reply["userId"], reply["email"], reply["grantId"]),
                         ("user-1", "ana@example.org", self.grant_id))
        self.assertTrue(verify_raw(desktop_pub, signed_message(
            "signin-ok", nonce, pairing_id, desktop_pub, self.ext.ext_pub, "user-1",
            "ana@example.org", self.grant_id), reply["sig"]))
        self.assertEqual(reply["key"]["space"], "account")
        self.assertEqual(eph.unwrap(desktop_pub, nonce, pairing_id, reply["key"]), self.wrap_key)
        self.assertEqual(self.bridge.command("ext_signin_answer", requestId=1,
                                             grant=None, code="denied"), (True, False))

        # Paired now: the next sign-in asks without consent and leaves the window alone.
        self.bridge.control("hide-main")
        conn.status()
        nonce, eph = conn.nonce, OneTimeKey()
        rid = conn.send_signin(self.ext, self.bridge.origin, eph, pairing_id)
        asked = self.bridge.wait_event("ext:signin-request", after=asked)
        self.assertEqual((asked["requestId"], asked["consent"]), (2, False))
        self.assertFalse(self.bridge.main_visible())
        self.bridge.command("ext_signin_answer", requestId=2, grant=self.grant(), code=None)
        reply = conn.reply(rid)
        self.assertEqual((reply["pairingId"], reply["desktopPub"]), (pairing_id, desktop_pub))
        self.assertEqual(eph.unwrap(desktop_pub, nonce, pairing_id, reply["key"]), self.wrap_key)
        ok, listed = self.bridge.command("ext_pairings")
        self.assertEqual(len(listed["pairings"]), 1)
        self.assertIsNotNone(listed["pairings"][0]["lastUsedAt"])

    def test_switching_sign_in_off_fails_the_open_prompt_and_closes_its_dialog(self):
        conn = self.bridge.connect()
        conn.status()
        rid = conn.send_signin(self.ext, self.bridge.origin, OneTimeKey())
        asked = self.bridge.wait_event("ext:signin-request")
        self.assertEqual(self.bridge.command("ext_signin_set_enabled", enabled=False),
                         (True, None))
        self.assertEqual(conn.reply(rid)["code"], "failed")
        # The page's consent dialog for it is withdrawn, not left asking about a dead request.
        self.assertEqual(self.bridge.wait_event("ext:signin-cancel")["requestId"], asked["requestId"])
        conn.status()
        rid = conn.send_signin(self.ext, self.bridge.origin, OneTimeKey())
        self.assertEqual(conn.reply(rid)["code"], "signin_disabled")


def load_tests(loader, tests, pattern):
    # "--shard i/n" keeps every n-th case from the i-th, so the cases run as n tests side by side.
    if SHARD is None:
        return tests
    index, count = SHARD
    cases = [case for group in tests for case in group]
    return unittest.TestSuite(case for n, case in enumerate(cases) if n % count == index)


SHARD = None

if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    if len(sys.argv) > 2 and sys.argv[1] == "--shard":
        SHARD = tuple(int(n) for n in sys.argv[2].split("/"))
        del sys.argv[1:3]
    unittest.main(verbosity=2)
