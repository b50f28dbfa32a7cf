#!/usr/bin/env python3
"""Memory per open stream: opens N concurrent streamed requests through build/tavro to an
upstream that sends one chunk and then keeps the stream open, and reports the growth of
tavro's resident memory per open stream.

Usage: bench/stream_memory.py [streams]   (default 2000)
"""
import asyncio
import os
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "tavro")
UPSTREAM_PORT, TAVRO_PORT = 18950, 18951
CHUNK = b'data: {"choices":[{"delta":{"content":"Hello there. "},"index":0}]}\n\n'


async def upstream(reader, writer):
    while (await reader.readline()) not in (b"\r\n", b""):
        pass
    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    writer.write(b"%x\r\n%s\r\n" % (len(CHUNK), CHUNK))
    await writer.drain()
    await asyncio.sleep(60)
    writer.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


async def client(opened):
    reader, writer = await asyncio.open_connection("127.0.0.1", TAVRO_PORT)
    body = b'{"model":"m","stream":true}'
    writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    await writer.drain()
    await reader.read(4096)  # the head and the first chunk
    opened.append(1)
    await asyncio.sleep(60)


async def main(streams):
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    server = await asyncio.start_server(upstream, "127.0.0.1", UPSTREAM_PORT, backlog=4096)
    with tempfile.TemporaryDirectory() as work:
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as f:
            f.write(f"server:\n  key: k\nchannel:\n  - url: http://127.0.0.1:{UPSTREAM_PORT}\n")
        tavro = subprocess.Popen([BINARY, str(TAVRO_PORT), config], stderr=subprocess.DEVNULL)
        try:
            await asyncio.sleep(1)
            before = rss_kib(tavro.pid)
            opened = []
            tasks = [asyncio.create_task(client(opened)) for _ in range(streams)]
            for _ in range(150):
                await asyncio.sleep(0.2)
                if len(opened) >= streams:
                    break
            await asyncio.sleep(1)
            after = rss_kib(tavro.pid)
            print(f"open streams: {len(opened)}; resident memory {before} KiB -> {after} KiB; "
                  f"{(after - before) / max(1, len(opened)):.1f} KiB per stream")
        finally:
            tavro.kill()
    # Hundreds of parked tasks would only make noise on an orderly exit.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
