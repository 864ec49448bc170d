#!/usr/bin/env python3
"""A subscriber of tidemark-translator's session socket that resumes where it stopped.

It keeps its cursor, the `time_us` of the last event it handled, in a file,
and sends it in its request when it connects, so after a restart (its own or
the service's) it gets every event from that point on, replayed from the
service's event log and then live. The service needs `[translator.log]` for
that: without it, a request with a cursor is refused.

Delivery is at least once: the events of the message at the cursor come again
after a restart, so handle events idempotently (or skip those you know).

Frames are a 4-byte little-endian length, then that many bytes of JSON, in
both directions. The first frame the consumer sends is its request; every
frame it receives is an event (`kind` commit, identity or account) or a
notice (`gap`, `live`, `error`).

    python3 examples/session_consumer.py /run/tidemark/session.sock \\
        --cursor-file /var/lib/my-consumer/cursor --kind commit \\
        --collection 'app.bsky.feed.*'
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import time

EVENT_KINDS = ("commit", "identity", "account")


def read_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None if not data else bytes(data)
        data.extend(chunk)
    return bytes(data)


def read_frame(sock):
    """The next frame's JSON, or None when the service closed the connection."""
    header = read_exactly(sock, 4)
    if header is None:
        return None
    if len(header) < 4:
        raise EOFError("stream ended inside a frame header")
    (length,) = struct.unpack("<I", header)
    payload = read_exactly(sock, length)
    if payload is None or len(payload) < length:
        raise EOFError("stream ended inside a frame")
    return json.loads(payload)


def write_frame(sock, value):
    payload = json.dumps(value, separators=(",", ":")).encode()
    sock.sendall(struct.pack("<I", len(payload)) + payload)


class CursorFile:
    """The time_us of the last event handled, replaced atomically on save."""

    def __init__(self, path):
        self.path = path
        self.value = None
        self.saved = None
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                self.value = self.saved = int(text)
        except FileNotFoundError:
            pass

    def save(self):
        if self.value is None or self.value == self.saved:
            return
        # Written beside the file and renamed over it, so a crash leaves the
        # old cursor or the new one, never a torn one.
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{self.value}\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)
        self.saved = self.value


def handle(event):
    """What the consumer does with an event: here, print one line about it."""
    if event["kind"] == "commit":
        commit = event["commit"]
        print(event["time_us"], event["did"], commit["operation"], commit["collection"],
              commit["rkey"], flush=True)
    else:
        print(event["time_us"], event["did"], event["kind"], flush=True)


class Refused(Exception):
    """The service sent an error notice: asking again the same way cannot help."""


def follow(args, cursor):
    """One connection: the request, then events and notices until it ends."""
    request = {}
    if cursor.value is not None:
        request["cursor"] = cursor.value
    elif args.from_start:
        request["cursor"] = 0  # everything the log holds
    for key, values in (("collections", args.collection), ("dids", args.did),
                        ("kinds", args.kind)):
        if values:
            request[key] = values
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(args.socket)
        write_frame(sock, request)
        handled = 0
        while True:
            frame = read_frame(sock)
            if frame is None:
                return
            kind = frame.get("kind")
            if kind in EVENT_KINDS:
                handle(frame)
                cursor.value = frame["time_us"]
                handled += 1
                if handled % args.save_every == 0:
                    cursor.save()
            elif kind == "gap":
                # Events in this range are lost for good (past the log's
                # retention, or never written to it): say so, and go on.
                print(f"gap: events from time_us {frame['from']} to {frame['to']} are lost "
                      f"({frame['reason']})", file=sys.stderr, flush=True)
            elif kind == "live":
                print("live: caught up, now receiving events as they arrive",
                      file=sys.stderr, flush=True)
            elif kind == "error":
                raise Refused(frame.get("message", ""))
            # Other kinds are notices this consumer does not know: skipped.


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("socket", nargs="?", default="/run/tidemark/session.sock",
                        help="the service's session_socket_path")
    parser.add_argument("--cursor-file", default="session-consumer.cursor",
                        help="where the cursor is kept (default: %(default)s)")
    parser.add_argument("--save-every", type=int, default=1000, metavar="N",
                        help="save the cursor after every N events, and at exit")
    parser.add_argument("--from-start", action="store_true",
                        help="without a cursor file, start from the oldest event the log holds "
                             "rather than with live events")
    parser.add_argument("--collection", action="append",
                        help="exact, or prefix.*; holds back commit events only (repeatable)")
    parser.add_argument("--did", action="append", help="an account (repeatable)")
    parser.add_argument("--kind", action="append", choices=EVENT_KINDS, help="(repeatable)")
    args = parser.parse_args()
    if args.save_every < 1:
        parser.error("--save-every must be at least 1")

    # SIGTERM (systemd's stop) ends the consumer like Ctrl-C, saving the cursor.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    cursor = CursorFile(args.cursor_file)
    try:
        while True:
            try:
                follow(args, cursor)
                print("the service closed the connection; reconnecting", file=sys.stderr)
            except (ConnectionError, FileNotFoundError, EOFError) as e:
                print(f"{args.socket}: {e}; reconnecting", file=sys.stderr)
            cursor.save()
            time.sleep(1)
    except Refused as e:
        print(f"refused by the service: {e}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, BrokenPipeError):
        return 0
    finally:
        cursor.save()


if __name__ == "__main__":
    sys.exit(main())
