"""The extension's side of the bridge, written apart from the desktop's code: framing,
signed requests, and unwrapping the keys the desktop hands out. python3-cryptography
(OpenSSL underneath) does the curve work."""

import base64
import json
import os
import select
import socket
import struct
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = "tavimoro/v1/desktop-ext/"
# How long an answer that must come may take: a relay's start and a sanitizer build on a
# loaded machine take seconds; only a fault waits it out.
WAIT = 30.0
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def signed_message(kind: str, *fields: str) -> bytes:
    return (LABEL + kind + "".join("\n" + f for f in fields)).encode()


def raw_signature(der: bytes) -> str:
    r, s = decode_dss_signature(der)
    return b64u(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def verify_raw(spki_text: str, message: bytes, sig_text: str) -> bool:
    key = serialization.load_der_public_key(unb64u(spki_text))
    raw = unb64u(sig_text)
    if len(raw) != 64:
        return False
    r, s = int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")
    try:
        key.verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
        return True
    except Exception:
        return False


class Extension:
    """A long-term P-256 key, as the extension keeps one."""

    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.ext_pub = b64u(self.key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))

    def sign(self, message: bytes) -> str:
        return raw_signature(self.key.sign(message, ec.ECDSA(hashes.SHA256())))


class OneTimeKey:
    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.pub = b64u(self.key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))

    def unwrap(self, desktop_pub: str, nonce: str, pairing_id: str, wrapped: dict) -> bytes:
        """Checks the desktop's signature, then opens the key; raises on any mismatch."""
        label, d_pub, ct = wrapped["space"], wrapped["dPub"], wrapped["ct"]
        if not verify_raw(desktop_pub, signed_message(
                "key", nonce, pairing_id, label, self.pub, d_pub, ct), wrapped["sig"]):
            raise ValueError("desktop signature does not verify")
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64u(d_pub))
        z = self.key.exchange(ec.ECDH(), peer)
        kek = HKDF(algorithm=hashes.SHA256(), length=32, salt=unb64u(nonce),
                   info=signed_message("kek", pairing_id, label, self.pub, d_pub)).derive(z)
        raw = unb64u(ct)
        return AESGCM(kek).decrypt(raw[:12], raw[12:],
                                   signed_message("key-aad", nonce, pairing_id, label))


def frame(body: bytes) -> bytes:
    return struct.pack("<I", len(body)) + body


class Connection:
    """One connection to the bridge: through the relay (the desktop's own program at the
    socket, as host mode is), or straight to the socket."""

    def __init__(self, relay_cmd=None, socket_path=None):
        self.buffer = b""
        self.notices = []
        self.next_id = 1
        if relay_cmd:
            self.proc = subprocess.Popen(relay_cmd, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, bufsize=0)
            self.out_fd = self.proc.stdin.fileno()
            self.in_fd = self.proc.stdout.fileno()
            self.sock = None
        else:
            self.proc = None
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(socket_path)
            except OSError:
                self.sock.close()
                raise
            self.out_fd = self.in_fd = self.sock.fileno()

    def close(self):
        if self.proc:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
        if self.sock:
            self.sock.close()

    def send_raw(self, data: bytes):
        try:
            if self.sock:
                self.sock.sendall(data)
            else:
                os.write(self.out_fd, data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send(self, value):
        self.send_raw(frame(json.dumps(value, separators=(",", ":")).encode()))

    def _fill(self, want: int, timeout: float) -> bool:
        """False on end of input or time-out; "eof" is set on end of input."""
        while len(self.buffer) < want:
            ready, _, _ = select.select([self.in_fd], [], [], timeout)
            if not ready:
                return False
            try:
                chunk = os.read(self.in_fd, 65536 + 4)
            except ConnectionResetError:  # closed with our bytes unread
                chunk = b""
            if not chunk:
                self.eof = True
                return False
            self.buffer += chunk
        return True

    eof = False

    def read_frame(self, timeout=WAIT):
        if not self._fill(4, timeout):
            return None
        (n,) = struct.unpack("<I", self.buffer[:4])
        if not self._fill(4 + n, timeout):
            return None
        body, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
        return json.loads(body)

    def closed_without_bytes(self, timeout=WAIT) -> bool:
        return not self._fill(1, timeout) and self.eof and not self.buffer

    def hello(self, origin):
        self.send({"t": "host", "origin": origin, "v": 1})

    def request(self, t, then=b"", **fields):
        """`then`: bytes sent in the same write, after the request."""
        rid = self.next_id
        self.next_id += 1
        self.send_raw(frame(json.dumps(dict(t=t, id=rid, **fields), separators=(",", ":")).encode()) + then)
        return self.reply(rid)

    def reply(self, rid, timeout=WAIT):
        while True:
            value = self.read_frame(timeout)
            if value is None:
                return None
            if isinstance(value, dict) and "t" in value and value.get("t") in (
                    "locked", "revoked") and "id" not in value:
                self.notices.append(value)
                continue
            if value.get("id") != rid:
                raise AssertionError("reply out of order: %r" % value)
            return value

    def notice(self, timeout=WAIT):
        if self.notices:
            return self.notices.pop(0)
        value = self.read_frame(timeout)
        return value

    # Signed requests, as the extension makes them.
    def status(self, pairing_id=None):
        fields = {} if pairing_id is None else {"pairingId": pairing_id}
        reply = self.request("status", **fields)
        self.nonce = reply["nonce"] if reply and reply.get("ok") else None
        return reply

    def enroll(self, ext, pairing_id, space, eph, nonce=None):
        nonce = nonce or self.nonce
        sig = ext.sign(signed_message("enroll", nonce, pairing_id, space, eph.pub))
        return self.request("enroll", pairingId=pairing_id, space=space, ephPub=eph.pub, sig=sig)

    def unlock(self, ext, pairing_id, spaces, eph, signed_spaces=None):
        joined = ",".join(signed_spaces or spaces)
        sig = ext.sign(signed_message("unlock", self.nonce, pairing_id, joined, eph.pub))
        return self.request("unlock", pairingId=pairing_id, spaces=spaces, ephPub=eph.pub,
                            sig=sig)

    def revoke(self, ext, pairing_id):
        sig = ext.sign(signed_message("revoke", self.nonce, pairing_id))
        return self.request("revoke", pairingId=pairing_id, sig=sig)

    # The two requests that wait for the user: sent now, their reply read later.
    def send_request(self, t, **fields):
        rid = self.next_id
        self.next_id += 1
        self.send(dict(t=t, id=rid, **fields))
        return rid

    def send_pair(self, ext, origin, user_id, browser="Chrome"):
        sig = ext.sign(signed_message("pair", self.nonce, origin, user_id, ext.ext_pub, browser))
        return self.send_request("pair", userId=user_id, extPub=ext.ext_pub, browser=browser,
                                 sig=sig)

    def send_signin(self, ext, origin, eph, pairing_id=None, browser="Firefox"):
        sig = ext.sign(signed_message("signin", self.nonce, origin, pairing_id or "-",
                                      ext.ext_pub, browser, eph.pub))
        fields = dict(extPub=ext.ext_pub, browser=browser, ephPub=eph.pub, sig=sig)
        if pairing_id is not None:
            fields["pairingId"] = pairing_id
        return self.send_request("signin", **fields)
