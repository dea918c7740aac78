#!/usr/bin/env python3
"""End-to-end tests of rtuhost's reply rules and write results, over the same
socat pty pair as e2e.py (whose rig and checks they use), and of the line over
TCP with socat standing in for a serial device server.

usage: replies.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                  [--socat SOCAT] [--mbpoll MBPOLL]
CASE: late | ceiling | garbled | short | writes_own | request_backoff | tcp
"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Failure, finish, log  # noqa: E402


def holding(a, station=1):
    """What the pattern puts in holding register `a` of `station`."""
    return (a * 7 + station) & 0xFFFF


def tag_file(rig, name, tags, timeout_ms=100, retry_limit=2):
    """A flat tag file on station 1 with these tags."""
    doc = {"port": {"baud": 19200, "parity": "none", "responseTimeoutMs": timeout_ms},
           "driver": {"maxPerRequest": 16, "retryLimit": retry_limit, "defaultStation": 1,
                      "writeMode": 2},
           "tags": tags}
    path = rig.path(name + ".json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


def reg(name, address, length=1):
    return {"name": name, "kind": "holding", "address": str(address), "length": length}


def scans_of(out):
    return [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]


def events_of(out):
    """The event lines, without the time each carries (e2e_silent checks it)."""
    return [{k: v for k, v in json.loads(line).items() if k not in ("time", "t")}
            for line in out.splitlines()
            if line.startswith("{") and not line.startswith('{"scan"')]


def check_never_wrong(scans, want, errors, where):
    """No scan shows a good value that the slave does not hold."""
    wrong = 0
    for s in scans:
        for name, value in want.items():
            got = s["tags"][name]
            if got["result"] == 1 and got["value"] != value:
                wrong += 1
                if wrong <= 3:
                    errors.append("%s: scan %d shows %s = %s as good, the slave holds %s" % (
                        where, s["scan"], name, got["value"], value))
    return wrong


def background_host(rig, path, *options):
    argv = [rig.args.host, path, "--driver", rig.args.driver, "--parity", "none"] + list(options)
    return rig.spawn(argv, stdout=__import__("subprocess").PIPE,
                     stderr=__import__("subprocess").PIPE, text=True)


def collect(rig, p, timeout):
    try:
        out, err = p.communicate(timeout=timeout)
    except Exception:
        p.kill()
        p.communicate()
        raise Failure("rtuhost did not end within %s s" % timeout)
    finally:
        rig.procs.remove(p)
    e2e.check_sanitizers("rtuhost", err)
    return p.returncode, out, err


# ---------------------------------------------------------------- cases

def case_late(rig):
    """A block answered 180 ms late (timeout 100 ms) beside one of the same shape:
    the late reply is discarded in the guard time, never taken for the
    neighbour's answer; the station's timeout is raised until the late block is
    read, and lowered again once the slave answers promptly. Then 300 ms late."""
    path = tag_file(rig, "late", [reg("slow", 50), reg("far", 500)])
    want = {"slow": holding(50), "far": holding(500)}
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--late", "1:holding:50", "--late-ms", "180")
    p = background_host(rig, path, "--device", rig.host_dev, "--json", "--seconds", "7",
                        "--trace", "--backoff-ms", "200")
    time.sleep(3.5)
    # The same slave, now prompt: the raised timeout comes down again.
    rig.stop_sim()
    rig.start_sim("--stations", "1", "--pattern")
    rc, out, err = collect(rig, p, 20)
    rig.stop_sim()
    scans = scans_of(out)
    if rc != 0 or len(scans) < 10:
        raise Failure("late: exit %d, %d scans\n%s" % (rc, len(scans), err[-3000:]))
    wrong = check_never_wrong(scans, want, errors, "late")
    late = len(re.findall(r"late reply [\d.]+ ms after the request", err))
    raised = re.search(r"response timeout raised (\d+), lowered (\d+)", err)
    good_slow = [s["scan"] for s in scans if s["tags"]["slow"]["result"] == 1]
    log("late: %d scans, %d late replies discarded, slow read good in %d scans, %d wrong "
        "values; %s" % (len(scans), late, len(good_slow), wrong,
                        raised.group(0) if raised else "timeout never raised"))
    if late < 1 or "late replies discarded" not in err:
        errors.append("late: no late reply was discarded and counted:\n%s" % err[-2000:])
    if not raised or int(raised.group(1)) < 1 or int(raised.group(2)) < 1:
        errors.append("late: the timeout was not raised and lowered again: %s"
                      % (raised.group(0) if raised else err[-1500:]))
    if len(good_slow) < 3:
        errors.append("late: the late block was read good in %d scans only" % len(good_slow))
    if any(s["tags"]["far"]["result"] != 1 for s in scans[1:]):
        errors.append("late: the prompt block failed in scans %s" % [
            s["scan"] for s in scans[1:] if s["tags"]["far"]["result"] != 1][:10])

    # Later than the guard of a station never seen late (twice the timeout):
    # the first reply after the timeout tells what the station needs.
    rig.start_sim("--stations", "1", "--pattern", "--late", "1:holding:50", "--late-ms", "300")
    rc, out, err = rig.host(path, "--json", "--seconds", "3", "--trace")
    rig.stop_sim()
    scans = scans_of(out)
    wrong = check_never_wrong(scans, want, errors, "300 ms late")
    raised = re.search(r"response timeout raised (\d+), lowered \d+ \(now station 1 (\d+) ms\)",
                       err)
    log("300 ms late: %d scans, %d wrong values; %s" % (
        len(scans), wrong, raised.group(0) if raised else "timeout not raised"))
    if rc != 0 or len(scans) < 5 or not raised or int(raised.group(2)) < 300:
        errors.append("300 ms late: exit %d, %d scans, %s" % (rc, len(scans), err[-1500:]))
    if any(s["tags"]["slow"]["result"] != 1 for s in scans[2:]):
        errors.append("300 ms late: the late block failed after the first scans")
    finish(errors)


def case_ceiling(rig):
    """A ceiling below the slave's lateness: the late block never reads good, its
    late replies are discarded every time in the guard (by what the station has
    been seen to need, or as set), and the neighbour always reads right."""
    path = tag_file(rig, "ceiling", [reg("slow", 50), reg("far", 500)])
    want = {"slow": holding(50), "far": holding(500)}
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--late", "1:holding:50", "--late-ms", "180")
    rc, out, err = rig.host(path, "--json", "--seconds", "4",
                            "--trace", "--timeout-max-ms", "120", "--backoff-ms", "0")
    scans = scans_of(out)
    if rc != 0 or len(scans) < 2:
        raise Failure("ceiling: exit %d, %d scans\n%s" % (rc, len(scans), err[-3000:]))
    check_never_wrong(scans, want, errors, "ceiling")
    if any(s["tags"]["slow"]["result"] == 1 for s in scans):
        errors.append("ceiling: the late block read good above its ceiling")
    if any(s["tags"]["far"]["result"] != 1 for s in scans):
        errors.append("ceiling: the prompt block failed")
    if "timeout 120 ms" not in err or "(now station 1 120 ms)" not in err:
        errors.append("ceiling: the timeout did not stop at 120 ms:\n%s" % err[-1500:])
    # The guard as set: 400 ms keeps every late reply out of the next wait.
    rc, out, err = rig.host(path, "--json", "--seconds", "3",
                            "--trace", "--timeout-max-ms", "120", "--guard-ms", "400",
                            "--backoff-ms", "0")
    scans = scans_of(out)
    check_never_wrong(scans, want, errors, "guard 400 ms")
    if not re.search(r"late reply [\d.]+ ms after the request \(timeout \d+ ms, guard 400 ms\)",
                     err):
        errors.append("guard 400 ms: no late reply discarded in it:\n%s" % err[-1500:])
    rig.stop_sim()
    finish(errors)


def case_garbled(rig):
    """Bytes right behind a reply make it garbled: it is not accepted, the line is
    drained, and the retry reads the value."""
    path = tag_file(rig, "garbled", [reg("g", 400), reg("other", 5)], timeout_ms=200)
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--trailing", "1:holding:400")
    out, err = rig.host_once(path, "--trace")
    rig.stop_sim()
    if out["tags"] != {"g": holding(400), "other": holding(5)}:
        errors.append("garbled: values %s" % out["tags"])
    if "garbled: more bytes followed at once" not in err or "garbled replies 1" not in err:
        errors.append("garbled: not reported:\n%s" % err[-2000:])
    if not re.search(r"drained until quiet", err):
        errors.append("garbled: the line was not drained")
    finish(errors)


def case_short(rig):
    """A reply whose byte count says it is complete but holds fewer registers than
    asked fails at once on every try, not at the timeout."""
    path = tag_file(rig, "short", [reg("shorty", 300, 4), reg("other", 5)], timeout_ms=1000)
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--short-reply", "1:holding:300-303")
    start = time.monotonic()
    out, err = rig.host_once(path, "--trace", expect_rc=1)
    took = time.monotonic() - start
    rig.stop_sim()
    tries = [line for line in err.splitlines()
             if re.match(r"^\s*[\d.]+ RX +11 .*\(([\d.]+) ms, complete\)", line)]
    log("short: %d short replies, run took %.2f s with a 1000 ms timeout" % (len(tries), took))
    if out["failed"] != ["shorty"] or out["tags"].get("other") != holding(5):
        errors.append("short: failed %s, tags %s" % (out["failed"], out["tags"]))
    if out.get("why", {}).get("shorty", {}).get("result") != 71:
        errors.append("short: shorty fails with %s, expected 71" % out.get("why"))
    if len(tries) < 3:
        errors.append("short: %d replies of 11 bytes ended complete:\n%s" % (len(tries),
                                                                            err[-2000:]))
    if took > 2.5:  # three tries at the full timeout would take 3 s and more
        errors.append("short: the short reply waited for the timeout (%.2f s)" % took)
    finish(errors)


def case_writes_own(rig):
    """Every write has its own result: a coil write refused in one of its four
    requests fails naming that part; of two writes of one tag the second gives up
    alone; three writes of one tag are a valid JSON list."""
    errors = []
    tags = [{"name": "coils", "kind": "coil", "address": "10", "length": 4}]
    path = tag_file(rig, "coils", tags)
    # One FC 5 request a coil: the parts before the refused one are written.
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:coils:12")
    out, err = rig.host_once(path, "--no-multiple-coils", "--write", "coils=1,1,1,1",
                             expect_rc=1)
    dump = rig.stop_sim()
    w = out.get("writes")
    if not isinstance(w, list) or len(w) != 1 or w[0].get("result") != 73 or \
            w[0].get("exception") != {"code": 2, "name": "illegal data address"} or \
            "coil at 12" not in w[0].get("why", ""):
        errors.append("refused coil: writes %s" % w)
    if "coils (write 1,1,1,1: exception 2" not in err:
        errors.append("refused coil: the failure is not named:\n%s" % err[-1500:])
    # The pattern holds 0, 0, 1, 0 at coils 10..13: the two before the refused
    # one were written, the refused one is untouched.
    coils = dump["stations"]["1"].get("coils", {})
    if coils.get("10") != 1 or coils.get("11") != 1 or "12" in coils:
        errors.append("refused coil: the slave's coils changed to %s" % coils)
    log("refused coil: %s; slave coils changed %s" % (w[0] if w else None, coils))
    # rtuhost's default, one FC 15 frame: the slave refuses it whole.
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:coils:12")
    out, err = rig.host_once(path, "--write", "coils=1,1,1,1", expect_rc=1)
    dump = rig.stop_sim()
    w = out.get("writes")
    if not isinstance(w, list) or len(w) != 1 or w[0].get("result") != 73 or \
            w[0].get("exception") != {"code": 2, "name": "illegal data address"}:
        errors.append("refused FC 15 write: writes %s" % w)
    coils = dump["stations"]["1"].get("coils", {})
    if coils:
        errors.append("refused FC 15 write: the slave's coils changed to %s" % coils)

    # Two writes of one tag; the slave falls silent after two reads and the
    # first write, so the second gives up.
    path = tag_file(rig, "twice", [reg("r", 5)], retry_limit=1)
    rig.start_sim("--stations", "1", "--pattern", "--silent-after", "3")
    out, err = rig.host_once(path, "--write", "r=111", "--write",
                             "r=222", expect_rc=1)
    dump = rig.stop_sim()
    w = out.get("writes")
    results = [(x.get("write"), x.get("value"), x.get("result")) for x in w or []]
    if results != [("r", "111", 1), ("r", "222", 43)]:
        errors.append("two writes: results %s" % results)
    if dump["stations"]["1"].get("holding", {}).get("5") != 111:
        errors.append("two writes: the slave holds %s" % dump["stations"]["1"])
    if "r (write 222: 43" not in err:
        errors.append("two writes: the failed write is not named:\n%s" % err[-1500:])

    # Three writes of one tag: the driver's queue keeps the newest of the two
    # waiting ones, and the middle write says it was replaced.
    rig.start_sim("--stations", "1", "--pattern")
    out, err = rig.host_once(path, "--write", "r=1", "--write", "r=2",
                             "--write", "r=3", expect_rc=1)
    dump = rig.stop_sim()
    w = out.get("writes") or []
    results = [x.get("result") for x in w]
    if results != [1, "discarded", 1] or "replaced" not in w[1].get("why", ""):
        errors.append("three writes: %s" % w)
    if dump["stations"]["1"].get("holding", {}).get("5") != 3 or out["tags"]["r"] != 3:
        errors.append("three writes: slave %s, shown %s" % (dump["stations"]["1"], out["tags"]))
    finish(errors)


def case_request_backoff(rig):
    """A block the slave never answers backs off alone: its station stays online
    and the other blocks are read in every scan."""
    path = tag_file(rig, "dead", [reg("a", 5), reg("dead", 200), reg("b", 500)])
    errors = []
    rig.start_sim("--stations", "1", "--pattern", "--unanswered", "1:holding:200")
    rc, out, err = rig.host(path, "--json", "--seconds", "4",
                            "--trace")
    rig.stop_sim()
    scans = scans_of(out)
    if rc != 0 or len(scans) < 8:
        raise Failure("request back-off: exit %d, %d scans\n%s" % (rc, len(scans), err[-2000:]))
    for s in scans:
        if s["offline"]:
            errors.append("request back-off: scan %d shows station(s) %s offline" % (
                s["scan"], s["offline"]))
            break
        for name in ("a", "b"):
            if s["scan"] > 1 and s["tags"][name]["result"] != 1:
                errors.append("request back-off: scan %d shows %s as %s" % (
                    s["scan"], name, s["tags"][name]))
    events = events_of(out)
    if not any(e.get("backedOff") is True and e.get("station") == 1 for e in events):
        errors.append("request back-off: no event for the request backed off: %s" % events)
    dead_tx = len([line for line in err.splitlines()
                   if e2e.TX.match(line) and " 01 03 00 C8 00 01 " in line + " "])
    # Three tries, then probes after 1, 2 (and perhaps 4) s.
    if not 3 <= dead_tx <= 6:
        errors.append("request back-off: the dead block went on the line %d times" % dead_tx)
    if "requests backed off alone 1" not in err:
        errors.append("request back-off: not in the statistics:\n%s" % err[-800:])
    log("request back-off: %d scans, dead block sent %d times" % (len(scans), dead_tx))
    finish(errors)


def case_tcp(rig):
    """RTU over TCP: socat stands in for a serial device server in front of the pty
    with rtusim behind it. The values are read as over the line; when the
    connection drops in the middle of the run, rtuhost reconnects and reads on."""
    path = tag_file(rig, "tcp", [reg("a", 5, 3), reg("b", 500),
                                 {"name": "c", "kind": "coil", "address": "3", "length": 5}])
    want = {"a": [holding(5), holding(6), holding(7)], "b": holding(500),
            "c": [int(a % 3 == 0) for a in range(3, 8)]}
    port = e2e.free_port()
    device = "tcp://127.0.0.1:%d" % port
    errors = []

    def listening():
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                if cols[1].endswith(":%04X" % port) and cols[3] == "0A":
                    return True
        return False

    def server():
        """The device server: one TCP connection to the host end of the pty pair."""
        p = rig.spawn([rig.args.socat, "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                       "FILE:%s,raw,echo=0" % rig.host_dev], log=rig.path("server.err"))
        rig.wait_for(listening, "socat listening on port %d" % port, p)
        return p

    # Nothing listening: a connect error, exit 3.
    rc, _, err = rig.run([rig.args.host, path, "--driver", rig.args.driver, "-d", device,
                          "--once"], 10)
    if rc != 3 or "cannot connect to %s" % device not in err:
        errors.append("tcp, no server: exit %d, %s" % (rc, err.strip()))

    rig.start_sim("--stations", "1", "--pattern")
    srv = server()
    out, err = rig.host_once(path, "--device", device)
    if out["tags"] != want:
        errors.append("tcp --once: %s, expected %s" % (out["tags"], want))
    srv.wait(timeout=5)  # socat ends with the connection
    rig.procs.remove(srv)

    srv = server()
    p = background_host(rig, path, "--device", device, "--json", "--seconds", "6",
                        "--backoff-ms", "300")
    time.sleep(2)
    srv.terminate()  # the device server goes away in the middle of the run
    srv.wait(timeout=5)
    rig.procs.remove(srv)
    time.sleep(1)
    srv = server()
    rc, out, err = collect(rig, p, 20)
    rig.stop_sim()
    scans = scans_of(out)
    events = events_of(out)
    down = [e for e in events if e.get("up") is False]
    up = [e for e in events if e.get("up") is True]
    m = re.search(r"connection lost (\d+), reconnected (\d+), failed reconnects (\d+)", err)
    log("tcp: %d scans; %s" % (len(scans), m.group(0) if m else "no connection statistics"))
    if rc != 0 or len(scans) < 5:
        raise Failure("tcp drop: exit %d, %d scans\n%s" % (rc, len(scans), err[-2000:]))
    if len(down) != 1 or len(up) != 1 or not m or m.group(1) != "1" or m.group(2) != "1":
        errors.append("tcp drop: events down %s up %s; %s" % (down, up, err[-1000:]))
    last = scans[-1]["tags"]
    for name, value in want.items():
        if last[name]["result"] != 1 or last[name]["value"] != value:
            errors.append("tcp drop: after the reconnect %s is %s" % (name, last[name]))
    check_never_wrong(scans, want, errors, "tcp drop")
    finish(errors)


CASES = {"late": case_late, "ceiling": case_ceiling, "garbled": case_garbled,
         "short": case_short, "writes_own": case_writes_own,
         "request_backoff": case_request_backoff, "tcp": case_tcp}


def main():
    return e2e.run_cases(CASES, __doc__.splitlines()[0])


if __name__ == "__main__":
    sys.exit(main())
