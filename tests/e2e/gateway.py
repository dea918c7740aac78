#!/usr/bin/env python3
"""End-to-end tests of rtuhost as an MQTT gateway: a Mosquitto broker of the
test's own on a loopback port, rtuhost polling rtusim over socat pty pairs,
and a client of the test's (paho-mqtt) that subscribes and writes.

usage: gateway.py CASE --sim RTUSIM --host RTUHOST --driver LIBRTUMASTER
                  --mosquitto MOSQUITTO [--socat SOCAT] [--mbpoll MBPOLL]
CASE: values | writes | broker | secure | lines | discovery | readme | stations | stop
"""

import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Failure, finish, log  # noqa: E402

PREFIX = "plant/line1"

# Tags of every readable kind, and the writable ones the write cases use.
TAGS = [
    {"name": "run", "kind": "coil", "address": "3", "writable": True},
    {"name": "door", "kind": "discrete", "address": "5"},
    {"name": "alarmBit", "kind": "inputBit", "address": "7.2"},
    {"name": "modeBit", "kind": "holdingBit", "address": "9.4", "writable": True},
    {"name": "level", "kind": "input", "address": "20"},
    {"name": "levels", "kind": "input", "address": "22", "length": 3},
    {"name": "setpoint", "kind": "holding", "address": "40", "scale": 0.1, "writable": True},
    {"name": "fixed", "kind": "holding", "address": "42"},
    {"name": "signed", "kind": "holding", "address": "43", "format": "s16", "writable": True},
    {"name": "flow", "kind": "holdingPair", "address": "50", "format": "f32", "writable": True},
    {"name": "total", "kind": "inputPair", "address": "60", "format": "u32"},
    {"name": "locked", "kind": "holding", "address": "70", "writable": True},
]
SCALES = {t["name"]: t["scale"] for t in TAGS if "scale" in t}


def tag_file(rig, name, tags, mqtt_section=None, device=None, timeout_ms=1000):
    # A timeout long enough that a loaded machine causes no retry: a retried
    # write is carried out twice, and the journal counts each write.
    doc = {"port": {"baud": 19200, "parity": "none", "responseTimeoutMs": timeout_ms},
           "driver": {"maxPerRequest": 32, "retryLimit": 1, "defaultStation": 1, "writeMode": 2},
           "tags": tags}
    if device:
        doc["port"]["device"] = device
    if mqtt_section:
        doc["mqtt"] = mqtt_section
    path = rig.path(name + ".json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


class Broker:
    """Mosquitto on a loopback port with a config file of the test's own."""

    def __init__(self, rig, name="broker", extra=(), port=None):
        self.rig, self.name = rig, name
        self.port = port or e2e.free_port()
        self.conf = rig.path(name + ".conf")
        with open(self.conf, "w") as f:
            f.write("per_listener_settings true\n")
            f.write("persistence false\n")
            f.write("log_dest stderr\n")
            # Run as root, mosquitto would become user mosquitto and not read the rig's files.
            f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
            if not any(line.startswith("listener") for line in extra):
                f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
            for line in extra:
                f.write(line + "\n")
        self.proc = None

    def start(self):
        self.proc = self.rig.spawn([self.rig.args.mosquitto, "-c", self.conf],
                                   log=self.rig.path(self.name + ".log"))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    with open(self.rig.path(self.name + ".log")) as f:
                        raise Failure("mosquitto did not start:\n" + f.read()[-2000:])
                time.sleep(0.05)

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.rig.procs.remove(self.proc)

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port


class Client:
    """The test's own MQTT client: keeps every message it receives."""

    def __init__(self, port, topics=("#",), version=mqtt.MQTTv5, tls=None, login=None):
        self.messages = []
        self.lock = threading.Lock()
        self.version = version
        self.c = mqtt.Client(client_id="test-%d-%d" % (os.getpid(), id(self)), protocol=version)
        if tls:
            self.c.tls_set(ca_certs=tls)
        if login:
            self.c.username_pw_set(*login)
        self.c.on_message = self._message
        self.subscribed = threading.Event()
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.connect("127.0.0.1", port)
        for t in topics:
            self.c.subscribe(t, qos=1)
        self.c.loop_start()
        if not self.subscribed.wait(10):
            raise Failure("the test's client could not subscribe")

    def _message(self, client, userdata, msg):
        props = getattr(msg, "properties", None)
        corr = getattr(props, "CorrelationData", None) if props else None
        with self.lock:
            self.messages.append((msg.topic, msg.payload.decode("utf-8", "replace"),
                                  msg.retain, corr))

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()

    def publish(self, topic, payload, correlation=None, response_topic=None, retain=False):
        props = None
        if correlation is not None or response_topic:
            props = Properties(PacketTypes.PUBLISH)
            if correlation is not None:
                props.CorrelationData = correlation
            if response_topic:
                props.ResponseTopic = response_topic
        info = self.c.publish(topic, payload, qos=1, retain=retain, properties=props) \
            if self.version == mqtt.MQTTv5 else self.c.publish(topic, payload, qos=1,
                                                               retain=retain)
        info.wait_for_publish(10)

    def on(self, topic):
        with self.lock:
            return [m for m in self.messages if m[0] == topic]

    def on_prefix(self, prefix):
        with self.lock:
            return [m for m in self.messages if m[0].startswith(prefix)]

    def latest(self, topic):
        got = self.on(topic)
        return got[-1][1] if got else None

    def wait(self, ready, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if ready(self.messages):
                    return
            time.sleep(0.02)
        with self.lock:
            seen = sorted({m[0] for m in self.messages})
        raise Failure("no %s within %d s (topics seen: %s)" % (what, timeout, seen[:40]))

    def wait_topic(self, topic, pred=lambda payload: True, timeout=15):
        self.wait(lambda ms: any(m[0] == topic and pred(m[1]) for m in ms), topic, timeout)
        return [m for m in self.on(topic) if pred(m[1])][-1]


def start_host(rig, path, *options, log_name="host"):
    argv = [rig.args.host, path, "--driver", rig.args.driver] + list(options)
    out = open(rig.path(log_name + ".out"), "w")
    p = rig.spawn(argv, log=rig.path(log_name + ".err"), stdout=out)
    out.close()
    return p


def stop_host(rig, p, name="host"):
    rig.stop(p, 10, "rtuhost did not stop on SIGTERM", signal.SIGTERM)
    with open(rig.path(name + ".err")) as f:
        err = f.read()
    e2e.check_sanitizers("rtuhost", err)
    return err


def model_tags(path):
    return {t["name"]: t for t in e2e.load_tag_file(path)}


def check_values(client, tags, station, errors, where, prefix=PREFIX):
    """Every tag's newest value on PREFIX/TAG, as the slave holds it."""
    for name, t in tags.items():
        payload = client.latest(prefix + "/" + name)
        if payload is None:
            errors.append("%s: nothing on %s/%s" % (where, prefix, name))
            continue
        doc = json.loads(payload)
        if doc.get("result") != 1 or not isinstance(doc.get("age"), (int, float)) or \
                not str(doc.get("time", "")).endswith("Z"):
            errors.append("%s: %s/%s is %s" % (where, prefix, name, payload))
            continue
        scale = SCALES.get(name)
        if scale:
            want = e2e.raw_values(t, station)[0] * scale
            if not isinstance(doc["value"], (int, float)) or abs(doc["value"] - want) > 1e-6:
                errors.append("%s: %s is %s, expected %s" % (where, name, doc["value"], want))
        else:
            e2e.check_tag(t, station, doc["value"], errors, where)


def wait_all(client, names, prefix=PREFIX, timeout=15):
    client.wait(lambda ms: {prefix + "/" + n for n in names} <= {m[0] for m in ms},
                "value of every tag", timeout)


def journal_writes(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


# ---------------------------------------------------------------- cases

def case_values(rig):
    """Every tag arrives retained and as the slave holds it; the status topics;
    a late subscriber gets every value retained; SIGKILL -> the last will."""
    broker = Broker(rig).start()
    path = tag_file(rig, "tags", TAGS)
    tags = model_tags(path)
    station = e2e.pattern_stations([1])[1]
    rig.start_sim("--stations", "1", "--pattern")
    live = Client(broker.port)
    host = start_host(rig, path, "--device", rig.host_dev, "--mqtt", broker.url(),
                      "--mqtt-prefix", PREFIX, "--mqtt-stats-s", "1")
    errors = []
    wait_all(live, tags)
    check_values(live, tags, station, errors, "live")
    for topic, want in ((PREFIX + "/status", "online"), (PREFIX + "/station/1", "online")):
        live.wait_topic(topic)
        if live.latest(topic) != want:
            errors.append("%s is %s, expected %s" % (topic, live.latest(topic), want))
    stats = json.loads(live.wait_topic(PREFIX + "/stats", timeout=5)[1])
    if stats.get("scans", 0) < 1 or stats.get("mqtt", {}).get("connects") != 1:
        errors.append("statistics %s" % stats)
    # A subscriber that comes later gets every value from the broker, retained.
    late = Client(broker.port, topics=(PREFIX + "/#",))
    wait_all(late, tags)
    for name in tags:
        first = late.on(PREFIX + "/" + name)[0]
        if not first[2]:
            errors.append("%s/%s reached a late subscriber without the retain flag" % (
                PREFIX, name))
    check_values(late, tags, station, errors, "late subscriber")
    # Killed without a word: the broker publishes the last will.
    host.send_signal(signal.SIGKILL)
    host.wait()
    rig.procs.remove(host)
    live.wait_topic(PREFIX + "/status", lambda p: p == "offline", timeout=10)
    live.close()
    late.close()
    finish(errors)


def case_writes(rig):
    """Writes from MQTT: the slave's memory, the honest result with the
    correlation data, the read-back; refusals by rtuhost send nothing, a
    refusal by the slave is published; a repeat is not written twice."""
    broker = Broker(rig).start()
    path = tag_file(rig, "tags", TAGS)
    tags = model_tags(path)
    station = e2e.pattern_stations([1])[1]
    journal = rig.path("journal")
    rig.start_sim("--stations", "1", "--pattern", "--unmapped", "1:holding:70-70",
                  "--journal", journal)
    v5 = Client(broker.port, topics=(PREFIX + "/#",))
    v3 = Client(broker.port, topics=(PREFIX + "/+/set/result",), version=mqtt.MQTTv311)
    # A set the broker kept from before rtuhost started is not carried out.
    v5.publish(PREFIX + "/setpoint/set", "99", b"ret-1", retain=True)
    host = start_host(rig, path, "--device", rig.host_dev, "--mqtt", broker.url(),
                      "--mqtt-prefix", PREFIX)
    wait_all(v5, [n for n in tags if n != "locked"])
    errors = []
    r = v5.wait_topic(PREFIX + "/setpoint/set/result", lambda p: '"99"' in p)
    if r[3] != b"ret-1" or json.loads(r[1])["outcome"] != "refused":
        errors.append("a retained set: %s" % (r,))
    # (tag, text, correlation data, outcome, value read back: None for no write,
    #  the raw text the slave gets)
    cases = [
        ("setpoint", "12.5", b"w-1", "ok", 12.5, "125"),
        ("run", "0", b"w-2", "ok", 0, "0"),
        ("modeBit", "1", b"w-3", "ok", 1, "1"),
        ("signed", "-7", b"w-4", "ok", -7, "-7"),
        ("flow", "2.25", b"w-5", "ok", 2.25, "2.25"),
        ("fixed", "5", b"r-1", "refused", None, None),          # not marked writable
        ("level", "5", b"r-2", "refused", None, None),          # an input, never writable
        ("nosuch", "5", b"r-3", "refused", None, None),         # no such tag
        ("setpoint", "7000", b"r-4", "refused", None, None),    # raw 70000 does not fit u16
        ("signed", "nan", b"r-5", "refused", None, None),       # not a number of the format
        ("locked", "3", b"x-1", "refused", None, None),         # the slave: exception 2
    ]
    for name, text, corr, _, _, _ in cases:
        v5.publish(PREFIX + "/%s/set" % name, text, corr)
    for name, text, corr, outcome, back, raw in cases:
        topic = PREFIX + "/%s/set/result" % name
        v5.wait(lambda ms: any(m[0] == topic and m[3] == corr for m in ms), "result " + topic)
        got = [json.loads(m[1]) for m in v5.on(topic) if m[3] == corr]
        r = got[0]
        if len(got) != 1 or r.get("outcome") != outcome or r.get("request") != text:
            errors.append("%s=%s: results %s, expected one with outcome %s" % (
                name, text, got, outcome))
        if name == "locked" and r.get("exception", {}).get("code") != 2:
            errors.append("the slave's refusal is published without its exception: %s" % r)
        if back is not None:
            vt = PREFIX + "/" + name
            v5.wait(lambda ms: any(m[0] == vt and json.loads(m[1])["value"] == back
                                   for m in ms), "read-back of " + name)
            e2e.apply_write(tags[name], raw, station)
    # A request's response topic gets the result too, with its correlation data.
    v5.publish(PREFIX + "/signed/set", "-8", b"rt-1", response_topic=PREFIX + "/replies/me")
    v5.wait(lambda ms: any(m[0] == PREFIX + "/replies/me" and m[3] == b"rt-1" and
                           json.loads(m[1])["outcome"] == "ok" for m in ms),
            "result on the response topic")
    e2e.apply_write(tags["signed"], "-8", station)
    # A 3.1.1 client gets its payload echoed.
    v3.publish(PREFIX + "/setpoint/set", "33.3")
    r = json.loads(v3.wait_topic(PREFIX + "/setpoint/set/result",
                                 lambda p: json.loads(p)["request"] == "33.3")[1])
    if r["outcome"] != "ok":
        errors.append("3.1.1 write: %s" % r)
    e2e.apply_write(tags["setpoint"], "333", station)
    # The same request delivered again (same correlation data): one write only.
    before = len(journal_writes(journal))
    for _ in range(3):
        v5.publish(PREFIX + "/signed/set", "-9", b"dup-1")
    topic = PREFIX + "/signed/set/result"
    v5.wait(lambda ms: any(m[0] == topic and m[3] == b"dup-1" for m in ms), "repeat's result")
    v5.wait_topic(PREFIX + "/signed", lambda p: json.loads(p)["value"] == -9)
    e2e.apply_write(tags["signed"], "-9", station)
    time.sleep(0.5)
    if len(journal_writes(journal)) != before + 1:
        errors.append("a request delivered three times with the same correlation data was "
                      "written %d times" % (len(journal_writes(journal)) - before))
    stop_host(rig, host)
    # Exactly the writes that were accepted reached the slave, once each.
    writes = journal_writes(journal)
    if len(writes) != 8:
        errors.append("the slave's journal holds %d writes, expected 8:\n%s" % (
            len(writes), "\n".join(writes)))
    dump = rig.stop_sim()
    got = {k: v for k, v in dump["stations"]["1"].items() if k != "pattern"}
    if got != station.changes():
        errors.append("slave memory %s, expected %s" % (got, station.changes()))
    v5.close()
    v3.close()
    finish(errors)


def host_scans(rig, name="host"):
    """Scans rtuhost has printed so far (with --json)."""
    with open(rig.path(name + ".out")) as f:
        return sum(1 for line in f if line.startswith('{"scan"'))


def case_broker(rig):
    """The broker killed and restarted mid-run: rtuhost keeps polling, the
    result of a write under way arrives after the restart, every value is
    published again, and each write reaches the slave once."""
    broker = Broker(rig).start()
    tags = [
        {"name": "ticks", "kind": "input", "address": "0"},
        {"name": "level", "kind": "input", "address": "20"},
        {"name": "setpoint", "kind": "holding", "address": "40", "writable": True},
        {"name": "slow", "kind": "holding", "address": "500", "writable": True},
    ]
    path = tag_file(rig, "tags", tags)
    journal = rig.path("journal")
    # Requests of register 500 are answered late: a write of it is under way
    # on the line when the broker goes.
    rig.start_sim("--stations", "1", "--pattern", "--live", "--live-ms", "100", "--late",
                  "1:holding:500", "--late-ms", "700", "--journal", journal)
    client = Client(broker.port, topics=(PREFIX + "/#",))
    host = start_host(rig, path, "--device", rig.host_dev, "--timeout-ms", "1500", "--json",
                      "--mqtt", broker.url(), "--mqtt-prefix", PREFIX)
    wait_all(client, [t["name"] for t in tags])
    errors = []
    client.publish(PREFIX + "/slow/set", "5", b"b-1")
    deadline = time.monotonic() + 10
    while not journal_writes(journal) and time.monotonic() < deadline:
        time.sleep(0.005)
    broker.kill()
    client.close()
    scans = host_scans(rig)
    time.sleep(2)
    if host_scans(rig) <= scans:
        errors.append("rtuhost stopped polling while the broker was away")
    ticks_before = json.loads(client.latest(PREFIX + "/ticks"))["value"]
    broker.start()
    client = Client(broker.port, topics=(PREFIX + "/#",))
    result = PREFIX + "/slow/set/result"
    client.wait(lambda ms: any(m[0] == result and m[3] == b"b-1" for m in ms),
                "result of the write under way", timeout=40)
    # The restarted broker holds no retained values but those published again.
    wait_all(client, [t["name"] for t in tags], timeout=10)
    if json.loads(client.latest(PREFIX + "/ticks"))["value"] == ticks_before:
        errors.append("ticks not newer after the restart")
    client.wait_topic(PREFIX + "/status", lambda p: p == "online")
    client.publish(PREFIX + "/setpoint/set", "77", b"b-2")
    client.wait(lambda ms: any(m[0] == PREFIX + "/setpoint/set/result" and m[3] == b"b-2"
                               for m in ms), "result of the write after the restart")
    time.sleep(0.5)
    for topic, corr in ((result, b"b-1"), (PREFIX + "/setpoint/set/result", b"b-2")):
        got = [json.loads(m[1]) for m in client.on(topic) if m[3] == corr]
        if len(got) != 1 or got[0]["outcome"] != "ok":
            errors.append("%s: results %s, expected one ok" % (topic, got))
    stop_host(rig, host)
    writes = journal_writes(journal)
    if len(writes) != 2:
        errors.append("the slave's journal holds %d writes, expected 2" % len(writes))
    client.close()
    finish(errors)


def make_certificates(rig):
    """A CA of the test's own, a broker certificate for 127.0.0.1 and a client
    certificate, both signed by it."""
    def openssl(*args):
        rc, out, err = rig.run(["openssl"] + list(args), 30)
        if rc != 0:
            raise Failure("openssl %s: %s" % (" ".join(args), err))
    ca, ca_key = rig.path("ca.crt"), rig.path("ca.key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=rtumaster test CA", "-keyout", ca_key, "-out", ca)
    names = {}
    for who, subject, ext in (("server", "/CN=127.0.0.1",
                               "subjectAltName=IP:127.0.0.1,DNS:localhost"),
                              ("client", "/CN=line1", "extendedKeyUsage=clientAuth")):
        key, csr, crt = (rig.path(who + e) for e in (".key", ".csr", ".crt"))
        extfile = rig.path(who + ".ext")
        with open(extfile, "w") as f:
            f.write(ext + "\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", key,
                "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                "-days", "2", "-extfile", extfile, "-out", crt)
        names[who] = (crt, key)
    return ca, names


def case_secure(rig):
    """A broker with a password file and TLS listeners whose certificates a
    CA of the test's own signed: a password over TLS, a client certificate,
    and a wrong password refused; the password shows nowhere."""
    secret = "pw-%d-never-shown" % os.getpid()
    ca, certs = make_certificates(rig)
    passwords = rig.path("passwd")
    with open(passwords, "w") as f:
        f.write("line1:%s\n" % secret)
    rc, out, err = rig.run(["mosquitto_passwd", "-U", passwords], 20)
    if rc != 0:
        raise Failure("mosquitto_passwd -U: " + err)
    tls_port, cert_port = e2e.free_port(), e2e.free_port()
    server_crt, server_key = certs["server"]
    broker = Broker(rig, extra=[
        "listener %d 127.0.0.1" % tls_port,
        "cafile " + ca, "certfile " + server_crt, "keyfile " + server_key,
        "password_file " + passwords, "allow_anonymous false",
        "listener %d 127.0.0.1" % cert_port,
        "cafile " + ca, "certfile " + server_crt, "keyfile " + server_key,
        "require_certificate true", "use_identity_as_username true",
    ], port=tls_port).start()
    path = tag_file(rig, "tags", TAGS[:6])
    names = [t["name"] for t in TAGS[:6]]
    tags = model_tags(path)
    station = e2e.pattern_stations([1])[1]
    rig.start_sim("--stations", "1", "--pattern")
    login = rig.path("login")
    errors = []
    for what, password, port, extra in (
            ("password over TLS", secret, tls_port, []),
            ("client certificate", None, cert_port,
             ["--mqtt-cert", certs["client"][0], "--mqtt-key", certs["client"][1]]),
            ("wrong password", secret + "x", tls_port, [])):
        prefix = "plant/" + what.replace(" ", "_")
        with open(login, "w") as f:
            if password:
                f.write("username=line1\npassword=%s\n" % password)
        os.chmod(login, 0o600)
        client = Client(tls_port, topics=(prefix + "/#",), tls=ca, login=("line1", secret))
        credentials = ["--mqtt-credentials", login] if password else []
        host = start_host(rig, path, "--device", rig.host_dev, "--mqtt",
                          "mqtts://127.0.0.1:%d" % port, "--mqtt-ca", ca,
                          "--mqtt-prefix", prefix, "-v", "--trace-file", rig.path("trace"),
                          *credentials, *extra)
        if what == "wrong password":
            time.sleep(2)
            if client.on(prefix + "/level"):
                errors.append("%s: values published" % what)
        else:
            wait_all(client, names, prefix=prefix)
            check_values(client, tags, station, errors, what, prefix=prefix)
        err = stop_host(rig, host)
        with open(rig.path("host.out")) as f:
            out = f.read()
        with open(rig.path("trace")) as f:
            trace = f.read()
        if what == "wrong password" and "refused" not in err + out:
            errors.append("%s: no word of the refusal:\n%s%s" % (what, err, out[-1000:]))
        for where, text in (("stderr", err), ("stdout", out), ("trace", trace)):
            if secret in text:
                errors.append("%s: the password is in rtuhost's %s" % (what, where))
        client.close()
    finish(errors)


def case_lines(rig):
    """Eight rtuhost processes on eight pty lines publish to one broker;
    every value of every line arrives as its slave holds it."""
    n = 8
    broker = Broker(rig).start()
    tags = TAGS[:7]
    stations = e2e.pattern_stations(range(1, n + 1))
    client = Client(broker.port, topics=("plant/#",))
    hosts = []
    for k in range(1, n + 1):
        host_dev, sim_dev = rig.path("host%d" % k), rig.path("slave%d" % k)
        rig.spawn([rig.args.socat, "pty,raw,echo=0,link=" + host_dev,
                   "pty,raw,echo=0,link=" + sim_dev], log=rig.path("socat%d.err" % k))
        deadline = time.monotonic() + 10
        while not (os.path.exists(host_dev) and os.path.exists(sim_dev)):
            if time.monotonic() > deadline:
                raise Failure("no pty pair %d" % k)
            time.sleep(0.01)
        rig.spawn([rig.args.sim, "--device", sim_dev, "--baud", "19200", "--parity", "N",
                   "--stations", str(k), "--pattern"], log=rig.path("sim%d.err" % k))
        path = tag_file(rig, "line%d" % k, tags, device=host_dev,
                        mqtt_section={"url": broker.url(), "prefix": "plant/line%d" % k})
        hosts.append(start_host(rig, path, "--station", str(k), log_name="host%d" % k))
    errors = []
    for k in range(1, n + 1):
        prefix = "plant/line%d" % k
        wait_all(client, [t["name"] for t in tags], prefix=prefix, timeout=20)
        check_values(client, model_tags(rig.path("line%d.json" % k)), stations[k], errors,
                     "line %d" % k, prefix=prefix)
    for k, host in enumerate(hosts, 1):
        stop_host(rig, host, "host%d" % k)
        if client.wait_topic("plant/line%d/status" % k)[1] != "offline":
            errors.append("line %d: status not offline after a clean stop" % k)
    client.close()
    finish(errors)


def case_discovery(rig):
    """Home Assistant discovery: a sensor or binary sensor for each read-only
    tag, a switch for each writable bit, a number for each writable register,
    none for an array; a tag that leaves the file loses its config."""
    broker = Broker(rig).start()
    rig.start_sim("--stations", "1", "--pattern")
    client = Client(broker.port, topics=("homeassistant/#",))
    want = {"run": "switch", "door": "binary_sensor", "alarmBit": "binary_sensor",
            "modeBit": "switch", "level": "sensor", "setpoint": "number", "fixed": "sensor",
            "signed": "number", "flow": "number", "total": "sensor", "locked": "number"}
    node = "line1"
    errors = []

    def topic(name, component):
        return "homeassistant/%s/%s/%s/config" % (component, node, name)
    for run, tags in (("first", TAGS), ("door gone", [t for t in TAGS if t["name"] != "door"])):
        path = tag_file(rig, "tags", tags)
        host = start_host(rig, path, "--device", rig.host_dev, "--mqtt", broker.url(),
                          "--mqtt-prefix", PREFIX, "--mqtt-client-id", node, "--mqtt-discovery")
        names = [t["name"] for t in tags if t["name"] in want]
        client.wait(lambda ms: {topic(n, want[n]) for n in names} <= {m[0] for m in ms},
                    "discovery config of every tag (%s run)" % run)
        if run == "door gone":
            client.wait_topic(topic("door", "binary_sensor"), lambda p: p == "", timeout=10)
        stop_host(rig, host)
    for name, component in want.items():
        doc = json.loads([m for m in client.on(topic(name, component)) if m[1]][-1][1])
        if doc["state_topic"] != PREFIX + "/" + name or \
                doc["availability_topic"] != PREFIX + "/status":
            errors.append("%s: config %s" % (name, doc))
        if component in ("switch", "number") and doc.get("command_topic") != \
                PREFIX + "/%s/set" % name:
            errors.append("%s: command topic %s" % (name, doc.get("command_topic")))
    if any("levels" in m[0] for m in client.on_prefix("homeassistant/")):
        errors.append("an array tag has a discovery config")
    # A late subscriber finds no config of the tag that left.
    late = Client(broker.port, topics=("homeassistant/#",))
    late.wait(lambda ms: any(m[0] == topic("run", "switch") for m in ms), "retained configs")
    if late.on(topic("door", "binary_sensor")):
        errors.append("the config of a tag that left the file is still retained")
    late.close()
    client.close()
    finish(errors)


def case_stations(rig):
    """Per station: a station that never answers is offline on its status
    topic and its tags say so, a write to it gets one result that is not ok,
    and the station that answers goes on as before."""
    broker = Broker(rig).start()
    tags = [
        {"name": "here", "kind": "holding", "station": 1, "address": "40", "writable": True},
        {"name": "gone", "kind": "holding", "station": 2, "address": "40", "writable": True},
    ]
    path = tag_file(rig, "tags", tags, timeout_ms=200)
    rig.start_sim("--stations", "1", "--pattern")
    client = Client(broker.port, topics=(PREFIX + "/#",))
    host = start_host(rig, path, "--device", rig.host_dev, "--per-station", "--mqtt",
                      broker.url(), "--mqtt-prefix", PREFIX, "--backoff-ms", "300")
    errors = []
    client.wait_topic(PREFIX + "/station/2", lambda p: p == "offline")
    client.wait_topic(PREFIX + "/gone", lambda p: json.loads(p).get("offline") is True)
    if client.wait_topic(PREFIX + "/station/1")[1] != "online":
        errors.append("station 1 not online")
    client.publish(PREFIX + "/gone/set", "5", b"s-2")
    client.publish(PREFIX + "/here/set", "6", b"s-1")
    for name, corr, outcomes in (("gone", b"s-2", ("given up", "discarded")),
                                 ("here", b"s-1", ("ok",))):
        topic = PREFIX + "/%s/set/result" % name
        client.wait(lambda ms: any(m[0] == topic and m[3] == corr for m in ms), topic)
    time.sleep(0.5)
    for name, corr, outcomes in (("gone", b"s-2", ("given up", "discarded")),
                                 ("here", b"s-1", ("ok",))):
        got = [json.loads(m[1]) for m in client.on(PREFIX + "/%s/set/result" % name)
               if m[3] == corr]
        if len(got) != 1 or got[0]["outcome"] not in outcomes or \
                (got[0]["outcome"] == "given up" and "no reply" not in got[0].get("why", "")):
            errors.append("%s: results %s, expected one of %s" % (name, got, outcomes))
    stop_host(rig, host)
    client.close()
    finish(errors)


def case_stop(rig):
    """rtuhost stopped (SIGTERM) while a write is on the line: the write still
    gets its one result, which says what is known, and the status goes
    offline."""
    broker = Broker(rig).start()
    tags = [{"name": "slow", "kind": "holding", "address": "500", "writable": True}]
    path = tag_file(rig, "tags", tags)
    journal = rig.path("journal")
    rig.start_sim("--stations", "1", "--pattern", "--late", "1:holding:500", "--late-ms", "1500",
                  "--journal", journal)
    client = Client(broker.port, topics=(PREFIX + "/#",))
    host = start_host(rig, path, "--device", rig.host_dev, "--timeout-ms", "3000", "--mqtt",
                      broker.url(), "--mqtt-prefix", PREFIX)
    wait_all(client, ["slow"], timeout=20)
    client.publish(PREFIX + "/slow/set", "5", b"st-1")
    deadline = time.monotonic() + 10
    while not journal_writes(journal) and time.monotonic() < deadline:
        time.sleep(0.005)
    stop_host(rig, host)
    errors = []
    topic = PREFIX + "/slow/set/result"
    client.wait(lambda ms: any(m[0] == topic and m[3] == b"st-1" for m in ms), topic)
    got = [json.loads(m[1]) for m in client.on(topic) if m[3] == b"st-1"]
    if len(got) != 1 or got[0]["outcome"] != "unknown" or "may have" not in got[0]["why"]:
        errors.append("the write under way at the stop: results %s" % got)
    if client.latest(PREFIX + "/status") != "offline":
        errors.append("status %s after the stop" % client.latest(PREFIX + "/status"))
    client.close()
    finish(errors)


def readme_block():
    """The shell block of the README's "A plant of several lines"."""
    with open(os.path.join(e2e.HERE, "..", "..", "README.md")) as f:
        text = f.read()
    section = text.split("\n### A plant of several lines\n", 1)[1]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


def case_readme(rig):
    """The README's gateway commands, pasted as they stand into a shell in a
    folder that looks like the clone after the build."""
    work = rig.path("clone")
    os.mkdir(work)
    build = os.path.dirname(os.path.dirname(os.path.abspath(rig.args.host)))
    os.symlink(build, os.path.join(work, "build"))
    os.symlink(os.path.join(e2e.HERE, "..", "..", "host"), os.path.join(work, "host"))
    # The README names its port: wait for another run of this test to end.
    deadline = time.monotonic() + 60
    while True:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", 18830))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("port 18830 stays taken")
                time.sleep(1)
    env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    p = subprocess.Popen(["bash", "-c", readme_block()], cwd=work, env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True)
    try:
        out, _ = p.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        raise Failure("the README's gateway commands did not end:\n" + out[-3000:])
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    errors = []
    statuses = re.findall(r"^plant/line(\d)/status online$", out, re.M)
    line3 = set(re.findall(r"^plant/line3/(\S+) ", out, re.M))
    want = {"ticks", "level", "temperature", "pump", "setpoint", "flags", "station/3"}
    result = re.search(r'^\{"request":"21.5","outcome":"ok","result":1\}$', out, re.M)
    if p.returncode != 0 or sorted(set(statuses)) != ["1", "2", "3"] or not want <= line3 or \
            not result:
        errors.append("README gateway commands: exit %d, output:\n%s" % (p.returncode,
                                                                         out[-3000:]))
    finish(errors)


CASES = {"values": case_values, "discovery": case_discovery, "readme": case_readme,
         "stations": case_stations, "stop": case_stop, "writes": case_writes, "broker": case_broker,
         "secure": case_secure, "lines": case_lines}


def main():
    return e2e.run_cases(CASES, __doc__.splitlines()[0], extra_options=(("--mosquitto",
                                                                          "mosquitto"),))


if __name__ == "__main__":
    sys.exit(main())
