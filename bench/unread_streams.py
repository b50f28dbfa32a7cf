#!/usr/bin/env python3
"""Memory held for stream clients that do not read.

Opens N streams through Tavro to a flooding upstream (bench/mock_stream.c with an interval of
0: it writes as fast as its sockets take), with clients that send their request and never
read. Then the clients leave. Prints Tavro's resident memory at start, its peak while the
streams are held (sampled every 0.25 s) and its resident memory from 1 s to 10 s after
the clients left.

Usage: bench/unread_streams.py [--streams N] [--hold S] [--binary PATH]...
Each --binary is measured in turn (default build/tavro); the binaries are taken relative to
where the caller stands.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def measure(binary, mock_port, streams, hold, work):
    port = free_port()
    config = os.path.join(work, f"config-{port}.yaml")
    with open(config, "w") as f:
        f.write(f"server:\n  port: {port}\n  key: bench\n  workers: 1\n"
                f"channel:\n  - url: http://127.0.0.1:{mock_port}\n    key: up\n")
    log = open(os.path.join(work, f"tavro-{port}.log"), "w")
    tavro = subprocess.Popen(["taskset", "-c", "0", binary, config], stderr=log,
                             stdout=subprocess.DEVNULL)
    try:
        wait_port(port)
        time.sleep(0.5)
        start = rss_kb(tavro.pid)
        body = b'{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}'
        request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Authorization: Bearer bench\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        clients = []
        for _ in range(streams):
            s = socket.socket()
            # A small window: the peer's send buffer stays small too, so what grows is what
            # the relay itself holds.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            clients.append(s)
        peak = 0
        end = time.time() + hold
        while time.time() < end:
            peak = max(peak, rss_kb(tavro.pid))
            time.sleep(0.25)
        for s in clients:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            s.close()
        after = []
        for _ in range(10):
            time.sleep(1)
            after.append(rss_kb(tavro.pid))
        return start, peak, after
    finally:
        tavro.terminate()
        try:
            tavro.wait(timeout=40)
        except subprocess.TimeoutExpired:
            tavro.kill()
        log.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--hold", type=float, default=15.0)
    parser.add_argument("--binary", action="append")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(ROOT, "build/tavro")])]

    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="tavro-unread-")
    try:
        mock = os.path.join(work, "mock_stream")
        subprocess.run(["cc", "-O2", "-o", mock, os.path.join(HERE, "mock_stream.c")], check=True)
        mock_port = free_port()
        upstream = subprocess.Popen(["taskset", "-c", "1", mock, str(mock_port), "1000000", "0",
                                     "1024"], stderr=subprocess.DEVNULL)
        try:
            wait_port(mock_port)
            print(f"{args.streams} streams that are never read, held {args.hold:g} s, "
                  "then closed (resident memory, MB)")
            print("| binary | at start | peak while held | 1 s after | 5 s after | 10 s after |")
            print("|---|---|---|---|---|---|")
            for binary in binaries:
                start, peak, after = measure(binary, mock_port, args.streams, args.hold, work)
                mb = lambda kb: f"{kb / 1024:.1f}"
                print(f"| {os.path.relpath(binary)} | {mb(start)} | {mb(peak)} | {mb(after[0])} |"
                      f" {mb(after[4])} | {mb(after[9])} |", flush=True)
        finally:
            upstream.kill()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
