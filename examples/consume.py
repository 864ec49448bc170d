#!/usr/bin/env python3
"""Minimal subscriber of tidemark-translator's IPC socket.

Each event arrives as one frame: a 4-byte little-endian length, then that many
bytes of compact JSON. The service never reads from the socket, so a
subscriber only connects and reads.

    python3 examples/consume.py /run/tidemark/events.sock
"""
import json
import socket
import struct
import sys


def read_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None if not data else bytes(data)
        data.extend(chunk)
    return bytes(data)


def events(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(path)
        while True:
            header = read_exactly(sock, 4)
            if header is None:
                return
            if len(header) < 4:
                raise EOFError("stream ended inside a frame header")
            (length,) = struct.unpack("<I", header)
            payload = read_exactly(sock, length)
            if payload is None or len(payload) < length:
                raise EOFError("stream ended inside a frame")
            yield json.loads(payload)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/run/tidemark/events.sock"
    for event in events(path):
        if event["kind"] == "commit":
            commit = event["commit"]
            print(event["did"], commit["operation"], commit["collection"], commit["rkey"])
        else:
            print(event["did"], event["kind"])


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
