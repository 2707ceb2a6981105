"""Writes the ZIP archives described by JSON on stdin; prints them as a JSON list of base64 texts.

[{"entries": [{"name": str, "text": str | "b64": str | "zeros": int, "stored": bool}],
  "declare": {"<name>": <uncompressed size written into both headers>}}, ...]
"""
import base64
import io
import json
import struct
import sys
import zipfile

def archive(spec):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for e in spec["entries"]:
            if "text" in e:
                data = e["text"].encode("utf-8")
            elif "b64" in e:
                data = base64.b64decode(e["b64"])
            else:
                data = bytes(e["zeros"])
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_STORED if e.get("stored") else zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    out = bytearray(buf.getvalue())
    # A lying size goes into the central directory and the local header alike.
    for name, size in spec.get("declare", {}).items():
        raw = name.encode("utf-8")
        at = 0
        while True:
            at = out.find(b"PK\x01\x02", at)
            if at < 0:
                break
            n = struct.unpack_from("<H", out, at + 28)[0]
            if bytes(out[at + 46 : at + 46 + n]) == raw:
                struct.pack_into("<I", out, at + 24, size)
                local = struct.unpack_from("<I", out, at + 42)[0]
                struct.pack_into("<I", out, local + 22, size)
            at += 4
    return base64.b64encode(bytes(out)).decode("ascii")


json.dump([archive(s) for s in json.load(sys.stdin)], sys.stdout)
