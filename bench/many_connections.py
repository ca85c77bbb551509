#!/usr/bin/env python3
"""Opens many connections to the web server at once and has each of them answered twice.

usage: many_connections.py PORT COUNT [SERVER_PID]
Every connection sends "GET /cmd/~G", reads its answer, and, once all are open and answered,
sends a second request on the same connection. Prints how many were answered, how long it
took, and the server's resident memory while all connections are open (with SERVER_PID).
"""
import resource
import selectors
import socket
import sys
import time

port, count = int(sys.argv[1]), int(sys.argv[2])
server_pid = sys.argv[3] if len(sys.argv) > 3 else None

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

REQUEST = b"GET /cmd/~G HTTP/1.1\r\nHost: localhost\r\n\r\n"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def complete(data):
    """The status line of a whole answer in data, or None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if len(data) < end + 4 + length:
        return None
    return data.split(b"\r\n", 1)[0].decode()


def round_trip(sockets):
    """Sends the request on every socket and waits for every answer; returns the statuses."""
    selector = selectors.DefaultSelector()
    buffers = {}
    for s in sockets:
        s.sendall(REQUEST)
        buffers[s] = b""
        selector.register(s, selectors.EVENT_READ)
    statuses = {}
    deadline = time.monotonic() + 120
    while len(statuses) < len(sockets) and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            chunk = s.recv(4096)
            if not chunk:
                statuses[s] = "closed"
                selector.unregister(s)
                continue
            buffers[s] += chunk
            status = complete(buffers[s])
            if status:
                statuses[s] = status
                selector.unregister(s)
    selector.close()
    return [statuses.get(s, "no answer") for s in sockets]


started = time.monotonic()
sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setblocking(True)
    sockets.append(s)
opened = time.monotonic()
first = round_trip(sockets)
second = round_trip(sockets)
done = time.monotonic()

ok = sum(1 for a, b in zip(first, second) if a.startswith("HTTP/1.1 200") and b.startswith("HTTP/1.1 200"))
print(f"{count} connections open at once: {ok} answered twice with 200, "
      f"opened in {opened - started:.2f} s, both rounds in {done - opened:.2f} s")
others = sorted(set(first + second) - {"HTTP/1.1 200 OK"})
if others:
    print("other outcomes:", others)
if server_pid:
    print(f"server RSS with {count} connections open: {rss_kb(server_pid)} kB")
for s in sockets:
    s.close()
sys.exit(0 if ok == count else 1)
