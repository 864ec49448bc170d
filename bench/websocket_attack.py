#!/usr/bin/python3
"""Attacks the service's WebSocket listener the way hostile or broken clients
would, while one well-behaved client reads, and prints what each attack cost.

It starts `tidemark-replay serve` (paced, looping, times shifted to now) and
`tidemark-translator` with `[translator.websocket]` on loopback, connects a
witness client (python3-websockets, no compression) that counts events and
notices, then runs the attacks one after another:

  idle         N TCP connections that never send a byte
  slowloris    N connections sending an upgrade request one byte a second
  garbage      N connections sending random bytes instead of a request, and
               N upgraded connections sending random bytes as frames
  non-readers  M upgraded clients that never read, but send a pong every
               5 s so the keep-alive does not close them
  slow-readers M upgraded clients reading 4 KiB a second

For each: how many connections the service accepted, how it answered and how
long it took to close them, the service's resident memory (now and peak), its
open descriptors and CPU, and whether the witness lost anything (it must
receive every event with no gap notice).

    bench/websocket_attack.py --bin build/release/bin --capture /tmp/r200k.capture
"""

import argparse
import asyncio
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

UPGRADE = (
    "GET /subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n"
).encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


class Service:
    def __init__(self, bin_dir, capture, rate, work, send_buffer):
        self.work = work
        self.ws_port = free_port()
        replay_port = free_port()
        self.replay = subprocess.Popen(
            [os.path.join(bin_dir, "tidemark-replay"), "serve", capture,
             "--listen", f"127.0.0.1:{replay_port}", "--rate", str(rate), "--loop",
             "--shift-times"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_port(replay_port)
        config = os.path.join(work, "tidemark.toml")
        with open(config, "w") as f:
            f.write(f"""[logging]
level = "info"
format = "json"
[translator]
upstream_url = "ws://127.0.0.1:{replay_port}/subscribe"
cursor_path = "{work}/cursor"
ipc_socket_path = "{work}/events.sock"
[translator.websocket]
bind = "127.0.0.1:{self.ws_port}"
{f"max_send_buffer_bytes = {send_buffer}" if send_buffer else ""}
""")
        self.log = open(os.path.join(work, "service.log"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "tidemark-translator"), "--config", config],
            stdout=self.log, stderr=subprocess.STDOUT)
        self._wait_port(self.ws_port)

    @staticmethod
    def _wait_port(port):
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit(f"nothing listens on port {port}")

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def rss(self):
        return self.status("VmRSS")

    def peak_rss(self):
        return self.status("VmHWM")

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        for p in (self.proc, self.replay):
            p.send_signal(signal.SIGTERM)
        for p in (self.proc, self.replay):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.log.close()


class Witness:
    """One client that reads everything; it must lose nothing."""

    def __init__(self, port):
        self.url = f"ws://127.0.0.1:{port}/subscribe"
        self.events = 0
        self.gaps = []
        self.closed = None
        self.last_time_us = None
        self.out_of_order = 0

    async def run(self):
        try:
            async with websockets.connect(self.url, compression=None, max_size=None) as ws:
                async for message in ws:
                    item = json.loads(message)
                    kind = item.get("kind")
                    if kind == "gap":
                        self.gaps.append(item)
                    elif kind in ("live", "error"):
                        continue
                    else:
                        t = item["time_us"]
                        if self.last_time_us is not None and t < self.last_time_us:
                            self.out_of_order += 1
                        self.last_time_us = t
                        self.events += 1
        except websockets.exceptions.ConnectionClosed as e:
            self.closed = e.code


async def open_raw(port, n):
    conns = []
    for _ in range(n):
        try:
            conns.append(await asyncio.open_connection("127.0.0.1", port))
        except OSError as e:
            print(f"  connect failed after {len(conns)}: {e}", file=sys.stderr)
            break
    return conns


async def until_closed(reader, limit):
    """Seconds until the service closes (EOF or reset), and the first bytes it sent."""
    start = time.monotonic()
    first = b""
    try:
        while time.monotonic() - start < limit:
            data = await asyncio.wait_for(reader.read(65536), limit)
            if not data:
                break
            if len(first) < 200:
                first += data[: 200 - len(first)]
    except (ConnectionError, asyncio.TimeoutError):
        pass
    return time.monotonic() - start, first


def answer_of(first):
    if first.startswith(b"HTTP/1.1 "):
        return first[9:12].decode(errors="replace")
    return "none" if not first else "other"


async def upgrade_raw(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(UPGRADE)
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.split(b"\r\n")[0].decode())
    return reader, writer


def summarise(closes):
    times = sorted(t for t, _ in closes)
    answers = {}
    for _, first in closes:
        a = answer_of(first)
        answers[a] = answers.get(a, 0) + 1
    if not times:
        return "none closed"
    return (f"closed {len(times)}, after {times[0]:.1f} s to {times[-1]:.1f} s; "
            f"answers {json.dumps(answers, sort_keys=True)}")


async def attack_idle(svc, n):
    conns = await open_raw(svc.ws_port, n)
    await asyncio.sleep(1)
    during = svc.fds()
    closes = await asyncio.gather(*(until_closed(r, 30) for r, _ in conns))
    for _, w in conns:
        w.close()
    return f"{len(conns)} opened, service descriptors during {during}; " + summarise(closes)


async def attack_slowloris(svc, n):
    conns = await open_raw(svc.ws_port, n)

    async def drip(reader, writer):
        async def send():
            try:
                for b in UPGRADE[:-2]:
                    writer.write(bytes([b]))
                    await writer.drain()
                    await asyncio.sleep(1)
            except (ConnectionError, RuntimeError):
                pass

        sender = asyncio.ensure_future(send())
        result = await until_closed(reader, 60)
        sender.cancel()
        return result

    closes = await asyncio.gather(*(drip(r, w) for r, w in conns))
    for _, w in conns:
        w.close()
    return f"{len(conns)} opened; " + summarise(closes)


async def attack_garbage(svc, n):
    rng = random.Random(7)
    conns = await open_raw(svc.ws_port, n)
    for _, w in conns:
        w.write(bytes(rng.getrandbits(8) for _ in range(4096)))
    before = summarise(await asyncio.gather(*(until_closed(r, 30) for r, _ in conns)))
    for _, w in conns:
        w.close()
    upgraded = []
    for _ in range(n):
        try:
            upgraded.append(await upgrade_raw(svc.ws_port))
        except (OSError, RuntimeError, asyncio.TimeoutError) as e:
            print(f"  upgrade failed after {len(upgraded)}: {e}", file=sys.stderr)
            break
    for _, w in upgraded:
        w.write(bytes(rng.getrandbits(8) for _ in range(4096)))
    after = await asyncio.gather(*(until_closed(r, 90) for r, _ in upgraded))
    for _, w in upgraded:
        w.close()
    times = sorted(t for t, _ in after)
    return (f"before the upgrade: {len(conns)} opened; {before}. "
            f"after it: {len(upgraded)} upgraded; closed {len(times)}"
            + (f", after {times[0]:.1f} s to {times[-1]:.1f} s" if times else ""))


async def attack_readers(svc, m, seconds, read_rate):
    """Upgraded clients that read `read_rate` bytes a second (0: never)."""
    clients = []
    for _ in range(m):
        clients.append(await upgrade_raw(svc.ws_port))
    stats = {"closed": 0, "bytes": 0}
    peak = 0

    async def behave(reader, writer):
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                if read_rate:
                    data = await reader.read(read_rate)
                    if not data:
                        stats["closed"] += 1
                        return
                    stats["bytes"] += len(data)
                    await asyncio.sleep(1)
                else:
                    # Never reads: only keeps itself alive.
                    writer.write(masked_frame(0xA, b""))
                    await writer.drain()
                    await asyncio.sleep(5)
        except (ConnectionError, asyncio.IncompleteReadError):
            stats["closed"] += 1

    async def sample():
        nonlocal peak
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            peak = max(peak, svc.rss())
            await asyncio.sleep(0.5)

    await asyncio.gather(sample(), *(behave(r, w) for r, w in clients))
    for _, w in clients:
        w.close()
    return (f"{m} clients for {seconds} s; closed by the service {stats['closed']}; "
            f"service RSS peak during {peak / 2**20:.0f} MiB")


async def main(args):
    work = tempfile.mkdtemp(prefix="tidemark-attack-")
    svc = Service(args.bin, args.capture, args.rate, work, args.max_send_buffer_bytes)
    try:
        witness = Witness(svc.ws_port)
        witness_task = asyncio.ensure_future(witness.run())
        await asyncio.sleep(2)
        print(f"| attack | result | service RSS after | peak RSS | service CPU | "
              f"witness events during | witness gaps |")
        print("|---|---|---:|---:|---:|---:|---:|")
        attacks = [
            ("idle", lambda: attack_idle(svc, args.connections)),
            ("slowloris", lambda: attack_slowloris(svc, args.connections)),
            ("garbage", lambda: attack_garbage(svc, args.connections)),
            ("non-readers", lambda: attack_readers(svc, args.clients, args.reader_seconds, 0)),
            ("slow-readers", lambda: attack_readers(svc, args.clients, args.reader_seconds, 4096)),
        ]
        for name, attack in attacks:
            if args.only and name not in args.only:
                continue
            cpu0, events0, gaps0 = svc.cpu_seconds(), witness.events, len(witness.gaps)
            started = time.monotonic()
            result = await attack()
            took = time.monotonic() - started
            await asyncio.sleep(1)
            if svc.proc.poll() is not None:
                sys.exit(f"the service ended during {name}; see {work}/service.log")
            print(f"| {name} | {result} | {svc.rss() / 2**20:.0f} MiB | "
                  f"{svc.peak_rss() / 2**20:.0f} MiB | {svc.cpu_seconds() - cpu0:.1f} s in {took:.0f} s | "
                  f"{witness.events - events0} | {len(witness.gaps) - gaps0} |", flush=True)
        witness_task.cancel()
        print(f"\nwitness: {witness.events} events, {len(witness.gaps)} gap notices, "
              f"{witness.out_of_order} out of order, closed: {witness.closed}")
    finally:
        svc.stop()
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="directory of tidemark-translator and tidemark-replay")
    p.add_argument("--capture", required=True)
    p.add_argument("--rate", type=int, default=500, help="upstream messages per second")
    p.add_argument("--connections", type=int, default=1000)
    p.add_argument("--clients", type=int, default=50, help="upgraded clients for the reader attacks")
    p.add_argument("--reader-seconds", type=int, default=40)
    p.add_argument("--max-send-buffer-bytes", type=int)
    p.add_argument("--only", action="append", help="run only this attack (repeatable)")
    p.add_argument("--keep", action="store_true", help="keep the work directory and its log")
    args = p.parse_args()
    want = args.connections * 2 + args.clients + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(want, soft), hard), hard))
    asyncio.run(main(args))
