#!/usr/bin/env python3
"""rtuhost on the line, measured beside a small libmodbus loop (bench/modbus_poller)
in one run, with budgets. Run by scripts/bench; prints a markdown section and
exits 1 when a budget is missed.

usage: line_bench.py BUILD_DIR [--seconds S] [--report FILE]

Both masters read the same blocks (3 stations, 10 blocks of 10 holding
registers each, one tag per block) from rtusim on a socat pty pair, with
replies paced at 19200 and 115200 baud (rtusim --pace) and arriving whole.
CPU time and context switches are read from /proc between two moments of
steady polling (after a warm-up), at the end of a scan when the process's
output is all read, and divided by the exchanges between them.

- CPU per exchange: rtuhost <= 0.3 x the loop's; wake-ups (voluntary context
  switches) per exchange are shown beside it.
- Scan time <= 1.05 x the wire time at 9600, 19200 and 115200 baud (paced): the
  request's characters, the slave's 3.5-character gap (as rtusim --pace keeps
  it), the reply's characters and the host's frame gap (3.5 characters, 1750 us
  above 19200 baud) before the next request.
- Work per exchange against the tag count: whole replies, blocks of 10
  one-register tags, 10 tags against 20,000 (2,000 blocks on 4 stations):
  CPU per exchange <= 1.2 x.
- Memory: rtuhost's resident set at 30 tags without the pages of the shared
  libraries of Qt and libmosquitto (and those only they pull in) <= 4 MB;
  the rest is shown.
- Startup: 20,000 tags, from starting rtuhost to its first request on the
  line, median of 5, <= 100 ms.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def find(build, name):
    for root, _, files in os.walk(build):
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    return None


def write_tags(path, stations, blocks, tags_per_block, length, baud):
    """Blocks 100 registers apart, each of tags_per_block contiguous tags of `length`."""
    tags = []
    for st in stations:
        for b in range(blocks):
            for k in range(tags_per_block):
                tags.append({"name": "s%d_b%d_%d" % (st, b, k), "kind": "holding", "station": st,
                             "address": str(b * 100 + k * length), "length": length})
    doc = {"port": {"device": "/dev/null", "baud": baud, "parity": "none", "dataBits": 8,
                    "stopBits": 1, "responseTimeoutMs": 200},
           "driver": {"maxPerRequest": 32, "retryLimit": 2, "defaultStation": 1,
                      "perStation": True, "writeMode": 2, "encapsulated": False,
                      "localOrigin": 0},
           "tags": tags}
    with open(path, "w") as f:
        json.dump(doc, f)
    return len(tags)


def proc_sample(pid):
    """CPU ns, voluntary and involuntary context switches, peak resident kB."""
    with open("/proc/%d/schedstat" % pid) as f:
        cpu = int(f.read().split()[0])
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else "0"
    return cpu, int(fields["voluntary_ctxt_switches"]), int(
        fields["nonvoluntary_ctxt_switches"]), int(fields["VmHWM"])


def memory_parts(pid):
    """Resident kB by mapping, from smaps."""
    parts = {}
    name = ""
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and not line.startswith(("Rss", "Pss")):
                name = head[5] if len(head) > 5 else "[anonymous]"
            elif line.startswith("Rss:"):
                parts[name] = parts.get(name, 0) + int(head[1])
    return parts


# The libraries of Qt and of the MQTT client, and what only they pull in.
QT_SHARE = ("libQt5", "libicu", "libglib", "libpcre2", "libdouble-conversion", "libzstd", "libb2",
            "libgssapi", "libkrb5", "libk5crypto", "libcom_err", "libkeyutils", "libresolv",
            "libz.so", "libsystemd", "liblzma", "liblz4", "libcap", "libgcrypt", "libgpg-error",
            "libproxy", "libssl", "libcrypto", "libudev", "libmosquitto", "libcares")
# The C and C++ runtime, which any program of this kind maps.
RUNTIME = ("libc.so", "libstdc++", "libm.so", "libgcc_s", "ld-linux", "/usr/lib/locale/",
           "gconv")


class Run:
    """A master polling until `seconds`; samples between steady scans."""

    def __init__(self, argv, counter, seconds, warm=1.0):
        self.argv = argv
        self.counter = counter  # line -> (exchanges, scans, t) or None
        self.seconds = seconds
        self.warm = warm

    def go(self, memory=False):
        # stderr (a trace) to a file: a pipe nobody reads while polling would fill.
        err_file = tempfile.TemporaryFile()
        p = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=err_file)
        start = time.monotonic()
        first = last = None
        pending = b""
        self.parts = None
        last_sample = 0.0
        fd = p.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                if p.poll() is not None:
                    break
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            now = time.monotonic()
            if now - start < self.warm or now - last_sample < 0.2 or not lines:
                continue
            if select.select([fd], [], [], 0)[0]:
                continue  # more output waiting: this line is not the latest
            got = self.counter(lines[-1])
            if got is None:
                continue
            try:
                sample = proc_sample(p.pid)
                if memory and self.parts is None and now - start > self.warm + 0.5:
                    self.parts = memory_parts(p.pid)
            except (OSError, KeyError, ValueError):
                break  # the process is ending
            last_sample = now
            if first is None:
                first = (got, sample, now)
            last = (got, sample, now)
        p.communicate()
        err_file.seek(0)
        self.stderr = err_file.read().decode(errors="replace")
        err_file.close()
        if first is None or last is None or last[0][0] <= first[0][0]:
            raise RuntimeError("%s: no steady figures\n%s" % (os.path.basename(self.argv[0]),
                                                              self.stderr[-1500:]))
        exchanges = last[0][0] - first[0][0]
        scans = last[0][1] - first[0][1]
        self.cpu_us = (last[1][0] - first[1][0]) / 1e3 / exchanges
        self.wakeups = (last[1][1] - first[1][1]) / exchanges
        self.switches = (last[1][1] + last[1][2] - first[1][1] - first[1][2]) / exchanges
        self.peak_kb = last[1][3]
        wall = (last[0][2] - first[0][2]) if last[0][2] is not None else last[2] - first[2]
        self.scan_ms = wall / scans * 1000 if scans else float("nan")
        self.exchanges_per_scan = exchanges / scans if scans else float("nan")
        self.exchanges = exchanges
        return self


def host_counter(line):
    if not line.startswith(b'{"scan"'):
        return None
    head = line[:200].decode(errors="replace")
    fields = {}
    for key in ("scan", "t", "exchanges"):
        at = head.find('"%s":' % key)
        if at < 0:
            return None
        value = head[at + len(key) + 3:].split(",")[0]
        fields[key] = float(value)
    return int(fields["exchanges"]), int(fields["scan"]), fields["t"]


def poller_counter(line):
    if not line.startswith(b"scan="):
        return None
    kv = dict(x.split(b"=") for x in line.split())
    return int(kv[b"transactions"]), int(kv[b"scan"]), None


class Line:
    """socat's pty pair with rtusim on one end."""

    def __init__(self, sim, work, baud, options):
        self.host = os.path.join(work, "host")
        sim_dev = os.path.join(work, "sim")
        for p in (self.host, sim_dev):
            if os.path.lexists(p):
                os.unlink(p)
        self.socat = subprocess.Popen(
            ["socat", "pty,raw,echo=0,link=" + self.host, "pty,raw,echo=0,link=" + sim_dev],
            stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(self.host) and os.path.exists(sim_dev):
                break
            time.sleep(0.05)
        self.sim = subprocess.Popen([sim, "--device", sim_dev, "--baud", str(baud), "--stations",
                                     "1-4", "--pattern"] + options,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.5)

    def close(self):
        for p in (self.sim, self.socat):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def startup_ms(rtuhost, tags_path, driver):
    """Milliseconds from starting rtuhost to the first byte of its first request."""
    master, slave = os.openpty()
    name = os.ttyname(slave)
    start = time.monotonic()
    p = subprocess.Popen([rtuhost, tags_path, "--device", name, "--driver", driver, "--json"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([master], [], [], 10)
    took = (time.monotonic() - start) * 1000 if ready else float("inf")
    p.kill()
    p.wait()
    os.close(master)
    os.close(slave)
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--report")
    args = ap.parse_args()
    rtuhost = find(args.build, "rtuhost")
    sim = find(args.build, "rtusim")
    poller = find(args.build, "modbus_poller")
    missing = [n for n, p in (("rtuhost", rtuhost), ("rtusim", sim),
                              ("modbus_poller", poller)) if not p]
    if missing or not shutil.which("socat"):
        print("Line figures: skipped, not built or not installed: %s." % " ".join(
            missing + ([] if shutil.which("socat") else ["socat"])))
        return 0
    driver = os.path.join(os.path.dirname(rtuhost), "librtumaster.so")
    work = tempfile.mkdtemp(prefix="rtubench-")
    failed = 0
    out = []
    verdicts = []

    def judge(value, limit):
        nonlocal failed
        ok = value == value and value <= limit
        failed += 0 if ok else 1
        return "PASS" if ok else "FAIL"

    def host_argv(tags, baud, seconds, extra=("--design-plan",)):
        return [rtuhost, tags, "--device", os.path.join(work, "host"), "--driver", driver,
                "--baud", str(baud), "--json", "--seconds", str(int(round(seconds)))] + list(extra)

    def poller_argv(tags, baud, seconds):
        return [poller, tags, "--device", os.path.join(work, "host"), "--baud", str(baud),
                "--seconds", str(seconds), "--progress"]

    seconds = max(2.0, args.seconds)
    try:
        blocks30 = os.path.join(work, "blocks30.json")
        write_tags(blocks30, [1, 2, 3], 10, 1, 10, 19200)
        rows = []
        modes = [("paced, 19200 baud", 19200, ["--pace"]),
                 ("paced, 115200 baud", 115200, ["--pace"]),
                 ("whole replies, 115200 baud", 115200, [])]
        scans = {}
        memory = None
        for what, baud, options in modes:
            line = Line(sim, work, baud, options)
            try:
                host = Run(host_argv(blocks30, baud, seconds), host_counter, seconds).go(
                    memory=memory is None)
                memory = memory or (host.parts, host.peak_kb)
                loop = Run(poller_argv(blocks30, baud, seconds), poller_counter, seconds).go()
            finally:
                line.close()
            ratio = host.cpu_us / loop.cpu_us
            rows.append("| %s | %.1f µs | %.1f µs | %.2f× | %.1f | %.1f | %s |" % (
                what, host.cpu_us, loop.cpu_us, ratio, host.wakeups, loop.wakeups,
                judge(ratio, 0.3)))
        out.append("CPU per exchange, rtuhost (`--design-plan`, one block per tag) beside "
                   "`bench/modbus_poller --progress` (libmodbus, `modbus_read_registers` over "
                   "the same 30 blocks of 10 holding registers on 3 stations), each %.0f s, "
                   "sampled from /proc after 1 s of warm-up; wake-ups are voluntary context "
                   "switches.\n" % seconds)
        out.append("| line | rtuhost | libmodbus loop | ratio (≤ 0.3×) | rtuhost wake-ups "
                   "per exchange | loop wake-ups per exchange | result |")
        out.append("|---|---|---|---|---|---|---|")
        out += rows

        # Scan time against the wire time, and the request cost the plan tuner
        # measured against the line's: the time of an exchange in characters
        # less its 20 data bytes. The optimal planner keeps the 30 blocks
        # (their gaps cost far more than a request).
        out.append("\nScan time of the same 30 blocks against their wire time (paced both "
                   "ways: rtusim charges the request's characters, its 3.5-character gap and "
                   "the reply's characters; rtuhost adds its frame gap before the next "
                   "request), with the optimal planner, whose tuner measures the slave on the "
                   "first scan and plans again with that request cost:\n")
        out.append("| baud | exchanges per scan | wire time | scan time | scan / wire "
                   "(≤ 1.05) | result | request cost planned | the line's | within 10 % |")
        out.append("|---|---|---|---|---|---|---|---|---|")
        for baud in (9600, 19200, 115200):
            # Two scans to measure and plan again, then at least four.
            scan_s = 30 * ((8 + 3.5 + 25 + 3.5) * 10.0 / baud + (1750e-6 if baud > 19200 else 0))
            run_s = max(seconds, 7 * scan_s + 1)
            line = Line(sim, work, baud, ["--pace"])
            try:
                run = Run(host_argv(blocks30, baud, run_s, ("--trace",)), host_counter, run_s,
                          warm=2.5 * scan_s + 0.5).go()
            finally:
                line.close()
            char_us = 10e6 / baud
            host_gap_us = 1750 if baud > 19200 else 3.5 * char_us
            per_exchange_us = (8 + 3.5 + 5 + 20) * char_us + host_gap_us
            wire_ms = per_exchange_us * run.exchanges_per_scan / 1000
            ratio = run.scan_ms / wire_ms
            planned = [int(m) for m in re.findall(r"planned again: .*?request cost (\d+)",
                                                  run.stderr)]
            planned = planned[-1] if planned else float("nan")
            line_cost = run.scan_ms * 1000 / run.exchanges_per_scan / char_us - 20
            off = abs(planned - line_cost) / line_cost
            out.append("| %d | %.1f | %.2f ms | %.2f ms | %.3f | %s | %s | %.1f | %s |" % (
                baud, run.exchanges_per_scan, wire_ms, run.scan_ms, ratio, judge(ratio, 1.05),
                planned, line_cost, judge(off, 0.10)))

        # Work per exchange against the tag count.
        small = os.path.join(work, "tags10.json")
        large = os.path.join(work, "tags20000.json")
        write_tags(small, [1], 1, 10, 1, 115200)
        n_large = write_tags(large, [1, 2, 3, 4], 500, 10, 1, 115200)
        line = Line(sim, work, 115200, [])
        try:
            few = Run(host_argv(small, 115200, seconds), host_counter, seconds).go()
            # A scan of 2,000 blocks takes about 4 s: long enough for three.
            many = Run(host_argv(large, 115200, max(16, seconds)), host_counter, seconds,
                       warm=5.0).go(memory=True)
        finally:
            line.close()
        ratio = many.cpu_us / few.cpu_us
        out.append("\nWork per exchange against the tag count (whole replies at 115200 baud, "
                   "blocks of 10 one-register tags):\n")
        out.append("| tags | CPU per exchange | ratio (≤ 1.2×) | result |")
        out.append("|---|---|---|---|")
        out.append("| 10 | %.1f µs | | |" % few.cpu_us)
        out.append("| %d | %.1f µs | %.2f× | %s |" % (n_large, many.cpu_us, ratio,
                                                     judge(ratio, 1.2)))

        # Memory and startup.
        parts, peak = memory
        qt = sum(v for k, v in parts.items() if any(s in k for s in QT_SHARE))
        runtime = sum(v for k, v in parts.items()
                      if any(s in k for s in RUNTIME) and not any(s in k for s in QT_SHARE))
        total = sum(parts.values())
        own = total - qt
        big = sorted(((v, k) for k, v in parts.items() if v >= 200), reverse=True)
        large_parts = many.parts or {}
        large_total = sum(large_parts.values())
        per_tag = (large_total - total) * 1024 / n_large if large_parts else float("nan")
        out.append("\nMemory: rtuhost at 30 tags holds %.1f MB resident (peak %.1f MB); "
                   "without the pages of Qt's and libmosquitto's libraries and what only they "
                   "pull in (%.1f MB) "
                   "%.2f MB (≤ 4 MB): %s; of that the C and C++ runtime's shared pages are "
                   "%.2f MB and rtuhost's own (its program, the driver, heap, stack and "
                   "anonymous pages) %.2f MB. At %d tags %.1f MB, %.0f bytes a tag more. The "
                   "largest parts at 30 tags: %s." % (
                       total / 1024, peak / 1024, qt / 1024, own / 1024, judge(own, 4096),
                       runtime / 1024, (own - runtime) / 1024,
                       n_large, large_total / 1024, per_tag,
                       ", ".join("%s %.1f MB" % (os.path.basename(k) or k, v / 1024)
                                 for v, k in big[:8])))
        times = sorted(startup_ms(rtuhost, large, driver) for _ in range(5))
        median = times[2]
        out.append("\nStartup with %d tags, from starting rtuhost to the first byte of its "
                   "first request on a pty, median of 5: %.1f ms (≤ 100 ms): %s (runs %s)." % (
                       n_large, median, judge(median, 100),
                       ", ".join("%.1f" % t for t in times)))
    except RuntimeError as e:
        out.append("Line figures: failed: %s" % e)
        failed += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(out) + "\n"
    sys.stdout.write(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
