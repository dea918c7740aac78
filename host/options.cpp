/*
 * Turns the command line into a HostOptions and, for a quick read, into a ready tag file.
 * parseHostOptions declares the options from one table, settles which kind of run is asked for
 * (tag file, quick read or finding mode) and then checks the values against their ranges. Settings
 * not given stay empty, so applyTo can lay the given ones over a TagFile without disturbing the
 * rest. A quick read needs quickTagFile after the parse: it builds the tags, completes the writes
 * and sets the label fields that QuickRead::label and quickSummary read. Failures come back as
 * text in *error, and the output object may be partly filled by then.
 */
#include "options.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <cstdio>

namespace {

const char* const kDescription =
    "Reference host of the rtumaster Modbus RTU master driver. Loads the driver library,\n"
    "plans the tags of TAGFILE, polls them over a serial port and shows their values:\n"
    "a live table on a terminal, one JSON object per scan otherwise.\n"
    "Without a tag file, -r START polls one run of values (and --write writes it), with\n"
    "mbpoll's letters: rtuhost -d /dev/ttyUSB0 -a 1 -r 100 -c 4 prints holding registers\n"
    "100..103 (counted from 1) as \"[100]: value\" lines every second, -1 once, --json as a list.\n"
    "Exit status: 0 ok (also after Ctrl-C), 1 --once with failed tags or writes, 2 usage,\n"
    "tag file or driver error, 3 serial port error, 4 the driver changed the host's bytes of\n"
    "the port record.";

// One row of the option table that parseHostOptions feeds to the Qt parser. The names in one row
// are aliases, so isSet() and value() may ask by whichever is handy: "start" also finds -r,
// "zero-based" finds -0. A row with a null value gets no value name, which is what makes Qt treat
// the option as a switch.
struct Spec {
    const char* names;  // "b,baud": short and long names, comma-separated
    const char* help;
    const char* value;  // nullptr: a switch
};

// Line settings first, spelled as in rtusim.
const Spec kSpecs[] = {
    {"d,device",
     "Serial device, tcp://HOST:PORT of a serial device server, or modbus-tcp://HOST[:PORT] of "
     "a Modbus TCP server or gateway (overrides port.device).",
     "dev"},
    {"m,mode",
     "rtu (default) or tcp, as in mbpoll: with tcp the device (-d, or in a quick read the HOST "
     "after the options) is a Modbus TCP server, HOST[:PORT] or modbus-tcp://HOST[:PORT].",
     "mode"},
    {"p,tcp-port", "Port of the Modbus TCP server with -m tcp (default 502), as mbpoll's -p.",
     "port"},
    {"b,baud", "Baud rate (overrides port.baud).", "n"},
    {"P,parity", "none, even or odd, or N, E, O (overrides port.parity).", "p"},
    {"data-bits", "5..8 (overrides port.dataBits).", "n"},
    {"stop-bits", "1 or 2 (overrides port.stopBits).", "n"},
    {"t,timeout-ms", "Response timeout in ms (overrides port.responseTimeoutMs).", "ms"},
    {"a,station",
     "Default station (overrides driver.defaultStation); the quick form takes a list, "
     "1,2,5 or 1-5.",
     "n"},
    {"v,trace,verbose",
     "Every frame sent and received on stderr, in hex with time, length and result "
     "(--trace=FILE: into FILE).",
     nullptr},
    {"trace-file",
     "The trace goes into this file (sets -v); needed with the live table when stderr is the "
     "terminal.",
     "file"},
    {"driver",
     "Driver library to load (default: the one beside rtuhost, else in the installed library "
     "folder).",
     "path"},
    {"max-per-request", "Block maximum N, registers per request (overrides driver.maxPerRequest).",
     "n"},
    {"retry-limit", "Retries before a request is given up (overrides driver.retryLimit).", "n"},
    {"per-station", "Memory and planning per station (sets driver.perStation).", nullptr},
    {"write-mode",
     "2: writes go to the slaves; else local image only (overrides driver.writeMode).", "n"},
    {"encapsulated", "Encapsulated request framing (sets driver.encapsulated).", nullptr},
    {"local-origin", "Origin value of the driver's own requests (overrides driver.localOrigin).",
     "n"},
    {"silence-ms",
     "Silence in ms that ends a reply of unknown length, gives up a late reply and drains the "
     "line after a damaged one (default 60).",
     "ms"},
    {"turnaround-ms", "Wait in ms after a broadcast before the next request (default 100).", "ms"},
    {"backoff-ms",
     "First back-off period in ms of a station that stopped answering (default 1000; 0: never "
     "back off).",
     "ms"},
    {"backoff-max-ms", "Longest back-off period in ms (default 30000).", "ms"},
    {"guard-ms",
     "After a response timeout, keep the line this long and discard late replies (default: "
     "what the station has been seen to need, at least the timeout).",
     "ms"},
    {"timeout-max-ms",
     "Most a late-answering station's response timeout is raised to (default 8 x the "
     "timeout, at most 60000).",
     "ms"},
    {"connect-timeout-ms", "Longest wait in ms for a TCP connection (default 3000).", "ms"},
    {"reconnect-max-ms",
     "Longest wait in ms between tries to connect again (TCP) or to reopen a serial port that "
     "went away (default 1000); the first try is at once, the wait grows from --backoff-ms.",
     "ms"},
    {"poll-ms", "Pause in ms when the driver has nothing to send (default 10).", "ms"},
    {"scan-interval-ms", "Least time in ms from one scan's start to the next (default 0).", "ms"},
    {"refresh-ms", "Least time in ms between two redraws of the table (default 100).", "ms"},
    {"1,once",
     "One full scan, print {\"tags\":{...},\"failed\":[...]} and exit (1 if tags or writes "
     "failed); the quick form prints its lines once.",
     nullptr},
    {"write", "Write a tag after the first scan (repeatable; comma-separated for arrays).",
     "name=value"},
    {"allow-nonfinite", "--write may send nan, inf and -inf to a float (refused otherwise).",
     nullptr},
    {"read", "Queue a one-shot read of a tag and report its completion (repeatable).", "name"},
    {"seconds", "Stop after this many seconds.", "s"},
    {"json", "One JSON object per scan even on a terminal.", nullptr},
    {"csv",
     "Also write the values to FILE: a header (time, then each tag, name[i] for each item of a "
     "longer tag), one row per scan, an empty field for a value not read. An existing log "
     "of the same tags is appended to; another existing file is refused.",
     "file"},
    {"csv-overwrite", "As --csv, but an existing FILE is overwritten.", "file"},
    {"page-ms",
     "Time in ms each page of the table is shown when the tags do not fit (default 3000).", "ms"},
    {"r,start",
     "Quick read without a tag file: the first address (coil, input or register number, "
     "\"REG.BIT\" for inputBit and holdingBit), counted from 1 as in mbpoll unless -0.",
     "ref"},
    {"c,count", "Quick read: how many values (default 1).", "n"},
    {"kind",
     "Quick read: coil, discrete, inputBit, holdingBit, input, holding (default), inputPair or "
     "holdingPair.",
     "kind"},
    {"format", "Quick read: bit, u16, s16, hex, u32, s32, f32, u64, s64 or f64.", "format"},
    {"order", "Quick read: ABCD (default), CDAB, BADC or DCBA for 32- and 64-bit values.", "order"},
    {"scale", "Quick read: shown value = raw x scale + offset.", "x"},
    {"offset", "Quick read: see --scale.", "x"},
    {"0,zero-based", "Quick read: -r counts from 0 (-r 0 is the first register).", nullptr},
    {"one-based", "Quick read: -r counts from 1 (the default).", nullptr},
    {"modicon",
     "Quick read: -r is a Modicon reference that names the kind too (400001 or 40001: "
     "holding register 1, 300001 input, 100001 discrete, 000001 coil).",
     nullptr},
    {"l,period-ms", "Quick read: time in ms from one poll's start to the next (default 1000).",
     "ms"},
    {"scan",
     "Find the stations that answer: an FC 3 read of one holding register (--probe-register) "
     "of each station 1..247, or of the list given instead of a tag file (1-20,33); timeout "
     "100 ms unless -t.",
     nullptr},
    {"scan-serial",
     "Find the baud rate and parity at which station -a answers: the --bauds (default 9600, "
     "19200, 38400, 57600, 115200, 4800, 2400, 1200) with parity E, N and O each.",
     nullptr},
    {"bauds", "Baud rates --scan-serial tries, comma-separated.", "list"},
    {"probe-register",
     "Holding register (0-based address) the probes of --scan and --scan-serial read "
     "(default 0).",
     "n"},
    {"server-id", "Ask station -a for its server id (FC 17) and print it.", nullptr},
    {"device-id",
     "Read station -a's device identification (FC 43 / MEI 14): regular objects (vendor, "
     "product code, revision, URL, product name, model, application), or basic ones with "
     "--device-id-basic.",
     nullptr},
    {"device-id-basic", "--device-id reads the basic objects only.", nullptr},
    {"echo", "Diagnostics echo (FC 8 sub-function 0) of station -a: sends --echo-data back.",
     nullptr},
    {"echo-data", "The bytes --echo sends, in hex, whole words (default a55a).", "hex"},
    {"plan",
     "Print the planned block reads of both planners with their line cost in characters and "
     "exit (with --json: one JSON object).",
     nullptr},
    {"design-plan", "Plan with the driver's standard planner (sets plan.planner to \"design\").",
     nullptr},
    {"no-exact-bits",
     "Read coils and discrete inputs in whole bytes from a multiple of 8 (sets plan.exactBits "
     "false).",
     nullptr},
    {"no-multiple-coils",
     "Write several coils as one FC 5 per coil (sets plan.multipleCoils false).", nullptr},
    {"fc16", "Write one register with FC 16, not FC 6 (sets plan.singleRegisterFc16).", nullptr},
    {"no-rejoin", "Keep blocks split around a refused range (sets plan.rejoinSplit false).",
     nullptr},
    {"mqtt",
     "Publish the values to an MQTT broker and take writes from it: mqtt://HOST[:PORT] or "
     "mqtts://HOST[:PORT] (TLS; see --mqtt-ca). Overrides mqtt.url.",
     "url"},
    {"mqtt-prefix",
     "Topic prefix (default rtuhost/MACHINE/LINE; overrides mqtt.prefix): values on "
     "PREFIX/TAG, writes on PREFIX/TAG/set.",
     "prefix"},
    {"mqtt-client-id", "MQTT client id (default rtuhost-MACHINE-LINE; overrides mqtt.clientId).",
     "id"},
    {"mqtt-ca", "CA certificate file that the broker's certificate must chain to (mqtts).", "file"},
    {"mqtt-cert", "Client certificate file for the broker (mqtts; with --mqtt-key).", "file"},
    {"mqtt-key", "Private key file of the client certificate (mqtts).", "file"},
    {"mqtt-credentials",
     "File with the broker's user name and password (lines username=... and password=...); "
     "else RTUHOST_MQTT_USERNAME and RTUHOST_MQTT_PASSWORD from the environment.",
     "file"},
    {"mqtt-every", "Publish each value at least every S seconds, changed or not (default 60).",
     "s"},
    {"mqtt-stats-s", "Publish the statistics every S seconds (default 60).", "s"},
    {"mqtt-discovery",
     "Publish Home Assistant MQTT discovery configs for the tags (sets mqtt.discovery).", nullptr},
    {"rejoin-every",
     "Scans between tries of a split block as a whole (overrides plan.rejoinEvery; 0: 10 x "
     "refusedEvery).",
     "n"},
};

// Options that only a quick read takes.
const char* const kQuickOnly[] = {"count",  "kind",      "format",     "order",   "scale",
                                  "offset", "one-based", "zero-based", "modicon", "period-ms"};

// Reads an option as a decimal integer in lo..hi, both ends included. An absent option counts as
// success and leaves *out as it was, so an optional stays empty and the caller can tell "not
// given" from a given number. *error is written on failure alone.
bool intValue(const QCommandLineParser& p, const char* name, int lo, int hi,
              std::optional<int>* out, QString* error) {
    const QString n = QLatin1String(name);
    if (!p.isSet(n)) return true;
    bool ok = false;
    const int v = p.value(n).toInt(&ok);
    // toInt() clears ok for empty text, trailing letters and numbers too large for an int, so
    // these end in the same message as a value out of range, e.g. "9600x" for --baud.
    if (!ok || v < lo || v > hi) {
        *error = QStringLiteral("option --%1: expected an integer %2..%3, got \"%4\"")
                     .arg(n)
                     .arg(lo)
                     .arg(hi)
                     .arg(p.value(n));
        return false;
    }
    *out = v;
    return true;
}

// The same check for a plain int that already holds its default. The type of the last but one
// argument picks the overload, so the call below goes to the version for optionals and is no
// recursion; *out changes only when the option was given.
bool intValue(const QCommandLineParser& p, const char* name, int lo, int hi, int* out,
              QString* error) {
    std::optional<int> v;
    if (!intValue(p, name, lo, hi, &v, error)) return false;
    if (v) *out = *v;
    return true;
}

// The finding modes (finding.h): Done when one is asked for and its own
// options are fine, Run when none is asked for.
ParseOutcome parseFindOptions(const QCommandLineParser& p, HostOptions* o, QString* error) {
    using Mode = FindOptions::Mode;
    const std::pair<const char*, Mode> modes[] = {{"scan", Mode::Scan},
                                                  {"scan-serial", Mode::ScanSerial},
                                                  {"server-id", Mode::ServerId},
                                                  {"device-id", Mode::DeviceId},
                                                  {"echo", Mode::Echo}};
    // Results go straight into o->find. If several modes are asked for, f.mode ends as the last
    // one in the table, which does no harm because the count of asked modes is checked before
    // f.mode is used.
    FindOptions& f = o->find;
    QStringList asked;
    for (const auto& [name, mode] : modes) {
        if (!p.isSet(QLatin1String(name))) continue;
        asked << QStringLiteral("--") + QLatin1String(name);
        f.mode = mode;
    }
    // Without a finding mode its companion options would have no effect, so they are refused
    // instead of being ignored. Run then tells the caller to go on with a tag file or a quick
    // read.
    if (asked.isEmpty()) {
        for (const char* name : {"bauds", "probe-register", "device-id-basic", "echo-data"}) {
            if (p.isSet(QLatin1String(name))) {
                *error = QStringLiteral(
                             "option --%1 belongs to --scan, --scan-serial, "
                             "--device-id or --echo")
                             .arg(QLatin1String(name));
                return ParseOutcome::Usage;
            }
        }
        return ParseOutcome::Run;
    }
    // -r is refused here together with a second mode, which is why the caller can rely on a
    // finding mode and a quick read excluding each other. The message lists what clashed, e.g.
    // "--scan, -r: one of them at a time...".
    if (asked.size() > 1 || p.isSet(QStringLiteral("start"))) {
        *error = QStringLiteral("%1: one of them at a time, without -r or a tag file")
                     .arg((asked + QStringList(p.isSet(QStringLiteral("start"))
                                                   ? QStringList{QStringLiteral("-r")}
                                                   : QStringList()))
                              .join(QStringLiteral(", ")));
        return ParseOutcome::Usage;
    }
    const QStringList args = p.positionalArguments();
    // Where a tag file would stand, --scan takes a station list such as 1-20,33. With no argument
    // f.stations is left alone. Two arguments to --scan, or one to another mode, fall into the
    // second branch and are refused.
    if (f.mode == Mode::Scan && args.size() == 1) {
        if (!parseStationList(args.first(), &f.stations, error)) return ParseOutcome::Usage;
    } else if (!args.isEmpty()) {
        *error = f.mode == Mode::Scan
                     ? QStringLiteral("--scan takes one list of stations, e.g. 1-20,33")
                     : QStringLiteral("%1 takes no tag file: the station is -a").arg(asked.first());
        return ParseOutcome::Usage;
    }
    std::optional<int> reg;
    // The register is an address counted from 0, hence 0..65535, unlike the number after -r, which
    // counts from 1 by default.
    if (!intValue(p, "probe-register", 0, 65535, &reg, error)) return ParseOutcome::Usage;
    if (reg) f.probeRegister = *reg;
    if (p.isSet(QStringLiteral("bauds"))) {
        // split() keeps empty parts, so "9600,,19200" or a trailing comma gives an empty item that
        // fails toInt() and is refused. Spaces around a number are accepted. The rates keep the
        // order in which they were typed; without --bauds the list is not touched.
        for (const QString& b : p.value(QStringLiteral("bauds")).split(QLatin1Char(','))) {
            bool ok = false;
            const int baud = b.trimmed().toInt(&ok);
            if (!ok || baud < 1 || baud > 4000000) {
                *error = QStringLiteral(
                             "option --bauds: expected baud rates such as "
                             "9600,19200, got \"%1\"")
                             .arg(p.value(QStringLiteral("bauds")));
                return ParseOutcome::Usage;
            }
            f.bauds << baud;
        }
    }
    f.basicOnly = p.isSet(QStringLiteral("device-id-basic"));
    if (p.isSet(QStringLiteral("echo-data"))) {
        // Spaces between bytes are allowed, so "a5 5a" is read as "a55a".
        const QString text = p.value(QStringLiteral("echo-data")).remove(QLatin1Char(' '));
        const QByteArray data = QByteArray::fromHex(text.toLatin1());
        // fromHex() skips characters that are not hex digits and pads an odd digit count, so its
        // result alone proves nothing about the input. Turning the bytes back into hex exposes
        // both: "a55axx" comes back as "a55a", and "a55" as "0a55". The even size keeps whole
        // words, and 250 bytes are the 125 words of the message.
        if (data.isEmpty() || data.size() % 2 != 0 || data.size() > 250 ||
            data.toHex() != text.toLower().toLatin1()) {
            *error = QStringLiteral(
                         "option --echo-data: expected 1 to 125 words in hex, such "
                         "as a55a, got \"%1\"")
                         .arg(p.value(QStringLiteral("echo-data")));
            return ParseOutcome::Usage;
        }
        f.echoData = data;
    }
    // Done means here that a finding mode was recognised, not that the program is finished.
    // parseHostOptions turns it into its finding flag, goes on with the line settings and returns
    // Run in the end.
    return ParseOutcome::Done;
}

}  // namespace

// Gives the address to show for the value with this index, in the numbering the user typed. It
// relies on labelStart, labelStep and labelBit, which quickTagFile sets; before that the result
// has no meaning.
QString QuickRead::label(int value) const {
    if (labelBit >= 0) {
        // Bits run on across 16-bit registers. Starting at 100.14, value 3 gives bit 14 + 3 = 17,
        // which is one register further and bit 1 there: "101.1".
        const int bit = labelBit + value;
        return QStringLiteral("%1.%2").arg(labelStart + bit / 16).arg(bit % 16);
    }
    // A value may take several registers, so the labels advance by labelStep: from 100 with a step
    // of 2, value 3 is shown as 106. The 64-bit arithmetic keeps a large start or count from
    // overflowing an int.
    return QString::number(qint64(labelStart) + qint64(value) * labelStep);
}

// Lays the command line over the settings already in *file. Only options that were given are
// written, so the other values of the tag file survive. It does not touch the tags, and calling it
// twice gives the same settings.
void HostOptions::applyTo(TagFile* file) const {
    PortSettings& port = file->port;
    DriverSettings& drv = file->driver;
    if (device) port.device = *device;
    if (baud) port.baud = *baud;
    if (parity) port.parity = *parity;
    if (dataBits) port.dataBits = *dataBits;
    if (stopBits) port.stopBits = *stopBits;
    if (timeoutMs) port.responseTimeoutMs = *timeoutMs;
    if (maxPerRequest) drv.maxPerRequest = *maxPerRequest;
    if (retryLimit) drv.retryLimit = *retryLimit;
    if (station) drv.defaultStation = *station;
    if (writeMode) drv.writeMode = *writeMode;
    if (localOrigin) drv.localOrigin = *localOrigin;
    // For these switches false means "not given", so they work in one direction only:
    // --per-station can turn the setting on, but leaving it out does not turn off what the tag
    // file asks for. The plan switches and mqttDiscovery below follow the same rule.
    if (perStation) drv.perStation = true;
    if (encapsulated) drv.encapsulated = true;
    // The switch is stored the other way round from the plan field: asking for the standard
    // planner clears optimal.
    if (designPlan) file->plan.optimal = false;
    if (noExactBits) file->plan.exactBits = false;
    if (noMultipleCoils) file->plan.multipleCoils = false;
    if (fc16) file->plan.singleRegisterFc16 = true;
    if (noRejoin) file->plan.rejoinSplit = false;
    if (rejoinEvery) file->plan.rejoinEvery = *rejoinEvery;
    MqttSettings& m = file->mqtt;
    if (mqttUrl) m.url = *mqttUrl;
    if (mqttPrefix) m.prefix = *mqttPrefix;
    if (mqttClientId) m.clientId = *mqttClientId;
    if (mqttCa) m.caFile = *mqttCa;
    if (mqttCert) m.certFile = *mqttCert;
    if (mqttKey) m.keyFile = *mqttKey;
    if (mqttCredentials) m.credentialsFile = *mqttCredentials;
    if (mqttEveryS) m.everyS = *mqttEveryS;
    if (mqttStatsS) m.statsS = *mqttStatsS;
    if (mqttDiscovery) m.discovery = true;
}

// Fills *o from the arguments. Done means that help or version was printed and nothing is left to
// do, Usage that *error holds the reason, and Run that *o is ready, also for a finding mode. The
// kind of run and the server name are settled before the positional arguments are judged, because
// they decide whether such an argument is a tag file, a host or a station list.
ParseOutcome parseHostOptions(const QStringList& arguments, HostOptions* o, QString* error) {
    QCommandLineParser p;
    p.setApplicationDescription(QLatin1String(kDescription));
    p.addPositionalArgument(
        QStringLiteral("tagfile"),
        QStringLiteral("JSON tag file (port, driver and tags; // comments allowed); none for a "
                       "quick read (-r)."),
        QStringLiteral("[tagfile]"));
    p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Show this help.")));
    p.addOption(QCommandLineOption({QStringLiteral("V"), QStringLiteral("version")},
                                   QStringLiteral("Show the version.")));
    // Declares the whole table before parsing, since an option the parser does not know makes
    // parse() fail. A new option therefore needs a row in kSpecs as well as the code below that
    // reads it.
    for (const Spec& s : kSpecs) {
        QCommandLineOption option(QString::fromLatin1(s.names).split(QLatin1Char(',')),
                                  QString::fromLatin1(s.help));
        if (s.value) option.setValueName(QString::fromLatin1(s.value));
        p.addOption(option);
    }
    // --trace=FILE: the trace into FILE; a bare --trace stays the switch it was.
    QStringList args;
    for (const QString& a : arguments) {
        // The parser refuses a value on a switch, so the joined spelling is split into the switch
        // and --trace-file before it gets there. "--trace=" has 8 characters, hence mid(8). With
        // nothing after the equals sign the file name is empty, which leaves the effect of a bare
        // --trace.
        if (a.startsWith(QLatin1String("--trace="))) {
            args << QStringLiteral("--trace") << QStringLiteral("--trace-file") << a.mid(8);
        } else {
            args << a;
        }
    }
    // parse() reports back and leaves the process running, whereas process() would print the error
    // and exit by itself. That is also why help and version are handled by hand below.
    if (!p.parse(args)) {
        *error = p.errorText() + QStringLiteral(" (see --help)");
        return ParseOutcome::Usage;
    }
    // Tested after a successful parse but before the values are checked: an unknown option beside
    // --help is still an error, while a bad value such as -m xyz does not keep the help from being
    // shown.
    if (p.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(p.helpText()), stdout);
        return ParseOutcome::Done;
    }
    if (p.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return ParseOutcome::Done;
    }
    // The presence of -r alone makes a run a quick read, whatever other options are there.
    const bool quick = p.isSet(QStringLiteral("start"));
    // Runs before the checks on positional arguments because --scan claims one for its station
    // list. From here on finding and quick are not both true.
    const ParseOutcome find = parseFindOptions(p, o, error);
    if (find == ParseOutcome::Usage) return ParseOutcome::Usage;
    const bool finding = find == ParseOutcome::Done;
    const QString mode = p.value(QStringLiteral("mode")).trimmed().toLower();
    if (!mode.isEmpty() && mode != QLatin1String("rtu") && mode != QLatin1String("tcp")) {
        *error = QStringLiteral("option -m: expected rtu or tcp, got \"%1\"")
                     .arg(p.value(QStringLiteral("mode")));
        return ParseOutcome::Usage;
    }
    // No -m and -m rtu both leave this false. The comparison above works on trimmed lower-case
    // text, so "TCP" is accepted too.
    const bool modbusTcp = mode == QLatin1String("tcp");
    if (p.isSet(QStringLiteral("tcp-port")) && !modbusTcp) {
        *error = QStringLiteral("option -p: the port of a Modbus TCP server, with -m tcp");
        return ParseOutcome::Usage;
    }
    QStringList positional = p.positionalArguments();
    QString tcpHost;
    if (modbusTcp) {
        // As mbpoll takes it: the server after the options, in a quick read.
        if (quick && positional.size() == 1 && !p.isSet(QStringLiteral("device")))
            tcpHost = positional.takeFirst();
        else if (p.isSet(QStringLiteral("device")))
            tcpHost = p.value(QStringLiteral("device"));
        if (tcpHost.startsWith(QLatin1String("modbus-tcp://"), Qt::CaseInsensitive))
            tcpHost = tcpHost.mid(13);
        if (tcpHost.isEmpty() || tcpHost.contains(QLatin1String("://"))) {
            *error = QStringLiteral(
                "-m tcp: give the Modbus TCP server as -d HOST[:PORT] (or, in a quick read, "
                "HOST after the options)");
            return ParseOutcome::Usage;
        }
        std::optional<int> port;
        if (!intValue(p, "tcp-port", 1, 65535, &port, error)) return ParseOutcome::Usage;
        // An IPv6 host in brackets has colons of its own, so for it "]:" marks the port. Otherwise
        // exactly one colon does: "plc:1502" has a port, "plc" has none. This must be known before
        // -p is appended, or a host could end up with two ports.
        const bool bracketed = tcpHost.startsWith(QLatin1Char('['));
        const bool hasPort = bracketed ? tcpHost.contains(QLatin1String("]:"))
                                       : tcpHost.count(QLatin1Char(':')) == 1;
        if (port && hasPort) {
            *error =
                QStringLiteral("-m tcp: the port is given twice, in %1 and by -p").arg(tcpHost);
            return ParseOutcome::Usage;
        }
        // "plc" with -p 1502 becomes "plc:1502". When neither form gives a port, the name goes on
        // without one.
        if (port) tcpHost += QStringLiteral(":%1").arg(*port);
    }
    // A finding mode is exempt because parseFindOptions has already judged its arguments.
    // Otherwise there must be exactly one tag file, or none when -r is given; a host taken for -m
    // tcp no longer counts here.
    if (!finding && (positional.size() > 1 || (positional.isEmpty() && !quick))) {
        *error = QStringLiteral(
            "expected one tag file argument, or -r START for a quick read "
            "(see --help)");
        return ParseOutcome::Usage;
    }
    // After the check above, one leftover argument is the single case that can still arrive here,
    // for example a host typed after the options although -d was given too.
    if (quick && !positional.isEmpty()) {
        *error = QStringLiteral("-r reads without a tag file: give the tag file or -r, not both");
        return ParseOutcome::Usage;
    }
    if (finding) {
        // No tag file: the line settings below and the finding mode's own.
    } else if (!quick) {
        o->tagFile = positional.first();
        // With a tag file these options would have no effect, so they are refused by name. One
        // name per option is enough, as isSet() covers its aliases: -c is caught as "count".
        for (const char* name : kQuickOnly) {
            if (p.isSet(QLatin1String(name))) {
                *error =
                    QStringLiteral("option --%1 belongs to a quick read (-r START, no tag file)")
                        .arg(QLatin1String(name));
                return ParseOutcome::Usage;
            }
        }
    } else {
        // Collected in a local and copied into o->quick once its own checks have passed, so a
        // refused command line does not leave half a quick read behind.
        QuickRead q;
        q.start = p.value(QStringLiteral("start")).trimmed();
        // The upper limit of 65536 is the size of a 16-bit address space; whether start and length
        // fit together is not checked here.
        if (!intValue(p, "count", 1, 65536, &q.count, error)) return ParseOutcome::Usage;
        if (p.isSet(QStringLiteral("kind"))) q.kind = p.value(QStringLiteral("kind"));
        // format and order are empty when not given. quickTagFile then leaves their keys out of
        // the tag, so the choice is made where tags are parsed.
        q.format = p.value(QStringLiteral("format"));
        q.order = p.value(QStringLiteral("order"));
        for (const char* name : {"scale", "offset"}) {
            const QString n = QLatin1String(name);
            // An absent scale or offset stays an empty optional, and quickTagFile then omits the
            // key instead of writing a neutral 1 or 0.
            if (!p.isSet(n)) continue;
            bool ok = false;
            const double v = p.value(n).toDouble(&ok);
            if (!ok) {
                *error =
                    QStringLiteral("option --%1: expected a number, got \"%2\"").arg(n, p.value(n));
                return ParseOutcome::Usage;
            }
            (n == QLatin1String("scale") ? q.scale : q.offset) = v;
        }
        if (p.isSet(QStringLiteral("zero-based")) && p.isSet(QStringLiteral("one-based"))) {
            *error = QStringLiteral("-0 counts -r from 0, --one-based from 1: give one");
            return ParseOutcome::Usage;
        }
        // Counting from 1 is the default, so --one-based merely states it, and its one effect is
        // the conflict with -0 above.
        q.oneBased = !p.isSet(QStringLiteral("zero-based"));
        q.modicon = p.isSet(QStringLiteral("modicon"));
        // Since -0 is refused together with --modicon, oneBased is true whenever modicon is. Code
        // that treats the two differently has to test modicon first or exclude it, as quickTagFile
        // and quickSummary do.
        if (q.modicon && p.isSet(QStringLiteral("zero-based"))) {
            *error = QStringLiteral("a Modicon reference counts from 1: --modicon without -0");
            return ParseOutcome::Usage;
        }
        if (!intValue(p, "period-ms", 10, 3600000, &q.periodMs, error)) return ParseOutcome::Usage;
        // In a quick read -a may be a list such as 1,2,5, so it is parsed here into q.stations.
        // The integer check for --station further down is skipped for quick reads, as it would
        // refuse the list.
        if (p.isSet(QStringLiteral("station")) &&
            !parseStationList(p.value(QStringLiteral("station")), &q.stations, error))
            return ParseOutcome::Usage;
        o->quick = q;
        // A write is done once, as mbpoll does it.
        o->once = p.isSet(QStringLiteral("write"));
        // Has to be set before the range checks below: --scan-interval-ms, if given as well, then
        // replaces the period taken from -l.
        o->scanIntervalMs = q.periodMs;
    }
    o->csvFile = p.value(QStringLiteral("csv"));
    if (p.isSet(QStringLiteral("csv-overwrite"))) {
        if (p.isSet(QStringLiteral("csv"))) {
            *error = QStringLiteral("give --csv FILE or --csv-overwrite FILE, not both");
            return ParseOutcome::Usage;
        }
        o->csvFile = p.value(QStringLiteral("csv-overwrite"));
        o->csvOverwrite = true;
    }
    o->traceFile = p.value(QStringLiteral("trace-file"));
    if (!intValue(p, "page-ms", 100, 3600000, &o->pageMs, error)) return ParseOutcome::Usage;

    // Stays 0 when --seconds is absent. As the smallest accepted value is 1, 0 cannot be confused
    // with a given time.
    int seconds = 0;
    // The first bad option ends the chain, so *error names that one and the options after it are
    // not read. Targets that are optionals stay empty when absent, and plain ints keep the default
    // they had in *o. A new numeric option belongs in this chain with its limits.
    if (!intValue(p, "baud", 1, 4000000, &o->baud, error) ||
        !intValue(p, "data-bits", 5, 8, &o->dataBits, error) ||
        !intValue(p, "stop-bits", 1, 2, &o->stopBits, error) ||
        !intValue(p, "timeout-ms", 1, 60000, &o->timeoutMs, error) ||
        !intValue(p, "max-per-request", 1, 125, &o->maxPerRequest, error) ||
        !intValue(p, "retry-limit", 0, 100, &o->retryLimit, error) ||
        (!quick && !intValue(p, "station", 1, 247, &o->station, error)) ||
        !intValue(p, "rejoin-every", 0, 1000000, &o->rejoinEvery, error) ||
        !intValue(p, "write-mode", 0, 255, &o->writeMode, error) ||
        !intValue(p, "local-origin", -2147483647, 2147483647, &o->localOrigin, error) ||
        !intValue(p, "silence-ms", 0, 10000, &o->silenceFloorMs, error) ||
        !intValue(p, "turnaround-ms", 0, 10000, &o->turnaroundMs, error) ||
        !intValue(p, "backoff-ms", 0, 3600000, &o->backoffMs, error) ||
        !intValue(p, "backoff-max-ms", 0, 3600000, &o->backoffMaxMs, error) ||
        !intValue(p, "guard-ms", 0, 60000, &o->guardMs, error) ||
        !intValue(p, "timeout-max-ms", 1, 60000, &o->timeoutMaxMs, error) ||
        !intValue(p, "connect-timeout-ms", 1, 600000, &o->connectTimeoutMs, error) ||
        !intValue(p, "reconnect-max-ms", 1, 3600000, &o->reconnectMaxMs, error) ||
        !intValue(p, "poll-ms", 0, 10000, &o->pollMs, error) ||
        !intValue(p, "scan-interval-ms", 0, 3600000, &o->scanIntervalMs, error) ||
        !intValue(p, "refresh-ms", 0, 60000, &o->refreshMs, error) ||
        !intValue(p, "seconds", 1, 31536000, &seconds, error) ||
        !intValue(p, "mqtt-every", 1, 86400, &o->mqttEveryS, error) ||
        !intValue(p, "mqtt-stats-s", 1, 86400, &o->mqttStatsS, error)) {
        return ParseOutcome::Usage;
    }
    o->seconds = seconds;
    if (p.isSet(QStringLiteral("device"))) o->device = p.value(QStringLiteral("device"));
    if (modbusTcp) o->device = QStringLiteral("modbus-tcp://") + tcpHost;
    // Remembered apart from the value itself, so that quickSummary can point out that even parity
    // was assumed and not asked for.
    o->parityGiven = p.isSet(QStringLiteral("parity"));
    if (p.isSet(QStringLiteral("parity"))) {
        // parseParity returns an empty optional for text it does not know. Testing it here keeps a
        // misspelt parity from passing as "not given".
        o->parity = parseParity(p.value(QStringLiteral("parity")));
        if (!o->parity) {
            *error = QStringLiteral(
                         "option --parity: expected none, even, odd, N, E or O, got "
                         "\"%1\"")
                         .arg(p.value(QStringLiteral("parity")));
            return ParseOutcome::Usage;
        }
    }
    if (p.isSet(QStringLiteral("driver"))) o->driverPath = p.value(QStringLiteral("driver"));
    o->perStation = p.isSet(QStringLiteral("per-station"));
    o->encapsulated = p.isSet(QStringLiteral("encapsulated"));
    // Added to the earlier value instead of replacing it, because a quick read with --write has
    // already set once.
    o->once = o->once || p.isSet(QStringLiteral("once"));
    // Naming a trace file is enough to switch the trace on.
    o->trace = p.isSet(QStringLiteral("trace")) || !o->traceFile.isEmpty();
    o->json = p.isSet(QStringLiteral("json"));
    o->planOnly = p.isSet(QStringLiteral("plan"));
    o->designPlan = p.isSet(QStringLiteral("design-plan"));
    o->noExactBits = p.isSet(QStringLiteral("no-exact-bits"));
    o->noMultipleCoils = p.isSet(QStringLiteral("no-multiple-coils"));
    o->fc16 = p.isSet(QStringLiteral("fc16"));
    o->noRejoin = p.isSet(QStringLiteral("no-rejoin"));
    o->allowNonfinite = p.isSet(QStringLiteral("allow-nonfinite"));
    // Pairs each text option with the optional it fills. An option given with an empty value still
    // sets its optional, so applyTo overwrites the tag file's text with an empty one; leaving the
    // option out keeps that text.
    const struct {
        const char* name;
        std::optional<QString>* out;
    } mqttTexts[] = {{"mqtt", &o->mqttUrl},
                     {"mqtt-prefix", &o->mqttPrefix},
                     {"mqtt-client-id", &o->mqttClientId},
                     {"mqtt-ca", &o->mqttCa},
                     {"mqtt-cert", &o->mqttCert},
                     {"mqtt-key", &o->mqttKey},
                     {"mqtt-credentials", &o->mqttCredentials}};
    for (const auto& m : mqttTexts) {
        if (p.isSet(QLatin1String(m.name))) *m.out = p.value(QLatin1String(m.name));
    }
    o->mqttDiscovery = p.isSet(QStringLiteral("mqtt-discovery"));
    // values() returns one entry for each time the option was given, in command line order. The
    // writes are still raw text here: in a quick read an entry may be a bare value, to which
    // quickTagFile adds the tag name.
    o->writes = p.values(QStringLiteral("write"));
    o->reads = p.values(QStringLiteral("read"));
    return ParseOutcome::Run;
}

namespace {

// A Modicon reference typed where a register number belongs: 5 or 6 digits
// past the last register, led by an area digit.
bool looksModicon(const QString& number) {
    // The pattern alone would also match plain register numbers, hence the limit. "400001" matches
    // and is past 65536, so it is reported. "40001" matches too but is a valid register, and
    // "000001" is just 1, so both pass.
    static const QRegularExpression re(QStringLiteral("^[0134][0-9]{4,5}$"));
    return re.match(number).hasMatch() && number.toLongLong() > 65536;
}

}  // namespace

// Builds the tag file of a quick read, with one tag per station. o->quick must be set, as it is
// dereferenced unchecked. Earlier contents of *file are dropped. It also changes *o, filling in
// the label fields and completing the writes, so quickSummary and whatever uses o->writes have to
// come afterwards. On false, *file may hold part of the tags.
bool quickTagFile(HostOptions* o, TagFile* file, QString* error) {
    QuickRead& q = *o->quick;
    *file = TagFile();
    file->port.parity = 'E';  // mbpoll's default; -P overrides it
    // Comes after the parity default so that a given -P wins, and before the tags are built
    // because file->driver is passed to their parser and supplies the default station.
    o->applyTo(file);
    QString start = q.start;
    // Splits "REG.BIT" into the register and the bit. There is at least one part even for empty
    // text, so parts[0] exists.
    QStringList parts = start.split(QLatin1Char('.'));
    bool ok = false;
    // n keeps the number as typed. The address handed to the tag parser may be shifted by one
    // below, but the labels start from n.
    const int n = parts[0].toInt(&ok);
    // Tested before the shift to counting from 0, so the message quotes what the user typed and
    // suggests --modicon, where a mere range error would leave the cause unclear.
    if (!q.modicon && looksModicon(parts[0])) {
        *error = QStringLiteral(
                     "option -r: %1 is past the last register (65536); for a Modicon reference "
                     "(400001: holding register 1) add --modicon")
                     .arg(q.start);
        return false;
    }
    if (q.oneBased && !q.modicon) {
        // Only the register (or item) number counts from 1, not a bit in it.
        if (!ok || n < 1) {
            *error = QStringLiteral(
                         "option -r: counted from 1 the first address is 1, got \"%1\" (-0 "
                         "counts from 0)")
                         .arg(q.start);
            return false;
        }
        // Tag addresses count from 0: -r 100 is stored as 99, and 100.3 as 99.3 with its bit
        // unchanged.
        parts[0] = QString::number(n - 1);
        start = parts.join(QLatin1Char('.'));
    }
    const bool several = q.stations.size() > 1;
    // The same addresses are read from several stations, so the driver has to keep its memory and
    // planning apart for each of them.
    if (several) file->driver.perStation = true;
    if (q.stations.size() == 1) file->driver.defaultStation = q.stations.first();
    // Without -a the single station is the driver settings' default, so the loop below runs at
    // least once and file->tags is not empty on success.
    const QList<int> stations =
        q.stations.isEmpty() ? QList<int>{file->driver.defaultStation} : q.stations;
    // A Modicon reference names its own kind. "holding" is therefore filled in only for plain
    // numbers; with --modicon an empty kind stays empty and the key is left out of the tag.
    const QString kind = q.kind.isEmpty() && !q.modicon ? QStringLiteral("holding") : q.kind;
    const QString where = QStringLiteral("(-r, -c, --kind, --format, --order, --scale)");
    for (int station : stations) {
        QJsonObject tag;
        // A provisional name for the first parse. The real one needs the kind, which may come out
        // of that parse, and insert() then replaces this entry.
        tag.insert(QStringLiteral("name"), q.start);
        if (!kind.isEmpty()) tag.insert(QStringLiteral("kind"), kind);
        tag.insert(QStringLiteral("station"), station);
        tag.insert(QStringLiteral("address"), start);
        if (!q.format.isEmpty()) tag.insert(QStringLiteral("format"), q.format);
        if (!q.order.isEmpty()) tag.insert(QStringLiteral("order"), q.order.toUpper());
        if (q.scale) tag.insert(QStringLiteral("scale"), *q.scale);
        if (q.offset) tag.insert(QStringLiteral("offset"), *q.offset);
        Tag t;
        // One value first, to learn how many registers a value takes.
        if (!parseTagObject(tag, QStringLiteral("quick read"), where, file->driver, q.modicon, &t,
                            error))
            return false;
        // Named by the kind, also when a Modicon reference chose it.
        const QString name = QStringLiteral("%1:%2").arg(QLatin1String(kindName(t.kind)), q.start);
        // With several stations the station is added to keep the names distinct, e.g.
        // "holding:100@1" and "holding:100@2". The writes below are addressed by these names.
        tag.insert(QStringLiteral("name"),
                   several ? QStringLiteral("%1@%2").arg(name).arg(station) : name);
        // The length counts registers whereas -c counts values: at two registers a value, -c 4
        // gives 8. The tag is then parsed a second time, so t and the checks on it reflect the
        // full length.
        tag.insert(QStringLiteral("length"), q.count * registersPerValue(t));
        if (!parseTagObject(tag, QStringLiteral("quick read"), where, file->driver, q.modicon, &t,
                            error))
            return false;
        // The stored address is one lower than what was typed, so the reference keeps the user's
        // number and says how it was counted.
        if (q.oneBased && !q.modicon) t.reference = q.start + QStringLiteral(" (1-based)");
        file->tags << t;
    }
    // The tags differ in station and name only, so the first one can supply the label step and
    // kind for the whole quick read.
    const Tag& first = file->tags.first();
    q.labelStep = registersPerValue(first);
    q.labelStart = n;
    // Labels take the REG.BIT form when the kind is a bit kind and a bit was typed; -1 selects
    // plain numbers in QuickRead::label. The bit is used as typed because counting from 1 applies
    // to the register alone.
    q.labelBit = parts.size() > 1 && isBitKind(first.kind) ? parts[1].toInt() : -1;
    QStringList writes;
    // A write without an equals sign is a bare value meant for what is being read. With stations 1
    // and 2, --write 5 becomes "holding:100@1=5" and "holding:100@2=5". Entries that name their
    // tag are passed on unchanged and in order.
    for (const QString& w : o->writes) {
        if (w.contains(QLatin1Char('='))) {
            writes << w;
            continue;
        }
        for (const Tag& t : file->tags) writes << t.name + QLatin1Char('=') + w;
    }
    o->writes = writes;
    return true;
}

// Describes the quick read in one line for the user. It needs *o and the file as quickTagFile left
// them: the tag list must not be empty, and the label fields must be set.
QString quickSummary(const HostOptions& o, const TagFile& file) {
    const QuickRead& q = *o.quick;
    const Tag& t = file.tags.first();
    QStringList stations;
    for (const Tag& each : file.tags) stations << QString::number(each.station);
    // A device with "://" in it is a network name, for which baud rate, data bits, parity and stop
    // bits say nothing, so they are shown for serial devices only.
    const QString line =
        file.port.device.contains(QLatin1String("://"))
            ? file.port.device
            : QStringLiteral("%1 %2 %3%4%5%6")
                  .arg(file.port.device)
                  .arg(file.port.baud)
                  .arg(file.port.dataBits)
                  .arg(QLatin1Char(file.port.parity))
                  .arg(file.port.stopBits)
                  .arg(o.parityGiven ? QString()
                                     : QStringLiteral(" (even parity as mbpoll's; -P none for "
                                                      "none)"));
    // modicon is asked first because oneBased is true along with it, and the second text would be
    // misleading then.
    const QString counted = q.modicon    ? QStringLiteral("Modicon references")
                            : q.oneBased ? QStringLiteral("counted from 1; -0 counts from 0")
                                         : QStringLiteral("counted from 0");
    // The last register (or bit) of the last value.
    const QString last =
        q.labelBit >= 0 ? q.label(q.count - 1)
                        : QString::number(qint64(q.labelStart) + qint64(q.count) * q.labelStep - 1);
    // The range ends at the last register read, not at the label of the last value: from 100 with
    // -c 4 and a step of 2 it is 100 + 8 - 1 = 107, though the last label is 106. For bits it ends
    // at the last bit's label, e.g. 100.14..101.1. Passing the texts to one arg() call fills the
    // places in a single pass, so a percent sign in a device name is not taken for a placeholder.
    return QStringLiteral("%1, station %2: %3 %4..%5 (%6), %7")
        .arg(line, stations.join(QLatin1Char(',')), QLatin1String(kindName(t.kind)), q.label(0),
             last, counted,
             o.once ? QStringLiteral("once")
                    : QStringLiteral("every %1 ms, Ctrl-C to stop").arg(q.periodMs));
}
