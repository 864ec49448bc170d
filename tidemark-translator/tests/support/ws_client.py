#!/usr/bin/env python3
"""A WebSocket client of the service's sessions for the tests, on Debian's
python3-websockets (asyncio API, 10.x and later).

It opens URL with the request in the query, then writes one line per thing
that happens on standard output:

  H {"extensions": [...], "status": 101}    the upgrade and what it negotiated
  M <text>                                  one message, exactly as received
  E {"end": "closed", "code": N}            the end: closed by the service,
  E {"end": "count"}                        the --events-th event arrived,
  E {"end": "idle"}                         or --idle-secs passed without a message
  R {"status": N}                           the upgrade was refused

Messages are JSON without line feeds, so a line is a message.
"""

import argparse
import asyncio
import json
import sys
import urllib.parse

import websockets

NOTICE_KINDS = {"gap", "live", "error"}


def emit(tag, text):
    sys.stdout.write(tag + " " + text + "\n")
    sys.stdout.flush()


async def run(args):
    query = []
    if args.cursor is not None:
        query.append(("cursor", str(args.cursor)))
    query += [("collection", c) for c in args.collection]
    query += [("did", d) for d in args.did]
    query += [("kind", k) for k in args.kind]
    url = args.url + ("?" + urllib.parse.urlencode(query) if query else "")
    headers = {}
    if args.token_file:
        with open(args.token_file, encoding="utf-8") as f:
            headers["Authorization"] = "Bearer " + f.read().strip()
    try:
        ws = await websockets.connect(
            url,
            compression=None if args.no_compression else "deflate",
            extra_headers=headers,
            max_size=None,
            open_timeout=20,
        )
    except websockets.exceptions.InvalidStatusCode as e:
        emit("R", json.dumps({"status": e.status_code}))
        return
    emit("H", json.dumps({"extensions": [e.name for e in ws.extensions], "status": 101}))
    events = 0
    try:
        while True:
            try:
                message = await asyncio.wait_for(ws.recv(), args.idle_secs)
            except asyncio.TimeoutError:
                emit("E", json.dumps({"end": "idle"}))
                return
            except websockets.exceptions.ConnectionClosed as e:
                emit("E", json.dumps({"end": "closed", "code": e.code}))
                return
            emit("M", message)
            if json.loads(message).get("kind") not in NOTICE_KINDS:
                events += 1
                if args.events is not None and events >= args.events:
                    emit("E", json.dumps({"end": "count"}))
                    return
            if args.send_after is not None and events == args.send_after[0]:
                await ws.send(args.send_after[1])
                args.send_after = None
    finally:
        await ws.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("url")
    p.add_argument("--cursor", type=int)
    p.add_argument("--collection", action="append", default=[])
    p.add_argument("--did", action="append", default=[])
    p.add_argument("--kind", action="append", default=[])
    p.add_argument("--events", type=int, help="stop after this many events")
    p.add_argument("--idle-secs", type=float, default=20.0)
    p.add_argument("--no-compression", action="store_true")
    p.add_argument("--token-file")
    p.add_argument("--send-after", nargs=2, metavar=("EVENTS", "TEXT"),
                   help="send TEXT once EVENTS events have arrived")
    args = p.parse_args()
    if args.send_after is not None:
        args.send_after = (int(args.send_after[0]), args.send_after[1])
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
