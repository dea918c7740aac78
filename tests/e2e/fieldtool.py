#!/usr/bin/env python3
"""End-to-end tests of rtuhost as a field engineer's tool: values in every
word order against a pymodbus slave, scale and offset written back, the quick
form without a tag file, Modicon references, the CSV log, the paged table
under a pseudo-terminal, the README's first commands as written, and
rtusim's pacing of both directions.

usage: fieldtool.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                    [--socat SOCAT] [--mbpoll MBPOLL] [--pymodbus-python PYTHON]
                    [--tmux TMUX]
CASE: orders | quick | mbpoll | fit | modbustcp | floats | modicon | csv | table | readme | pace
"""

import csv
import datetime
import fcntl
import json
import math
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import (Failure, check_sanitizers, finish, free_port, log,  # noqa: E402
                 pattern_stations, run_cases, start_pymodbus, write_results)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# ---------------------------------------------------------------- word orders

# The value of each format, and how it is packed big-endian.
VALUES = {
    "u32": (0x11223344, ">I"), "s32": (-123456789, ">i"), "f32": (3.14159, ">f"),
    "u64": (0x1122334455667788, ">Q"), "s64": (-1234567890123456789, ">q"),
    "f64": (2.718281828459045, ">d"),
}
ORDERS = ["ABCD", "CDAB", "BADC", "DCBA"]


def wire_registers(fmt, order):
    """The registers of VALUES[fmt] on the wire in `order`, by the order's
    definition: A is the most significant byte; CDAB puts the registers low
    first, BADC swaps the bytes in each, DCBA is the whole value little-endian."""
    value, packing = VALUES[fmt]
    raw = struct.pack(packing, value)
    if order == "DCBA":
        raw = raw[::-1]
    regs = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
    if order == "CDAB":
        regs.reverse()
    if order == "BADC":
        regs = [((r & 0xFF) << 8) | (r >> 8) for r in regs]
    return regs


def expected(fmt):
    value, packing = VALUES[fmt]
    if fmt == "f32":  # what a float holds of it
        return struct.unpack(">f", struct.pack(">f", value))[0]
    return value


def check_values(out, want, errors, where):
    """The values rtuhost printed are `want`: a tag NAME.f32... bit for bit, other floats
    to 12 digits."""
    for name, w in want.items():
        got = out["tags"].get(name)
        if name.split(".")[1:2] == ["f32"] and isinstance(got, float):
            # Nine digits, as rtuhost prints a float, bring it back bit for bit.
            ok = struct.pack(">f", got) == struct.pack(">f", w)
        elif isinstance(w, float) and isinstance(got, (int, float)):
            ok = math.isclose(got, w, rel_tol=1e-12)
        else:
            ok = got == w
        if not ok:
            errors.append("%s: %s is %r, expected %r" % (where, name, got, w))


def case_orders(rig):
    """Every 32- and 64-bit format in every word order, from holding and input
    registers and the pair kinds, against a pymodbus slave holding known values;
    then scaled values written back and read raw by mbpoll."""
    regs = {}
    tags = []
    want = {}
    address = 0
    for fmt in VALUES:
        for order in ORDERS:
            for i, r in enumerate(wire_registers(fmt, order)):
                regs[str(address + i)] = r
            n = len(wire_registers(fmt, order))
            for kind in ("holding", "input", "holdingPair", "inputPair"):
                name = "%s.%s.%s" % (kind, fmt, order)
                tags.append({"name": name, "kind": kind, "address": str(address),
                             "length": n, "format": fmt, "order": order})
                want[name] = expected(fmt)
            address += n
    # Scaled: 635 x 0.1 - 40 = 23.5; -1500 x 0.001 = -1.5 (s32, low register first).
    regs["200"] = 635
    regs["202"], regs["203"] = 0xFA24, 0xFFFF
    tags.append({"name": "temp", "kind": "holding", "address": "200", "scale": 0.1,
                 "offset": -40})
    tags.append({"name": "power", "kind": "holding", "address": "202", "format": "s32",
                 "order": "CDAB", "scale": 0.001})
    want["temp"], want["power"] = 23.5, -1.5
    tag_file = rig.path("orders.json")
    with open(tag_file, "w") as f:
        json.dump({"port": {"baud": 19200, "parity": "none"},
                   "driver": {"maxPerRequest": 64}, "tags": tags}, f, indent=1)
    start_pymodbus(rig, {"holding": regs, "input": regs}, rig.sim_dev)

    errors = []
    out, _ = rig.host_once(tag_file)
    if out["failed"]:
        errors.append("orders: failed %s" % out["failed"])
    check_values(out, want, errors, "orders")

    # Shown values go back raw: (25.04 + 40) / 0.1 = 650.4 -> 650; 2.0004 / 0.001 -> 2000.
    out, _ = rig.host_once(tag_file, "--write", "temp=25.04", "--write", "power=2.0004")
    writes = write_results(out)
    if writes.get("temp", {}).get("result") != 1 or writes.get("power", {}).get("result") != 1:
        errors.append("orders: writes %s" % out.get("writes"))
    if out["tags"].get("temp") != 25 or out["tags"].get("power") != 2:
        errors.append("orders: read back temp %s, power %s" % (out["tags"].get("temp"),
                                                               out["tags"].get("power")))
    raw = [int(v) for v in rig.mbpoll(1, "4", 200, 4)]
    if raw != [650, 0, 2000, 0]:  # power: low register first
        errors.append("orders: mbpoll reads holding 200-203 as %s" % raw)
    # What does not fit is refused before anything is sent.
    rc, _, err = rig.host(tag_file, "--once", "--write", "temp=6600")
    if rc != 2 or "fits u16" not in err:
        errors.append("orders: an out-of-range write: exit %d, %s" % (rc, err.strip()))
    finish(errors)


# ---------------------------------------------------------------- quick form

def quick(rig, *options, expect_rc=0):
    """One read of the quick form, as its JSON list."""
    argv = [rig.args.host, "--driver", rig.args.driver, "-d", rig.host_dev, "-P", "none",
            "-1", "--json"] + list(options)
    rc, out, err = rig.run(argv, 20)
    check_sanitizers("rtuhost", err)
    log("rtuhost %s -> exit %d" % (" ".join(options), rc))
    if rc != expect_rc:
        raise Failure("rtuhost %s: exit %d\n%s%s" % (" ".join(options), rc, out, err))
    return json.loads(out.strip().splitlines()[-1]) if out.strip() else None


def case_quick(rig):
    """Reads and writes from the command line alone, printed as --once prints."""
    st = pattern_stations([1, 2])
    s2 = st[2]
    errors = []
    rig.start_sim("--stations", "1,2", "--pattern")
    regs = [s2.get("holding", 100 + i) for i in range(3)]
    inputs = [s2.get("input", a) for a in (10, 11, 12, 13)]
    bits = [(s2.get("holding", 100) >> b) & 1 for b in (2, 3, 4)]
    cases = [
        (["-a", "2", "-r", "101", "-c", "3"], "holding:101", regs),
        (["-a", "2", "-0", "-r", "100", "-c", "3"], "holding:100", regs),
        (["-a", "2", "-r", "101", "-c", "3", "--one-based"], "holding:101", regs),
        (["-a", "2", "--kind", "input", "-0", "-r", "10", "-c", "2", "--format", "u32"],
         "input:10", [(inputs[0] << 16) | inputs[1], (inputs[2] << 16) | inputs[3]]),
        (["-a", "2", "--kind", "input", "-r", "11", "--format", "u32", "--order", "CDAB"],
         "input:11", (inputs[1] << 16) | inputs[0]),
        (["-a", "2", "--kind", "coil", "-0", "-r", "0", "-c", "6"], "coil:0",
         [s2.get("coils", a) for a in range(6)]),
        (["-a", "2", "--kind", "holdingBit", "-r", "101.2", "-c", "3"], "holdingBit:101.2", bits),
        (["-a", "2", "-0", "-r", "100", "--scale", "0.5", "--offset", "1"], "holding:100",
         regs[0] * 0.5 + 1),
        (["-a", "2", "--modicon", "-r", "400101", "-c", "3"], "holding:400101", regs),
        (["-a", "2", "--modicon", "-r", "30011", "--format", "u32", "--order", "CDAB"],
         "input:30011", (inputs[1] << 16) | inputs[0]),
    ]
    for options, name, value in cases:
        out = quick(rig, *options)
        if out != {"tags": {name: value}, "failed": []}:
            errors.append("quick %s: %s, expected %s" % (" ".join(options), out, value))
    # A write the same way, then the slave's memory.
    out = quick(rig, "-a", "2", "-r", "51", "-c", "2", "--one-based", "--write", "7,8")
    if write_results(out).get("holding:51", {}).get("result") != 1:
        errors.append("quick write: %s" % out)
    quick(rig, "-a", "1", "--kind", "coil", "-0", "-r", "4", "--write", "1")
    quick(rig, "-a", "1", "-0", "-r", "0", "-c", "2", "--write", "1", expect_rc=2)  # one of two
    quick(rig, "-a", "1", "--kind", "input", "-0", "-r", "0", "--write", "1", expect_rc=2)
    # A Modicon reference typed without --modicon is refused with the hint, once prefixed.
    argv = [rig.args.host, "--driver", rig.args.driver, "-d", rig.host_dev, "-r", "400001"]
    rc, out, err = rig.run(argv, 20)
    if rc != 2 or "add --modicon" not in err or "rtuhost: rtuhost" in err or out:
        errors.append("quick -r 400001: exit %d, %s" % (rc, err.strip()))
    dump = rig.stop_sim()
    if dump["stations"].get("2", {}).get("holding") != {"50": 7, "51": 8}:
        errors.append("quick write: station 2 holds %s" % dump["stations"].get("2"))
    if dump["stations"].get("1", {}).get("coils") != {"4": 1}:
        errors.append("quick write: station 1 holds %s" % dump["stations"].get("1"))
    finish(errors)


# ---------------------------------------------------------------- mbpoll's lines

def polls(text):
    """The polls in mbpoll's output form: [(station, {ADDR: value text})]."""
    out = []
    for line in text.splitlines():
        m = re.match(r"-- Polling slave (\d+)\.\.\.", line)
        if m:
            out.append((int(m.group(1)), {}))
            continue
        # mbpoll adds the signed reading of a register above 32767: "50330 (-15206)".
        m = re.match(r"^\[([\d.]+)\]: \t(\S+)( \(-\d+\))?$", line)
        if m and out:
            out[-1][1][m.group(1)] = m.group(2)
    return out


def same_polls(ours, theirs, floats):
    if [s for s, _ in ours] != [s for s, _ in theirs]:
        return False
    for (_, a), (_, b) in zip(ours, theirs):
        if a.keys() != b.keys() or not a:
            return False
        for k in a:
            # mbpoll prints six digits of a float, rtuhost as many as it takes.
            if floats:
                x, y = float(a[k]), float(b[k])
                if not (math.isclose(x, y, rel_tol=1e-5) or (math.isnan(x) and math.isnan(y))):
                    return False
            if not floats and a[k] != b[k]:
                return False
    return True


# mbpoll's data type, its options, rtuhost's options for the same registers.
MBPOLL_TYPES = [
    ("4", [], []), ("3", [], ["--kind", "input"]), ("0", [], ["--kind", "coil"]),
    ("1", [], ["--kind", "discrete"]), ("4:hex", [], ["--format", "hex"]),
    ("4:int", ["-B"], ["--format", "s32"]), ("4:float", ["-B"], ["--format", "f32"]),
]


def compare_with_mbpoll(rig, stations, first, count, errors, where):
    for table, theirs_opts, our_opts in MBPOLL_TYPES:
        for zero in (False, True):
            start = first - 1 if zero else first
            base = ["-a", stations, "-r", str(start), "-c", str(count), "-P", "none", "-1"] + \
                (["-0"] if zero else [])
            rc1, theirs, err1 = rig.run([rig.args.mbpoll, "-m", "rtu", "-b", "19200", "-o", "1",
                                         "-t", table] + base + theirs_opts + [rig.host_dev], 20)
            rc2, ours, err2 = rig.run([rig.args.host, "--driver", rig.args.driver,
                                       "-d", rig.host_dev] + base + our_opts, 20)
            check_sanitizers("rtuhost", err2)
            a, b = polls(ours), polls(theirs)
            if rc1 != 0 or rc2 != 0 or not same_polls(a, b, "float" in table):
                errors.append("%s, mbpoll -t %s %s: rtuhost (exit %d) %s, mbpoll (exit %d) %s" % (
                    where, table, " ".join(base), rc2, a, rc1, b))
    log("%s: %d reads compared with mbpoll" % (where, 2 * len(MBPOLL_TYPES)))


def case_mbpoll(rig):
    """The quick form speaks mbpoll: the same options print the same
    "[ADDR]: value" lines for the same registers, station by station, against
    rtusim (three stations) and a pymodbus slave; it polls until stopped."""
    errors = []
    rig.start_sim("--stations", "1,2,5", "--pattern")
    compare_with_mbpoll(rig, "1,2,5", 11, 6, errors, "rtusim")
    # Polled until stopped (here by --seconds), every -l ms, the same lines each time.
    rc, out, err = rig.run([rig.args.host, "--driver", rig.args.driver, "-d", rig.host_dev,
                            "-P", "none", "-a", "2", "-r", "3", "-c", "2", "-l", "100",
                            "--seconds", "1"], 20)
    got = polls(out)
    if rc != 0 or len(got) < 2 or any(p != got[0] for p in got) or \
            "every 100 ms" not in err or "(Ctrl-C to stop)" not in out:
        errors.append("continuous poll: exit %d, %d polls %s\n%s" % (rc, len(got), got[:3], err))
    rig.stop_sim()

    values = {"0": 50330, "1": 20480, "2": 63652, "3": 0x3DCC, "4": 0xCCCD, "5": 0xC49A,
              "6": 0x5000, "7": 7, "8": 65535, "9": 1}
    slave, _ = start_pymodbus(rig, {"holding": values, "input": values}, rig.sim_dev)
    compare_with_mbpoll(rig, "1", 1, 8, errors, "pymodbus")
    rig.stop(slave, 5, "the pymodbus slave did not stop on SIGTERM", signal.SIGTERM)
    finish(errors)


# ---------------------------------------------------------------- float texts

def case_floats(rig):
    """Floats are printed with the fewest digits that read back as the value
    written (--once JSON, the quick form's lines and the CSV alike); nan and
    inf are refused before anything is sent, unless --allow-nonfinite."""
    tag_file = rig.path("floats.json")
    with open(tag_file, "w") as f:
        json.dump({"port": {"parity": "none"}, "tags": [
            {"name": "f", "kind": "holding", "address": "0", "format": "f32"},
            {"name": "d", "kind": "holding", "address": "10", "format": "f64"}]}, f)
    rig.start_sim("--stations", "1")
    errors = []
    written = {"f": "0.1", "d": "-98765.4321"}
    csv_file = rig.path("floats.csv")
    rc, out, err = rig.host(tag_file, "--once", "--csv", csv_file,
                            *["--write=%s=%s" % kv for kv in written.items()])
    # Read back: the texts as written, and as numbers the very same value.
    rc, out, err = rig.host(tag_file, "--once")
    got = json.loads(out.strip().splitlines()[-1])["tags"] if rc == 0 else {}
    if rc != 0 or '"f":0.1,' not in out or '"d":-98765.4321' not in out or \
            struct.pack(">f", got.get("f", 0)) != struct.pack(">f", 0.1) or \
            got.get("d") != -98765.4321:
        errors.append("floats --once: exit %d, %s" % (rc, out.strip()))
    _, lines, _ = rig.run([rig.args.host, "--driver", rig.args.driver, "-d", rig.host_dev,
                           "-P", "none", "-r", "1", "--format", "f32", "-1"], 20)
    if "[1]: \t0.1\n" not in lines:
        errors.append("floats, quick form: %r" % lines)
    rig.host(tag_file, "--once", "--csv", csv_file)
    with open(csv_file, newline="") as f:
        rows = list(csv.reader(f))
    if len(rows) < 3 or rows[-1][1:] != ["0.1", "-98765.4321"]:
        errors.append("floats, CSV: %s" % rows)

    # Not finite: refused, nothing written; sent only when asked for.
    for name, text in (("f", "nan"), ("f", "inf"), ("f", "-inf"), ("d", "nan")):
        rc, out, err = rig.host(tag_file, "--once", "--write", "%s=%s" % (name, text))
        if rc != 2 or "--allow-nonfinite" not in err or out.strip():
            errors.append("write %s=%s: exit %d, %s" % (name, text, rc, err.strip()))
    rc, out, err = rig.host(tag_file, "--once")
    if '"f":0.1,' not in out:
        errors.append("after the refused writes: %s" % out.strip())
    rc, out, err = rig.host(tag_file, "--once", "--allow-nonfinite", "--write", "f=-inf")
    _, lines, _ = rig.run([rig.args.host, "--driver", rig.args.driver, "-d", rig.host_dev,
                           "-P", "none", "-r", "1", "--format", "f32", "-1"], 20)
    if rc != 0 or write_results(json.loads(out.strip().splitlines()[-1])).get(
            "f", {}).get("result") != 1 or "[1]: \t-inf\n" not in lines:
        errors.append("--allow-nonfinite: exit %d, %s, %r" % (rc, out.strip(), lines))
    dump = rig.stop_sim()
    if dump["stations"]["1"]["holding"].get("0") != 0xFF80:
        errors.append("--allow-nonfinite: the slave holds %s" % dump["stations"]["1"])
    finish(errors)


# ---------------------------------------------------------------- Modicon

def case_modicon(rig):
    """Modicon references set kind and address; a kind that disagrees is refused."""
    s = pattern_stations([1])[1]
    tags = [
        ({"name": "h", "address": "40101"}, s.get("holding", 100)),
        ({"name": "h6", "address": "400201", "length": 2},
         [s.get("holding", 200), s.get("holding", 201)]),
        ({"name": "ip", "kind": "inputPair", "address": "30011"},
         (s.get("input", 10) << 16) | s.get("input", 11)),
        ({"name": "c", "address": "00004"}, s.get("coils", 3)),
        ({"name": "d", "address": "10006", "length": 2},
         [s.get("discrete", 5), s.get("discrete", 6)]),
        ({"name": "hb", "address": "40101.3"}, (s.get("holding", 100) >> 3) & 1),
    ]
    tag_file = rig.path("modicon.json")
    with open(tag_file, "w") as f:
        json.dump({"modicon": True, "port": {"parity": "none"},
                   "tags": [t for t, _ in tags]}, f)
    errors = []
    rig.start_sim("--stations", "1", "--pattern")
    out, _ = rig.host_once(tag_file)
    for t, want in tags:
        if out["tags"].get(t["name"]) != want:
            errors.append("modicon %s: %s, expected %s" % (t["address"], out["tags"].get(
                t["name"]), want))
    bad = rig.path("bad.json")
    with open(bad, "w") as f:
        json.dump({"modicon": True, "tags": [{"name": "x", "kind": "input",
                                              "address": "40001"}]}, f)
    rc, _, err = rig.host(bad, "--once")
    if rc != 2 or "holding register reference" not in err or "tags[0]" not in err:
        errors.append("modicon disagreeing kind: exit %d, %s" % (rc, err.strip()))
    rig.stop_sim()
    finish(errors)


# ---------------------------------------------------------------- CSV

def case_csv(rig):
    """--csv: a header with a column per value and a row per scan; a tag that
    cannot be read has empty fields while the others are filled."""
    s = pattern_stations([1])[1]
    tag_file = rig.path("csv.json")
    with open(tag_file, "w") as f:
        json.dump({"port": {"parity": "none"}, "tags": [
            {"name": "one", "kind": "holding", "address": "10"},
            {"name": "three", "kind": "input", "address": "20", "length": 3, "format": "s16"},
            {"name": "pair", "kind": "holdingPair", "address": "30", "format": "hex"},
            {"name": "gone", "kind": "holding", "address": "300"},
        ]}, f)
    csv_file = rig.path("values.csv")
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:holding:300")
    rc, out, err = rig.host(tag_file, "--csv", csv_file, "--json", "--seconds", "2")
    rig.stop_sim()
    errors = []
    if rc != 0:
        errors.append("csv: exit %d\n%s" % (rc, err[-1000:]))
    with open(csv_file, newline="") as f:
        rows = list(csv.reader(f))
    header = ["time", "one", "three[0]", "three[1]", "three[2]", "pair", "gone"]
    if not rows or rows[0] != header:
        errors.append("csv: header %s" % (rows[:1],))
    scans = [l for l in out.splitlines() if l.startswith('{"scan"')]
    if len(rows) - 1 != len(scans) or len(scans) < 3:
        errors.append("csv: %d rows for %d scans" % (len(rows) - 1, len(scans)))
    want = [str(s.get("holding", 10))] + [str(s.get("input", 20 + i)) for i in range(3)] + \
        ["0x%04X%04X" % (s.get("holding", 30), s.get("holding", 31)), ""]
    # The first scan of the optimal plan may still be learning the refused block.
    for r in rows[2:]:
        try:
            when = datetime.datetime.strptime(r[0], "%Y-%m-%dT%H:%M:%S.%fZ")
        except ValueError:
            when = None
        if when is None or abs((datetime.datetime.utcnow() - when).total_seconds()) > 60:
            errors.append("csv: time %r" % r[0])
        if r[1:] != want:
            errors.append("csv: row %s, expected %s" % (r[1:], want))
            break

    # A second run of the same tags appends; other tags are refused and the
    # log stays as it was, unless --csv-overwrite.
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:holding:300")
    rc, out, err = rig.host(tag_file, "--csv", csv_file, "--json", "--seconds", "1")
    with open(csv_file, newline="") as f:
        again = list(csv.reader(f))
    scans2 = [l for l in out.splitlines() if l.startswith('{"scan"')]
    if rc != 0 or again[:len(rows)] != rows or len(again) != len(rows) + len(scans2) \
            or header in again[1:]:
        errors.append("csv: second run (exit %d): %d rows after %d, %d scans" % (
            rc, len(again), len(rows), len(scans2)))
    other = rig.path("other.json")
    with open(other, "w") as f:
        json.dump({"port": {"parity": "none"}, "tags": [
            {"name": "one", "kind": "holding", "address": "10"}]}, f)
    with open(csv_file, "rb") as f:
        before = f.read()
    rc, out, err = rig.host(other, "--csv", csv_file, "--once")
    with open(csv_file, "rb") as f:
        after = f.read()
    if rc != 2 or "--csv-overwrite" not in err or after != before or out.strip():
        errors.append("csv: other tags into the log: exit %d, %s, file %s" % (
            rc, err.strip(), "kept" if after == before else "changed"))
    rc, out, err = rig.host(other, "--csv-overwrite", csv_file, "--once")
    with open(csv_file, newline="") as f:
        fresh = list(csv.reader(f))
    if rc != 0 or len(fresh) != 2 or fresh[0] != ["time", "one"]:
        errors.append("csv: --csv-overwrite: exit %d, %s" % (rc, fresh))
    rig.stop_sim()
    finish(errors)


# ---------------------------------------------------------------- the table

def run_on_pty(argv, rows, columns, seconds, cwd=None, interrupt=True, session=False):
    """Runs argv with stdout and stderr on a new pseudo-terminal of the given
    size for `seconds`, then sends Ctrl-C (SIGINT) to it, or to its process
    group when `session`; returns (exit code, everything it wrote)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                         start_new_session=True, close_fds=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + seconds
    sent = False
    try:
        while True:
            now = time.monotonic()
            if now >= deadline and not sent:
                if not interrupt:
                    break
                if session:
                    os.killpg(p.pid, signal.SIGINT)
                else:
                    p.send_signal(signal.SIGINT)
                sent = True
                deadline = now + 10
            elif now >= deadline:
                raise Failure("%s did not end within 10 s of Ctrl-C" % argv[0])
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the other side is closed: every writer has ended
                    break
                if not chunk:
                    break
                out += chunk
            elif sent and p.poll() is not None and not session:
                break
        rc = p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        if session:  # whatever is left of the group: the background jobs
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        os.close(master)
    return rc, out.decode("utf-8", "replace")


def frames(screen):
    """The table's frames: each starts at the cursor's home position."""
    parts = screen.split("\x1b[H")[1:]
    # A frame ends where the rest of the screen is cleared; what follows is
    # no part of it (the statistics at exit).
    return [[l.replace("\x1b[K", "").rstrip("\r") for l in p.split("\x1b[J")[0].split("\n")]
            for p in parts if "\x1b[J" in p]


def case_table(rig):
    """The table with more tags than rows under a pseudo-terminal: header and
    status stay on every frame, the pages show every tag in turn; -v goes to a
    file, or is refused while it would tear the table."""
    field = os.path.join(SOURCE, "bench", "field_tags.json")
    with open(field) as f:
        names = re.findall(r'"name": "([^"]+)"', f.read())
    rig.start_sim("--stations", "1-3", "--pattern", "--unmapped", "3:holding:130-132")
    argv = [rig.args.host, field, "--driver", rig.args.driver, "-d", rig.host_dev,
            "--page-ms", "500"]
    errors = []
    rc, screen = run_on_pty(argv, 24, 120, 6)
    if rc != 0:
        errors.append("table: exit %d" % rc)
    seen = set()
    pages = set()
    shown = frames(screen)
    for fr in shown:
        fr = [l for l in fr if l]
        if len(fr) > 23 or not fr[0].startswith("rtuhost  ") or not fr[1].startswith("scans "):
            errors.append("table: a frame of %d lines starts %s" % (len(fr), fr[:2]))
            break
        m = [re.match(r"tags (\d+)-(\d+) of (\d+), page (\d+) of (\d+)", l) for l in fr]
        m = [x for x in m if x]
        if not m:
            errors.append("table: a frame without its page line: %s" % fr[-3:])
            break
        pages.add(m[0].group(4))
        for l in fr:
            word = l.split(" ")[0]
            if word in names:
                seen.add(word)
    if len(shown) < 5 or len(pages) < 3 or seen != set(names):
        errors.append("table: %d frames, pages %s, %d of %d tags seen" % (
            len(shown), sorted(pages), len(seen), len(names)))
    # -v on the terminal would tear the table.
    rc, screen = run_on_pty(argv + ["-v"], 24, 120, 3)
    if rc != 2 or "--trace=FILE" not in screen:
        errors.append("table -v: exit %d, %s" % (rc, screen[-300:]))
    trace = rig.path("trace.log")
    rc, screen = run_on_pty(argv + ["--trace=" + trace], 24, 120, 3)
    with open(trace) as f:
        text = f.read()
    if rc != 0 or " TX " not in text or " TX " in screen or not frames(screen):
        errors.append("table --trace=FILE: exit %d, %d trace bytes, TX on the screen: %s" % (
            rc, len(text), " TX " in screen))
    rig.stop_sim()
    finish(errors)


# ---------------------------------------------------------------- the table's fit

def tmux_screen(rig, argv, columns, rows, seconds):
    """What a terminal of the given size shows after `seconds` of argv, as
    tmux renders it (a line too long for it would wrap onto the next)."""
    sock = rig.path("tmux-%dx%d.sock" % (columns, rows))
    tmux = [rig.args.tmux, "-S", sock, "-f", "/dev/null"]
    command = " ".join("'%s'" % a for a in argv) + "; sleep 30"
    subprocess.run(tmux + ["new-session", "-d", "-x", str(columns), "-y", str(rows), command],
                   check=True)
    try:
        subprocess.run(tmux + ["resize-window", "-x", str(columns), "-y", str(rows)],
                       stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        return subprocess.run(tmux + ["capture-pane", "-p"], check=True, capture_output=True,
                              text=True).stdout.splitlines()
    finally:
        subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)


def case_fit(rig):
    """The live table at 80 x 24 and 40 x 10 under tmux: name, value and
    result of every tag row are there; a value is whole, whole items and a
    mark, or #s, never cut into another number; the status is wrapped."""
    tags = [
        {"name": "temperature", "kind": "holding", "address": "10"},
        {"name": "a_rather_long_tag_name_here", "kind": "holding", "address": "20",
         "format": "s32"},
        {"name": "energy", "kind": "holding", "address": "30", "format": "f64"},
        {"name": "block", "kind": "input", "address": "40", "length": 12},
        {"name": "gone", "kind": "holding", "address": "300"},
    ]
    tag_file = rig.path("fit.json")
    with open(tag_file, "w") as f:
        json.dump({"port": {"parity": "none"}, "tags": tags}, f)
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:holding:300")
    out, _ = rig.host_once(tag_file, expect_rc=1)
    items = {}
    for t in tags:
        v = out["tags"][t["name"]]
        # Never read: a dash.
        items[t["name"]] = {"\u2014"} if v is None else \
            {str(x) for x in (v if isinstance(v, list) else [v])}
    errors = []
    argv = [rig.args.host, tag_file, "--driver", rig.args.driver, "-d", rig.host_dev,
            "-P", "none"]
    for columns, rows in ((80, 24), (40, 10)):
        screen = tmux_screen(rig, argv, columns, rows, 2.5)
        where = "%dx%d" % (columns, rows)
        heads = [i for i, l in enumerate(screen) if l.startswith("NAME ")]
        if not heads or "VALUE" not in screen[heads[0]] or "RESULT" not in screen[heads[0]] or \
                not screen[0].startswith("rtuhost") or \
                not any(l.startswith("scans ") for l in screen[1:heads[0]]):
            errors.append("%s: no header, status and column heads:\n%s" % (where,
                                                                            "\n".join(screen)))
            continue
        head = screen[heads[0]]
        value_at, result_at = head.index("VALUE"), head.index("RESULT")
        seen = 0
        for line in screen[heads[0] + 1:]:
            name = [t["name"] for t in tags if line.split(" ")[0] and
                    t["name"].startswith(line.split(" ")[0].rstrip("\u2026"))]
            if not name:
                continue
            seen += 1
            for word in line[value_at:result_at].split():
                if word not in items[name[0]] and word != "\u2026" and set(word) != {"#"}:
                    errors.append("%s: value %r of %s: %s" % (where, word, name[0], line))
            result = line[result_at:]
            want = "exception 2 (illegal data address)" if name[0] == "gone" else "1 ok"
            if not (result == want or (columns < 80 and want.startswith(result.rstrip("\u2026")))
                    or result.startswith(want)):
                errors.append("%s: result %r of %s" % (where, result, name[0]))
        if seen < (len(tags) if rows >= 24 else 2):
            errors.append("%s: %d tag rows:\n%s" % (where, seen, "\n".join(screen)))
        log("%s: %d tag rows" % (where, seen))
    rig.stop_sim()
    finish(errors)


# ---------------------------------------------------------------- Modbus TCP on a tcp:// line

def case_modbustcp(rig):
    """A Modbus TCP device (a pymodbus TCP server) behind a tcp:// line, which
    carries RTU frames: the reply is named as a Modbus TCP frame, once; the
    table's header names the line as it is, not with a baud rate."""
    port = free_port()
    slave, _ = start_pymodbus(rig, {"holding": {"0": 5}, "anyUnit": True}, "tcp:%d" % port,
                              "pymodbus-tcp")
    line = "tcp://127.0.0.1:%d" % port
    errors = []
    base = [rig.args.host, "--driver", rig.args.driver, "-d", line, "-0", "-r", "0", "-c", "2"]
    for extra in (["-1"], ["-1", "--json"]):
        rc, out, err = rig.run(base + extra, 20)
        check_sanitizers("rtuhost", err)
        if rc != 1 or err.count("looks like a Modbus TCP frame") != 1 or \
                "speaks Modbus TCP" not in err:
            errors.append("%s: exit %d, %s" % (" ".join(extra), rc, err.strip()))
    tag_file = rig.path("tcp-tags.json")
    with open(tag_file, "w") as f:
        json.dump({"tags": [{"name": "r", "kind": "holding", "address": "0", "length": 2}]}, f)
    screen = tmux_screen(rig, [rig.args.host, tag_file, "--driver", rig.args.driver, "-d", line],
                         100, 24, 2.5)
    header = screen[0] if screen else ""
    if not header.startswith("rtuhost  %s  flat" % line) or "19200" in header or \
            not any("Modbus TCP" in l for l in screen):
        errors.append("table: %s" % "\n".join(screen))
    rig.stop(slave, 5, "the pymodbus slave did not stop on SIGTERM", signal.SIGTERM)
    finish(errors)


# ---------------------------------------------------------------- pacing

def case_pace(rig):
    """rtusim --pace answers as a half-duplex line would: the request's own
    characters, the 3.5-character gap, then the reply a character at a time."""
    errors = []
    baud = 9600
    char_ms = 10 * 1000.0 / baud  # 8N1: a start, 8 data and a stop bit
    rig.start_sim("--stations", "1", "--pattern", "--pace", "--baud", str(baud))
    for count in (2, 60):
        tag_file = rig.path("pace%d.json" % count)
        with open(tag_file, "w") as f:
            json.dump({"port": {"baud": baud, "parity": "none"}, "driver": {"maxPerRequest": 64},
                       "tags": [{"name": "r", "kind": "holding", "address": "0",
                                 "length": count}]}, f)
        rc, _, err = rig.host(tag_file, "--json", "--seconds", "1", "-v", "-b", str(baud))
        waits = sorted(float(m) for m in re.findall(r" RX +\d+ .*\(([\d.]+) ms, complete\)",
                                                      err))
        want = (8 + 3.5 + 5 + 2 * count) * char_ms
        if rc != 0 or len(waits) < 3 or not want <= waits[len(waits) // 2] <= want + 15:
            errors.append("pace, %d registers: exit %d, median wait %s ms, expected %.1f to %.1f"
                          % (count, rc, waits[len(waits) // 2] if waits else None, want,
                             want + 15))
    rig.stop_sim()
    finish(errors)


# ---------------------------------------------------------------- README

def readme_commands():
    """The first shell block of the README's rtuhost and rtusim section."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text.split("\n## rtuhost and rtusim\n", 1)[1]
    m = re.search(r"```sh\n(.*?)```", section, re.S)
    return [l for l in m.group(1).splitlines() if l.strip() and not l.startswith("#")]


def case_readme(rig):
    """The README's first three commands, pasted as they stand into a shell in
    a folder that looks like the clone after the build."""
    commands = readme_commands()
    if len(commands) != 3:
        raise Failure("readme: %d commands, expected 3: %s" % (len(commands), commands))
    work = rig.path("clone")
    os.mkdir(work)
    build = os.path.dirname(os.path.dirname(os.path.abspath(rig.args.host)))
    os.symlink(build, os.path.join(work, "build"))
    os.symlink(os.path.join(SOURCE, "host"), os.path.join(work, "host"))
    # Ctrl-C goes to the terminal's whole foreground group, as when typed.
    rc, screen = run_on_pty(["bash", "-c", "\n".join(commands)], 30, 120, 6, cwd=work,
                            session=True)
    errors = []
    fr = frames(screen)
    last = [l for l in fr[-1] if l] if fr else []
    rows = [l for l in last if re.match(r"\S+\s+1 ", l)]
    if rc != 0 or not rows or any("\u2014" in l or " 1 ok" not in l for l in rows):
        errors.append("readme: exit %d, last frame:\n%s" % (rc, "\n".join(last)))
    if "stopped (signal)" not in screen or "pseudo-terminal that refuses" in screen:
        errors.append("readme: the end of the output:\n%s" % screen[-800:])
    log("readme: %d frames, %d tags read" % (len(fr), len(rows)))
    finish(errors)


CASES = {"orders": case_orders, "quick": case_quick, "mbpoll": case_mbpoll, "fit": case_fit,
         "modbustcp": case_modbustcp,
         "floats": case_floats, "modicon": case_modicon, "csv": case_csv,
         "table": case_table, "readme": case_readme, "pace": case_pace}


def main():
    return run_cases(CASES, __doc__.splitlines()[0],
                     [("--pymodbus-python", "/usr/bin/python3"), ("--tmux", "tmux")])


if __name__ == "__main__":
    sys.exit(main())
