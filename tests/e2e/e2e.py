#!/usr/bin/env python3
"""End-to-end tests: rtuhost with the driver library polls rtusim over a socat
pty pair; the values are checked against what the simulator's memory must
hold, and the simulator itself against mbpoll, an independent Modbus master.

usage: e2e.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
              [--socat SOCAT] [--mbpoll MBPOLL]
CASE: values | writes | silent | stations | unmapped

Each case works in a fresh temporary directory and stops every process it
started, also when it fails or is interrupted. With RTUMASTER_E2E_KEEP set, a
failed case keeps its directory (logs, dumps) and names it.
"""

import argparse
import ctypes
import json
import math
import os
import re
import shutil
import signal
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

    def run(self, argv, timeout):
        """Runs a program to its end; returns (exit code, stdout, stderr)."""
        p = self.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Failure("%s did not end within %s s" % (" ".join(argv), timeout))
        finally:
            self.procs.remove(p)
        return p.returncode, out, err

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
        sim.terminate()
        try:
            rc = sim.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
            raise Failure("rtusim did not stop on SIGTERM")
        finally:
            self.procs.remove(sim)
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
        for name, text in WRITES:
            result = out.get("writes", {}).get(name, {}).get("result")
            if result != 1:
                errors.append("%s: write %s=%s has result %s" % (what, name, text, result))
        dump = rig.stop_sim()
        got = {int(s): {k: v for k, v in d.items() if k != "pattern"}
               for s, d in dump["stations"].items()}
        want = {s: st.changes() for s, st in stations.items()}
        if got != want:
            errors.append("%s: simulator memory changed by\n  %s\nexpected\n  %s" % (
                what, json.dumps(got, sort_keys=True), json.dumps(want, sort_keys=True)))
    finish(errors)


TX = re.compile(r"^\s*[\d.]+ TX +\d+ +([0-9A-F ]+?)  (cyclic|one-shot|write) .*?"
                r"( \(again\))?, reply ")
RX_RESULT = re.compile(r"^\s*[\d.]+ RX .*  result (\d+)")


def exchanges(trace):
    """The requests of a --trace log: [frame, class, [result of each reply], frames sent]."""
    requests = []
    for line in trace.splitlines():
        m = TX.match(line)
        if m:
            if m.group(3):
                if not requests or requests[-1][0] != m.group(1):
                    raise Failure("a retry of another frame: " + line)
                requests[-1][3] += 1
            else:
                requests.append([m.group(1), m.group(2), [], 1])
            continue
        m = RX_RESULT.match(line)
        if m and requests:
            requests[-1][2].append(int(m.group(1)))
    return requests


def check_give_ups(requests, retry_limit, errors, where):
    """Each of these unanswered requests was tried retryLimit + 1 times, then given up."""
    tries = retry_limit + 1
    for frame, cls, results, sent in requests:
        code = 42 if cls == "one-shot" else 41  # 41 + requester: rtuhost's one-shots use 1
        if sent != tries or results != [0] * retry_limit + [code]:
            errors.append("%s: %s request %s sent %d times, results %s; expected %d tries "
                          "ending in %d" % (where, cls, frame, sent, results, tries, code))


def case_silent(rig):
    """A slave that stops answering, and a station that nobody simulates."""
    tag_file = os.path.join(HERE, "silent.json")
    tags = load_tag_file(tag_file)
    near = [t for t in tags if t["station"] == 1]
    errors = []

    # A silent slave: every request is given up after retryLimit + 1 tries
    # and the host keeps polling until --seconds ends it.
    rig.start_sim("--stations", "1", "--pattern", "--silent-after", "0")
    rc, out, err = rig.host(tag_file, "--seconds", "2", "--trace", "--json", "--retry-limit", "2",
                            "--read", "level")
    rig.stop_sim()
    if rc != 0:
        errors.append("silent slave: rtuhost exit %d, expected 0:\n%s" % (rc, err[-2000:]))
    requests = exchanges(err)
    # The last request may have been cut short by --seconds.
    check_give_ups(requests[:-1], 2, errors, "silent slave")
    if not requests or requests[0][1] != "one-shot":
        errors.append("silent slave: the one-shot read did not go first: %s" % requests[:1])
    cyclic = [r[0] for r in requests if r[1] == "cyclic"]
    if len(cyclic) < 4 or cyclic[3] != cyclic[0]:
        # Three planned blocks: the fourth cyclic request is the first block again.
        errors.append("silent slave: polling did not come round to the first block again: %s"
                      % cyclic)
    events = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    if {"read": "level", "status": 2, "value": None} not in events:
        errors.append("silent slave: no failure report of the one-shot read: %s" % out[:2000])
    scans = [e for e in events if "scan" in e]
    if not scans:
        errors.append("silent slave: no scan printed")
    for e in scans:
        for name in (t["name"] for t in tags):  # flat: all on station 1
            if e["tags"][name]["result"] != 41:
                errors.append("silent slave: scan %d shows %s with result %s, expected 41" % (
                    e["scan"], name, e["tags"][name]["result"]))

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
    m = re.search(r"rtuhost: failed: (.*)", err)
    if not m or sorted(m.group(1).split(", ")) != far:
        errors.append("absent station: rtuhost names %s as failed, expected %s" % (
            m.group(1) if m else None, far))
    for t in near:
        check_tag(t, stations[1], out["tags"][t["name"]], errors, "absent station")
    requests = exchanges(err)
    far_requests = [r for r in requests if r[0].startswith("09 ")]
    if len({r[0] for r in far_requests}) != 2:
        errors.append("absent station: %d requests to station 9, expected 2 blocks" % len(
            far_requests))
    check_give_ups(far_requests, 1, errors, "absent station")
    for frame, cls, results, _ in requests:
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
    if len(blocks) > 2 or any(not r[0].startswith("02 03") for r in blocks):
        errors.append("optimal plan: refused requests besides the hole: %s" % blocks[:4])
    hole_reads = len([r for r in requests if r[0].startswith(hole)])
    if not 0 < hole_reads <= len(scans) // 3 + 2:
        errors.append("optimal plan: the hole was asked %d times in %d scans" % (
            hole_reads, len(scans)))
    finish(errors)


CASES = {"values": case_values, "writes": case_writes, "silent": case_silent,
         "stations": case_stations, "unmapped": case_unmapped}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--sim", required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--socat", default="socat")
    p.add_argument("--mbpoll", default="mbpoll")
    args = p.parse_args()
    start = time.monotonic()
    try:
        with Rig(args, args.case) as rig:
            CASES[args.case](rig)
    except Failure as e:
        print("e2e %s: FAILED\n%s" % (args.case, e), file=sys.stderr)
        return 1
    log("%s passed in %.1f s" % (args.case, time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
