"""Sealed items written here open with PyNaCl's XChaCha20-Poly1305 and the other way round.

Usage: nacl_interop_test.py SEALED_ITEM_TOOL
"""
import os
import subprocess
import sys
import tempfile

from nacl import bindings, exceptions

TOOL = sys.argv[1]
LABEL = b"tavimoro/v1/desktop/sealed/"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def tool(op, folder, name, key, data=b""):
    return subprocess.run([TOOL, op, folder, name, key.hex()], input=data, capture_output=True)


def nacl_open(blob, aad, key):
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(blob[25:], aad, blob[1:25], key)


def nacl_seal(plain, aad, key):
    nonce = os.urandom(24)
    return bytes([1]) + nonce + bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, nonce, key)


with tempfile.TemporaryDirectory() as folder:
    key = os.urandom(32)
    for plain in [b"", b"x", os.urandom(1000), os.urandom(65536)]:
        run = tool("put", folder, "tokens", key, plain)
        check(run.returncode == 0, f"put of {len(plain)} bytes")
        with open(os.path.join(folder, "tokens.bin"), "rb") as f:
            blob = f.read()
        check(len(blob) == 41 + len(plain) and blob[0] == 1, f"layout of {len(plain)} bytes")
        check(nacl_open(blob, LABEL + b"tokens", key) == plain, f"PyNaCl opens {len(plain)} bytes")
        for aad in [LABEL + b"ext-pairings", b"tokens", LABEL]:
            try:
                nacl_open(blob, aad, key)
                check(False, f"opened with associated data {aad!r}")
            except exceptions.CryptoError:
                pass

    # Sealed by PyNaCl, opened here; under the wrong name it is discarded.
    secret = os.urandom(300)
    with open(os.path.join(folder, "ext-pairings.bin"), "wb") as f:
        f.write(nacl_seal(secret, LABEL + b"ext-pairings", key))
    run = tool("get", folder, "ext-pairings", key)
    check(run.returncode == 0 and run.stdout == secret, "opens PyNaCl's blob")
    with open(os.path.join(folder, "ext-pairings.bin"), "wb") as f:
        f.write(nacl_seal(secret, LABEL + b"tokens", key))
    run = tool("get", folder, "ext-pairings", key)
    check(run.returncode == 3, "a blob bound to another name reads as absent")
    check(not os.path.exists(os.path.join(folder, "ext-pairings.bin")), "and is deleted")

print("nacl interop:", "ok" if not failures else f"{len(failures)} failed")
sys.exit(1 if failures else 0)
