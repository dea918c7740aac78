#!/usr/bin/env python3
"""End-to-end tests of rtuhost keeping every reply matched to its request,
against linemodel.py (a slave whose timing the test chooses) over the socat
pty pair of e2e.py's rig, and over TCP with socat as the device server.

usage: instep.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                  [--socat SOCAT] [--mbpoll MBPOLL]
CASE: late_450 | late_900 | late_1500 | late_450_r0 | same_shape | checks_refused | stray | babble | drops | refused_coil | tcp_return | soak
       [--exchanges N]  (soak: at least N exchanges, default 2000)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Failure, finish, log  # noqa: E402
import replies  # noqa: E402

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linemodel.py")


def reg_value(a):
    return (1000 + 7 * a) & 0xFFFF


def regs(name, address, length=1):
    return {"name": name, "kind": "holding", "address": str(address), "length": length}


def want_regs(tag):
    a, n = int(tag["address"]), tag.get("length", 1)
    values = [reg_value(x) for x in range(a, a + n)]
    return values if n > 1 else values[0]


def tag_file(rig, name, tags, timeout_ms=200, retry_limit=2, baud=115200, max_per_request=16):
    doc = {"port": {"baud": baud, "parity": "none", "responseTimeoutMs": timeout_ms},
           "driver": {"maxPerRequest": max_per_request, "retryLimit": retry_limit,
                      "defaultStation": 1, "writeMode": 2},
           "tags": tags}
    path = rig.path(name + ".json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


class Model:
    """linemodel.py on the slave end of the rig's pty pair."""

    def __init__(self, rig, *options, device=None):
        self.rig = rig
        rig.count += 1
        self.err = rig.path("model%d.err" % rig.count)
        rig.sim_err = self.err  # shown by the rig when a case fails
        self.dump = rig.path("model%d.json" % rig.count)
        self.proc = rig.spawn([sys.executable, MODEL, "--device", device or rig.sim_dev,
                               "--dump", self.dump] + [str(o) for o in options], log=self.err)

        def ready():
            with open(self.err) as f:
                return "linemodel: serving" in f.read()
        rig.wait_for(ready, "ready line from linemodel", self.proc)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        finally:
            self.rig.procs.remove(self.proc)
        with open(self.dump) as f:
            return json.load(f)


def run_host(rig, path, seconds, *options, timeout=None):
    argv = [rig.args.host, path, "--driver", rig.args.driver, "--device", rig.host_dev,
            "--parity", "none", "--json", "--seconds", str(seconds)] + list(options)
    rc, out, err = rig.run(argv, timeout or seconds + 20)
    e2e.check_sanitizers("rtuhost", err)
    return rc, out, err


def wrong_values(scans, want):
    """(values shown good, of them wrong, the first few wrong ones)."""
    good = wrong = 0
    shown = []
    for s in scans:
        for name, value in want.items():
            tag = s["tags"][name]
            if tag["result"] != 1:
                continue
            good += 1
            if tag["value"] != value:
                wrong += 1
                if len(shown) < 3:
                    shown.append("scan %d: %s = %s, the slave holds %s" % (
                        s["scan"], name, tag["value"], value))
    return good, wrong, shown


def fresh_good(scans, name):
    """Scans in which the tag was read good afresh (its age smaller than the scan before)."""
    return sum(1 for s in scans if s["tags"][name]["result"] == 1)


# ---------------------------------------------------------------- cases

def late_blocks(rig, late_ms, retry_limit, seconds):
    """Two blocks of 10 registers with replies of the same shape; the first one's
    replies come late_ms late (timeout 200 ms, ceiling 1600 ms, a slave that
    takes requests in order): no scan shows one block's values for the
    other's, and once the station's timeout has risen both are read good."""
    tags = [regs("a", 0, 10), regs("b", 100, 10)]
    want = {t["name"]: want_regs(t) for t in tags}
    errors = []
    path = tag_file(rig, "late", tags, retry_limit=retry_limit)
    model = Model(rig, "--late", "0:%d" % late_ms, "--turnaround-ms", "100")
    rc, out, err = run_host(rig, path, seconds, "--backoff-ms", "300")
    model.stop()
    scans = replies.scans_of(out)
    good, wrong, shown = wrong_values(scans, want)
    late = re.search(r"late replies discarded (\d+)", err)
    where = "%d ms late, retryLimit %d" % (late_ms, retry_limit)
    tail = scans[len(scans) // 2:]
    log("%s: %d scans, %d values shown good, %d wrong; %s" % (
        where, len(scans), good, wrong, late.group(0) if late else "no late reply discarded"))
    if rc != 0 or len(scans) < 3:
        errors.append("%s: exit %d, %d scans\n%s" % (where, rc, len(scans), err[-2000:]))
    errors += ["%s: %s" % (where, s) for s in shown]
    if not late:
        errors.append("%s: no late reply was discarded:\n%s" % (where, err[-1500:]))
    # A slave this late takes a while to be learnt; then both blocks are read.
    if not tail or any(all(s["tags"][n]["result"] != 1 for s in tail) for n in want):
        errors.append("%s: results in the second half: %s" % (
            where, [[s["tags"][n]["result"] for n in want] for s in tail]))
    finish(errors)


def case_late_450(rig):
    late_blocks(rig, 450, 2, 6)


def case_late_900(rig):
    late_blocks(rig, 900, 2, 12)


def case_late_1500(rig):
    late_blocks(rig, 1500, 2, 16)


def case_late_450_r0(rig):
    late_blocks(rig, 450, 0, 6)


def case_same_shape(rig):
    """Six single registers, one answered 500 ms late (timeout 200 ms), and a bit
    write into another register of the same read shape: no value of the
    register before is shown for the one after, the statistics show the line
    was found out of step, and the bit write leaves the register's other 15
    bits as they were."""
    addresses = [0, 200, 400, 600, 800, 1000]
    tags = [regs("r%d" % a, a) for a in addresses]
    tags.append({"name": "bit", "kind": "holdingBit", "address": "1200.0"})
    want = {"r%d" % a: reg_value(a) for a in addresses}
    errors = []
    for retry_limit in (2, 0):
        path = tag_file(rig, "six%d" % retry_limit, tags, retry_limit=retry_limit)
        model = Model(rig, "--late", "400:500", "--late-first", "3")
        rc, out, err = run_host(rig, path, 6, "--write", "bit=1")
        dump = model.stop()
        scans = replies.scans_of(out)
        good, wrong, shown = wrong_values(scans, want)
        where = "six registers, retryLimit %d" % retry_limit
        found = re.search(r"line checks (\d+), found out of step (\d+)", err)
        writes = [e for e in replies.events_of(out) if e.get("write") == "bit"]
        log("%s: %d scans, %d values good, %d wrong; %s; write %s; slave changed %s" % (
            where, len(scans), good, wrong, found.group(0) if found else "no line check",
            writes, dump["holding"]))
        if rc != 0 or len(scans) < 5:
            errors.append("%s: exit %d, %d scans\n%s" % (where, rc, len(scans), err[-2000:]))
            continue
        errors += ["%s: %s" % (where, s) for s in shown]
        if not found or int(found.group(2)) < 1:
            errors.append("%s: the line was never found out of step: %s" % (
                where, err[-1500:]))
        if good < len(scans) * len(addresses) // 2:
            errors.append("%s: only %d values shown good in %d scans" % (where, good, len(scans)))
        ok = [w for w in writes if w.get("result") == 1]
        # The bit write's read step and its write: bit 0 set, the other bits kept.
        if ok and dump["holding"] != {"1200": reg_value(1200) | 1}:
            errors.append("%s: write reported ok, the slave's registers changed to %s, expected "
                          "only 1200 = %d" % (where, dump["holding"], reg_value(1200) | 1))
        if not ok and dump["holding"]:
            errors.append("%s: write %s, yet the slave changed %s" % (where, writes,
                                                                       dump["holding"]))
        if not ok:
            errors.append("%s: the bit write did not succeed: %s" % (where, writes))
    finish(errors)


def case_checks_refused(rig):
    """Six single registers, the third answered 500 ms late once, from a slave
    that refuses the echo check (the other checks follow) and from one that
    answers no line check at all (the line is brought in step by silence):
    after the late reply every register is read good again, none wrong."""
    addresses = [0, 200, 400, 600, 800, 1000]
    tags = [regs("r%d" % a, a) for a in addresses]
    want = {"r%d" % a: reg_value(a) for a in addresses}
    errors = []
    # Timeout 100 ms: a check is given up 4 x the ceiling of 800 ms after it was sent.
    path = tag_file(rig, "checks", tags, timeout_ms=100)
    for checks, resync in (("no-echo", r"line checks (\d+)"),
                           ("none", r"brought in step by silence (\d+)")):
        model = Model(rig, "--checks", checks, "--late", "400:500", "--late-first", "1")
        rc, out, err = run_host(rig, path, 16)
        dump = model.stop()
        scans = replies.scans_of(out)
        good, wrong, shown = wrong_values(scans, want)
        found = re.search(resync, err)
        where = "checks %s" % checks
        log("%s: %d scans, %d values good, %d wrong; %s; slave %s" % (
            where, len(scans), good, wrong, found.group(0) if found else "not brought in step",
            dump["counts"]))
        if rc != 0 or len(scans) < 5:
            errors.append("%s: exit %d, %d scans\n%s" % (where, rc, len(scans), err[-2000:]))
            continue
        errors += ["%s: %s" % (where, s) for s in shown]
        if not found or dump["counts"]["late"] < 1:
            errors.append("%s: no late reply or never brought in step:\n%s" % (
                where, err[-1500:]))
        tail = scans[2 * len(scans) // 3:]
        unread = [n for n in want if all(s["tags"][n]["result"] != 1 for s in tail)]
        if not tail or unread:
            errors.append("%s: not read again in the last third: %s\n%s" % (
                where, unread, err[-1500:]))
    finish(errors)


def case_stray(rig):
    """A frame of the next reply's shape sent by the slave in the idle time after
    a scan, over the pty and over TCP: it is pulled off the line and counted
    as stray before the next request, never taken for its answer."""
    tags = [regs("a", 0, 4), regs("b", 100, 4)]
    want = {t["name"]: want_regs(t) for t in tags}
    path = tag_file(rig, "stray", tags, timeout_ms=100)
    errors = []
    for over in ("pty", "tcp"):
        device = rig.host_dev
        server = None
        if over == "tcp":
            port = e2e.free_port()
            server = rig.spawn([rig.args.socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                "FILE:%s,raw,echo=0" % rig.host_dev], log=rig.path("server.err"))
            time.sleep(0.3)
            device = "tcp://127.0.0.1:%d" % port
        model = Model(rig, "--unsolicited-rate", "1", "--unsolicited-after-ms", "40")
        rc, out, err = run_host(rig, path, 4, "--scan-interval-ms", "150",
                                "--device", device)
        counts = model.stop()["counts"]
        if server is not None:
            server.wait(timeout=5)
            rig.procs.remove(server)
        scans = replies.scans_of(out)
        good, wrong, shown = wrong_values(scans, want)
        stray = re.search(r"stray bytes before a request (\d+)", err)
        log("stray over %s: %d scans, %d values good, %d wrong; %d unsolicited frames sent; %s" % (
            over, len(scans), good, wrong, counts["unsolicited"],
            stray.group(0) if stray else "no stray bytes counted"))
        if rc != 0 or len(scans) < 10:
            errors.append("stray over %s: exit %d, %d scans\n%s" % (over, rc, len(scans),
                                                                   err[-2000:]))
            continue
        errors += ["stray over %s: %s" % (over, s) for s in shown]
        if counts["unsolicited"] < 10 or not stray or int(stray.group(1)) < \
                counts["unsolicited"] // 2:
            errors.append("stray over %s: %d frames sent, %s" % (
                over, counts["unsolicited"], stray.group(0) if stray else "none counted"))
        if good < 2 * len(scans) - 2:
            errors.append("stray over %s: %d of %d values good" % (over, good, 2 * len(scans)))
    finish(errors)


def case_babble(rig):
    """A line that never goes quiet for 3 s: rtuhost reports the line busy, does
    not send into the noise, keeps its --seconds and reads on once the line
    has calmed down."""
    tags = [regs("a", 0, 4), regs("b", 100, 4)]
    want = {t["name"]: want_regs(t) for t in tags}
    path = tag_file(rig, "babble", tags, timeout_ms=100)
    model = Model(rig, "--babble-from-s", "1.5", "--babble-for-s", "3")
    started = time.monotonic()
    rc, out, err = run_host(rig, path, 7, timeout=25)
    took = time.monotonic() - started
    counts = model.stop()["counts"]
    errors = []
    scans = replies.scans_of(out)
    events = replies.events_of(out)
    good, wrong, shown = wrong_values(scans, want)
    busy = re.search(r"line busy (\d+)", err)
    log("babble: exit %d after %.1f s, %d scans, %d values good, %d wrong, %d noise bursts; "
        "events %s; %s" % (rc, took, len(scans), good, wrong, counts["babbled"],
                           [e for e in events if "line" in e],
                           busy.group(0) if busy else "no line busy counted"))
    errors += shown
    if rc != 0:
        errors.append("babble: exit %d\n%s" % (rc, err[-2000:]))
    if took > 15:
        errors.append("babble: --seconds 7 ended after %.1f s" % took)
    if {"line": "busy", "limitMs": 250} not in events or {"line": "quiet"} not in events:
        errors.append("babble: events %s" % events[:10])
    if not busy:
        errors.append("babble: no line busy in the statistics:\n%s" % err[-1500:])
    last = scans[-1]["tags"] if scans else {}
    if not last or any(last[n]["result"] != 1 for n in want):
        errors.append("babble: the last scan after the noise is not good: %s" % last)
    finish(errors)


def case_drops(rig):
    """A line that loses 5 % of its replies and delays none: the response timeout
    is never raised, and replies after a timeout do not keep waiting for the
    silence floor."""
    tags = [regs("a", 0, 4), regs("b", 100, 4), regs("c", 200, 4)]
    want = {t["name"]: want_regs(t) for t in tags}
    path = tag_file(rig, "drops", tags, timeout_ms=30)
    model = Model(rig, "--drop-rate", "0.05", "--seed", "5")
    rc, out, err = run_host(rig, path, 10, "--trace")
    counts = model.stop()["counts"]
    errors = []
    scans = replies.scans_of(out)
    good, wrong, shown = wrong_values(scans, want)
    errors += shown
    raised = re.search(r"response timeout raised (\d+)", err)
    waits = [float(m) for m in re.findall(r"RX +\d+  [0-9A-F ]+  \(([\d.]+) ms, complete\)", err)]
    late_half = waits[len(waits) // 2:]
    median = statistics.median(late_half) if late_half else -1
    log("drops: %d scans, %d replies dropped, %d values good, %d wrong; %s; median reply "
        "%.1f ms in the second half" % (len(scans), counts["dropped"], good, wrong,
                                        raised.group(0) if raised else "timeout never raised",
                                        median))
    if rc != 0 or counts["dropped"] < 20:
        errors.append("drops: exit %d, %d dropped\n%s" % (rc, counts["dropped"], err[-2000:]))
    if raised:
        errors.append("drops: the timeout was raised on a line that only loses frames: %s"
                      % raised.group(0))
    if not late_half or median >= 30:
        errors.append("drops: replies wait %.1f ms (median) after the timeouts" % median)
    finish(errors)


def case_refused_coil(rig):
    """A block of 40 coils read in exact bits beside a coil the slave refuses
    (exception 2): the refused coil is never shown good, and the trace names
    what each request covers in items (the 40 coils, an FC 15 of 5)."""
    tags = [{"name": "run", "kind": "coil", "address": "0", "length": 40},
            {"name": "far", "kind": "coil", "address": "300"},
            {"name": "five", "kind": "coil", "address": "500", "length": 5}]
    path = tag_file(rig, "coils", tags, timeout_ms=100)
    model = Model(rig, "--refuse", "300")
    rc, out, err = run_host(rig, path, 3, "--trace", "--write", "five=1,0,1,1,0")
    dump = model.stop()
    errors = []
    scans = replies.scans_of(out)
    run = [int(a % 3 == 0) for a in range(40)]
    shown_far = [s["tags"]["far"] for s in scans if s["tags"]["far"]["result"] == 1]
    bad_run = [s["scan"] for s in scans
               if s["tags"]["run"]["result"] == 1 and s["tags"]["run"]["value"] != run]
    log("refused coil: %d scans, far shown good in %d, run wrong in %d; slave coils %s" % (
        len(scans), len(shown_far), len(bad_run), dump["coils"]))
    if rc != 0 or len(scans) < 5:
        errors.append("refused coil: exit %d, %d scans\n%s" % (rc, len(scans), err[-2000:]))
    if shown_far:
        errors.append("refused coil: far shown good: %s" % shown_far[:3])
    if bad_run or not any(s["tags"]["run"]["result"] == 1 for s in scans):
        errors.append("refused coil: run wrong in scans %s" % bad_run[:5])
    if not re.search(r"coil st1 bits 0-39\b", err) or re.search(r"bits 0-319", err):
        errors.append("refused coil: the 40-coil read is not traced as bits 0-39")
    if not re.search(r"write coil st1 bits 500-504", err):
        errors.append("refused coil: the FC 15 of 5 is not traced as bits 500-504:\n%s" % "\n".join(
            l for l in err.splitlines() if "500" in l)[:1500])
    if dump["coils"] != {"500": 1, "501": 0, "502": 1, "503": 1, "504": 0}:
        errors.append("refused coil: the slave's coils changed to %s" % dump["coils"])
    finish(errors)


def case_tcp_return(rig):
    """A device server that accepts and drops at once backs off like one that
    refuses (at most one try a second by default), and one that comes back is
    found: the wait between tries never passes --reconnect-max-ms."""
    import socket
    import threading
    tags = [regs("a", 0, 4)]
    want = {"a": want_regs(tags[0])}
    path = tag_file(rig, "tcpback", tags, timeout_ms=100)
    port = e2e.free_port()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    listener.settimeout(0.1)
    accepted = [0]
    stop = threading.Event()

    def drop_all():
        while not stop.is_set():
            try:
                c, _ = listener.accept()
            except socket.timeout:
                continue
            accepted[0] += 1
            c.close()
    dropper = threading.Thread(target=drop_all)
    dropper.start()
    trace = rig.path("tcp.trace")
    out_path = rig.path("tcp.out")
    with open(out_path, "w") as out_file:
        p = rig.spawn([rig.args.host, path, "--driver", rig.args.driver, "--device",
                       "tcp://127.0.0.1:%d" % port, "--json", "--seconds", "7",
                       "--trace-file", trace], stdout=out_file, stderr=subprocess.PIPE, text=True)
    time.sleep(3)
    stop.set()
    dropper.join()
    listener.close()
    drops = accepted[0]
    model = Model(rig)
    server = rig.spawn([rig.args.socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                        "FILE:%s,raw,echo=0" % rig.host_dev], log=rig.path("server.err"))
    try:
        _, err = p.communicate(timeout=20)
    finally:
        rig.procs.remove(p)
    model.stop()
    server.wait(timeout=5)
    rig.procs.remove(server)
    with open(out_path) as f:
        out = f.read()
    with open(trace) as f:
        waits = [int(w) for w in re.findall(r"next try in (\d+) ms", f.read())]
    scans = replies.scans_of(out)
    good, wrong, shown = wrong_values(scans, want)
    late_good = [s for s in scans if s["t"] > 3.5 and s["tags"]["a"]["result"] == 1]
    log("tcp return: %d connections accepted and dropped in 3 s; waits %s; %d scans good "
        "after the server came back, %d wrong" % (drops, sorted(set(waits)), len(late_good),
                                                  wrong))
    errors = list(shown)
    if p.returncode != 0:
        errors.append("tcp return: exit %d\n%s" % (p.returncode, err[-1500:]))
    if drops > 8:
        errors.append("tcp return: %d connections in 3 s to a server that drops them" % drops)
    if not waits or max(waits) > 1000:
        errors.append("tcp return: waits between tries %s" % waits)
    if len(late_good) < 3:
        errors.append("tcp return: %d good scans after the server came back" % len(late_good))
    finish(errors)


SOAK_TAGS = (
    # Several blocks of the same shape with values of their own, single
    # registers of one shape, exact bits, and the targets of the writes.
    [regs("blk%d" % a, a, 8) for a in (0, 100, 200, 300)] +
    [regs("one%d" % a, a) for a in (500, 600, 700, 800)] +
    [{"name": "coils", "kind": "coil", "address": "1000", "length": 16},
     {"name": "flag", "kind": "holdingBit", "address": "900.5"},
     regs("word", 950)])


def soak_expected(memory, tag):
    """What the slave holds for a tag, given its writes so far (`memory`)."""
    kind = tag["kind"]
    if kind == "coil":
        a, n = int(tag["address"]), tag["length"]
        return [memory.get(("c", x), int(x % 3 == 0)) for x in range(a, a + n)]
    if kind == "holdingBit":
        r, b = (int(x) for x in tag["address"].split("."))
        return (memory.get(("h", r), reg_value(r)) >> b) & 1
    a, n = int(tag["address"]), tag.get("length", 1)
    values = [memory.get(("h", x), reg_value(x)) for x in range(a, a + n)]
    return values if n > 1 else values[0]


def soak_round(rig, path, seconds, writes, memory, totals):
    """One rtuhost run; returns the values shown good that the slave did not hold."""
    argv = [rig.args.host, path, "--driver", rig.args.driver, "--device", rig.host_dev,
            "--parity", "none", "--json", "--seconds", str(seconds), "--scan-interval-ms", "20",
            "--backoff-ms", "200", "--silence-ms", "5"]
    for name, value in writes:
        argv += ["--write", "%s=%s" % (name, value)]
    out_path = rig.path("round.out")
    with open(out_path, "w") as out_file:
        p = rig.spawn(argv, stdout=out_file, stderr=subprocess.PIPE, text=True)
    try:
        _, err = p.communicate(timeout=seconds + 30)
    finally:
        rig.procs.remove(p)
    e2e.check_sanitizers("rtuhost", err)
    if p.returncode != 0:
        raise Failure("soak round: exit %d\n%s" % (p.returncode, err[-2000:]))
    tags = {t["name"]: t for t in SOAK_TAGS}
    pending = {name: value for name, value in writes}  # may or may not be on the slave yet
    wrong = []
    with open(out_path) as f:
        for line in f:
            doc = json.loads(line)
            if "write" in doc and "result" in doc:
                name = doc["write"]
                value = pending.pop(name, None)
                if doc["result"] == 1:
                    soak_apply(memory, tags[name], value)
                    totals["writes ok"] += 1
                else:
                    totals["writes failed"] += 1
                    totals.setdefault("unsure", set()).add(name)
                continue
            if "scan" not in doc:
                continue
            totals["scans"] += 1
            for name, tag in doc["tags"].items():
                if tag["result"] != 1:
                    continue
                totals["values good"] += 1
                want = soak_expected(memory, tags[name])
                if tag["value"] == want:
                    continue
                # A write on its way: the old value or the new one.
                if any(soak_touches(tags[w], tags[name]) for w in pending) or \
                        any(soak_touches(tags[w], tags[name]) for w in totals.get("unsure", ())):
                    continue
                wrong.append("scan %d: %s = %s, the slave holds %s" % (
                    doc["scan"], name, tag["value"], want))
    for key, pattern in (("exchanges", r"exchanges (\d+)"),
                         ("late replies discarded", r"late replies discarded (\d+)"),
                         ("stray", r"stray bytes before a request (\d+)"),
                         ("line checks", r"line checks (\d+)"),
                         ("found out of step", r"found out of step (\d+)"),
                         ("garbled", r"garbled replies (\d+)")):
        m = re.search(pattern, err)
        totals[key] += int(m.group(1)) if m else 0
    return wrong


def soak_apply(memory, tag, value):
    if tag["kind"] == "holdingBit":
        r, b = (int(x) for x in tag["address"].split("."))
        old = memory.get(("h", r), reg_value(r))
        memory[("h", r)] = (old & ~(1 << b)) | (int(value) << b)
    else:
        memory[("h", int(tag["address"]))] = int(value)


def soak_touches(written, read):
    """Whether a write of `written` may change what `read` shows."""
    def regs_of(t):
        if t["kind"] == "holdingBit":
            return {int(t["address"].split(".")[0])}
        if t["kind"] == "holding":
            a = int(t["address"])
            return set(range(a, a + t.get("length", 1)))
        return set()
    return bool(regs_of(written) & regs_of(read))


def line_soak(rig, exchanges, seed=7):
    """The line model: replies late by 0 to 3 x the timeout ceiling now and then,
    sometimes sent twice, sometimes followed by an unsolicited frame of the
    same shape in the idle time, over several same-shape blocks with values of
    their own, with register and register-bit writes in every round. No value
    shown good differs from the slave's memory, and every write reported ok is
    on the slave with nothing else changed. Prints the discards, the times
    rtuhost found itself out of step and the scan rate against a clean line."""
    import random
    rng = random.Random(seed)
    # Rounds without retries and with two: without, a late answer meets
    # other requests' windows at once.
    paths = [tag_file(rig, "soak%d" % r, SOAK_TAGS, timeout_ms=20, retry_limit=r) for r in (0, 2)]
    path = paths[1]
    ceiling = 8 * 20
    errors = []

    clean = {"scans": 0, "values good": 0, "writes ok": 0, "writes failed": 0, "exchanges": 0,
             "late replies discarded": 0, "stray": 0, "line checks": 0, "found out of step": 0,
             "garbled": 0}
    memory = {}
    model = Model(rig, "--seed", seed, "--turnaround-ms", "8")
    started = time.monotonic()
    wrong = soak_round(rig, path, 5, [], memory, clean)
    clean_rate = clean["scans"] / (time.monotonic() - started)
    dump = model.stop()
    errors += ["clean line: " + w for w in wrong[:3]]

    totals = dict(clean, **{k: 0 for k in clean})
    # A slave that takes 8 ms to answer, beyond the silence floor of 5 ms:
    # a late answer is not followed at once by the next. Requests that come
    # while it makes a late reply wait in turn, so backlogs of late answers
    # build up, later than the 4 x ceiling after which an unanswered line
    # check is given up.
    model = Model(rig, "--seed", seed, "--turnaround-ms", "8",
                  "--late-rate", "0.01", "--late-max-ms", 3 * ceiling,
                  "--double-rate", "0.005", "--unsolicited-rate", "0.15",
                  "--unsolicited-after-ms", "8")
    started = time.monotonic()
    rounds = 0
    while totals["exchanges"] < exchanges:
        rounds += 1
        writes = [("word", rng.randrange(65536)), ("flag", rng.randrange(2))]
        wrong = soak_round(rig, paths[rounds % 2], 8, writes, memory, totals)
        # The slave may still be answering the last round's late requests.
        time.sleep(3 * ceiling / 1000.0 + 0.5)
        errors += ["round %d: %s" % (rounds, w) for w in wrong[:3]]
        if len(errors) > 10:
            break
    took = time.monotonic() - started
    dump = model.stop()
    counts = dump["counts"]
    # Every ok write is on the slave and nothing else changed; a write that
    # failed may or may not have been carried out.
    slave = {("h", int(a)): v for a, v in dump["holding"].items()}
    slave.update({("c", int(a)): v for a, v in dump["coils"].items()})
    unsure = {950, 900} if totals.get("unsure") else set()
    for key in set(slave) | set(memory):
        if key[1] in unsure:
            continue
        want = memory.get(key, reg_value(key[1]) if key[0] == "h" else int(key[1] % 3 == 0))
        got = slave.get(key, reg_value(key[1]) if key[0] == "h" else int(key[1] % 3 == 0))
        if got != want:
            errors.append("the slave's %s %d is %d, expected %d" % (
                "register" if key[0] == "h" else "coil", key[1], got, want))
    rate = totals["scans"] / took
    log("line model: %d exchanges in %d rounds, %.0f s; %d values shown good, %d writes ok, "
        "%d failed; slave: %d late, %d doubled, %d unsolicited; rtuhost: %d late replies "
        "discarded, %d stray, %d garbled, %d line checks, found out of step %d; %.1f scans/s "
        "against %.1f on a clean line" % (
            totals["exchanges"], rounds, took, totals["values good"], totals["writes ok"],
            totals["writes failed"], counts["late"], counts["doubled"], counts["unsolicited"],
            totals["late replies discarded"], totals["stray"], totals["garbled"],
            totals["line checks"], totals["found out of step"], rate, clean_rate))
    if totals["values good"] < totals["scans"] * len(SOAK_TAGS) // 2:
        errors.append("only %d values shown good in %d scans" % (totals["values good"],
                                                                 totals["scans"]))
    if totals["writes ok"] < rounds:
        errors.append("%d writes ok in %d rounds" % (totals["writes ok"], rounds))
    finish(errors)


def case_soak(rig):
    line_soak(rig, int(rig.args.exchanges))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    return e2e.run_cases(CASES, __doc__.splitlines()[0], [("--exchanges", "2000")])


if __name__ == "__main__":
    sys.exit(main())
