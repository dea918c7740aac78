#!/usr/bin/env python3
"""End-to-end tests of finding a device with rtuhost: the scan of stations
1..247, the trial of baud rates on one station, report server id, read device
identification and the diagnostics echo, against rtusim and a pymodbus slave
that were told what to answer.

usage: finding.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                  [--socat SOCAT] [--pymodbus-python PYTHON]
CASE: scan | serial | identity | pymodbus
"""

import json
import os
import select
import sys
import termios
import threading
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import (Failure, check_sanitizers, finish, log, run_cases,  # noqa: E402
                 start_pymodbus)

HERE = os.path.dirname(os.path.abspath(__file__))


def finder(rig, *options, device=None, expect_rc=0, timeout=60):
    """rtuhost in a finding mode; returns (stdout, stderr)."""
    argv = [rig.args.host, "--driver", rig.args.driver, "--device", device or rig.host_dev,
            "--parity", "none"] + list(options)
    rc, out, err = rig.run(argv, timeout)
    check_sanitizers("rtuhost", err)
    log("rtuhost %s -> exit %d" % (" ".join(options), rc))
    if rc != expect_rc:
        raise Failure("rtuhost %s: exit %d (expected %d)\nstdout: %s\nstderr: %s" % (
            " ".join(options), rc, expect_rc, out, err))
    return out, err


def finder_json(rig, *options, **kw):
    out, _ = finder(rig, *options, "--json", **kw)
    return json.loads(out.strip().splitlines()[-1])


def case_scan(rig):
    """Three stations across 1..247, one of them refusing every request: the
    scan names exactly those, each with what it answered; a list scans only
    its stations; a scan that finds nobody exits 1."""
    rig.start_sim("--stations", "1,100,247", "--pattern", "--station-exception", "100:2")
    errors = []
    got = finder_json(rig, "--scan", "--timeout-ms", "20")
    answered = {a["station"]: a for a in got["answered"]}
    want = {1: "holding register 0 = 1", 100: "exception 2 (illegal data address)",
            247: "holding register 0 = 247"}
    if {s: a["answer"] for s, a in answered.items()} != want or got["tried"] != 247:
        errors.append("scan 1-247: %s" % got)
    log("scan of 247 stations, timeout 20 ms: %.1f s" % got["seconds"])

    out, _ = finder(rig, "--scan", "2-99,247,1", "--timeout-ms", "20")
    lines = out.strip().splitlines()
    if lines[1:-1] != ["station 247: holding register 0 = 247",
                       "station 1: holding register 0 = 1"] or \
            not lines[-1].startswith("2 of 100 station(s) answered in "):
        errors.append("scan of a list:\n%s" % out)
    out, _ = finder(rig, "--scan", "2-5", "--timeout-ms", "20", expect_rc=1)
    if not out.strip().splitlines()[-1].startswith("0 of 4 station(s) answered"):
        errors.append("scan of absent stations:\n%s" % out)
    for bad in (["--scan", "0-3"], ["--scan", "5-2"], ["--scan", "1,x"], ["--scan", "1-248"],
                ["--scan", "--server-id"], ["--echo", "--echo-data", "a55"],
                ["--server-id", "tags.json"], ["--bauds", "9600"]):
        _, err = finder(rig, *bad, expect_rc=2)
        if "rtuhost" not in err:
            errors.append("%s: no message: %s" % (bad, err))
    finish(errors)


class BaudGate:
    """A pty standing for a device that listens at one baud rate only: what the
    host sends while its side of the pty is set to another rate is lost; the
    rest goes on to `upstream` and the replies come back. (A pty carries the
    rate the host set, but no parity.)"""

    def __init__(self, upstream, baud):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        tty.setraw(self.slave)
        self.up = os.open(upstream, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.up)
        self.speed = getattr(termios, "B%d" % baud)
        self.passed = self.lost = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.master, self.up], [], [], 0.05)
            if self.master in ready:
                data = os.read(self.master, 1024)
                # On Linux the master reports the settings of the host's side.
                if termios.tcgetattr(self.master)[4] == self.speed:
                    self.passed += 1
                    os.write(self.up, data)
                else:
                    self.lost += 1
            if self.up in ready:
                os.write(self.master, os.read(self.up, 1024))

    def close(self):
        self.stop = True
        self.thread.join()
        for fd in (self.master, self.slave, self.up):
            os.close(fd)


def case_serial(rig):
    """A station that answers at 38400 baud only: the trial of four rates
    finds it there and nowhere else, and says so; a station that is not
    there answers at none of them."""
    rig.start_sim("--stations", "7", "--pattern")
    gate = BaudGate(rig.host_dev, 38400)
    errors = []
    try:
        got = finder_json(rig, "--scan-serial", "-a", "7", "--bauds", "9600,19200,38400,57600",
                          "--timeout-ms", "30", device=gate.path)
        tried = [(t["setting"], t["answer"]) for t in got["tries"]]
        want = [("%d 8%s1" % (b, p), "holding register 0 = 7" if b == 38400 else "no reply")
                for b in (9600, 19200, 38400, 57600) for p in "ENO"]
        if tried != want or got["answeredAt"] != ["38400 8E1", "38400 8N1", "38400 8O1"]:
            errors.append("scan-serial of station 7: %s" % got)
        out, _ = finder(rig, "--scan-serial", "-a", "8", "--bauds", "38400", "--timeout-ms", "30",
                        device=gate.path, expect_rc=1)
        if "station 8 answered at none of them" not in out:
            errors.append("scan-serial of an absent station:\n%s" % out)
    finally:
        gate.close()
    log("baud gate: %d requests passed, %d lost" % (gate.passed, gate.lost))
    finish(errors)


OBJECTS = ["VendorName", "ProductCode", "MajorMinorRevision", "VendorUrl", "ProductName",
           "ModelName", "UserApplicationName"]


def case_identity(rig):
    """rtusim's identification, two objects a reply so that the host must ask
    again from the next object; libmodbus's own server id; the echo; and a
    station that refuses everything shows its exception."""
    texts = ["Acme Pumps", "AP-100", "2.07", "http://pumps.example", "Pump controller",
             "AP-100-24V", "line 3"]
    rig.start_sim("--stations", "3,4", "--station-exception", "4:4", "--identity",
                  ";".join(texts), "--identity-per-reply", "2")
    errors = []
    got = finder_json(rig, "--device-id", "-a", "3")
    if got["objects"] != dict(zip(OBJECTS, texts)) or got["conformity"] != 0x82:
        errors.append("device-id regular: %s" % got)
    got = finder_json(rig, "--device-id", "--device-id-basic", "-a", "3")
    if got["objects"] != dict(zip(OBJECTS[:3], texts[:3])):
        errors.append("device-id basic: %s" % got)
    out, _ = finder(rig, "--device-id", "-a", "3")
    if "conformity level 0x82 (regular, single objects too)" not in out or \
            "  ProductCode          AP-100" not in out:
        errors.append("device-id text:\n%s" % out)
    got = finder_json(rig, "--server-id", "-a", "3")
    data = bytes.fromhex(got["serverId"])
    if data[:5] != b"\xb4\xffLMB":  # libmodbus: its id, run indicator on, "LMB" + version
        errors.append("server-id: %s" % got)
    got = finder_json(rig, "--echo", "--echo-data", "0102fffe", "-a", "3")
    if got["echo"] != "0102fffe":
        errors.append("echo: %s" % got)
    _, err = finder(rig, "--device-id", "-a", "4", expect_rc=1)
    if "station 4: read device identification: exception 4 (slave device failure)" not in err:
        errors.append("device-id of a refusing station: %s" % err)
    _, err = finder(rig, "--echo", "-a", "5", "--timeout-ms", "50", expect_rc=1)
    if "station 5: diagnostics echo: no reply" not in err:
        errors.append("echo of an absent station: %s" % err)
    finish(errors)


def case_pymodbus(rig):
    """A pymodbus slave told its identity: read device identification gives
    back every object it was given, report server id the bytes pymodbus makes
    of them, and its diagnostics echo returns the data."""
    identity = {"VendorName": "Ferro Works", "ProductCode": "FW-7", "MajorMinorRevision": "3.1",
                "VendorUrl": "http://ferro.example", "ProductName": "Flow meter",
                "ModelName": "FW-7 DN50", "UserApplicationName": "tank farm"}
    start_pymodbus(rig, {"holding": {"0": 4242}, "identity": identity}, rig.sim_dev)
    errors = []
    got = finder_json(rig, "--device-id", "-a", "1")
    if got["objects"] != identity:
        errors.append("device-id: %s, given %s" % (got, identity))
    got = finder_json(rig, "--device-id", "--device-id-basic", "-a", "1")
    if got["objects"] != {k: identity[k] for k in OBJECTS[:3]}:
        errors.append("device-id basic: %s" % got)
    got = finder_json(rig, "--server-id", "-a", "1")
    # pymodbus: the basic objects joined by "-", then its run indicator (on).
    want = "-".join(identity[k] for k in OBJECTS[:3]).encode() + b"\xff"
    if bytes.fromhex(got["serverId"]) != want:
        errors.append("server-id: %s, expected %s" % (got, want.hex()))
    got = finder_json(rig, "--echo", "-a", "1")
    if got["echo"] != "a55a":
        errors.append("echo: %s" % got)
    got = finder_json(rig, "--scan", "1-3", "--timeout-ms", "100")
    if [(a["station"], a["answer"]) for a in got["answered"]] != [(1, "holding register 0 = 4242")]:
        errors.append("scan: %s" % got)
    finish(errors)


CASES = {"scan": case_scan, "serial": case_serial, "identity": case_identity,
         "pymodbus": case_pymodbus}


def main():
    return run_cases(CASES, __doc__.splitlines()[0],
                     [("--pymodbus-python", "/usr/bin/python3")])


if __name__ == "__main__":
    sys.exit(main())
