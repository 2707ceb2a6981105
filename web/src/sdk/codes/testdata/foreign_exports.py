"""Writes export files of other authenticators, and our own, from their published descriptions.

Reads one JSON request on stdin and prints the file (text) on stdout. Requests name a `kind`
and carry the plaintext the file should hold; binary values travel as hex.
"""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import unicodedata

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from nacl.bindings import (
    crypto_aead_xchacha20poly1305_ietf_encrypt,
    crypto_aead_xchacha20poly1305_ietf_decrypt,
    crypto_secretstream_xchacha20poly1305_init_push,
    crypto_secretstream_xchacha20poly1305_push,
    crypto_secretstream_xchacha20poly1305_state,
    crypto_secretstream_xchacha20poly1305_TAG_FINAL,
)
import nacl.pwhash.argon2id as argon2id


def b64(b):
    return base64.b64encode(b).decode()


def b64url(b):
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def unb64(s):
    s = s.replace("-", "+").replace("_", "/")
    return base64.b64decode(s + "=" * (-len(s) % 4))


def cbc_encrypt(key, iv, data):
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(padded) + enc.finalize()


def aegis(req):
    """Aegis vault: scrypt password slots wrap a master key; AES-256-GCM seals the database."""
    db = json.dumps(req["db"]).encode()
    if "passwords" not in req:
        return {"version": 1, "header": {"slots": None, "params": None}, "db": req["db"]}
    master = os.urandom(32)
    slots = []
    n = req.get("n", 32768)
    p = req.get("p", 1)
    for pw in req["passwords"]:
        salt = os.urandom(32)
        key = hashlib.scrypt(pw.encode(), salt=salt, n=n, r=8, p=p, dklen=32, maxmem=2**31 - 1)
        nonce = os.urandom(12)
        sealed = AESGCM(key).encrypt(nonce, master, None)
        slots.append({
            "type": 1, "uuid": "00000000-0000-0000-0000-000000000000",
            "key": sealed[:-16].hex(), "key_params": {"nonce": nonce.hex(), "tag": sealed[-16:].hex()},
            "n": n, "r": 8, "p": p, "salt": salt.hex(),
        })
    # A biometric slot comes first, as the app writes it, and must be passed over.
    slots.insert(0, {"type": 2, "uuid": "1", "key": "00", "key_params": {"nonce": "00", "tag": "00"}})
    nonce = os.urandom(12)
    sealed = AESGCM(master).encrypt(nonce, db, None)
    return {
        "version": 1,
        "header": {"slots": slots, "params": {"nonce": nonce.hex(), "tag": sealed[-16:].hex()}},
        "db": b64(sealed[:-16]),
    }


def twofas(req):
    """2FAS: PBKDF2-HMAC-SHA256, 10,000 iterations; AES-256-GCM; "cipher+tag:salt:nonce" in base64."""
    salt = os.urandom(256)
    key = hashlib.pbkdf2_hmac("sha256", req["password"].encode(), salt, 10000, 32)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, json.dumps(req["services"]).encode(), None)
    return {
        "services": [], "groups": req.get("groups", []), "schemaVersion": 4,
        "servicesEncrypted": ":".join([b64(sealed), b64(salt), b64(nonce)]),
    }


def ente(req):
    """Ente Auth: Argon2id13 key; one secret-stream message with the final tag."""
    salt = os.urandom(16)
    ops, mem = req.get("opsLimit", 2), req.get("memLimit", 8 * 1024 * 1024)
    key = argon2id.kdf(32, req["password"].encode(), salt, opslimit=ops, memlimit=mem)
    state = crypto_secretstream_xchacha20poly1305_state()
    header = crypto_secretstream_xchacha20poly1305_init_push(state, key)
    tag = crypto_secretstream_xchacha20poly1305_TAG_FINAL if req.get("final", True) else 0
    sealed = crypto_secretstream_xchacha20poly1305_push(state, req["text"].encode(), None, tag)
    return {
        "version": 1,
        "kdfParams": {"memLimit": mem, "opsLimit": ops, "salt": b64(salt)},
        "encryptedData": b64(sealed),
        "encryptionNonce": b64(header),
    }


def bitwarden(req):
    """Bitwarden password-protected export: PBKDF2 or Argon2id key, HKDF-Expand enc/mac keys, type-2 EncStrings."""
    pw = req["password"].encode()
    kdf_type = req.get("kdfType", 0)
    salt = req.get("salt", b64(os.urandom(16)))
    out = {"encrypted": True, "passwordProtected": True, "salt": salt, "kdfType": kdf_type}
    if kdf_type == 0:
        it = req.get("kdfIterations", 5000)
        key = hashlib.pbkdf2_hmac("sha256", pw, salt.encode(), it, 32)
        out["kdfIterations"] = it
    else:
        t, m, p = req.get("kdfIterations", 2), req.get("kdfMemory", 16), req.get("kdfParallelism", 4)
        argon_salt = hashlib.sha256(salt.encode()).digest()
        assert b"\0" not in argon_salt, "pick another salt text"
        raw = subprocess.run(
            [b"argon2", argon_salt, b"-id", b"-t", str(t).encode(), b"-k", str(m * 1024).encode(), b"-p", str(p).encode(), b"-l", b"32", b"-r"],
            input=pw, capture_output=True, check=True,
        ).stdout
        key = bytes.fromhex(raw.decode().strip())
        out.update({"kdfIterations": t, "kdfMemory": m, "kdfParallelism": p})

    def expand(info):
        return hmac.new(key, info + b"\x01", hashlib.sha256).digest()

    enc_key, mac_key = expand(b"enc"), expand(b"mac")

    def enc_string(data):
        iv = os.urandom(16)
        ct = cbc_encrypt(enc_key, iv, data)
        mac = hmac.new(mac_key, iv + ct, hashlib.sha256).digest()
        return "2." + b64(iv) + "|" + b64(ct) + "|" + b64(mac)

    out["encKeyValidation_DO_NOT_EDIT"] = enc_string(os.urandom(16).hex().encode())
    out["data"] = enc_string(json.dumps(req["export"]).encode())
    if req.get("tamperData"):
        iv, ct, mac = out["data"][2:].split("|")
        out["data"] = "2." + iv + "|" + ct + "|" + b64(bytes(32))
    return out


def sda(req):
    """Steam Desktop Authenticator: PBKDF2-HMAC-SHA1 50,000 iterations; AES-256-CBC; salt and iv in the manifest."""
    files, entries = {}, []
    for name, mafile in req["files"].items():
        salt, iv = os.urandom(8), os.urandom(16)
        key = hashlib.pbkdf2_hmac("sha1", req["passkey"].encode(), salt, 50000, 32)
        files[name] = b64(cbc_encrypt(key, iv, json.dumps(mafile).encode()))
        entries.append({"encryption_iv": b64(iv), "encryption_salt": b64(salt), "filename": name, "steamid": 1})
    return {"files": files, "manifest": {"encrypted": True, "first_run": False, "entries": entries}}


def context(fields):
    out = b""
    for f in fields:
        b = f.encode()
        out += len(b).to_bytes(2, "big") + b
    return out


def export_key(password, salt):
    pw = unicodedata.normalize("NFKC", password).encode()
    return argon2id.kdf(32, pw, salt, opslimit=3, memlimit=64 * 1024 * 1024)


def tavimoro(req):
    """Our own encrypted export: Argon2id13 (3, 64 MiB) key; XChaCha20-Poly1305 envelope with purpose 4."""
    salt = os.urandom(16)
    export_id = b64url(os.urandom(16))
    created = req.get("createdAt", "2026-03-04T05:06:07.089Z")
    header = bytes([req.get("formatByte", 1), 1, req.get("purpose", 4)]) + (0).to_bytes(4, "big")
    nonce = os.urandom(24)
    ad = header + nonce + context(["tavimoro/export", export_id, created])
    sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(json.dumps(req["plain"]).encode(), ad, nonce, export_key(req["password"], salt))
    return {
        "format": "tavimoro-export", "version": 1, "exportId": export_id, "createdAt": created,
        "kdf": {"kdfVersion": 1, "salt": b64url(salt)}, "blob": b64url(header + nonce + sealed),
    }


def open_tavimoro(req):
    """Reads one of our exports back: checks the key order, the header bytes and opens the blob."""
    f = json.loads(req["file"])
    assert list(f.keys()) == ["format", "version", "exportId", "createdAt", "kdf", "blob"], list(f.keys())
    assert list(f["kdf"].keys()) == ["kdfVersion", "salt"]
    blob = unb64(f["blob"])
    assert blob[:7] == bytes([1, 1, 4, 0, 0, 0, 0]), blob[:7].hex()
    nonce = blob[7:31]
    ad = blob[:31] + context(["tavimoro/export", f["exportId"], f["createdAt"]])
    plain = crypto_aead_xchacha20poly1305_ietf_decrypt(blob[31:], ad, nonce, export_key(req["password"], unb64(f["kdf"]["salt"])))
    return {"plain": json.loads(plain), "saltBytes": len(unb64(f["kdf"]["salt"])), "idBytes": len(unb64(f["exportId"]))}


KINDS = {"aegis": aegis, "2fas": twofas, "ente": ente, "bitwarden": bitwarden, "sda": sda, "tavimoro": tavimoro, "open-tavimoro": open_tavimoro}

if __name__ == "__main__":
    request = json.load(sys.stdin)
    json.dump(KINDS[request["kind"]](request), sys.stdout)
