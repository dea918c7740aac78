#!/usr/bin/env python3
"""End-to-end tests of the Modbus TCP framing over loopback TCP: rtuhost
against rtusim --tcp and against a pymodbus TCP server, mbpoll -m tcp as the
independent master, and a proxy that holds replies back past the timeout.

usage: modbustcp.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                    [--mbpoll MBPOLL] [--pymodbus-python PYTHON] [--seconds S]
CASE: values | writes | exception | pymodbus | quick | readme | late | reconnect | window
(window measures what several transactions in flight would gain on a link
with 20 ms round trips; it checks nothing and is not part of the tests)
"""

import heapq
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import fieldtool  # noqa: E402
from e2e import HERE, Failure, finish, log  # noqa: E402


# ---------------------------------------------------------------- servers

def start_tcp_sim(rig, *options, port=0):
    """rtusim serving Modbus TCP on 127.0.0.1; returns (process, port)."""
    rig.count += 1
    rig.sim_err = rig.path("sim%d.err" % rig.count)
    rig.dump = rig.path("dump%d.json" % rig.count)
    sim = rig.spawn([rig.args.sim, "--tcp", str(port), "--dump", rig.dump] + list(options),
                    log=rig.sim_err)
    found = []

    def ready():
        with open(rig.sim_err) as f:
            m = re.search(r"serving stations .* on tcp 127\.0\.0\.1:(\d+)", f.read())
        if m:
            found.append(int(m.group(1)))
        return bool(m)
    rig.wait_for(ready, "ready line from rtusim --tcp", sim)
    rig.sim = sim
    return sim, found[0]


def stop_tcp_sim(rig):
    return rig.stop_sim()


class DelayProxy:
    """Between rtuhost and a Modbus TCP server: requests pass at once; each
    reply is held back, `late_rate` of them `late_ms` (past rtuhost's timeout)
    and the others `delay_ms`, then let through at its time, whatever came
    behind it. Counts the replies it held back late."""

    def __init__(self, upstream_port, late_rate=0.0, late_ms=0, delay_ms=0, seed=1):
        self.upstream = upstream_port
        self.late_rate, self.late_ms, self.delay_ms = late_rate, late_ms, delay_ms
        self.random = random.Random(seed)
        self.replies = self.late = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.closed = True
        self.listener.close()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            due = []  # (time, sequence, frame)
            wake = threading.Condition()
            threading.Thread(target=self._requests, args=(client, server), daemon=True).start()
            threading.Thread(target=self._replies, args=(server, due, wake), daemon=True).start()
            threading.Thread(target=self._deliver, args=(client, due, wake), daemon=True).start()

    @staticmethod
    def _requests(client, server):
        try:
            while True:
                data = client.recv(4096)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _replies(self, server, due, wake):
        buf, sequence = b"", 0
        while True:
            try:
                data = server.recv(4096)
            except OSError:
                data = b""
            if not data:
                with wake:
                    due.append((0, -1, None))  # the end
                    wake.notify()
                return
            buf += data
            while len(buf) >= 6 and len(buf) >= 6 + (buf[4] << 8 | buf[5]):
                n = 6 + (buf[4] << 8 | buf[5])
                frame, buf = buf[:n], buf[n:]
                with self.lock:
                    self.replies += 1
                    late = self.random.random() < self.late_rate
                    self.late += late
                at = time.monotonic() + (self.late_ms if late else self.delay_ms) / 1000.0
                with wake:
                    sequence += 1
                    heapq.heappush(due, (at, sequence, frame))
                    wake.notify()

    @staticmethod
    def _deliver(client, due, wake):
        while True:
            with wake:
                while not due or (due[0][2] is not None and due[0][0] > time.monotonic()):
                    wake.wait(None if not due else max(0.0, due[0][0] - time.monotonic()))
                _, _, frame = heapq.heappop(due)
            if frame is None:
                return
            try:
                client.sendall(frame)
            except OSError:
                return


# ---------------------------------------------------------------- helpers

def device(port):
    return "modbus-tcp://127.0.0.1:%d" % port


def host(rig, tag_file, port, *options, timeout=30):
    argv = [rig.args.host, tag_file, "--driver", rig.args.driver, "-d", device(port)] + \
        list(options)
    rc, out, err = rig.run(argv, timeout)
    e2e.check_sanitizers("rtuhost", err)
    return rc, out, err


def host_once(rig, tag_file, port, *options, expect_rc=0):
    rc, out, err = host(rig, tag_file, port, "--once", *options)
    lines = out.strip().splitlines()
    if rc != expect_rc or not lines:
        raise Failure("rtuhost --once %s: exit %d (expected %d)\nstdout: %s\nstderr: %s" % (
            " ".join(options), rc, expect_rc, out, err[-3000:]))
    return json.loads(lines[-1]), err


def mbpoll(rig, port, station, table, first, count, pairs=None):
    """mbpoll -m tcp reading `count` items (32-bit values with `pairs`) from `first`."""
    argv = [rig.args.mbpoll, "-m", "tcp", "-p", str(port), "-a", str(station),
            "-t", table + (pairs or ""), "-r", str(first), "-c", str(count), "-0", "-1",
            "-o", "1"]
    if pairs:
        argv.append("-B")
    argv.append("127.0.0.1")
    rc, out, err = rig.run(argv, 20)
    values = dict(re.findall(r"^\[(\d+)\]:\s+(\S+)", out, re.M))
    refs = [str(first + (2 if pairs else 1) * i) for i in range(count)]
    if rc != 0 or any(r not in values for r in refs):
        raise Failure("%s: exit %d\n%s%s" % (" ".join(argv), rc, out, err))
    return [values[r] for r in refs]


def check_with_mbpoll(rig, port, tags, station_of, errors):
    """Every tag's items read by mbpoll -m tcp, against the model."""
    saved = rig.mbpoll
    rig.mbpoll = lambda station, table, first, count, pairs=None: mbpoll(
        rig, port, station, table, first, count, pairs)
    try:
        e2e.check_with_mbpoll(rig, tags, station_of, errors)
    finally:
        rig.mbpoll = saved


def stat(err, pattern):
    m = re.search(pattern, err)
    return int(m.group(1)) if m else None


# ---------------------------------------------------------------- cases

def case_values(rig):
    """Every kind and format of values.json, per station and flat, read over
    Modbus TCP from rtusim and cross-checked with mbpoll -m tcp."""
    tag_file = os.path.join(HERE, "values.json")
    tags = e2e.load_tag_file(tag_file)
    stations = e2e.pattern_stations([1, 2, 3])
    errors = []
    for what, options, flat in [("per station", ["--per-station"], None),
                                ("flat on station 3", ["--station", "3"], 3),
                                ("per station, standard planner",
                                 ["--per-station", "--design-plan"], None)]:
        def station_of(t, flat=flat):
            return stations[flat if flat else t["station"]]
        _, port = start_tcp_sim(rig, "--stations", "1-3", "--pattern")
        out, _ = host_once(rig, tag_file, port, *options)
        e2e.check_scan(out, tags, station_of, errors, what)
        if what == "per station":
            check_with_mbpoll(rig, port, tags, station_of, errors)
        dump = stop_tcp_sim(rig)
        if any(set(s) != {"pattern"} for s in dump["stations"].values()):
            errors.append("%s: reads changed the simulator: %s" % (what, dump["stations"]))
    finish(errors)


def case_writes(rig):
    """The writes of every writable kind of writes.json over Modbus TCP change
    exactly the addressed items (rtusim's dump), and mbpoll -m tcp reads what
    rtuhost wrote."""
    tag_file = os.path.join(HERE, "writes.json")
    tags = e2e.load_tag_file(tag_file)
    by_name = {t["name"]: t for t in tags}
    errors = []
    writes = [w for name, text in e2e.WRITES for w in ("--write", "%s=%s" % (name, text))]
    for what, options, flat in [("per station", ["--per-station"], None),
                                ("flat on station 2, FC 5 per coil",
                                 ["--station", "2", "--no-multiple-coils"], 2)]:
        stations = e2e.pattern_stations([1, 2])

        def station_of(t, flat=flat):
            return stations[flat if flat else t["station"]]
        for name, text in e2e.WRITES:
            e2e.apply_write(by_name[name], text, station_of(by_name[name]))
        _, port = start_tcp_sim(rig, "--stations", "1,2", "--pattern")
        out, _ = host_once(rig, tag_file, port, *options, *writes)
        e2e.check_scan(out, tags, station_of, errors, what + " scan")
        e2e.check_writes_done(out, errors, what)
        check_with_mbpoll(rig, port, tags, station_of, errors)
        e2e.check_sim_changes(stop_tcp_sim(rig), stations, errors, what)
    finish(errors)


def case_exception(rig):
    """Exception replies over Modbus TCP are the slave's answer, named: an
    unmapped block (2) beside good ones, a refused write (2), a station that
    refuses everything (4)."""
    path = rig.path("exception.json")
    with open(path, "w") as f:
        json.dump({"port": {"responseTimeoutMs": 300},
                   "driver": {"maxPerRequest": 16, "perStation": True, "retryLimit": 2},
                   "tags": [{"name": "good", "kind": "holding", "station": 1, "address": "10"},
                            {"name": "hole", "kind": "holding", "station": 1,
                             "address": "30", "length": 2},
                            {"name": "refusing", "kind": "input", "station": 2,
                             "address": "0"}]}, f)
    _, port = start_tcp_sim(rig, "--stations", "1,2", "--pattern", "--unmapped",
                            "1:holding:30-31", "--station-exception", "2:4")
    out, err = host_once(rig, path, port, "--write", "hole=5,6", expect_rc=1)
    errors = []
    why = out.get("why", {})
    if out["tags"].get("good") != (10 * 7 + 1):
        errors.append("exception: good is %s" % out["tags"].get("good"))
    for name, code in (("hole", 2), ("refusing", 4)):
        got = why.get(name, {})
        if got.get("result") != 71 or got.get("exception", {}).get("code") != code:
            errors.append("exception: %s failed as %s, expected result 71, exception %d"
                          % (name, got, code))
    w = e2e.write_results(out).get("hole", {})
    if w.get("exception", {}).get("code") != 2 or w.get("result") == 1:
        errors.append("exception: the write to the hole ended %s" % w)
    if "exception 2 (illegal data address)" not in err or \
            "exception 4 (slave device failure)" not in err:
        errors.append("exception: not named on stderr:\n%s" % err[-1500:])
    dump = stop_tcp_sim(rig)
    if dump["stations"]["1"].get("holding"):
        errors.append("exception: the refused write changed %s" % dump["stations"]["1"])
    finish(errors)


def case_pymodbus(rig):
    """Every 32- and 64-bit format in every word order from a pymodbus TCP server
    holding known values; writes (scaled, a pair, coils) read back raw by
    mbpoll -m tcp; an address the server lacks refused with exception 2."""
    regs, tags, want, address = {}, [], {}, 0
    for fmt in fieldtool.VALUES:
        for order in fieldtool.ORDERS:
            wire = fieldtool.wire_registers(fmt, order)
            for i, r in enumerate(wire):
                regs[str(address + i)] = r
            for kind in ("holding", "input", "holdingPair", "inputPair"):
                name = "%s.%s.%s" % (kind, fmt, order)
                tags.append({"name": name, "kind": kind, "address": str(address),
                             "length": len(wire), "format": fmt, "order": order})
                want[name] = fieldtool.expected(fmt)
            address += len(wire)
    regs["200"] = 635
    tags += [{"name": "temp", "kind": "holding", "address": "200", "scale": 0.1, "offset": -40},
             {"name": "pair", "kind": "holdingPair", "address": "210", "order": "CDAB"},
             {"name": "coils", "kind": "coil", "address": "20", "length": 4},
             {"name": "missing", "kind": "holding", "address": "3000"}]
    want["temp"] = 23.5
    path = rig.path("pymodbus-tags.json")
    with open(path, "w") as f:
        json.dump({"driver": {"maxPerRequest": 64}, "tags": tags}, f, indent=1)
    _, port = e2e.start_pymodbus(rig, {"holding": regs, "input": regs}, "tcp:0")
    errors = []
    out, _ = host_once(rig, path, port, expect_rc=1)
    fieldtool.check_values(out, want, errors, "pymodbus")
    missing = out.get("why", {}).get("missing", {})
    if out["failed"] != ["missing"] or missing.get("exception", {}).get("code") != 2:
        errors.append("pymodbus: failed %s, missing %s" % (out["failed"], missing))
    out, _ = host_once(rig, path, port, "--write", "temp=25.04", "--write", "pair=305419896",
                       "--write", "coils=1,0,1,1", expect_rc=1)
    results = {w["write"]: w["result"] for w in out.get("writes", [])}
    if results != {"temp": 1, "pair": 1, "coils": 1}:
        errors.append("pymodbus: writes %s" % out.get("writes"))
    raw = [int(v) for v in mbpoll(rig, port, 1, "4", 200, 1)] + \
        [int(v) for v in mbpoll(rig, port, 1, "4", 210, 2)]
    coils = [int(v) for v in mbpoll(rig, port, 1, "0", 20, 4)]
    if raw != [650, 0x5678, 0x1234] or coils != [1, 0, 1, 1]:
        errors.append("pymodbus: mbpoll -m tcp reads %s and coils %s" % (raw, coils))
    finish(errors)


def case_quick(rig):
    """The quick form in mbpoll's spelling (-m tcp, -p, the server last) and with
    modbus-tcp://; a write read back by mbpoll -m tcp; no server: exit 3."""
    _, port = start_tcp_sim(rig, "--stations", "1", "--pattern")
    errors = []
    argv = [rig.args.host, "--driver", rig.args.driver]
    rc, out, err = rig.run(argv + ["-m", "tcp", "-p", str(port), "-a", "1", "-0", "-r", "100",
                                   "-c", "4", "-1", "--json", "127.0.0.1"], 20)
    if rc != 0 or json.loads(out)["tags"] != {"holding:100": [701, 708, 715, 722]}:
        errors.append("quick -m tcp: exit %d, %s %s" % (rc, out, err))
    rc, out, err = rig.run(argv + ["-d", device(port), "-r", "40101", "--one-based",
                                   "--json", "--write", "4321"], 20)
    if rc != 0 or json.loads(out)["tags"] != {"holding:40101": 4321}:
        errors.append("quick modbus-tcp:// write: exit %d, %s %s" % (rc, out, err))
    if mbpoll(rig, port, 1, "4", 40100, 1) != ["4321"]:
        errors.append("quick: mbpoll -m tcp does not read what rtuhost wrote")
    # The port given twice, a mode that does not exist.
    for bad in (["-m", "tcp", "-p", "502", "-r", "1", "127.0.0.1:502"], ["-m", "udp", "-r", "1"]):
        rc, _, err = rig.run(argv + bad, 20)
        if rc != 2:
            errors.append("quick %s: exit %d, %s" % (" ".join(bad), rc, err.strip()))
    stop_tcp_sim(rig)
    rc, _, err = rig.run(argv + ["-m", "tcp", "-p", str(port), "-r", "1", "127.0.0.1",
                                 "--connect-timeout-ms", "500"], 20)
    if rc != 3 or "cannot connect to %s" % device(port) not in err:
        errors.append("quick, no server: exit %d, %s" % (rc, err.strip()))
    finish(errors)


def case_readme(rig):
    """The README's Modbus TCP commands (its second block of the rtuhost and
    rtusim section) pasted into a shell in a folder that looks like the clone
    after the build; only the port is one that is free here."""
    with open(os.path.join(HERE, "..", "..", "README.md")) as f:
        section = f.read().split("\n## rtuhost and rtusim\n", 1)[1]
    blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
    commands = [l for l in blocks[1].splitlines() if l.strip()] if len(blocks) > 1 else []
    if len(commands) != 2 or "1502" not in commands[0] or "-m tcp" not in commands[1]:
        raise Failure("readme: the Modbus TCP commands are %s" % commands)
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        port = str(free.getsockname()[1])
    work = rig.path("clone")
    os.mkdir(work)
    os.symlink(os.path.dirname(os.path.dirname(os.path.abspath(rig.args.host))),
               os.path.join(work, "build"))
    script = "\n".join(c.replace("1502", port) for c in commands) + "\nstatus=$?\nkill %1\n" \
        "wait\nexit $status\n"
    try:
        done = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise Failure("readme: the commands did not end within 30 s")
    rc, out, err = done.returncode, done.stdout, done.stderr
    # mbpoll's lines: holding registers 101..104 counted from 1 are addresses 100..103.
    lines = re.findall(r"^\[(\d+)\]: \t(\S+)$", out, re.M)
    if rc != 0 or "-- Polling slave 1..." not in out or lines != [
            ("101", "701"), ("102", "708"), ("103", "715"), ("104", "722")]:
        raise Failure("readme: exit %d\n%s%s" % (rc, out, err))
    log("readme: %s" % out.strip())


def late_run(rig, seconds, late_rate=0.3):
    """rtuhost through the proxy with `late_rate` of the replies 250 ms late
    (timeout 100 ms): eight blocks of the same shape, so that a reply taken
    for another request's would show another block's values."""
    tags = [{"name": "b%d" % i, "kind": "holding", "address": str(100 * i), "length": 4}
            for i in range(1, 9)]
    want = {t["name"]: [(a * 7 + 1) & 0xFFFF for a in range(int(t["address"]),
                                                             int(t["address"]) + 4)]
            for t in tags}
    path = rig.path("late.json")
    with open(path, "w") as f:
        json.dump({"port": {"responseTimeoutMs": 100},
                   "driver": {"maxPerRequest": 8, "retryLimit": 3}, "tags": tags}, f)
    _, port = start_tcp_sim(rig, "--stations", "1", "--pattern")
    proxy = DelayProxy(port, late_rate=late_rate, late_ms=250, delay_ms=2)
    rc, out, err = host(rig, path, proxy.port, "--json", "--seconds", str(seconds),
                        "--backoff-ms", "0", "--trace", timeout=seconds + 30)
    proxy.close()
    stop_tcp_sim(rig)
    scans = [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]
    errors = []
    if rc != 0 or len(scans) < 10:
        raise Failure("late: exit %d, %d scans\n%s" % (rc, len(scans), err[-3000:]))
    wrong = good = 0
    for s in scans:
        for name, value in want.items():
            got = s["tags"][name]
            if got["result"] == 1:
                good += 1
                if got["value"] != value:
                    wrong += 1
                    if wrong <= 3:
                        errors.append("late: scan %d shows %s = %s as good, the slave holds %s"
                                      % (s["scan"], name, got["value"], value))
    discarded = stat(err, r"late replies discarded (\d+)") or 0
    traced = len(re.findall(r"late repl(?:y|ies) of earlier requests", err))
    log("late: %d s, %d scans, %d readings shown good, %d wrong; proxy held %d of %d replies "
        "late, rtuhost discarded %d by transaction" % (seconds, len(scans), good, wrong,
                                                       proxy.late, proxy.replies, discarded))
    # Every late reply but those still on their way at the end reaches rtuhost.
    if proxy.late < 10 or discarded < proxy.late - 5 or traced < 1:
        errors.append("late: %d replies held late, %d discarded, %d traced:\n%s" % (
            proxy.late, discarded, traced, err[-1500:]))
    if good < len(scans) * len(want) // 2:
        errors.append("late: only %d of %d readings good" % (good, len(scans) * len(want)))
    finish(errors)


def case_late(rig):
    late_run(rig, int(rig.args.seconds))


def case_reconnect(rig):
    """The server goes away in the middle of a run and comes back on the same
    port: rtuhost counts the drop, connects again and reads on."""
    path = rig.path("reconnect.json")
    with open(path, "w") as f:
        json.dump({"port": {"responseTimeoutMs": 200}, "driver": {"maxPerRequest": 16},
                   "tags": [{"name": "a", "kind": "holding", "address": "5", "length": 3},
                            {"name": "c", "kind": "coil", "address": "3", "length": 5}]}, f)
    want = {"a": [(a * 7 + 1) & 0xFFFF for a in (5, 6, 7)],
            "c": [int(a % 3 == 0) for a in range(3, 8)]}
    _, port = start_tcp_sim(rig, "--stations", "1", "--pattern")
    p = rig.spawn([rig.args.host, path, "--driver", rig.args.driver, "-d", device(port),
                   "--json", "--seconds", "6", "--backoff-ms", "300"],
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2)
    stop_tcp_sim(rig)
    time.sleep(1)
    start_tcp_sim(rig, "--stations", "1", "--pattern", port=port)
    try:
        out, err = p.communicate(timeout=30)
    finally:
        rig.procs.remove(p)
    stop_tcp_sim(rig)
    errors = []
    scans = [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]
    events = [json.loads(line) for line in out.splitlines()
              if line.startswith("{") and not line.startswith('{"scan"')]
    m = re.search(r"connection lost (\d+), reconnected (\d+)", err)
    log("reconnect: %d scans; %s" % (len(scans), m.group(0) if m else "no statistics"))
    if p.returncode != 0 or len(scans) < 5 or not m or m.group(1) != "1" or \
            int(m.group(2)) < 1:
        errors.append("reconnect: exit %d, %d scans, events %s\n%s" % (
            p.returncode, len(scans), events, err[-2000:]))
    elif [e["up"] for e in events if "up" in e] != [False, True]:
        # a station backed off while the machine is loaded is not a connection event
        errors.append("reconnect: events %s" % events)
    if scans and any(scans[-1]["tags"][n]["value"] != v or scans[-1]["tags"][n]["result"] != 1
                     for n, v in want.items()):
        errors.append("reconnect: the last scan shows %s" % scans[-1]["tags"])
    finish(errors)


def case_window(rig):
    """What a window of several transactions in flight would gain with 20 ms
    round trips: rtuhost's scan (one request at a time) through the proxy,
    against the same requests sent W at a time by a client of this script."""
    blocks = 16
    tags = [{"name": "b%d" % i, "kind": "holding", "address": str(200 * i), "length": 100}
            for i in range(blocks)]
    path = rig.path("window.json")
    with open(path, "w") as f:
        json.dump({"port": {"responseTimeoutMs": 500}, "driver": {"maxPerRequest": 100},
                   "tags": tags}, f)
    _, port = start_tcp_sim(rig, "--stations", "1", "--pattern")
    proxy = DelayProxy(port, delay_ms=20)
    _, out, _ = host(rig, path, proxy.port, "--json", "--seconds", "5", timeout=40)
    times = [json.loads(line)["scanMs"] for line in out.splitlines()
             if line.startswith('{"scan"') and "scanMs" in line]
    sequential = sorted(times)[len(times) // 2] if times else float("nan")
    log("window: %d blocks of 100 registers, 20 ms round trip: rtuhost's scan %.1f ms "
        "(median of %d)" % (blocks, sequential, len(times)))
    for window in (1, 2, 4, 8, 16):
        with socket.create_connection(("127.0.0.1", proxy.port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            runs = []
            for _ in range(5):
                start = time.monotonic()
                for first in range(0, blocks, window):
                    n = min(window, blocks - first)
                    s.sendall(b"".join(struct.pack(">HHHBBHH", first + i, 0, 6, 1, 3,
                                                   200 * (first + i), 100) for i in range(n)))
                    need = n * (9 + 200)
                    got = b""
                    while len(got) < need:
                        got += s.recv(65536)
                runs.append((time.monotonic() - start) * 1000)
        log("window: %2d in flight: a pass over the %d blocks in %.1f ms (median of 5)" % (
            window, blocks, sorted(runs)[2]))
    proxy.close()
    stop_tcp_sim(rig)


CASES = {"values": case_values, "writes": case_writes, "exception": case_exception,
         "pymodbus": case_pymodbus, "quick": case_quick, "late": case_late,
         "reconnect": case_reconnect, "readme": case_readme, "window": case_window}


def main():
    return e2e.run_cases(CASES, __doc__.splitlines()[0],
                         extra_options=(("--pymodbus-python", "/usr/bin/python3"),
                                        ("--seconds", "15")))


if __name__ == "__main__":
    sys.exit(main())
