#!/usr/bin/env python3
"""Table of the field tag set runs of scripts/bench.

usage: field_summary.py DIR BAUD...

DIR holds, per baud rate B: plan-B.json (rtuhost --plan --json), design-B.jsonl
and optimal-B.jsonl (rtuhost --json scans) with design-B.trace and
optimal-B.trace (their --trace output), and poller-B.txt (modbus_poller).

Characters per scan: for rtuhost, every byte sent and received in the measured
scans plus the two 3.5-character gaps of each exchange; for the poller, its
requests as planned (one per tag). Wire time: those characters at the baud
rate. The first scan is left out (for the optimal plan the first two: rtuhost
plans again after measuring the line on the first).
"""

import json
import re
import sys

TRACE = re.compile(r"^\s*([\d.]+) (TX|RX) +(\d+) ")


def scans_of(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.startswith('{"scan"')]


def rtuhost_row(name, base, char_us, gap_chars, tags, skip):
    scans = scans_of(base + ".jsonl")
    if len(scans) < skip + 2:
        return "| %s | no figures (%d scans) | | | | | |" % (name, len(scans))
    first, last = scans[skip], scans[-1]
    n = last["scan"] - first["scan"]
    seconds = last["t"] - first["t"]
    exchanges = last["exchanges"] - first["exchanges"]
    chars = 0.0
    with open(base + ".trace") as f:
        for line in f:
            m = TRACE.match(line)
            if m and first["t"] < float(m.group(1)) <= last["t"]:
                chars += int(m.group(3)) + gap_chars  # each frame and the gap after it
    # Tags whose last read succeeded, the median over the measured scans.
    reads = sorted(sum(1 for v in e["tags"].values() if v["result"] == 1) for e in scans[skip:])
    read = reads[len(reads) // 2]
    return row(name, exchanges / n, chars / n, char_us, seconds / n * 1000, read, tags)


RATIOS = {}  # master name -> [scan / wire per baud rate]


def row(name, requests, chars, char_us, scan_ms, read, tags):
    wire_ms = chars * char_us / 1000
    RATIOS.setdefault(name, []).append(scan_ms / wire_ms)
    return "| %s | %.1f | %.0f | %.1f ms | %.1f ms | %.2f | %d of %d |" % (
        name, requests, chars, wire_ms, scan_ms, scan_ms / wire_ms, read, tags)


def main():
    out_dir, bauds = sys.argv[1], sys.argv[2:]
    lines = []
    print = lines.append  # the headline goes first, once the table is known
    print("| master | requests per scan | characters per scan | wire time | scan time "
          "| scan / wire | tags read |")
    print("|---|---|---|---|---|---|---|")
    for baud in bauds:
        with open("%s/plan-%s.json" % (out_dir, baud)) as f:
            plan = json.load(f)
        char_us = plan["characterUs"]
        gap_chars = 3.5 if int(baud) <= 19200 else 1750 / char_us
        tags = plan["tags"]
        print("| **%s baud** | | | | | | |" % baud)
        print(rtuhost_row("standard plan (rtuhost --design-plan)",
                          "%s/design-%s" % (out_dir, baud), char_us, gap_chars, tags, 1))
        print(rtuhost_row("optimal plan with splitting (rtuhost)",
                          "%s/optimal-%s" % (out_dir, baud), char_us, gap_chars, tags, 2))
        with open("%s/poller-%s.txt" % (out_dir, baud)) as f:
            kv = dict(re.findall(r"(\w+)=([\d.]+)", f.read()))
        if "scans" not in kv:
            print("| libmodbus poller, one tag per request | no figures | | | | | |")
            continue
        scans = float(kv["scans"])
        failed_per_scan = float(kv["failed"]) / scans
        print(row("libmodbus poller, one tag per request", float(kv["transactionsPerScan"]),
                  plan["perTag"]["characters"], char_us, float(kv["seconds"]) / scans * 1000,
                  round(tags - failed_per_scan), tags))
    optimal = RATIOS.get("optimal plan with splitting (rtuhost)", [])
    if len(optimal) == len(bauds):
        sys.stdout.write("**Scan / wire time of the optimal plan: %s.**\n\n" % ", ".join(
            "%.2f at %s baud" % (r, b) for r, b in zip(optimal, bauds)))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
