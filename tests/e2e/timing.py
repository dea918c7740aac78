#!/usr/bin/env python3
"""End-to-end tests of rtuhost's line timing over e2e.py's socat pty pair: the
frame gap kept before every request, replies that come one byte at a time
read whole, and rtusim serving a pty pair of its own (--pty).

usage: timing.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                 [--socat SOCAT] [--mbpoll MBPOLL]
CASE: gap | bytewise | pty
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import finish, log  # noqa: E402

LINES = e2e.LINES


def early_requests(rig):
    """rtusim --strict-gap's count of requests that started inside the gap."""
    with open(rig.sim_err) as f:
        m = re.search(r"early requests (\d+)", f.read())
    return None if m is None else int(m.group(1))


def case_gap(rig):
    """A slave that leaves every request unanswered that starts less than the frame
    gap after its reply: every request of a run is answered, at line pace and with
    replies arriving whole, below and above 19200 baud (fixed 1750 us gap)."""
    errors = []
    runs = [  # (what, baud, rtusim timing options)
        ("19200 baud, line pace", "19200", ["--pace"]),
        ("115200 baud, line pace", "115200", ["--pace"]),
        ("115200 baud, whole replies", "115200", []),
        ("9600 baud, whole replies", "9600", []),
    ]
    for what, baud, timing in runs:
        rig.start_sim("--stations", "1-3", "--pattern", "--strict-gap", "--baud", baud, *timing)
        rc, out, err = rig.host(LINES, "--baud", baud, "--json", "--seconds", "1")
        rig.stop_sim()
        early = early_requests(rig)
        scans = [json.loads(line) for line in out.splitlines() if line.startswith('{"scan"')]
        last = scans[-1] if scans else {}
        log("gap: %s: %d exchanges, %s early" % (what, last.get("exchanges", 0), early))
        if early != 0:
            errors.append("%s: %s requests started inside the frame gap" % (what, early))
        if len(scans) < 5 or last.get("retries") != 0 or last.get("failures"):
            errors.append("%s: exit %d, %d scans, last %s\n%s" % (
                what, rc, len(scans), {k: v for k, v in last.items() if k != "tags"},
                err[-1500:]))
    finish(errors)


def case_bytewise(rig):
    """Replies written one byte at a time, at the line's pace and slower than it:
    each is read whole, nothing fails, nothing is sent twice."""
    tags = e2e.read_tags(LINES)
    stations = e2e.pattern_stations([1, 2, 3])
    errors = []
    runs = [  # (what, baud, rtusim timing options)
        ("19200 baud, line pace", "19200", ["--pace"]),
        ("9600 baud, line pace", "9600", ["--pace"]),
        ("115200 baud, a byte every 2 ms", "115200", ["--burst", "1", "--burst-pause-ms", "2"]),
        ("19200 baud, line pace and 5 ms after each byte", "19200",
         ["--pace", "--burst", "1", "--burst-pause-ms", "5"]),
    ]
    for what, baud, timing in runs:
        rig.start_sim("--stations", "1-3", "--pattern", "--baud", baud, *timing)
        out, err = rig.host_once(LINES, "--baud", baud, "--trace")
        rig.stop_sim()
        e2e.check_scan(out, tags, lambda t: stations[t["station"]], errors, what)
        again, results = e2e.line_tries(err)
        if again or not results or any(r != 1 for r in results):
            errors.append("%s: frames sent again %s, results %s" % (what, again[:3], results))
    finish(errors)


def case_pty(rig):
    """rtusim --pty: masters open its link one after the other (one closing its end
    hangs nothing up), read the right values at line pace and keep the frame gap;
    the link goes at exit, and a file in its place is left alone."""
    tags = e2e.read_tags(LINES)
    stations = e2e.pattern_stations([1, 2, 3])
    errors = []
    link = rig.path("own.pty")
    err_path = rig.path("pty-sim.err")
    for what, baud in (("19200 baud", "19200"), ("115200 baud", "115200")):
        sim = rig.spawn([rig.args.sim, "--pty", link, "--baud", baud, "--stations", "1-3",
                         "--pattern", "--pace", "--strict-gap"], log=err_path)
        rig.wait_for(lambda: os.path.islink(link), "the --pty link", sim)
        rig.host_dev, socat_end = link, rig.host_dev
        try:
            for run in (1, 2):
                out, _ = rig.host_once(LINES, "--baud", baud)
                e2e.check_scan(out, tags, lambda t: stations[t["station"]], errors,
                               "%s, master %d" % (what, run))
        finally:
            rig.host_dev = socat_end
        sim.terminate()
        rc = sim.wait(timeout=5)
        rig.procs.remove(sim)
        with open(err_path) as f:
            text = f.read()
        m = re.search(r"early requests (\d+)", text)
        log("pty: %s: exit %d, early %s, link left %s" % (
            what, rc, m and m.group(1), os.path.lexists(link)))
        if rc != 0 or m is None or m.group(1) != "0":
            errors.append("%s: exit %d, early requests %s\n%s" % (
                what, rc, m and m.group(1), text[-1500:]))
        if os.path.lexists(link):
            errors.append("%s: the link outlived rtusim" % what)
    # A file where the link would go is no link to replace; --pty is a device of
    # its own, given instead of --device or --tcp.
    with open(link, "w") as f:
        f.write("keep")
    for what, extra, want_rc, want_text in (
            ("a file in the way", [], 3, "exists"),
            ("with --device", ["--device", rig.sim_dev], 2, "--device"),
            ("with --tcp", ["--tcp", "0"], 2, "--tcp")):
        rc, _, err = rig.run([rig.args.sim, "--pty", link, "--stations", "1"] + extra,
                             timeout=10)
        with open(link) as f:
            kept = f.read() == "keep"
        log("pty: %s: exit %d, file kept %s" % (what, rc, kept))
        if rc != want_rc or not kept or want_text not in err:
            errors.append("%s: exit %d (expected %d), file kept %s: %s" % (
                what, rc, want_rc, kept, err.strip()))
    finish(errors)


CASES = {"gap": case_gap, "bytewise": case_bytewise, "pty": case_pty}


def main():
    return e2e.run_cases(CASES, __doc__.splitlines()[0])


if __name__ == "__main__":
    sys.exit(main())
