#!/usr/bin/env python3
"""End-to-end tests: rtuhost with the driver library polls rtusim over a socat
pty pair; the values are checked against what the simulator's memory must
hold, and the simulator itself against mbpoll, an independent Modbus master.

usage: e2e.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
              [--socat SOCAT] [--mbpoll MBPOLL]
CASE: values | writes | silent | stations | pauses | backoff | broadcast | exception |
      interrupt | options | unmapped | smalldevices | rejoin

Each case works in a fresh temporary directory and stops every process it
started, also when it fails or is interrupted. With RTUMASTER_E2E_KEEP set, a
failed case keeps its directory (logs, dumps) and names it.
"""

import argparse
import ctypes
import datetime
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

KINDS = ["coil", "discrete", "inputBit", "holdingBit", "input", "holding", "inputPair",
         "holdingPair"]
AREA = {0: "coils", 1: "discrete", 2: "input", 3: "holding", 4: "input", 5: "holding",
        6: "input", 7: "holding"}
DEFAULT_FORMAT = {0: "bit", 1: "bit", 2: "bit", 3: "bit", 4: "u16", 5: "u16", 6: "u32", 7: "u32"}


class Failure(Exception):
    pass


# ---------------------------------------------------------------- model

class Station:
    """What one simulated station holds: its initial fill and the changes."""

    def __init__(self, number, pattern):
        self.number = number
        self.pattern = pattern
        self.values = {area: {} for area in ("coils", "discrete", "input", "holding")}

    def initial(self, area, a):
        if not self.pattern:
            return 0
        s = self.number
        return {"coils": int(a % 3 == 0), "discrete": int(a % 5 == 0),
                "holding": (a * 7 + s) & 0xFFFF, "input": (a * 11 + s) & 0xFFFF}[area]

    def get(self, area, a):
        return self.values[area].get(a, self.initial(area, a))

    def set(self, area, a, v):
        self.values[area][a] = v

    def changes(self):
        """The station as rtusim dumps it: only values that differ from the fill."""
        out = {}
        for area, vals in self.values.items():
            d = {str(a): v for a, v in sorted(vals.items()) if v != self.initial(area, a)}
            if d:
                out[area] = d
        return out


def pattern_stations(numbers):
    return {s: Station(s, True) for s in numbers}


def stations_from_config(path):
    """Stations of an rtusim config file (the format rtusim --help shows)."""
    with open(path) as f:
        cfg = json.load(f)
    stations = {}
    for key, st in cfg["stations"].items():
        station = Station(int(key), st.get("pattern", cfg.get("pattern", False)))
        for area in station.values:
            for a, v in st.get(area, {}).items():
                for i, item in enumerate(v if isinstance(v, list) else [v]):
                    station.set(area, int(a) + i, int(item))
        stations[station.number] = station
    return stations


def load_tag_file(path):
    with open(path) as f:
        text = f.read()
    # Drop // and /* */ comments outside strings, as rtuhost does.
    text = re.sub(r'"(?:\\.|[^"\\])*"|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0).startswith('"') else " ", text, flags=re.S)
    doc = json.loads(text)
    tags = []
    for t in doc["tags"]:
        kind = t["kind"] if isinstance(t["kind"], int) else KINDS.index(t["kind"])
        tags.append({
            "name": t["name"], "kind": kind,
            "station": t.get("station", doc["driver"].get("defaultStation", 1)),
            "address": t["address"],
            "length": t.get("length", 2 if kind in (6, 7) else 1),
            "format": t.get("format", DEFAULT_FORMAT[kind]),
        })
    return tags


def bit_address(tag):
    """The first bit of a tag of kinds 0 to 3, for kinds 2 and 3 counted from register 0."""
    if tag["kind"] in (2, 3):
        reg, bit = tag["address"].split(".")
        return int(reg) * 16 + int(bit)
    return int(tag["address"])


def raw_values(tag, station):
    """The tag's items as unsigned numbers: bits, registers, or 32-bit pairs (high word first)."""
    kind, n, area = tag["kind"], tag["length"], AREA[tag["kind"]]
    if kind in (0, 1):
        return [station.get(area, bit_address(tag) + i) for i in range(n)]
    if kind in (2, 3):
        first = bit_address(tag)
        return [(station.get(area, (first + i) >> 4) >> ((first + i) & 15)) & 1 for i in range(n)]
    a = int(tag["address"])
    if kind in (4, 5):
        return [station.get(area, a + i) for i in range(n)]
    return [(station.get(area, a + 2 * k) << 16) | station.get(area, a + 2 * k + 1)
            for k in range(n // 2)]


def as_float(u):
    return struct.unpack("<f", struct.pack("<I", u))[0]


def shown(tag, u):
    """How rtuhost prints the item `u` of the tag: a number, a hex text, or None
    for a float that is not finite."""
    fmt = tag["format"]
    if fmt == "s16":
        return u - 0x10000 if u & 0x8000 else u
    if fmt == "s32":
        return u - 0x100000000 if u & 0x80000000 else u
    if fmt == "hex":
        return ("0x%04X" if tag["kind"] in (4, 5) else "0x%08X") % u
    if fmt == "f32":
        f = as_float(u)
        return f if math.isfinite(f) else None
    return u


def same(want, got, rel_tol=0.0):
    if isinstance(want, float) and isinstance(got, (int, float)):
        if rel_tol:
            return math.isclose(got, want, rel_tol=rel_tol)
        # Nine digits, as rtuhost prints them, bring the float back bit for bit.
        return struct.pack("<f", got) == struct.pack("<f", want)
    return type(want) is type(got) and want == got


def check_tag(tag, station, got, errors, where):
    want = [shown(tag, u) for u in raw_values(tag, station)]
    items = got if isinstance(got, list) and len(want) > 1 else [got]
    wrong = [i for i, (w, g) in enumerate(zip(want, items)) if not same(w, g)]
    if len(items) != len(want) or wrong:
        if len(want) > 1 and len(items) == len(want):  # long tags: only the wrong items
            got = {i: items[i] for i in wrong[:8]}
            want = {i: want[i] for i in wrong[:8]}
        errors.append("%s: %s (station %d) is %s, expected %s" % (
            where, tag["name"], station.number, got, want[0] if len(want) == 1 else want))


# ---------------------------------------------------------------- processes

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A backstop for a test runner that kills this script with SIGKILL.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _terminate(signum, frame):
    raise SystemExit("e2e: stopped by signal %d" % signum)


class Rig:
    """A socat pty pair in a fresh directory, and the processes on its two ends."""

    def __init__(self, args, case):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="rtumaster-e2e-%s-" % case)
        self.host_dev = os.path.join(self.dir, "host")
        self.sim_dev = os.path.join(self.dir, "slave")
        self.procs = []
        self.sim = None
        self.count = 0

    def __enter__(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, _terminate)
        self.socat = self.spawn(
            [self.args.socat, "pty,raw,echo=0,link=" + self.host_dev,
             "pty,raw,echo=0,link=" + self.sim_dev], log=self.path("socat.err"))
        self.wait_for(lambda: os.path.exists(self.host_dev) and os.path.exists(self.sim_dev),
                      "the pty links of socat", self.socat)
        return self

    def __exit__(self, *exc):
        # Stop by PID, newest first: the simulator before socat.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if exc[0] is not None and self.count:
            with open(self.sim_err) as f:
                print("e2e: stderr of the last rtusim:\n" + f.read()[-2000:], file=sys.stderr)
        if exc[0] is None or os.environ.get("RTUMASTER_E2E_KEEP") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("e2e: files kept in " + self.dir, file=sys.stderr)
        return False

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, argv, log=None, **kw):
        """Starts a program that the rig stops by its PID at the end; `log` takes its stderr."""
        if log:
            with open(log, "w") as f:
                p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=f,
                                     preexec_fn=_die_with_parent, **kw)
        else:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                                 **kw)
        self.procs.append(p)
        return p

    def stop(self, p, timeout, failure, sig=None):
        """Sends `sig` (if given) to a spawned program and waits `timeout` s for its end;
        kills it and raises Failure(failure) when it does not end. Returns (exit code,
        stdout, stderr), the output None where it was not piped."""
        if sig is not None:
            p.send_signal(sig)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Failure(failure)
        finally:
            self.procs.remove(p)
        return p.returncode, out, err

    def run(self, argv, timeout):
        """Runs a program to its end; returns (exit code, stdout, stderr)."""
        p = self.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self.stop(p, timeout, "%s did not end within %s s" % (" ".join(argv), timeout))

    def wait_for(self, ready, what, proc, timeout=10):
        deadline = time.monotonic() + timeout
        while not ready():
            if proc.poll() is not None:
                raise Failure("%s: the process ended (exit %d) first" % (what, proc.returncode))
            if time.monotonic() > deadline:
                raise Failure("no %s within %d s" % (what, timeout))
            time.sleep(0.01)

    # The simulator.
    def start_sim(self, *options):
        assert self.sim is None, "one simulator at a time on the pty"
        self.count += 1
        self.sim_err = self.path("sim%d.err" % self.count)
        self.dump = self.path("dump%d.json" % self.count)
        argv = [self.args.sim, "--device", self.sim_dev, "--baud", "19200", "--parity", "N",
                "--dump", self.dump] + list(options)
        self.sim = self.spawn(argv, log=self.sim_err)

        def ready():
            with open(self.sim_err) as f:
                return "rtusim: serving stations" in f.read()
        self.wait_for(ready, "ready line from rtusim", self.sim)

    def stop_sim(self):
        """Ends the simulator with SIGTERM and waits until it is gone; returns its dump."""
        sim, self.sim = self.sim, None
        rc, _, _ = self.stop(sim, 5, "rtusim did not stop on SIGTERM", signal.SIGTERM)
        with open(self.sim_err) as f:
            check_sanitizers("rtusim", f.read())
        if rc != 0:
            raise Failure("rtusim exit %d" % rc)
        with open(self.dump) as f:
            return json.load(f)

    # The reference host.
    def host(self, tag_file, *options, timeout=20):
        argv = [self.args.host, tag_file, "--driver", self.args.driver, "--device", self.host_dev,
                "--parity", "none"] + list(options)
        rc, out, err = self.run(argv, timeout)
        check_sanitizers("rtuhost", err)
        shown = [o for o in options if o != "--write" and "=" not in o]
        writes = options.count("--write")
        log("rtuhost %s%s -> exit %d" % (" ".join(shown), " (%d writes)" % writes if writes else "",
                                        rc))
        return rc, out, err

    def host_once(self, tag_file, *options, expect_rc=0):
        rc, out, err = self.host(tag_file, "--once", *options)
        lines = out.strip().splitlines()
        if rc != expect_rc or not lines:
            raise Failure("rtuhost --once %s: exit %d (expected %d)\nstdout: %s\nstderr: %s" % (
                " ".join(options), rc, expect_rc, out, err))
        return json.loads(lines[-1]), err

    # The independent master.
    def mbpoll(self, station, table, first, count, pairs=None):
        """Reads `count` items (32-bit values for pairs ":int" or ":float") from
        `first` on; returns them as mbpoll prints them."""
        argv = [self.args.mbpoll, "-m", "rtu", "-a", str(station), "-b", "19200", "-P", "none",
                "-t", table + (pairs or ""), "-r", str(first), "-c", str(count), "-0", "-1",
                "-o", "1"]
        if pairs:
            argv.append("-B")  # high word first, as rtusim and the driver keep pairs
        argv.append(self.host_dev)
        rc, out, err = self.run(argv, 20)
        values = dict(re.findall(r"^\[(\d+)\]:\s+(\S+)", out, re.M))
        step = 2 if pairs else 1
        refs = [str(first + step * i) for i in range(count)]
        if rc != 0 or any(r not in values for r in refs):
            raise Failure("%s: exit %d\n%s%s" % (" ".join(argv), rc, out, err))
        return [values[r] for r in refs]


def write_results(out):
    """The --once list of writes by tag name (each tag written once in these runs)."""
    return {w["write"]: w for w in out.get("writes", [])}


def check_sanitizers(program, stderr):
    # In a sanitizer build a report may leave the exit code that a test expects.
    if re.search(r"ERROR: \w+Sanitizer|runtime error:", stderr):
        raise Failure("%s: sanitizer report\n%s" % (program, stderr[-4000:]))


def log(text):
    print("e2e: " + text, flush=True)


# ---------------------------------------------------------------- checks

def check_scan(out, tags, station_of, errors, where):
    if out.get("failed"):
        errors.append("%s: failed tags %s" % (where, out["failed"]))
    if set(out["tags"]) != {t["name"] for t in tags}:
        errors.append("%s: printed tags %s" % (where, sorted(out["tags"])))
    for t in tags:
        if t["name"] in out["tags"]:
            check_tag(t, station_of(t), out["tags"][t["name"]], errors, where)


def check_with_mbpoll(rig, tags, station_of, errors):
    """Reads every tag's items with mbpoll and compares them with the model."""
    for t in tags:
        station = station_of(t)
        kind, n = t["kind"], t["length"]
        want = raw_values(t, station)
        table = {0: "0", 1: "1", 2: "3", 4: "3", 6: "3"}.get(kind, "4")
        if kind in (0, 1):
            got = [int(v) for v in rig.mbpoll(station.number, table, bit_address(t), n)]
        elif kind in (2, 3):
            first = bit_address(t)
            lo, hi = first >> 4, (first + n - 1) >> 4
            regs = [int(v) for v in rig.mbpoll(station.number, table, lo, hi - lo + 1)]
            got = [(regs[((first + i) >> 4) - lo] >> ((first + i) & 15)) & 1 for i in range(n)]
        elif kind in (4, 5):
            got = [int(v) & 0xFFFF for v in rig.mbpoll(station.number, table, int(t["address"]), n)]
        elif t["format"] == "f32":
            got = [float(v) for v in rig.mbpoll(station.number, table, int(t["address"]), n // 2,
                                                ":float")]
            # mbpoll prints six digits.
            if all(same(as_float(w), g, rel_tol=1e-5) for w, g in zip(want, got)):
                continue
        else:
            got = [int(v) & 0xFFFFFFFF for v in rig.mbpoll(station.number, table,
                                                           int(t["address"]), n // 2, ":int")]
        if got != want:
            errors.append("mbpoll %s (station %d): read %s, expected %s" % (
                t["name"], station.number, got, want))


def check_writes_done(out, errors, what):
    """Every write of WRITES went through (result 1)."""
    for name, text in WRITES:
        result = write_results(out).get(name, {}).get("result")
        if result != 1:
            errors.append("%s: write %s=%s has result %s" % (what, name, text, result))


def check_sim_changes(dump, stations, errors, what):
    """The simulator's memory (its dump) changed exactly as the model of `stations` did."""
    got = {int(s): {k: v for k, v in d.items() if k != "pattern"}
           for s, d in dump["stations"].items()}
    want = {s: st.changes() for s, st in stations.items()}
    if got != want:
        errors.append("%s: simulator memory changed by\n  %s\nexpected\n  %s" % (
            what, json.dumps(got, sort_keys=True), json.dumps(want, sort_keys=True)))


def start_pymodbus(rig, values, line, name="pymodbus"):
    """The pymodbus slave holding `values` (pymodbus_slave.py) on `line`: a device, tcp:PORT,
    or tcp:0 for a port of its own choice. Waits for its ready line; returns (process, the
    TCP port it serves or None)."""
    path = rig.path(name + ".json")
    with open(path, "w") as f:
        json.dump(values, f)
    err = rig.path(name + ".err")
    slave = rig.spawn([rig.args.pymodbus_python, os.path.join(HERE, "pymodbus_slave.py"), line,
                       path], log=err)
    found = []

    def ready():
        with open(err) as f:
            m = re.search(r"serving(?: on port (\d+))?\n", f.read())
        if m:
            found.append(int(m.group(1)) if m.group(1) else None)
        return bool(m)
    rig.wait_for(ready, "ready line from the pymodbus slave", slave)
    return slave, found[0]


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def finish(errors):
    if errors:
        raise Failure("\n".join(errors))


# ---------------------------------------------------------------- cases

def case_values(rig):
    """Every kind and format, per station and flat, in both framings."""
    tag_file = os.path.join(HERE, "values.json")
    tags = load_tag_file(tag_file)
    stations = pattern_stations([1, 2, 3])
    errors = []
    runs = [  # (what, rtuhost options, station of every tag in flat mode, framing)
        ("per station, RTU", ["--per-station"], None, False),
        ("per station, encapsulated", ["--per-station", "--encapsulated"], None, True),
        ("flat on station 3, RTU", ["--station", "3"], 3, False),
        ("flat on station 2, encapsulated", ["--station", "2", "--encapsulated"], 2, True),
    ]
    for what, options, flat, encapsulated in runs:
        def station_of(t, flat=flat):
            return stations[flat if flat else t["station"]]
        rig.start_sim("--stations", "1-3", "--pattern", *(["--encapsulated"] if encapsulated
                                                          else []))
        out, _ = rig.host_once(tag_file, *options)
        check_scan(out, tags, station_of, errors, what)
        if not encapsulated:
            # rtuhost has let go of the line: ask the simulator the same things.
            check_with_mbpoll(rig, tags, station_of, errors)
        dump = rig.stop_sim()
        if any(set(s) != {"pattern"} for s in dump["stations"].values()):
            errors.append("%s: reads changed the simulator: %s" % (what, dump["stations"]))
    finish(errors)


# Writes sent in one rtuhost run: tag, value text.
WRITES = [
    ("coilOn", "1"),
    ("coilOff", "0"),
    ("bitClear", "0"),
    ("bitSet", "1"),
    ("bitHigh", "1"),
    ("reg", "12345"),
    ("regs", "1,2,65535"),
    ("pairU32", "305419896"),
    ("pairsS32", "-2,100000"),
    ("pairF32", "1.5"),
    ("coilRun", "0,0,1"),
    ("bitRun", "1,0,1,0"),
    ("longRegs", ",".join(str(1000 + i) for i in range(20))),
    ("longPairs", "1,2,3,4,4294967295"),
]


def apply_write(tag, text, station):
    """Changes the model as the write of `text` to `tag` must change the slave."""
    items = text.split(",")
    kind, area = tag["kind"], AREA[tag["kind"]]
    if kind == 0:
        for i, v in enumerate(items):
            station.set(area, bit_address(tag) + i, int(v))
    elif kind == 3:
        for i, v in enumerate(items):
            reg, bit = (bit_address(tag) + i) >> 4, (bit_address(tag) + i) & 15
            old = station.get(area, reg)
            station.set(area, reg, old | (1 << bit) if v == "1" else old & ~(1 << bit))
    elif kind == 5:
        for i, v in enumerate(items):
            station.set(area, int(tag["address"]) + i, int(v) & 0xFFFF)
    elif kind == 7:
        for k, v in enumerate(items):
            u = (struct.unpack("<I", struct.pack("<f", float(v)))[0] if tag["format"] == "f32"
                 else int(v) & 0xFFFFFFFF)
            station.set(area, int(tag["address"]) + 2 * k, u >> 16)
            station.set(area, int(tag["address"]) + 2 * k + 1, u & 0xFFFF)
    else:
        raise ValueError(kind)


def case_writes(rig):
    """Writes of kinds 0, 3, 5 and 7 change exactly the addressed items."""
    tag_file = os.path.join(HERE, "writes.json")
    tags = load_tag_file(tag_file)
    by_name = {t["name"]: t for t in tags}
    errors = []
    writes = [w for name, text in WRITES for w in ("--write", "%s=%s" % (name, text))]
    runs = [  # (what, rtuhost options, station of every tag in flat mode, rtusim options)
        ("per station, RTU", ["--per-station"], None, []),
        ("per station, encapsulated", ["--per-station", "--encapsulated"], None,
         ["--encapsulated"]),
        ("flat on station 2, RTU", ["--station", "2"], 2, []),
    ]
    for what, options, flat, sim_options in runs:
        stations = pattern_stations([1, 2])

        def station_of(t, flat=flat):
            return stations[flat if flat else t["station"]]
        for name, text in WRITES:
            apply_write(by_name[name], text, station_of(by_name[name]))
        rig.start_sim("--stations", "1,2", "--pattern", *sim_options)
        out, _ = rig.host_once(tag_file, *options, *writes)
        # The scan printed comes after the writes: it shows the new values.
        check_scan(out, tags, station_of, errors, what + " scan")
        check_writes_done(out, errors, what)
        check_sim_changes(rig.stop_sim(), stations, errors, what)
    finish(errors)


def case_wholevalues(rig):
    """Each value of two or four registers goes out as one request, whatever maxPerRequest
    says: two f32 with a block maximum of 3, a u64 with 1; mbpoll reads them back."""
    errors = []
    runs = [  # (maxPerRequest, tag, value written, registers the slave must hold)
        (3, {"name": "twoFloats", "kind": "holding", "station": 1, "address": "10",
             "length": 4, "format": "f32"}, "1.5,-2.25", [0x3FC0, 0x0000, 0xC010, 0x0000]),
        (1, {"name": "bigCount", "kind": "holding", "station": 1, "address": "20",
             "format": "u64"}, "81985529216486895", [0x0123, 0x4567, 0x89AB, 0xCDEF]),
    ]
    for block, tag, text, registers in runs:
        what = "%s with maxPerRequest %d" % (tag["name"], block)
        path = rig.path("whole%d.json" % block)
        with open(path, "w") as f:
            json.dump({"port": {"baud": 19200, "parity": "none", "responseTimeoutMs": 300},
                       "driver": {"maxPerRequest": block, "retryLimit": 2, "defaultStation": 1,
                                  "perStation": False, "writeMode": 2},
                       "tags": [tag]}, f)
        journal = rig.path("journal%d.txt" % block)
        rig.start_sim("--stations", "1", "--journal", journal)
        out, _ = rig.host_once(path, "--write", "%s=%s" % (tag["name"], text))
        result = write_results(out).get(tag["name"], {}).get("result")
        if result != 1:
            errors.append("%s: write result %s" % (what, result))
        first = int(tag["address"])
        got = [int(v) & 0xFFFF for v in rig.mbpoll(1, "4", first, len(registers))]
        if got != registers:
            errors.append("%s: mbpoll reads %s, expected %s" % (
                what, ["%04X" % v for v in got], ["%04X" % v for v in registers]))
        rig.stop_sim()
        with open(journal) as f:
            requests = [bytes.fromhex(line.replace(" ", "")) for line in f if line.strip()]
        shapes = [(r[1], r[2] << 8 | r[3], r[4] << 8 | r[5]) for r in requests if len(r) >= 6]
        if shapes != [(0x10, first, len(registers))]:
            errors.append("%s: the slave carried out %s (function, address, quantity), "
                          "expected one FC 16 of all %d registers" % (what, shapes, len(registers)))
    finish(errors)


TX = re.compile(r"^\s*[\d.]+ TX +\d+ +([0-9A-F ]+?)  (cyclic|one-shot|write) .*?"
                r"( \(again\))?, reply ")
# A frame of an offline station, answered "nothing received" without the line.
OFF = re.compile(r"^\s*[\d.]+ OFF +\d+ +([0-9A-F ]+?)  (cyclic|one-shot|write) .*?"
                 r"( \(again\))?, not sent: .*  result (\d+)")
RX_RESULT = re.compile(r"^\s*[\d.]+ RX .*  result (\d+)")


def exchanges(trace):
    """The requests of a --trace log: [frame, class, [result of each try], tries on the line,
    tries answered without the line]."""
    requests = []

    def add(frame, cls, again, on_line):
        if again:
            if not requests or requests[-1][0] != frame:
                raise Failure("a retry of another frame: " + frame)
            requests[-1][3 if on_line else 4] += 1
        else:
            requests.append([frame, cls, [], int(on_line), int(not on_line)])
    for line in trace.splitlines():
        m = TX.match(line)
        if m:
            add(m.group(1), m.group(2), m.group(3), True)
            continue
        m = OFF.match(line)
        if m:
            add(m.group(1), m.group(2), m.group(3), False)
            requests[-1][2].append(int(m.group(4)))
            continue
        m = RX_RESULT.match(line)
        if m and requests:
            requests[-1][2].append(int(m.group(1)))
    return requests


def check_give_ups(requests, retry_limit, errors, where):
    """Each of these unanswered requests was tried retryLimit + 1 times, on the line or
    answered at once while its station was offline, then given up."""
    tries = retry_limit + 1
    for frame, cls, results, sent, skipped in requests:
        code = 42 if cls == "one-shot" else 41  # 41 + requester: rtuhost's one-shots use 1
        if sent + skipped != tries or results != [0] * retry_limit + [code]:
            errors.append("%s: %s request %s tried %d + %d times, results %s; expected %d tries "
                          "ending in %d" % (where, cls, frame, sent, skipped, results, tries, code))


def failed_names(err):
    """The tag names of rtuhost's "failed: a (why), b (why)" line, with their reasons."""
    m = re.search(r"rtuhost: failed: (.*)", err)
    if not m:
        return None
    return dict(re.findall(r"([^,() ]+) \(([^()]*(?:\([^()]*\)[^()]*)*)\)", m.group(1)))


def case_silent(rig):
    """A slave that stops answering, and a station that nobody simulates."""
    tag_file = os.path.join(HERE, "silent.json")
    tags = load_tag_file(tag_file)
    near = [t for t in tags if t["station"] == 1]
    errors = []

    # A silent slave: the first request is given up after retryLimit + 1 tries;
    # then the station is offline: its frames are answered at once without the
    # line, but for one probe after the first back-off period (1 s).
    rig.start_sim("--stations", "1", "--pattern", "--silent-after", "0")
    rc, out, err = rig.host(tag_file, "--seconds", "2", "--trace", "--json", "--retry-limit", "2",
                            "--read", "level")
    rig.stop_sim()
    if rc != 0:
        errors.append("silent slave: rtuhost exit %d, expected 0:\n%s" % (rc, err[-2000:]))
    requests = exchanges(err)
    # The last request may have been cut short by --seconds.
    check_give_ups(requests[:-1], 2, errors, "silent slave")
    if not requests or requests[0][1] != "one-shot" or requests[0][3] != 3:
        errors.append("silent slave: the one-shot read did not go first, 3 times on the line: %s"
                      % requests[:1])
    probes = [r for r in requests[1:] if r[3]]
    if any(r[3] != 1 for r in probes) or not 1 <= len(probes) <= 2:
        errors.append("silent slave: expected one or two probes sent once each in 2 s, got %s"
                      % probes)
    cyclic = [r[0] for r in requests if r[1] == "cyclic"]
    if len(cyclic) < 4 or cyclic[3] != cyclic[0]:
        # Three planned blocks: the fourth cyclic request is the first block again.
        errors.append("silent slave: polling did not come round to the first block again: %s"
                      % cyclic[:8])
    events = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    # Events say when they happened: the UTC time and the seconds since the start.
    timed = [e for e in events if "scan" not in e]
    for e in timed:
        try:
            when = datetime.datetime.strptime(e["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
        except (KeyError, ValueError):
            when = None
        if when is None or abs((datetime.datetime.utcnow() - when).total_seconds()) > 60 or \
                not 0 <= e.get("t", -1) < 60:
            errors.append("silent slave: an event without its time: %s" % e)
            break
    untimed = [{k: v for k, v in e.items() if k not in ("time", "t")} for e in timed]
    if {"read": "level", "status": 2, "value": None} not in untimed:
        errors.append("silent slave: no failure report of the one-shot read: %s" % out[:2000])
    if {"station": 1, "offline": True} not in untimed:
        errors.append("silent slave: station 1 was not reported offline: %s" % out[:2000])
    scans = [e for e in events if "scan" in e]
    if not scans:
        errors.append("silent slave: no scan printed")
    for e in scans:
        if e["offline"] != [1]:
            errors.append("silent slave: scan %d shows offline stations %s" % (e["scan"],
                                                                              e["offline"]))
        for name in (t["name"] for t in tags):  # flat: all on station 1
            tag = e["tags"][name]
            if tag["result"] != 41 or tag["value"] is not None or not tag.get("offline"):
                errors.append("silent slave: scan %d shows %s as %s, expected result 41, no "
                              "value, offline" % (e["scan"], name, tag))

    # A slave that answers a first scan, then falls silent: the values read
    # stay, marked stale with their age, beside the failure.
    rig.start_sim("--stations", "1", "--pattern", "--silent-after", "3")
    rc, out, err = rig.host(tag_file, "--seconds", "2", "--json", "--retry-limit", "1")
    rig.stop_sim()
    scans = [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]
    if rc != 0 or len(scans) < 2:
        errors.append("stale values: exit %d, %d scans" % (rc, len(scans)))
    else:
        first, last = scans[0]["tags"], scans[-1]["tags"]
        for t in tags:
            got = last[t["name"]]
            if t["station"] != 1:
                continue
            check_tag(t, pattern_stations([1])[1], got["value"], errors, "stale values")
            if got["result"] != 41 or not got.get("stale") or \
                    got["ageMs"] <= first[t["name"]]["ageMs"]:
                errors.append("stale values: %s first %s, last %s" % (t["name"], first[t["name"]],
                                                                     got))

    # A write to an absent station fails; the driver drops the next one of
    # that station without a result, and rtuhost says so.
    rig.start_sim("--stations", "1", "--pattern")
    out, err = rig.host_once(tag_file, "--per-station", "--retry-limit", "1", "--write",
                             "farReg=1,2", "--write", "farCoil=1", "--write", "level=77",
                             expect_rc=1)
    rig.stop_sim()
    w = write_results(out)
    if w.get("farReg", {}).get("result") != 43 or w.get("farCoil", {}).get("result") != "discarded" \
            or w.get("level", {}).get("result") != 1:
        errors.append("discarded write: writes %s" % w)
    if "farCoil (write discarded: station 9 gave up)" not in err:
        errors.append("discarded write: rtuhost does not name the discarded write:\n%s"
                      % err[-1500:])

    # A station that is not simulated: its tags fail, the others are read,
    # and --once exits 1 naming the failed tags only.
    stations = pattern_stations([1])
    rig.start_sim("--stations", "1", "--pattern")
    out, err = rig.host_once(tag_file, "--per-station", "--retry-limit", "1", "--timeout-ms",
                             "300", "--trace", expect_rc=1)
    rig.stop_sim()
    far = sorted(t["name"] for t in tags if t["station"] == 9)
    if sorted(out["failed"]) != far:
        errors.append("absent station: failed %s, expected %s" % (out["failed"], far))
    named = failed_names(err)
    if named is None or sorted(named) != far or not all("41 no reply" in w
                                                        for w in named.values()):
        errors.append("absent station: rtuhost names %s as failed, expected %s with 41 no reply"
                      % (named, far))
    for name in far:
        why = out.get("why", {}).get(name, {})
        if why.get("result") != 41 or why.get("value") is not None:
            errors.append("absent station: why of %s is %s" % (name, why))
    for t in near:
        check_tag(t, stations[1], out["tags"][t["name"]], errors, "absent station")
    requests = exchanges(err)
    far_requests = [r for r in requests if r[0].startswith("09 ")]
    if len({r[0] for r in far_requests}) != 2:
        errors.append("absent station: %d requests to station 9, expected 2 blocks" % len(
            far_requests))
    check_give_ups(far_requests, 1, errors, "absent station")
    # The first block finds the station silent; the second is not sent at all.
    if [r[3] for r in far_requests] != [2, 0]:
        errors.append("absent station: station 9's blocks went on the line %s times, expected "
                      "2 and 0" % [r[3] for r in far_requests])
    for frame, cls, results, _, _ in requests:
        if not frame.startswith("09 ") and results[-1:] != [1]:
            errors.append("absent station: request %s: results %s" % (frame, results))
    finish(errors)


def case_stations(rig):
    """The same addresses on two stations: per station each has its own values,
    flat both show the default station's."""
    tag_file = os.path.join(HERE, "stations.json")
    sim_config = os.path.join(HERE, "stations-sim.json")
    tags = load_tag_file(tag_file)
    stations = stations_from_config(sim_config)
    errors = []
    for t in tags:
        if t["station"] == 1:
            if raw_values(t, stations[1]) == raw_values(t, stations[2]):
                raise Failure("stations-sim.json gives %s the same value on both stations"
                              % t["name"])
    runs = [
        ("per station, RTU", ["--per-station"], None, []),
        ("per station, encapsulated", ["--per-station", "--encapsulated"], None,
         ["--encapsulated"]),
        ("flat on station 1", ["--station", "1"], 1, []),
        ("flat on station 2", ["--station", "2"], 2, []),
    ]
    for what, options, flat, sim_options in runs:
        rig.start_sim("--config", sim_config, *sim_options)
        out, _ = rig.host_once(tag_file, *options)
        rig.stop_sim()
        check_scan(out, tags, lambda t: stations[flat if flat else t["station"]], errors, what)
    finish(errors)


# ---------------------------------------------------------------- the line

LINES = os.path.join(HERE, "lines.json")


def read_tags(path):
    """The tags of a tag file that are read (station 0 is written only)."""
    return [t for t in load_tag_file(path) if t["station"] != 0]


def without_station(path, station, rig):
    """A copy of a tag file without the tags of one station."""
    with open(path) as f:
        text = re.sub(r"^\s*//.*$", "", f.read(), flags=re.M)
    doc = json.loads(text)
    doc["tags"] = [t for t in doc["tags"] if t.get("station") != station]
    out = rig.path("without-%d.json" % station)
    with open(out, "w") as f:
        json.dump(doc, f)
    return out


def line_tries(trace):
    """Frames that went out again, and the results of every reply."""
    again = [line for line in trace.splitlines() if TX.match(line) and "(again)" in line]
    return again, [int(m.group(1)) for m in map(RX_RESULT.match, trace.splitlines()) if m]


def case_pauses(rig):
    """Replies that pause inside (USB adapters deliver bursts) at a slow and a fast rate:
    nothing fails, nothing is sent twice."""
    tags = read_tags(LINES)
    stations = pattern_stations([1, 2, 3])
    errors = []
    runs = [  # (what, baud, rtusim timing options)
        ("9600 baud, 8 ms pauses", "9600", ["--burst", "4,6", "--burst-pause-ms", "8"]),
        ("9600 baud, 20 ms pauses", "9600", ["--burst", "4,6", "--burst-pause-ms", "20"]),
        ("9600 baud, 50 ms pauses", "9600", ["--burst", "4,6", "--burst-pause-ms", "50"]),
        ("115200 baud, 8 ms pauses", "115200", ["--burst", "3", "--burst-pause-ms", "8"]),
        ("115200 baud, 20 ms pauses", "115200", ["--burst", "4,6", "--burst-pause-ms", "20"]),
        ("115200 baud, 50 ms pauses", "115200", ["--burst", "4,6", "--burst-pause-ms", "50"]),
        ("19200 baud, 8 ms in the middle", "19200", ["--gap-us", "8000"]),
    ]
    for what, baud, timing in runs:
        rig.start_sim("--stations", "1-3", "--pattern", "--pace", "--baud", baud, *timing)
        out, err = rig.host_once(LINES, "--baud", baud, "--trace")
        rig.stop_sim()
        check_scan(out, tags, lambda t: stations[t["station"]], errors, what)
        again, results = line_tries(err)
        if again or any(r != 1 for r in results):
            errors.append("%s: frames sent again %s, results %s" % (what, again[:3], results))
    finish(errors)


def scan_times(out):
    """scanMs of the scans printed, the first (which meets every station) left out."""
    scans = [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]
    return scans, [s["scanMs"] for s in scans[1:]]


def median(values):
    values = sorted(values)
    n = len(values)
    return None if not n else (values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2)


def case_backoff(rig):
    """A dead station is backed off: the live stations' scans take about as long as
    without it, the station is shown offline and probed once per period."""
    tags = read_tags(LINES)
    stations = pattern_stations([1, 2])
    errors = []
    seconds = "5"
    rig.start_sim("--stations", "1,2", "--pattern", "--pace")
    rc, out, err = rig.host(without_station(LINES, 3, rig), "--json", "--seconds", seconds)
    scans_live, live = scan_times(out)
    rc2, out2, err2 = rig.host(LINES, "--json", "--seconds", seconds, "--trace")
    rig.stop_sim()
    scans_dead, dead = scan_times(out2)
    if rc or rc2 or len(live) < 5 or len(dead) < 5:
        raise Failure("backoff: exit %d/%d, %d and %d scans\n%s%s" % (rc, rc2, len(live),
                                                                     len(dead), err, err2[-2000:]))
    ratio = median(dead) / median(live)
    log("backoff: median scan %.1f ms without station 3, %.1f ms with it dead: ratio %.2f"
        % (median(live), median(dead), ratio))
    # The aim is 1.2; the bound is generous for a busy machine.
    if ratio > 1.6:
        errors.append("backoff: live stations' scans take %.2f times as long with a dead station"
                      % ratio)
    for s in scans_dead[1:]:
        if s["offline"] != [3]:
            errors.append("backoff: scan %d shows offline %s" % (s["scan"], s["offline"]))
            break
    last = scans_dead[-1]["tags"]
    for t in tags:
        got = last[t["name"]]
        if t["station"] == 3:
            if got["value"] is not None or got["result"] != 41 or not got.get("offline"):
                errors.append("backoff: dead tag %s shows %s" % (t["name"], got))
        else:
            check_tag(t, stations[t["station"]], got["value"], errors, "backoff")
    # Station 3 on the line: its first request (retryLimit + 1 tries), then one
    # probe after 1, 2 and 4 s at most within the run.
    sent = [r for r in exchanges(err2) if r[0].startswith("03 ")]
    on_line = sum(r[3] for r in sent)
    if not 3 <= on_line <= 3 + 3 or sent[0][3] != 3:
        errors.append("backoff: station 3 requests went on the line %d times: %s"
                      % (on_line, [r[3] for r in sent]))
    finish(errors)


def case_broadcast(rig):
    """A write to station 0 goes to every station; nobody answers, nothing is retried."""
    errors = []
    rig.start_sim("--stations", "1-3", "--pattern")
    out, err = rig.host_once(LINES, "--write", "all=4321", "--write", "s2hold=7,8,9", "--trace",
                             "--turnaround-ms", "150")
    dump = rig.stop_sim()
    for s in ("1", "2", "3"):
        if dump["stations"].get(s, {}).get("holding", {}).get("300") != 4321:
            errors.append("broadcast: station %s holds %s at 300" % (s, dump["stations"].get(s)))
    if dump["stations"]["2"].get("holding", {}).get("100") != 7:
        errors.append("broadcast: the write after the broadcast did not reach station 2: %s"
                      % dump["stations"]["2"])
    results = {k: v.get("result") for k, v in write_results(out).items()}
    if results != {"all": 1, "s2hold": 1}:
        errors.append("broadcast: write results %s" % results)
    bc = [line for line in err.splitlines() if "reply none (broadcast)" in line]
    if len(bc) != 1 or "(again)" in bc[0]:
        errors.append("broadcast: sent %d times:\n%s" % (len(bc), "\n".join(bc)))
    if dump["counters"]["broadcasts"] != 1:
        errors.append("broadcast: rtusim saw %s broadcasts" % dump["counters"]["broadcasts"])
    finish(errors)


def case_exception(rig):
    """A station that refuses with exception 2: its tags and writes are named with the
    exception, and nothing else on the line suffers."""
    tags = read_tags(LINES)
    stations = pattern_stations([1, 3])
    errors = []
    s1hold = ",".join(str(i) for i in range(12))
    apply_write(next(t for t in tags if t["name"] == "s1hold"), s1hold, stations[1])
    rig.start_sim("--stations", "1-3", "--pattern", "--station-exception", "2:2")
    out, err = rig.host_once(LINES, "--trace", "--write", "s2hold=1,2,3", "--write",
                             "s1hold=" + s1hold, expect_rc=1)
    dump = rig.stop_sim()
    refused = sorted(t["name"] for t in tags if t["station"] == 2)
    if sorted(out["failed"]) != refused:
        errors.append("exception: failed %s, expected %s" % (out["failed"], refused))
    for name in refused:
        why = out.get("why", {}).get(name, {})
        if why.get("exception") != {"code": 2, "name": "illegal data address"} or \
                why.get("result") != 71 or why.get("value") is not None:
            errors.append("exception: %s shows %s" % (name, why))
    w = write_results(out)
    if w.get("s2hold", {}).get("exception") != {"code": 2, "name": "illegal data address"} or \
            w.get("s2hold", {}).get("result") != 73:  # 71 + requester 2
        errors.append("exception: write s2hold shows %s" % w.get("s2hold"))
    if w.get("s1hold", {}).get("result") != 1:
        errors.append("exception: the other station's write shows %s" % w.get("s1hold"))
    named = failed_names(err) or {}
    # The statistics name the refusals too, not only their result code.
    failures = re.search(r"^failures: (.*)$", err, re.M)
    if not failures or not re.search(r"exception 2 \(illegal data address\), result 71 x\d+",
                                     failures.group(1)) or \
            re.search(r"(^|, )71 bad length", failures.group(1)):
        errors.append("exception: the statistics say %s" % (failures and failures.group(0)))
    if "exception 2 (illegal data address)" not in named.get("s2in", ""):
        errors.append("exception: rtuhost names the failure of s2in as %s" % named.get("s2in"))
    for t in tags:
        if t["station"] != 2:
            check_tag(t, stations[t["station"]], out["tags"][t["name"]], errors, "exception")
    if "1" not in dump["stations"] or dump["stations"]["1"].get("holding", {}).get("111") != 11:
        errors.append("exception: station 1 was not written: %s" % dump["stations"].get("1"))
    # Each refused request went out once: an exception is an answer, not a line fault.
    refused_tx = [r for r in exchanges(err) if r[0].startswith("02 ")]
    if any(r[3] != 1 for r in refused_tx):
        errors.append("exception: refused requests sent %s times" % [r[3] for r in refused_tx])
    finish(errors)


def case_interrupt(rig):
    """Ctrl-C stops rtuhost cleanly: exit 0 and the statistics, also in a long wait; a
    line that goes away is opened again when it comes back."""
    errors = []
    rig.start_sim("--stations", "1,2", "--pattern")
    runs = [("while polling", [], 1.0), ("while polling", [], 1.5), ("while polling", [], 0.7),
            # Station 3 never answers: the signal comes in the middle of a long wait.
            ("in a long response timeout", ["--timeout-ms", "5000", "--backoff-ms", "0"], 1.0)]
    for what, options, after in runs:
        argv = [rig.args.host, LINES, "--driver", rig.args.driver, "--device", rig.host_dev,
                "--json"] + options
        p = rig.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(after)
        start = time.monotonic()
        _, out, err = rig.stop(p, 10, "interrupt %s: rtuhost did not stop within 10 s" % what,
                               signal.SIGINT)
        took = time.monotonic() - start
        check_sanitizers("rtuhost", err)
        if p.returncode != 0 or "stopped" not in err or not re.search(r"scans \d+", err):
            errors.append("interrupt %s: exit %d, stderr:\n%s" % (what, p.returncode, err[-1500:]))
        if "lost" in err or "failed" in err:
            errors.append("interrupt %s: reported a fault:\n%s" % (what, err[-1500:]))
        if took > 3:
            errors.append("interrupt %s: took %.1f s to stop" % (what, took))
    rig.stop_sim()

    # A line that goes away (a USB adapter unplugged) is reported lost, naming
    # the operation, and opened again when it comes back; the reads go on.
    rig.start_sim("--stations", "1,2", "--pattern")
    trace = rig.path("lost.trace")
    argv = [rig.args.host, LINES, "--driver", rig.args.driver, "--device", rig.host_dev, "--json",
            "--trace-file", trace]
    # Into files: pipes read only at the end would fill and stop it.
    out_path = rig.path("lost.out")
    with open(out_path, "w") as out_file:
        p = rig.spawn(argv, stdout=out_file, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    rig.socat.terminate()
    rig.socat.wait(timeout=5)
    rig.procs.remove(rig.socat)
    rig.sim.wait(timeout=5)  # its end of the line is gone too
    rig.procs.remove(rig.sim)
    rig.sim = None
    time.sleep(1.5)
    rig.socat = rig.spawn(
        [rig.args.socat, "pty,raw,echo=0,link=" + rig.host_dev,
         "pty,raw,echo=0,link=" + rig.sim_dev], log=rig.path("socat2.err"))
    rig.wait_for(lambda: os.path.exists(rig.host_dev) and os.path.exists(rig.sim_dev),
                 "the pty links of the second socat", rig.socat)
    rig.start_sim("--stations", "1,2", "--pattern")
    back = time.monotonic()
    time.sleep(2.5)
    _, _, err = rig.stop(p, 10, "lost line: rtuhost did not stop within 10 s", signal.SIGTERM)
    rig.stop_sim()
    with open(out_path) as f:
        out = f.read()
    events = [json.loads(line) for line in out.splitlines()
              if line.startswith("{") and not line.startswith('{"scan"')]
    down = [e for e in events if e.get("up") is False]
    up = [e for e in events if e.get("up") is True]
    with open(trace) as f:
        waits = [int(w) for w in re.findall(r"reconnect failed: .*; next try in (\d+) ms",
                                            f.read())]
    scans = [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]
    log("lost line: exit %d, events %s, reconnect waits %s, %d scans" % (
        p.returncode, down + up, waits, len(scans)))
    if p.returncode != 0 or len(down) != 1 or len(up) != 1 or \
            not re.match(r"(reading from|writing to) \S+ failed: ", down[0]["why"]):
        errors.append("lost line: exit %d, events %s, stderr:\n%s" % (p.returncode, events,
                                                                      err[-1500:]))
    # The port is looked for at least once a second while it is away.
    if not waits or max(waits) > 1000:
        errors.append("lost line: waits between tries to reopen %s" % waits)
    # Station 3 of LINES is never simulated.
    if not scans or any(t["result"] != 1 for name, t in scans[-1]["tags"].items()
                        if not name.startswith("s3")):
        errors.append("lost line: the last scan after the port came back: %s" % (
            scans[-1] if scans else None))
    finish(errors)


def case_options(rig):
    """rtuhost and rtusim take the same spellings for the same things."""
    errors = []
    absent = rig.path("no-such-device")
    for spelling in (["-P", "even"], ["-P", "E"], ["--parity", "odd"], ["--parity", "N"],
                     ["-P", "none"]):
        line = ["-d", absent, "-b", "9600"] + spelling
        rc, _, err = rig.run([rig.args.sim] + line + ["-a", "1"], 10)
        if rc != 3:
            errors.append("rtusim %s: exit %d (expected 3, no device)\n%s" % (line, rc, err))
        rc, _, err = rig.run([rig.args.host, LINES, "--driver", rig.args.driver, "-a", "1"] +
                             line, 10)
        if rc != 3:
            errors.append("rtuhost %s: exit %d (expected 3, no device)\n%s" % (line, rc, err))
    for program in (rig.args.sim, rig.args.host):
        for flag in ("-V", "--version"):
            rc, out, _ = rig.run([program, flag], 10)
            if rc != 0 or not re.match(r"rtu(sim|host) \d+\.\d+", out):
                errors.append("%s %s: exit %d, %r" % (program, flag, rc, out))
        rc, out, _ = rig.run([program, "--help"], 10)
        for spelling in ("-d, --device", "-b, --baud", "-P, --parity", "-v,", "--verbose",
                         "-V, --version"):
            if spelling not in out:
                errors.append("%s --help lacks %s" % (os.path.basename(program), spelling))
    rc, _, err = rig.run([rig.args.host, LINES, "--driver", "nope.so", "-d", absent], 10)
    if rc != 2 or "nope.so" not in err or "libnope" in err:
        errors.append("rtuhost --driver nope.so: exit %d, %s" % (rc, err))
    rc, _, err = rig.run([rig.args.host, LINES, "--driver", rig.args.driver, "-d", absent,
                          "--write", "s2hold=1,2"], 10)
    if rc != 2 or "holds 3 values, 2 given" not in err:
        errors.append("rtuhost short write: exit %d, %s" % (rc, err))
    finish(errors)


def case_unmapped(rig):
    """Holding registers 20..24 of station 2 are unmapped: the slave refuses
    every request that touches them with exception 2. The standard plan loses
    every tag of the refused block on every scan; the optimal plan splits the
    block and reads every tag that exists."""
    tag_file = os.path.join(HERE, "unmapped.json")
    tags = load_tag_file(tag_file)
    stations = pattern_stations([1, 2])
    station_of = lambda t: stations[t["station"]]
    sim = ("--stations", "1,2", "--pattern", "--unmapped", "2:holding:20-24")
    # The standard per-station plan keeps kinds apart: the kind-5 tags of
    # station 2 share one block, which touches the hole.
    lost = sorted(t["name"] for t in tags if t["station"] == 2 and t["kind"] == 5)
    errors = []

    # --plan opens no port: both planners' blocks and costs, the optimal
    # plan never dearer. A wrong plan field stops rtuhost with exit 2.
    rc, out, err = rig.run([rig.args.host, tag_file, "--driver", rig.args.driver, "--plan",
                            "--json"], 20)
    plan = json.loads(out) if rc == 0 else None
    if not plan or plan["optimal"]["characters"] > plan["standard"]["characters"] or \
            plan["optimal"]["requests"] < 1 or plan["tags"] != len(tags):
        errors.append("--plan: exit %d\n%s%s" % (rc, out, err))
    with open(tag_file) as f:
        text = f.read().replace('"plan": {"refusedEvery": 3}', '"plan": {"refusedEvery": 0}')
    bad = rig.path("bad-plan.json")
    with open(bad, "w") as f:
        f.write(text)
    rc, out, err = rig.run([rig.args.host, bad, "--driver", rig.args.driver, "--plan"], 20)
    if rc != 2 or "plan.refusedEvery: expected an integer 1..10000, got 0" not in err:
        errors.append("bad plan section: exit %d, %s" % (rc, err.strip()))

    rig.start_sim(*sim)
    out, _ = rig.host_once(tag_file, "--design-plan", expect_rc=1)
    if sorted(out["failed"]) != lost:
        errors.append("standard plan: failed %s, expected %s" % (sorted(out["failed"]), lost))
    rc, scans, err = rig.host(tag_file, "--design-plan", "--json", "--seconds", "2")
    scans = [json.loads(l) for l in scans.splitlines() if l.startswith('{"scan"')]
    if rc != 0 or len(scans) < 3:
        errors.append("standard plan: exit %d, %d scans\n%s" % (rc, len(scans), err[-2000:]))
    for e in scans:
        for name in lost:
            if e["tags"][name]["result"] != 71:
                errors.append("standard plan: scan %d shows %s as %s" % (
                    e["scan"], name, e["tags"][name]))

    # The optimal plan with splitting: only the tag in the hole fails, and
    # only its own block is refused.
    out, err = rig.host_once(tag_file, "--trace", expect_rc=1)
    if out["failed"] != ["hole@2"]:
        errors.append("optimal plan: failed %s, expected ['hole@2']" % out["failed"])
    for t in tags:
        if t["name"] != "hole@2":
            check_tag(t, station_of(t), out["tags"][t["name"]], errors, "optimal plan")
    rc, scans, err = rig.host(tag_file, "--json", "--seconds", "3", "--trace")
    rig.stop_sim()
    scans = [json.loads(l) for l in scans.splitlines() if l.startswith('{"scan"')]
    if rc != 0 or len(scans) < 6:
        errors.append("optimal plan: exit %d, %d scans\n%s" % (rc, len(scans), err[-2000:]))
    for e in scans[1:]:
        for t in tags:
            got = e["tags"][t["name"]]
            if t["name"] == "hole@2":
                if got["value"] is not None and got["result"] == 1:
                    errors.append("optimal plan: scan %d shows the hole as %s" % (e["scan"], got))
            elif got["result"] != 1:
                errors.append("optimal plan: scan %d shows %s as %s" % (e["scan"], t["name"], got))
            else:
                check_tag(t, station_of(t), got["value"], errors, "scan %d" % e["scan"])
    # Refused: the block over the hole once in each plan (rtuhost plans
    # again after measuring the line on the first scan), then only the
    # hole's own block, every third scan (plan.refusedEvery).
    requests = exchanges(err)
    refused = [r for r in requests if r[2] and r[2][-1] == 71]
    hole = "02 03 00 16 00 01"
    blocks = [r for r in refused if not r[0].startswith(hole)]
    # Besides the first refusal in each plan, the split block is tried whole
    # every 10 x refusedEvery scans (plan.rejoinEvery unset).
    if len(blocks) > 2 + len(scans) // 30 + 1 or any(not r[0].startswith("02 03")
                                                      for r in blocks):
        errors.append("optimal plan: refused requests besides the hole: %s" % blocks[:4])
    hole_reads = len([r for r in requests if r[0].startswith(hole)])
    if not 0 < hole_reads <= len(scans) // 3 + 2:
        errors.append("optimal plan: the hole was asked %d times in %d scans" % (
            hole_reads, len(scans)))
    finish(errors)


def case_smalldevices(rig):
    """A slave with 5 coils and 5 discrete inputs refuses every read past
    them with exception 2. With rtuhost's defaults every tag is read in the
    first scan, in exact bits; the standard planner's whole bytes lose them
    all. Four coils are written in one FC 15 frame, and mbpoll reads them
    back; a tag that asks for FC 16 writes its one register with FC 16."""
    tag_file = os.path.join(HERE, "smalldevices.json")
    tags = load_tag_file(tag_file)
    by_name = {t["name"]: t for t in tags}
    station = pattern_stations([1])[1]
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:coils:5-65535",
                  "--unmapped", "1:discrete:5-65535")
    out, err = rig.host_once(tag_file, "--trace")
    if out["failed"]:
        errors.append("defaults: failed %s in the first scan" % out["failed"])
    for t in tags:
        check_tag(t, station, out["tags"][t["name"]], errors, "defaults")
    bit_reads = [r[0][:17] for r in exchanges(err) if r[0][3:5] in ("01", "02")]
    if any(r[2] and r[2][-1] != 1 for r in exchanges(err) if r[0][3:5] in ("01", "02")):
        errors.append("defaults: a bit read was refused: %s" % bit_reads)
    bit_tags = sorted(t["name"] for t in tags if t["kind"] <= 1)
    for what, options in (("standard planner", ["--design-plan"]),
                          ("whole bytes", ["--no-exact-bits"])):
        out, _ = rig.host_once(tag_file, *options, expect_rc=1)
        if sorted(out["failed"]) != bit_tags:
            errors.append("%s: failed %s, expected %s" % (what, sorted(out["failed"]), bit_tags))

    out, err = rig.host_once(tag_file, "--trace", "--write", "out=1,0,1,1", "--write",
                             "reg16=0x1234", "--write", "reg6=0x4321")
    writes = [r for r in exchanges(err) if r[1] == "write"]
    frames = [r[0][:17] for r in writes]
    want = ["01 0F 00 00 00 04", "01 10 00 07 00 01", "01 06 00 08 43 21"]
    if frames != want or any(r[2] != [1] for r in writes):
        errors.append("writes went out as %s, expected %s" % (
            [(r[0], r[2]) for r in writes], want))
    if "01 10 00 07 00 01 02 12 34" not in " ".join(r[0] for r in writes):
        errors.append("reg16: FC 16 frame without the value 12 34: %s" % frames)
    results = {w.get("write"): w.get("result") for w in out.get("writes", [])}
    if results != {"out": 1, "reg16": 1, "reg6": 1}:
        errors.append("write results %s" % out.get("writes"))
    coils = [int(v) for v in rig.mbpoll(1, "0", 0, 5)]
    expected = [1, 0, 1, 1, station.get(AREA[0], 4)]
    if coils != expected:
        errors.append("mbpoll reads coils 0..4 as %s, expected %s" % (coils, expected))
    regs = [int(v) & 0xFFFF for v in rig.mbpoll(1, "4", 7, 2)]
    if regs != [0x1234, 0x4321]:
        errors.append("mbpoll reads registers 7, 8 as %s" % regs)
    rig.stop_sim()
    finish(errors)


def requests_per_scan(out):
    """The cyclic requests of each scan of a --json run: the rise of `exchanges`."""
    scans = [json.loads(l) for l in out.splitlines() if l.startswith('{"scan"')]
    return [b["exchanges"] - a["exchanges"] for a, b in zip(scans, scans[1:])]


def case_rejoin(rig):
    """A block split around a hole that the slave stops refusing (rtusim is
    started again without --unmapped) is tried whole within rejoinEvery
    scans and merged back: the scans go from two requests to one."""
    tag_file = os.path.join(HERE, "rejoin.json")
    tags = load_tag_file(tag_file)
    station = pattern_stations([1])[1]
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:holding:5-5")
    out_path, err_path = rig.path("rejoin.out"), rig.path("rejoin.err")
    with open(out_path, "w") as out_file:
        host = rig.spawn([rig.args.host, tag_file, "--driver", rig.args.driver, "--device",
                          rig.host_dev, "--parity", "none", "--json", "--seconds", "5",
                          "--trace", "--backoff-ms", "0", "--scan-interval-ms", "20"],
                         log=err_path, stdout=out_file)
        time.sleep(2)
        rig.stop_sim()
        rig.start_sim("--stations", "1", "--pattern")
        host.wait(timeout=20)
    rig.procs.remove(host)
    rig.stop_sim()
    with open(out_path) as f:
        out = f.read()
    with open(err_path) as f:
        err = f.read()
    check_sanitizers("rtuhost", err)
    requests = exchanges(err)
    whole = "01 03 00 00 00 0A"
    # The last refused try of the whole block, then its first answer.
    refused = [i for i, r in enumerate(requests) if r[0].startswith(whole) and 71 in r[2]]
    answered = [i for i, r in enumerate(requests) if r[0].startswith(whole) and r[2][-1:] == [1]]
    per_scan = requests_per_scan(out)
    if host.returncode != 0 or not refused or not answered or answered[0] < refused[-1]:
        raise Failure("rejoin: exit %s, whole block refused at %s, answered at %s\n%s" % (
            host.returncode, refused[:3], answered[:3], err[-3000:]))
    # Between the slave's return and the merge: at most rejoinEvery (5)
    # passes of the two pieces, and a few given-up requests while rtusim was
    # away.
    pieces = [r for r in requests[refused[-1] + 1:answered[0]] if r[2][-1:] == [1]]
    if len(pieces) > 2 * 5 + 2:
        errors.append("rejoin: %d piece reads before the merge" % len(pieces))
    after = requests[answered[0]:]
    if any(not r[0].startswith(whole) for r in after):
        errors.append("rejoin: after the merge %s" % sorted({r[0][:17] for r in after}))
    last = [json.loads(l) for l in out.splitlines() if l.startswith('{"scan"')][-1]
    for t in tags:
        check_tag(t, station, last["tags"][t["name"]]["value"], errors, "rejoin")
    before = [n for n in per_scan[:8] if n > 0]
    log("rejoin: requests a scan %s before the hole closed, %s after; merged %d piece reads "
        "after the slave came back" % (median(before) if before else "-",
                                       median([n for n in per_scan[-5:]]), len(pieces)))
    finish(errors)


CASES = {"pauses": case_pauses, "backoff": case_backoff, "broadcast": case_broadcast,
         "exception": case_exception, "interrupt": case_interrupt, "options": case_options,
         "values": case_values, "writes": case_writes, "silent": case_silent,
         "stations": case_stations, "unmapped": case_unmapped,
         "smalldevices": case_smalldevices, "rejoin": case_rejoin,
         "wholevalues": case_wholevalues}


def run_cases(cases, title, extra_options=()):
    """The command line shared by the e2e scripts: one case of `cases`, run in a
    fresh Rig. extra_options: (flag, default) pairs a script adds."""
    p = argparse.ArgumentParser(description=title)
    p.add_argument("case", choices=sorted(cases))
    p.add_argument("--sim", required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--socat", default="socat")
    p.add_argument("--mbpoll", default="mbpoll")
    for flag, default in extra_options:
        p.add_argument(flag, default=default)
    args = p.parse_args()
    start = time.monotonic()
    try:
        with Rig(args, args.case) as rig:
            cases[args.case](rig)
    except Failure as e:
        print("e2e %s: FAILED\n%s" % (args.case, e), file=sys.stderr)
        return 1
    log("%s passed in %.1f s" % (args.case, time.monotonic() - start))
    return 0


def main():
    return run_cases(CASES, __doc__.splitlines()[0])


if __name__ == "__main__":
    sys.exit(main())
