#!/usr/bin/env python3
"""The measurements of bench/run: quarno in web mode against nginx-light and a Node.js server.

Every figure is taken in the same run as its reference, in alternating rounds (the order of the
servers rotates from round to round), and reported as the median with min–max. Ratios are taken
per round and then summarised, so that the load of a shared machine hits both sides alike.

Sections (all by default; --only picks some):
  startup   time from the start of the process to its first answer
  rate      wrk -t2 req/s, p50 and p99 at -c64, -c256, -c1024 for the small answers and the files,
            and the server's CPU time per request (all its processes and threads, user and system)
  syscalls  system calls per keep-alive request (strace -c -f attached to the servers)
  memory    private memory (smaps_rollup: dirty pages; the clean ones, file pages, beside them
            for idle) idle, with 1k/5k/10k idle connections, 10 s after they close
  device    device link exchange against the bare loop on the same pseudo-terminal
  silent    a silent device against an answering one, for the answers that don't use it
  readings  GET /readings (600 points of the last hour and of the last day) beside GET /settings
            in one server whose ring holds a full day of readings (bench/readings_server)
  heavy     GET /settings one at a time, its latency idle and while 64 connections ask that server
            for distinct days in 20k to 43k buckets (bench/distinct_readings.lua)
  mqtt      (with --mqtt) the wake-ups of quarno's MQTT thread over an idle minute

With --mqtt, quarno runs with --mqtt against a local mosquitto broker in every section, so that
its web figures are taken with the MQTT output on.
Normally started by bench/run, which builds and installs what this needs.
"""
import argparse
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUARNO_PORT, NGINX_PORT, NODE_PORT, READINGS_PORT = 8000, 8081, 8082, 8083
MQTT_PORT = 1883
LEVELS = (64, 256, 1024)
IDLE_COUNTS = (1000, 5000, 10000)


def note(text):
    print(text, file=sys.stderr, flush=True)


def summary(values, digits=0, unit=""):
    """"median (min–max)" of the values."""
    if not values:
        return "—"
    fmt = f"{{:.{digits}f}}"
    med = fmt.format(statistics.median(values))
    if len(values) == 1:
        return med + unit
    return f"{med}{unit} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def http_get(port, path, timeout=2.0):
    """(status, body) of one GET on a fresh connection, or (0, b"") when nothing answers."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return 0, b""
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.match(rb"HTTP/1\.[01] (\d+)", head)
    return (int(match.group(1)) if match else 0), body


def wait_for_answer(port, deadline_seconds=10.0):
    """Seconds until GET /uptime is answered 200."""
    started = time.monotonic()
    while time.monotonic() - started < deadline_seconds:
        if http_get(port, "/uptime", timeout=0.5)[0] == 200:
            return time.monotonic() - started
        time.sleep(0.002)
    raise RuntimeError(f"nothing answers on port {port}")


def private_kb(pids, kinds=("Private_Dirty:",)):
    """Private memory of the processes in kB: by default the dirty pages, which only these
    processes hold and the system can't drop (heap, stacks, written data). Private_Clean adds
    pages of the program's files that happen to be mapped, which are the page cache's."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(kinds):
                    total += int(line.split()[1])
    return total


def cpu_seconds(pids):
    """User and system time that the processes have used so far, all their threads together."""
    ticks = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, name, port, argv, cwd=None):
        self.name, self.port, self.argv, self.cwd = name, port, argv, cwd
        self.process = None

    def start(self):
        self.process = subprocess.Popen(self.argv, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return wait_for_answer(self.port)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def pids(self):
        """The processes that serve: nginx's workers with their master, otherwise the one."""
        pid = self.process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                return [pid] + [int(c) for c in children.read().split()]
        except OSError:
            return [pid]

    def serving_pids(self):
        pids = self.pids()
        return pids[1:] if len(pids) > 1 else pids


def wrk(port, path, connections, seconds):
    """req/s, p50 and p99 in ms, requests, non-2xx answers and socket errors of one wrk run."""
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True).stdout

    def millis(label):
        match = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        if not match:
            return float("nan")
        return float(match.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[match.group(2)]

    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {"rate": rate, "p50": millis("50"), "p99": millis("99"), "requests": requests,
            "bad": int(bad.group(1)) if bad else 0, "errors": sum(map(int, errors.groups())) if errors else 0}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, quarno, nginx, node, ratio, target, met):
        verdict = {True: "met", False: "MISSED", None: "—"}[met] if not isinstance(met, str) else met
        self.rows.append((figure, quarno, nginx, node, ratio, target, verdict))

    def print(self):
        head = ("figure", "quarno", "nginx", "node", "ratio", "target", "")
        widths = [max(len(str(row[i])) for row in self.rows + [head]) for i in range(len(head))]
        line = lambda row: " | ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip()
        print(line(head))
        print("-+-".join("-" * width for width in widths))
        for row in self.rows:
            print(line(row))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--seconds", type=int, default=3, help="length of one wrk run")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds per figure")
    parser.add_argument("--only", nargs="*", default=None,
                        choices=["startup", "rate", "syscalls", "memory", "device", "silent", "readings", "heavy",
                                 "mqtt"])
    parser.add_argument("--mqtt", action="store_true",
                        help="run quarno with --mqtt against a local mosquitto (and the mqtt section)")
    parser.add_argument("--idle-seconds", type=int, default=60, help="length of the mqtt section's idle time")
    parser.add_argument("--private-network", action="store_true", help="(set by bench/run)")
    args = parser.parse_args()
    sections = set(args.only or ["startup", "rate", "syscalls", "memory", "device", "silent", "readings", "heavy",
                                 "mqtt"])
    if not args.mqtt:
        sections.discard("mqtt")
    build = os.path.join(ROOT, args.build)
    web_build = os.path.join(ROOT, "web", "build")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.private_network:
        # Only this namespace's ports: room for the idle connections of every server.
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as ports:
            ports.write("1024 65000")
    for port in (QUARNO_PORT, NGINX_PORT, NODE_PORT):
        if http_get(port, "/", timeout=0.3)[0]:
            sys.exit(f"port {port} is in use; run as root for a private network, or free it")
    if args.mqtt and port_taken(MQTT_PORT):
        sys.exit(f"port {MQTT_PORT} is in use; run as root for a private network, or free it")

    work = tempfile.mkdtemp(prefix="quarno-bench-")
    table = Table()
    servers = []
    sim = None
    broker = None
    try:
        mqtt_args = []
        if args.mqtt:
            broker = start_broker(work)
            mqtt_args = ["--mqtt", f"mqtt://127.0.0.1:{MQTT_PORT}/bench"]
        # The device simulator, steered through its control file (silent while the file says so).
        control = os.path.join(work, "device-control")
        sim = subprocess.Popen([os.path.join(build, "quarno-sim"), "--control", control],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        device = sim.stdout.readline().strip()
        os.makedirs(os.path.join(work, "quarno"))
        quarno = Server("quarno", QUARNO_PORT, [os.path.join(build, "quarno"), device, "-w"] + mqtt_args,
                        cwd=os.path.join(work, "quarno"))

        script = re.search(r'src="(/[^"]+\.js)"', open(os.path.join(web_build, "index.html")).read()).group(1)
        small = ["/cmd/~G", "/uptime", "/settings"]
        files = ["/", script]

        # The fixed answers of the references: the bytes quarno gives.
        quarno.start()
        time.sleep(2.5)  # the first reading
        answers = {}
        for path, kind in (("/cmd/~G", "text/plain; charset=utf-8"), ("/uptime", "text/plain; charset=utf-8"),
                           ("/settings", "application/json")):
            status, body = http_get(QUARNO_PORT, path)
            answers[path] = {"type": kind, "body": body.decode()}
        quarno.stop()
        with open(os.path.join(work, "answers.json"), "w") as out:
            json.dump(answers, out)

        locations = "\n".join(
            f"    location = \"{path}\" {{ default_type \"{a['type']}\"; return 200 '{a['body']}'; }}"
            for path, a in answers.items())
        with open(os.path.join(work, "nginx.conf"), "w") as conf:
            conf.write(f"""worker_processes 2;
worker_rlimit_nofile {hard};
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections {hard // 2}; }}
http {{
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_timeout 100000s;
  keepalive_requests 100000000;
  open_file_cache max=100;
  include /etc/nginx/mime.types;
  server {{
    listen 127.0.0.1:{NGINX_PORT} reuseport;
    root {web_build};
    index index.html;
    add_header Vary Origin;
    add_header Access-Control-Allow-Origin *;
{locations}
  }}
}}
""")
        nginx = Server("nginx", NGINX_PORT,
                       ["/usr/sbin/nginx", "-c", f"{work}/nginx.conf", "-e", f"{work}/nginx-error.log",
                        "-g", "daemon off;"])
        node = Server("node", NODE_PORT, ["node", os.path.join(ROOT, "bench", "node_server.js"), str(NODE_PORT),
                                          web_build, os.path.join(work, "answers.json")])
        trio = [quarno, nginx, node]

        if "startup" in sections:
            note("startup to the first answer")
            times = {s.name: [] for s in trio}
            for r in range(max(args.rounds, 5)):
                for s in trio[r % 3:] + trio[:r % 3]:
                    times[s.name].append(s.start() * 1000)
                    s.stop()
            table.add("startup to first answer, ms", summary(times["quarno"], 1), summary(times["nginx"], 1),
                      summary(times["node"], 1), "", "(none)", None)

        for s in trio:
            s.start()
            servers.append(s)
        time.sleep(2.5)

        if "memory" in sections:
            memory_section(table, trio, args)

        if "mqtt" in sections:
            mqtt_section(table, quarno, args)

        if "rate" in sections:
            for path in small + files:
                target_nginx = 1.1 if path in small else 1.3
                label = "main script" if path == script else path
                for level in LEVELS:
                    note(f"rate {label} -c{level}")
                    runs = {s.name: [] for s in trio}
                    wrk(QUARNO_PORT, path, level, 1)  # warm-up
                    for r in range(args.rounds):
                        for s in trio[r % 3:] + trio[:r % 3]:
                            before = cpu_seconds(s.pids())
                            run = wrk(s.port, path, level, args.seconds)
                            run["cpu"] = (cpu_seconds(s.pids()) - before) / max(run["requests"], 1) * 1e6
                            runs[s.name].append(run)
                    rate = {n: [x["rate"] for x in v] for n, v in runs.items()}
                    over_nginx = [q / n for q, n in zip(rate["quarno"], rate["nginx"])]
                    over_node = [q / n for q, n in zip(rate["quarno"], rate["node"])]
                    met = statistics.median(over_nginx) >= target_nginx and statistics.median(over_node) >= 2
                    table.add(f"req/s {label} -c{level}", summary(rate["quarno"]), summary(rate["nginx"]),
                              summary(rate["node"]),
                              f"{summary(over_nginx, 2)}× nginx, {summary(over_node, 2)}× node",
                              f"≥ {target_nginx}× nginx, ≥ 2× node", met)
                    p50 = {n: statistics.median(x["p50"] for x in v) for n, v in runs.items()}
                    p99 = {n: statistics.median(x["p99"] for x in v) for n, v in runs.items()}
                    cpu = {n: statistics.median(x["cpu"] for x in v) for n, v in runs.items()}
                    cell = lambda n: f"{p50[n]:.2f} / {p99[n]:.2f} / {cpu[n]:.1f}"
                    table.add(f"  p50 / p99 ms / CPU µs per request {label} -c{level}", cell("quarno"), cell("nginx"),
                              cell("node"),
                              f"p99 {p99['quarno'] / p99['nginx']:.2f}× nginx", "p99 ≤ nginx",
                              p99["quarno"] <= p99["nginx"])
                    failures = sum(x["bad"] + x["errors"] for x in runs["quarno"])
                    if failures:
                        note(f"  quarno: {failures} non-2xx answers or socket errors")

        if "syscalls" in sections:
            note("system calls per keep-alive request")
            per_request = {}
            detail = {}
            for s in trio:
                per_request[s.name], detail[s.name] = syscalls_per_request(s)
            table.add("syscalls per keep-alive request /cmd/~G -c64", f"{per_request['quarno']:.2f}",
                      f"{per_request['nginx']:.2f}", f"{per_request['node']:.2f}", "", "≤ 2.1",
                      per_request["quarno"] <= 2.1)
            for name in ("quarno", "nginx"):
                note(f"  {name}: " + ", ".join(f"{call} {count:.2f}" for call, count in detail[name][:6]))

        if "silent" in sections:
            silent_section(table, quarno, control, small[:2] + ["/"], args)

        if "readings" in sections:
            readings_section(table, build, args)
        if "heavy" in sections:
            heavy_section(table, build, args)

        if "device" in sections:
            note("device link exchange against the bare loop")
            ratios = []
            for _ in range(args.rounds):
                out = subprocess.run([os.path.join(build, "bench", "serial_exchange"), "1000"],
                                     capture_output=True, text=True, check=True).stdout
                ratios.append(float(re.search(r"median of pairs ([\d.]+)", out).group(1)))
            table.add("device link exchange / bare loop", "", "", "", summary(ratios, 2) + "×", "≤ 1.15×",
                      statistics.median(ratios) <= 1.15)
    finally:
        for s in servers:
            s.stop()
        if sim:
            sim.stdin.close()
            sim.terminate()
            sim.wait()
        if broker is not None and broker.poll() is None:
            broker.terminate()
            broker.wait()
        shutil.rmtree(work, ignore_errors=True)

    print()
    table.print()
    print(f"\n(rounds: {args.rounds}, wrk runs of {args.seconds} s, "
          f"{'private network namespace' if args.private_network else 'shared network'}; "
          f"load average at the end: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores)")


def syscalls_per_request(server):
    """System calls per request while wrk keeps 64 connections busy, with the top calls."""
    wrk(server.port, "/cmd/~G", 64, 1)
    out = tempfile.mktemp(prefix="strace-")
    argv = ["strace", "-c", "-f", "-q", "-o", out]
    for pid in server.serving_pids():
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attached to every thread
    run = wrk(server.port, "/cmd/~G", 64, 3)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    total = 0
    with open(out) as report:
        for line in report:
            parts = line.split()
            if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]):
                name = parts[-1]
                count = int(parts[3])
                if name == "total":
                    total = count
                else:
                    calls[name] = count
    os.unlink(out)
    requests = max(run["requests"], 1)
    top = sorted(((n, c / requests) for n, c in calls.items()), key=lambda x: -x[1])
    return total / requests, top


def open_idle(port, count):
    """count connections, each answered once ("GET /cmd/~G") and then left open."""
    request = b"GET /cmd/~G HTTP/1.1\r\nHost: localhost\r\n\r\n"
    sockets = []
    selector = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, b"")
        sockets.append(s)
    waiting = count
    deadline = time.monotonic() + 60
    while waiting and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            data = key.data + key.fileobj.recv(65536)
            head, sep, body = data.partition(b"\r\n\r\n")
            length = re.search(rb"(?i)content-length:\s*(\d+)", head)
            if sep and ((length and len(body) >= int(length.group(1))) or body.endswith(b"0\r\n\r\n")):
                selector.unregister(key.fileobj)
                waiting -= 1
            else:
                selector.modify(key.fileobj, selectors.EVENT_READ, data)
    selector.close()
    if waiting:
        note(f"  {waiting} of {count} connections got no answer")
    return sockets


def memory_section(table, trio, args):
    note("private memory: idle, with idle connections, after they close")
    idle = {s.name: private_kb(s.pids()) for s in trio}
    clean = {s.name: private_kb(s.pids(), ("Private_Clean:",)) for s in trio}
    cell = lambda name: f"{idle[name] / 1024:.2f} (+{clean[name] / 1024:.2f} clean)"
    table.add("private memory idle, MB", cell("quarno"), cell("nginx"), cell("node"), "", "≤ 2.5 MB (dirty)",
              idle["quarno"] <= 2560)
    for count in IDLE_COUNTS:
        per = {}
        for s in trio:
            before = private_kb(s.pids())
            sockets = open_idle(s.port, count)
            time.sleep(0.5)
            per[s.name] = (private_kb(s.pids()) - before) / count
            for sock in sockets:
                sock.close()
            time.sleep(0.5)
        table.add(f"private kB per idle connection, {count}", f"{per['quarno']:.2f}", f"{per['nginx']:.2f}",
                  f"{per['node']:.2f}", f"{per['quarno'] / max(per['nginx'], 0.01):.2f}× nginx", "≤ nginx",
                  per["quarno"] <= per["nginx"])
    time.sleep(10)
    after = {s.name: private_kb(s.pids()) for s in trio}
    grown = after["quarno"] - idle["quarno"]
    table.add("private memory 10 s after the last close, MB", f"{after['quarno'] / 1024:.2f}",
              f"{after['nginx'] / 1024:.2f}", f"{after['node'] / 1024:.2f}",
              f"+{grown / 1024:.2f} MB over idle", "≤ idle + 2 MB", grown <= 2048)


def readings_section(table, build, args):
    """GET /readings against GET /settings of the same server, its ring full: req/s per round of
    each, and the ratio per round."""
    server = Server("readings", READINGS_PORT, [os.path.join(build, "bench", "readings_server"), str(READINGS_PORT)])
    server.start()
    try:
        paths = {"settings": "/settings", "1 h": "/readings?window=3600&points=600",
                 "24 h": "/readings?window=86400&points=600"}
        sizes = {label: len(http_get(READINGS_PORT, path)[1]) for label, path in paths.items()}
        note("GET /readings beside GET /settings: answer bytes " +
             ", ".join(f"{label} {size}" for label, size in sizes.items()))
        for level in LEVELS[:2]:
            note(f"rate /readings beside /settings -c{level}")
            rates = {label: [] for label in paths}
            wrk(READINGS_PORT, paths["24 h"], level, 1)  # warm-up
            for r in range(args.rounds):
                order = list(paths.items())
                for label, path in order[r % 3:] + order[:r % 3]:
                    rates[label].append(wrk(READINGS_PORT, path, level, args.seconds)["rate"])
            for label in ("1 h", "24 h"):
                ratio = [a / b for a, b in zip(rates[label], rates["settings"])]
                table.add(f"req/s /readings {label}, 600 points ({sizes[label]} B) -c{level}",
                          summary(rates[label]), "", "", f"{summary(ratio, 2)}× /settings ({summary(rates['settings'])})",
                          "≥ 0.7× /settings", statistics.median(ratio) >= 0.7)
    finally:
        server.stop()


def settings_latencies(port, seconds):
    """Milliseconds of each GET /settings, one after the other on one kept-alive connection, with
    10 ms between them, for `seconds`."""
    found = []
    request = b"GET /settings HTTP/1.1\r\nHost: localhost\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            started = time.perf_counter()
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            while len(body) < length:
                body += s.recv(65536)
            found.append((time.perf_counter() - started) * 1000)
            time.sleep(0.01)
    return found


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def heavy_section(table, build, args):
    """GET /settings latency (p50, p99, worst) of one client, idle and while 64 connections ask
    for distinct large /readings answers, in the server whose ring holds a full day."""
    server = Server("readings", READINGS_PORT, [os.path.join(build, "bench", "readings_server"), str(READINGS_PORT)])
    server.start()
    script = os.path.join(ROOT, "bench", "distinct_readings.lua")
    try:
        idle, loaded, rates = [], [], []
        for r in range(args.rounds):
            note(f"GET /settings latency idle and beside 64 distinct large /readings, round {r + 1}")
            idle += settings_latencies(READINGS_PORT, 3)
            load = subprocess.Popen(["wrk", "-t2", "-c64", f"-d{args.seconds + 4}s", "-s", script,
                                     f"http://127.0.0.1:{READINGS_PORT}/"], stdout=subprocess.PIPE, text=True)
            time.sleep(2)
            loaded += settings_latencies(READINGS_PORT, args.seconds)
            out = load.communicate()[0]
            rates.append(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
        cell = lambda values: (f"p50 {percentile(values, 0.5):.2f}, p99 {percentile(values, 0.99):.2f}, "
                               f"worst {max(values):.2f}")
        table.add("GET /settings ms, idle", cell(idle), "", "", "", "", None)
        p99 = percentile(loaded, 0.99)
        table.add(f"GET /settings ms, beside 64 distinct days of 20k–43k buckets ({summary(rates)} answers/s)",
                  cell(loaded), "", "", f"p99 +{p99 - percentile(idle, 0.99):.2f} ms over idle",
                  "p99 ≤ idle p99 + 5 ms", p99 <= percentile(idle, 0.99) + 5)
    finally:
        server.stop()


def port_taken(port):
    with socket.socket() as probe:
        probe.settimeout(0.3)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def start_broker(work):
    """mosquitto on 127.0.0.1, anonymous, keeping nothing on disk; it ends with the run."""
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as out:
        out.write(f"listener {MQTT_PORT} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                  + ("user root\n" if os.geteuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not port_taken(MQTT_PORT):
        if broker.poll() is not None or time.monotonic() > deadline:
            sys.exit("mosquitto did not start")
        time.sleep(0.05)
    return broker


def thread_switches(pid, name):
    """Voluntary and involuntary context switches of the thread `name` of `pid`, or None."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                if comm.read().strip() != name:
                    continue
            counts = {}
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                for line in status:
                    key, _, value = line.partition(":")
                    if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                        counts[key] = int(value)
            return counts["voluntary_ctxt_switches"], counts["nonvoluntary_ctxt_switches"]
        except OSError:
            continue
    return None


def mqtt_section(table, quarno, args):
    """The MQTT thread's wake-ups while nothing but the readings happens: one a reading (every
    2 s) is the floor; keep-alive pings and reconnects would show above it."""
    note(f"MQTT thread wake-ups over {args.idle_seconds} s idle")
    pid = quarno.process.pid
    before = thread_switches(pid, "quarno-mqtt")
    if before is None:
        table.add("MQTT thread wake-ups per idle minute", "no thread", "", "", "", "(none)", None)
        return
    time.sleep(args.idle_seconds)
    after = thread_switches(pid, "quarno-mqtt")
    minute = 60 / args.idle_seconds
    voluntary = (after[0] - before[0]) * minute
    involuntary = (after[1] - before[1]) * minute
    table.add("MQTT thread wake-ups per idle minute", f"{voluntary:.0f} (+{involuntary:.0f} preempted)",
              "", "", "", "≈ 30 (one a reading)", None)


def silent_section(table, quarno, control, paths, args):
    """The same answers with the device silent (the poller waiting on it) and answering."""
    for path in paths:
        note(f"silent device: {path}")
        ratios = []
        for r in range(args.rounds):
            rates = {}
            for silent in ((False, True) if r % 2 == 0 else (True, False)):
                if silent:
                    with open(control, "w") as c:
                        c.write("silent\n")
                elif os.path.exists(control):
                    os.unlink(control)
                time.sleep(0.3)
                rates[silent] = wrk(QUARNO_PORT, path, 64, args.seconds)["rate"]
            ratios.append(rates[True] / rates[False])
        if os.path.exists(control):
            os.unlink(control)
        table.add(f"silent device / answering, req/s {path} -c64", "", "", "", summary(ratios, 2) + "×",
                  "≈ 1 (≥ 0.9×)", statistics.median(ratios) >= 0.9)


if __name__ == "__main__":
    main()
