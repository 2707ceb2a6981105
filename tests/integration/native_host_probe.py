#!/usr/bin/env python3
"""Plays the browser for the native-messaging host: writes frames to its standard
input, reads its frames back, and prints each as one JSON line."""
import json
import struct
import subprocess
import sys
import time


def frame(body: bytes) -> bytes:
    return struct.pack("=I", len(body)) + body


def main() -> int:
    app, *args = sys.argv[1:]
    mode = args.pop(0)
    messages = b""
    if mode == "status":
        messages = frame(json.dumps({"t": "status", "id": 1}).encode())
    elif mode == "largest":
        # The largest body a browser may send, relayed as it is: padded with white space.
        body = json.dumps({"t": "status", "id": 1}).encode()
        messages = frame(body + b" " * (65536 - len(body)))
    elif mode == "oversized":
        messages = frame(json.dumps({"t": "status", "id": 1}).encode()) + struct.pack("=I", 65537) + b"x" * 65537
    proc = subprocess.Popen([app, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if mode == "gone":
        # The browser stopped reading: the reply finds no reader, and the host still
        # ends normally once its input closes.
        proc.stdout.close()
        proc.stdin.write(frame(json.dumps({"t": "status", "id": 1}).encode()))
        proc.stdin.flush()
        time.sleep(0.5)
        proc.stdin.close()
        proc.wait(timeout=20)
        print("exit", proc.returncode)
        return 0
    try:
        proc.stdin.write(messages)
        proc.stdin.flush()
    except BrokenPipeError:
        pass  # the host ended on a frame it refuses
    # The port stays open until the answer came (closing it ends the host) or the host
    # ended by itself.
    wanted = 1 if mode in ("status", "largest") else 0
    frames = 0
    while True:
        header = proc.stdout.read(4)
        if len(header) < 4:
            break
        (n,) = struct.unpack("=I", header)
        body = proc.stdout.read(n)
        print(body.decode())
        frames += 1
        if frames >= wanted and mode in ("status", "largest"):
            break
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    rest = proc.stdout.read()
    proc.wait(timeout=20)
    if rest:
        print("trailing bytes", file=sys.stderr)
        return 3
    print("exit", proc.returncode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
