#!/usr/bin/env python3
"""A Modbus RTU slave on a pty whose timing is the test's to choose: replies
late by a fixed time for chosen registers or by a lateness drawn at random,
replies sent twice, replies dropped, unsolicited frames of a reply's shape in
the idle time, a babbling line, refused coils. It answers in order, like a
device with one line: requests that arrive while it is busy wait in the
system's buffer.

Every value differs from every other (register a holds 1000 + 7 * a, coil a
is on when a % 3 == 0), so a reply taken for another block's shows. Writes
change the memory; on SIGTERM the slave writes its memory and counters as
JSON to --dump and exits.

usage: linemodel.py --device PTY [options]   (see --help)
"""

import argparse
import json
import os
import random
import select
import signal
import struct
import sys
import termios
import time
import tty


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    return body + struct.pack("<H", crc16(body))


def request_length(buf):
    """The length of the request at the start of buf, 0: not known yet, -1: unknown function."""
    if len(buf) < 2:
        return 0
    f = buf[1]
    if f in (1, 2, 3, 4, 5, 6, 8):
        return 8
    if f == 17:
        return 4
    if f == 43:
        return 7
    if f in (15, 16):
        return 0 if len(buf) < 7 else 9 + buf[6]
    return -1


class Model:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.station = args.station
        self.holding = {}
        self.coils = {}
        self.refused = set()
        for spec in args.refuse:
            lo, _, hi = spec.partition("-")
            self.refused.update(range(int(lo), int(hi or lo) + 1))
        self.late = {}
        for spec in args.late:
            a, ms = spec.split(":")
            self.late[int(a)] = int(ms)
        self.counts = {"requests": 0, "replies": 0, "late": 0, "doubled": 0, "dropped": 0,
                       "unsolicited": 0, "refused": 0, "writes": 0, "probes": 0, "bad": 0,
                       "babbled": 0}
        self.last_shape = None  # (function, count) of the last read answered

    def reg(self, a):
        return self.holding.get(a, (1000 + 7 * a) & 0xFFFF)

    def coil(self, a):
        return self.coils.get(a, 1 if a % 3 == 0 else 0)

    def exception(self, f, code):
        return with_crc(bytes([self.station, f | 0x80, code]))

    def answer(self, req):
        """The reply to a good request for this station, or None."""
        f = req[1]
        if f in (8, 17, 43):
            self.counts["probes"] += 1
            if self.args.checks == "none":
                return None
        if f == 8:
            if self.args.checks == "no-echo" or req[2:4] != b"\0\0":
                return self.exception(f, 1)
            return bytes(req)  # return query data: the request itself
        if f == 17:
            return with_crc(bytes([self.station, 17, 2, 0x52, 0xFF]))
        if f in (1, 2, 3, 4, 5, 6):
            a, n = struct.unpack(">HH", req[2:6])
        if f in (1, 2):
            if n < 1 or n > 2000 or a + n > 65536:
                return self.exception(f, 3)
            if any(x in self.refused for x in range(a, a + n)):
                self.counts["refused"] += 1
                return self.exception(f, 2)
            bits = [self.coil(x) for x in range(a, a + n)]
            data = bytearray((n + 7) // 8)
            for i, b in enumerate(bits):
                data[i // 8] |= b << (i % 8)
            self.last_shape = (f, n)
            return with_crc(bytes([self.station, f, len(data)]) + bytes(data))
        if f in (3, 4):
            if n < 1 or n > 125 or a + n > 65536:
                return self.exception(f, 3)
            data = b"".join(struct.pack(">H", self.reg(x)) for x in range(a, a + n))
            self.last_shape = (f, n)
            return with_crc(bytes([self.station, f, len(data)]) + data)
        if f == 5:
            if n not in (0, 0xFF00):
                return self.exception(f, 3)
            if a in self.refused:
                self.counts["refused"] += 1
                return self.exception(f, 2)
            self.coils[a] = 1 if n else 0
            self.counts["writes"] += 1
            return bytes(req)
        if f == 6:
            self.holding[a] = n
            self.counts["writes"] += 1
            return bytes(req)
        if f in (15, 16):
            a, n, count = struct.unpack(">HHB", req[2:7])
            data = req[7:7 + count]
            if f == 15:
                if any(x in self.refused for x in range(a, a + n)):
                    self.counts["refused"] += 1
                    return self.exception(f, 2)
                for i in range(n):
                    self.coils[a + i] = (data[i // 8] >> (i % 8)) & 1
            else:
                for i in range(n):
                    self.holding[a + i] = struct.unpack(">H", data[2 * i:2 * i + 2])[0]
            self.counts["writes"] += 1
            return with_crc(bytes(req[:6]))
        return self.exception(f, 1)

    def unsolicited(self):
        """A frame of the last read reply's shape holding values no register holds."""
        if not self.last_shape:
            return None
        f, n = self.last_shape
        if f in (1, 2):
            data = bytes(self.rng.randrange(256) for _ in range((n + 7) // 8))
        else:
            data = b"".join(struct.pack(">H", 0xF000 | self.rng.randrange(0x1000))
                            for _ in range(n))
        return with_crc(bytes([self.station, f, len(data)]) + data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--device", required=True)
    ap.add_argument("--station", type=int, default=1)
    ap.add_argument("--dump")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--late", action="append", default=[],
                    help="ADDR:MS: a read starting at ADDR is answered MS late")
    ap.add_argument("--late-first", type=int, default=0,
                    help="only the first N requests for --late addresses are late (0: all)")
    ap.add_argument("--late-rate", type=float, default=0.0)
    ap.add_argument("--late-max-ms", type=int, default=0,
                    help="lateness drawn uniformly from 0 to this, for --late-rate of the replies")
    ap.add_argument("--drop-rate", type=float, default=0.0)
    ap.add_argument("--double-rate", type=float, default=0.0,
                    help="replies sent twice, the copy right behind the reply")
    ap.add_argument("--unsolicited-rate", type=float, default=0.0,
                    help="after this share of replies, a frame of the same shape in the idle time")
    ap.add_argument("--unsolicited-after-ms", type=float, default=20.0)
    ap.add_argument("--refuse", action="append", default=[],
                    help="A or A-B: coils refused with exception 2")
    ap.add_argument("--babble-from-s", type=float, default=-1,
                    help="from this many seconds on, 10 bytes every millisecond")
    ap.add_argument("--babble-for-s", type=float, default=0)
    ap.add_argument("--turnaround-ms", type=float, default=0.5)
    ap.add_argument("--checks", choices=("all", "no-echo", "none"), default="all",
                    help="all: echo (FC 8/0) and report server id answered, device "
                         "identification refused; no-echo: the echo refused too; none: none "
                         "of the three answered at all")
    ap.add_argument("--deaf-while-late", action="store_true",
                    help="requests that arrive while a late reply is being made are not heard "
                         "(by default they wait in the system's buffer and are answered in turn)")
    args = ap.parse_args()

    model = Model(args)
    fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    start = time.monotonic()
    buf = bytearray()
    last_input = 0.0
    late_seen = {}
    unsolicited_due = None
    print("linemodel: serving station %d on %s" % (args.station, args.device), file=sys.stderr,
          flush=True)

    def write(data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(fd, view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [fd], [], 0.01)

    while not stop:
        now = time.monotonic()
        babbling = args.babble_from_s >= 0 and \
            args.babble_from_s <= now - start < args.babble_from_s + args.babble_for_s
        wait = 0.05
        if babbling:
            wait = 0.001
        if unsolicited_due is not None:
            wait = max(0.0, min(wait, unsolicited_due - now))
        if buf:
            wait = min(wait, 0.003)
        try:
            ready, _, _ = select.select([fd], [], [], wait)
        except InterruptedError:
            continue
        now = time.monotonic()
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            last_input = now
            unsolicited_due = None
        if babbling:
            write(bytes(model.rng.randrange(256) for _ in range(10)))
            model.counts["babbled"] += 1
            buf.clear()
            continue
        if unsolicited_due is not None and now >= unsolicited_due and not buf:
            frame = model.unsolicited()
            unsolicited_due = None
            if frame:
                model.counts["unsolicited"] += 1
                write(frame)
            continue
        while buf:
            n = request_length(buf)
            if n == 0 or len(buf) < n:
                if now - last_input > 0.005:  # a fragment: dropped on silence
                    model.counts["bad"] += 1
                    buf.clear()
                break
            if n < 0 or crc16(bytes(buf[:n])) != 0:
                model.counts["bad"] += 1
                buf.clear()
                break
            req = bytes(buf[:n])
            del buf[:n]
            if req[0] not in (0, args.station):
                continue
            model.counts["requests"] += 1
            reply = model.answer(req)
            if req[0] == 0 or reply is None:
                continue
            delay = args.turnaround_ms / 1000.0
            start_addr = struct.unpack(">H", req[2:4])[0] if len(req) >= 4 else -1
            if req[1] in (1, 2, 3, 4) and start_addr in model.late:
                late_seen[start_addr] = late_seen.get(start_addr, 0) + 1
                if args.late_first <= 0 or late_seen[start_addr] <= args.late_first:
                    delay = model.late[start_addr] / 1000.0
                    model.counts["late"] += 1
            elif model.rng.random() < args.late_rate:
                delay = model.rng.uniform(0, args.late_max_ms) / 1000.0
                model.counts["late"] += 1
            if model.rng.random() < args.drop_rate:
                model.counts["dropped"] += 1
                continue
            time.sleep(delay)
            if args.deaf_while_late and delay > args.turnaround_ms / 1000.0:
                # Busy with the late one: what came meanwhile was not heard.
                termios.tcflush(fd, termios.TCIFLUSH)
                buf.clear()
            if model.rng.random() < args.double_rate:
                model.counts["doubled"] += 1
                reply = reply + reply
            write(reply)
            model.counts["replies"] += 1
            # Only once nothing is owed and nothing waits: the idle time.
            if model.rng.random() < args.unsolicited_rate:
                unsolicited_due = time.monotonic() + args.unsolicited_after_ms / 1000.0
    if args.dump:
        with open(args.dump, "w") as f:
            json.dump({"holding": {str(a): v for a, v in sorted(model.holding.items())},
                       "coils": {str(a): v for a, v in sorted(model.coils.items())},
                       "counts": model.counts}, f)
    print("linemodel: " + " ".join("%s %d" % kv for kv in model.counts.items()),
          file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
