#!/usr/bin/env python3
"""rtuhost on the line, measured beside a small libmodbus loop (bench/modbus_poller)
in one run, with budgets. Run by scripts/bench; prints a markdown section and
exits 1 when a budget is missed.

usage: line_bench.py BUILD_DIR [--seconds S] [--report FILE]

Both masters read the same blocks (3 stations, 10 blocks of 10 holding
registers each, one tag per block) from rtusim on a pty pair it opens itself
(rtusim --pty: no relay between the two ends), with replies paced at 19200
and 115200 baud (rtusim --pace) and arriving whole. CPU time and context
switches are read from /proc at the end of every scan of steady polling
(after a warm-up), when the process's output is all read; the scans are cut
into windows of at least half a second, each figure is taken per window
(divided by its exchanges) and the median of the windows is reported, so a
scheduler hiccup on a shared machine moves one window, not the figure.

- CPU per exchange: rtuhost <= 0.3 x the loop's, the two taking turns in 5
  rounds on one line, the median of the rounds' ratios; wake-ups (voluntary
  context switches) per exchange are shown beside it, and what the system's
  part alone costs on the machine's pty (a write, an empty read, a wake-up by
  bytes, a timed wake-up): the least CPU per exchange of a master that keeps
  the frame gap.
- Scan time <= 1.05 x the wire time at 9600, 19200 and 115200 baud (paced): the
  request's characters, the slave's 3.5-character gap (as rtusim --pace keeps
  it), the reply's characters and the host's frame gap (3.5 characters, 1750 us
  above 19200 baud) before the next request; per window of whole scans timed
  by rtuhost's own clock ("t"), the median of at least 7 windows.
- Work per exchange against the tag count: whole replies, blocks of 10
  one-register tags, 10 tags against 20,000 (2,000 blocks on 4 stations):
  CPU per exchange <= 1.2 x.
- Memory: rtuhost's resident set at 30 tags without the pages of the shared
  libraries of Qt and libmosquitto (and those only they pull in; a library's
  zeroed data counts as its own) <= 4 MB; the rest is shown.
- Startup: 20,000 tags, from starting rtuhost to its first request on the
  line, median of 5, <= 100 ms.
"""

import argparse
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
# Shortest window of whole scans that a figure is taken over.
WINDOW_S = 0.5
# Turns of rtuhost and the loop for the CPU ratios.
ROUNDS = 5


def median(values):
    values = sorted(v for v in values if v == v)
    if not values:
        return float("nan")
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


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
    """Resident kB by mapping, from smaps. A library's zeroed data (.bss) is the
    anonymous mapping right behind its writable pages: it counts as the library's."""
    parts = {}
    name = ""
    behind = None  # (end, file) of the last mapping if it was a file's writable pages
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and not line.startswith(("Rss", "Pss")):
                start, end = (int(x, 16) for x in head[0].split("-"))
                if len(head) > 5:
                    name = head[5]
                elif behind and behind[0] == start and head[1] == "rw-p":
                    name = behind[1]
                else:
                    name = "[anonymous]"
                behind = (end, head[5]) if len(head) > 5 and head[5].startswith("/") and \
                    head[1] == "rw-p" else None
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


class Window:
    """What happened between two samples at the ends of scans."""

    def __init__(self, a, b):
        self.exchanges = b[0][0] - a[0][0]
        self.scans = b[0][1] - a[0][1]
        # rtuhost's own clock where it prints one, else when its line came.
        self.wall_s = (b[0][2] - a[0][2]) if b[0][2] is not None else b[2] - a[2]
        self.cpu_us = (b[1][0] - a[1][0]) / 1e3 / self.exchanges
        self.wakeups = (b[1][1] - a[1][1]) / self.exchanges
        self.switches = (b[1][1] + b[1][2] - a[1][1] - a[1][2]) / self.exchanges


class Run:
    """A master polling until `seconds`; samples at the ends of steady scans."""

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
        samples = []
        pending = b""
        self.parts = None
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
            if now - start < self.warm or not lines:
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
            samples.append((got, sample, now))
        p.communicate()
        err_file.seek(0)
        self.stderr = err_file.read().decode(errors="replace")
        err_file.close()
        self.windows = []
        begin = samples[0] if samples else None
        for s in samples[1:]:
            if s[2] - begin[2] >= WINDOW_S and s[0][0] > begin[0][0] and s[0][1] > begin[0][1]:
                self.windows.append(Window(begin, s))
                begin = s
        if not self.windows:
            raise RuntimeError("%s: no steady figures\n%s" % (os.path.basename(self.argv[0]),
                                                              self.stderr[-1500:]))
        w = self.windows
        self.cpu_us = median(x.cpu_us for x in w)
        self.wakeups = median(x.wakeups for x in w)
        self.switches = median(x.switches for x in w)
        self.peak_kb = samples[-1][1][3]
        self.scan_ms = median(x.wall_s / x.scans * 1000 for x in w)
        self.exchanges_per_scan = median(x.exchanges / x.scans for x in w)
        self.exchanges = sum(x.exchanges for x in w)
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
    """rtusim on a pty pair of its own (--pty), its terminal end linked for the host."""

    def __init__(self, sim, work, baud, options):
        self.host = os.path.join(work, "host")
        self.sim = subprocess.Popen([sim, "--pty", self.host, "--baud", str(baud), "--stations",
                                     "1-4", "--pattern"] + options,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.islink(self.host) or self.sim.poll() is not None:
                break
            time.sleep(0.05)
        time.sleep(0.2)

    def close(self):
        self.sim.send_signal(signal.SIGTERM)
        try:
            self.sim.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()


def line_costs(rounds=400):
    """CPU per call, in us, of what any master does on a pty here: writing a
    request (the other end reading it, as a slave would), an empty read, a
    wake-up by bytes arriving and a timed wake-up (1750 us)."""
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        frame = b"\x01\x03\x00\x64\x00\x0a\x84\x21"
        write_ns = 0
        for _ in range(rounds):
            t = time.thread_time_ns()
            os.write(slave, frame)
            write_ns += time.thread_time_ns() - t
            select.select([master], [], [], 0.1)
            os.read(master, 64)
        t = time.thread_time_ns()
        for _ in range(20 * rounds):
            os.read(slave, 512)
        read_ns = (time.thread_time_ns() - t) / 20
        t = time.thread_time_ns()
        for _ in range(rounds):
            select.select([slave], [], [], 0.00175)
        timed_ns = time.thread_time_ns() - t
        # Woken by bytes: another thread writes them while this one waits.
        go = threading.Event()

        def answer():
            for _ in range(rounds):
                go.wait()
                go.clear()
                time.sleep(0.001)
                os.write(master, frame)

        writer = threading.Thread(target=answer)
        writer.start()
        bytes_ns = 0
        for _ in range(rounds):
            go.set()
            t = time.thread_time_ns()
            select.select([slave], [], [], 1.0)
            bytes_ns += time.thread_time_ns() - t
            os.read(slave, 512)
        writer.join()
        return tuple(ns / rounds / 1e3 for ns in (write_ns, read_ns, bytes_ns, timed_ns))
    finally:
        os.close(master)
        os.close(slave)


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
    if missing:
        print("Line figures: skipped, not built: %s." % " ".join(missing))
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
        loop_us = {}  # (baud, paced): the loop's CPU per exchange
        # The two masters take turns, so that the machine's drift reaches both alike.
        round_s = max(3.0, 0.6 * seconds)
        for what, baud, options in modes:
            line = Line(sim, work, baud, options)
            hosts, loops = [], []
            try:
                for _ in range(ROUNDS):
                    host = Run(host_argv(blocks30, baud, round_s), host_counter, round_s).go(
                        memory=memory is None)
                    memory = memory or (host.parts, host.peak_kb)
                    hosts.append(host)
                    loops.append(Run(poller_argv(blocks30, baud, round_s), poller_counter,
                                     round_s).go())
            finally:
                line.close()
            ratios = [h.cpu_us / l.cpu_us for h, l in zip(hosts, loops)]
            ratio = median(ratios)
            loop_us[baud, bool(options)] = median(l.cpu_us for l in loops)
            rows.append("| %s | %.1f µs | %.1f µs | %.2f× | %s | %.1f | %.1f | %s |" % (
                what, median(h.cpu_us for h in hosts), median(l.cpu_us for l in loops), ratio,
                ", ".join("%.2f" % r for r in ratios), median(h.wakeups for h in hosts),
                median(l.wakeups for l in loops), judge(ratio, 0.3)))
        out.append("CPU per exchange, rtuhost (`--design-plan`, one block per tag) beside "
                   "`bench/modbus_poller --progress` (libmodbus, `modbus_read_registers` over "
                   "the same 30 blocks of 10 holding registers on 3 stations), taking turns "
                   "in %d rounds of %.0f s each; sampled from /proc at the end of every scan "
                   "after 1 s of warm-up, each run's figure the median of its windows of "
                   "whole scans (at least %.1f s each), the ratio the median of the rounds'; "
                   "wake-ups are voluntary context switches.\n" % (ROUNDS, round_s, WINDOW_S))
        out.append("| line | rtuhost | libmodbus loop | ratio (≤ 0.3×) | rounds | rtuhost "
                   "wake-ups per exchange | loop wake-ups per exchange | result |")
        out.append("|---|---|---|---|---|---|---|---|")
        out += rows
        # What is left when rtuhost does nothing of its own: the system's part.
        write_us, read_us, bytes_us, timed_us = line_costs()
        floor_us = write_us + bytes_us + timed_us
        whole_us = loop_us[115200, False]
        out.append("\nWhat any master pays on this machine's pty, CPU per call measured here: "
                   "writing a request %.1f µs, an empty read %.1f µs, a wake-up by bytes "
                   "arriving %.1f µs, a timed wake-up %.1f µs. With whole replies rtuhost has "
                   "to wake for the reply and again when the frame gap after it has passed, "
                   "before the next request goes: at least %.1f µs an exchange, %.2f× the "
                   "loop's %.1f µs (it wakes once and sends at once); on a paced line a third "
                   "wake-up, when the rest of the reply is due, makes at least %.1f µs." % (
                       write_us, read_us, bytes_us, timed_us, floor_us, floor_us / whole_us,
                       whole_us, floor_us + timed_us))

        # Scan time against the wire time, and the request cost the plan tuner
        # measured against the line's: the time of an exchange in characters
        # less its 20 data bytes. The optimal planner keeps the 30 blocks
        # (their gaps cost far more than a request).
        out.append("\nScan time of the same 30 blocks against their wire time (paced both "
                   "ways: rtusim charges the request's characters, its 3.5-character gap and "
                   "the reply's characters; rtuhost adds its frame gap before the next "
                   "request), with the optimal planner, whose tuner measures the slave on the "
                   "first scan and plans again with that request cost; scan / wire is taken "
                   "per window of whole scans (at least %.1f s, by rtuhost's clock), the "
                   "median of the windows with their range beside it:\n" % WINDOW_S)
        out.append("| baud | exchanges per scan | wire time | scan time | scan / wire "
                   "(≤ 1.05) | windows (range) | result | request cost planned | the line's "
                   "| within 10 % |")
        out.append("|---|---|---|---|---|---|---|---|---|---|")
        for baud in (9600, 19200, 115200):
            # Two scans to measure and plan again, then at least 7 windows.
            scan_s = 30 * ((8 + 3.5 + 25 + 3.5) * 10.0 / baud + (1750e-6 if baud > 19200 else 0))
            warm = 2.5 * scan_s + 0.5
            run_s = max(seconds, warm + 7.5 * max(scan_s, WINDOW_S + scan_s / 2) + 1)
            line = Line(sim, work, baud, ["--pace"])
            try:
                run = Run(host_argv(blocks30, baud, run_s, ("--trace",)), host_counter, run_s,
                          warm=warm).go()
            finally:
                line.close()
            char_us = 10e6 / baud
            host_gap_us = 1750 if baud > 19200 else 3.5 * char_us
            per_exchange_us = (8 + 3.5 + 5 + 20) * char_us + host_gap_us
            wire_ms = per_exchange_us * run.exchanges_per_scan / 1000
            ratios = [w.wall_s * 1e6 / (w.exchanges * per_exchange_us) for w in run.windows]
            ratio = median(ratios)
            planned = [int(m) for m in re.findall(r"planned again: .*?request cost (\d+)",
                                                  run.stderr)]
            planned = planned[-1] if planned else float("nan")
            line_cost = median(w.wall_s * 1e6 / w.exchanges / char_us - 20 for w in run.windows)
            off = abs(planned - line_cost) / line_cost
            out.append("| %d | %.1f | %.2f ms | %.2f ms | %.3f | %d (%.3f–%.3f) | %s | %s | %.1f "
                       "| %s |" % (baud, run.exchanges_per_scan, wire_ms, run.scan_ms, ratio,
                                   len(ratios), min(ratios), max(ratios), judge(ratio, 1.05),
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
        def part(*names):
            return sum(parts.get(n, 0) for n in names)
        out.append("\nMemory: rtuhost at 30 tags holds %.1f MB resident (peak %.1f MB); "
                   "without the pages of Qt's and libmosquitto's libraries and what only they "
                   "pull in (%.1f MB) "
                   "%.2f MB (≤ 4 MB): %s; of that the C and C++ runtime's shared pages are "
                   "%.2f MB and rtuhost's own %.2f MB (its program %.0f KB, the driver %.0f KB, "
                   "heap %.0f KB, anonymous pages %.0f KB, stack %.0f KB). At %d tags %.1f MB, "
                   "%.0f bytes a tag more. The largest parts at 30 tags: %s." % (
                       total / 1024, peak / 1024, qt / 1024, own / 1024, judge(own, 4096),
                       runtime / 1024, (own - runtime) / 1024, part(os.path.realpath(rtuhost)),
                       part(os.path.realpath(driver)), part("[heap]"), part("[anonymous]"),
                       part("[stack]"), n_large, large_total / 1024, per_tag,
                       ", ".join("%s %.1f MB" % (os.path.basename(k) or k, v / 1024)
                                 for v, k in big[:8])))
        times = sorted(startup_ms(rtuhost, large, driver) for _ in range(5))
        startup = times[2]
        out.append("\nStartup with %d tags, from starting rtuhost to the first byte of its "
                   "first request on a pty, median of 5: %.1f ms (≤ 100 ms): %s (runs %s)." % (
                       n_large, startup, judge(startup, 100),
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
