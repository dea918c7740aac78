/*
 * Turns the simulator's command line into an Options value, or into a message that says what is
 * wrong with it. parseOptions registers the options with a Parser, a thin wrapper around
 * QCommandLineParser, answers help and version requests, and then has readSerial, readStations and
 * readFaults check and store one group each. The helpers return false after storing a message, so
 * calls are chained and the first failure ends the parse. Rules that join options of different
 * groups are checked in parseOptions once the fields they need are filled. The config file is only
 * named here, not read, so checks that depend on its stations are left to main.
 */
#include "options.h"

#include <QtCore/QCommandLineParser>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

#include "stations.h"

#ifndef RTUSIM_VERSION
// A build may define its own value, but it has to be a string literal: parseOptions puts it inside
// QStringLiteral, which pastes a prefix onto the literal and would not compile with a bare number.
#define RTUSIM_VERSION "0"
#endif

namespace rtusim {
namespace {

// The rates that the serial layer can set.
const int supportedBauds[] = {110,     300,     600,     1200,    2400,    4800,
                              9600,    19200,   38400,   57600,   115200,  230400,
                              460800,  500000,  576000,  921600,  1000000, 1152000,
                              1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// Printed as it stands, behind the option list that Qt generates. The defaults and limits quoted
// in it are plain text, not taken from the code, so they have to be changed by hand together with
// the checks below. A closing parenthesis directly followed by a double quote would end the raw
// string early.
const char* const helpDetails = R"(
Stations
  Every station has 65536 coils, discrete inputs, input registers and
  holding registers, all zero unless the pattern or a config file says
  otherwise. Stations are 1..247; a request for station 0 is a broadcast: a
  write is carried out on every station and nothing is answered. Requests for
  other stations get no reply. --unmapped 2:holding:20-24 takes holding
  registers 20..24 out of station 2: every request that touches one of them
  (a read or a write) is refused with exception 2, illegal data address.
  For line tests, chosen requests (those touching the addresses given) can be
  answered late (--late 1:holding:50-51 --late-ms 400), never (--unanswered),
  with a read reply one register short (--short-reply) or, every other time,
  with 3 stray bytes right behind the reply (--trailing).

Pattern (--pattern, or "pattern": true in the config), for station s:
  coil b            = 1 if b % 3 == 0, else 0
  discrete input b  = 1 if b % 5 == 0, else 0
  holding r         = (r * 7 + s) & 0xFFFF
  input r           = (r * 11 + s) & 0xFFFF

Config file (--config FILE), JSON:
  {"pattern": false,
   "stations": {"1": {"pattern": true, "exception": 4,
                      "coils": {"3": 1, "10": [1, 0, 1]},
                      "discrete": {"0": true},
                      "input": {"0": 1234},
                      "holding": {"100": 4660, "200": [1, 2, 3]}}}}
  Keys of an area are decimal addresses; a value is 0/1 (or true/false) for
  coils and discrete inputs, 0..65535 for registers; an array fills
  consecutive addresses. A station's "pattern" (default: the top-level
  "pattern", else --pattern) fills it before its values are applied;
  "exception" makes the station refuse every request with that exception
  code (1..11). A station listed both here and in --stations takes its
  contents from here. A dump is itself a valid config file.

Dump (--dump FILE, written on SIGUSR1 and at exit; to stdout on SIGUSR1
without --dump), compact JSON:
  {"stations":{"1":{"coils":{"3":1},"holding":{"100":4660}},"2":{}},
   "counters":{"requests":12,"replies":11,...}}
  Per station, only the values that differ from its initial fill are listed:
  differences from zero, or from the pattern when the station shows
  "pattern":true. Areas without such values are left out; "exception" is
  shown when set. The file is replaced atomically.

Live mode (--live), on every station each --live-ms:
  input register 0     counter of ticks (wraps at 65536)
  input register 1     ramp 0, 10, ..., 990, 0, ...
  input registers 2-3  milliseconds since start, 32 bits, high word in 2
  input registers 4-5  a temperature, 20.0 to 29.9 in steps of 0.1, f32, high word in 4
  coil 0, discrete 0   toggle on every tick (0 on tick 0, at start)

Encapsulated mode (--encapsulated): requests come as encapsulated frames
  (length, requesterId, direction, origin, station, kind, address, length,
  rmwStep, reserved, value bytes, 8-bit additive checksum). Each is carried
  out as the equivalent plain request and answered with its Modbus RTU reply:
  reads of kind 0/1 as FC1/FC2 of 8*length bits, kinds 2/4/6 as FC4 and
  3/5/7 as FC3 of length registers; writes of kind 0 as FC5 (data[0] == 1 is
  ON), kind 3 as FC6 of register address/16 with bit address%16 set (1) or
  cleared (0), kind 5 (2 bytes per register, low byte first) and kind 7 (4
  bytes per value, least significant first, high word to the first register;
  2 or 3 bytes write the low 16 bits to one register) as FC6 for one register,
  else FC16. Writes of other kinds get exception 1. Frames with a wrong
  length byte or checksum are dropped without a reply.

Faults: each reply is dropped, corrupted (one byte inverted, so the CRC
  fails) or delayed with its rate, drawn from a generator seeded by --seed.
  Injected exceptions and silent periods leave the memory unchanged;
  dropped, corrupted and delayed replies are for requests that were carried
  out. --silent-for-ms alone: silent for that long from the start; with
  --silent-after N: silent for that long after N requests were served
  (without it: for good); with --silent-every-ms P: silent from k*P for that
  long, k = 1, 2, ... The counters are printed to stderr at exit.

Line timing: --pace first charges the request's own time on the line (its
  characters at --baud, counted from its first byte, since a pty carries it
  at once), then waits 3.5 character times and writes the reply one
  character time per byte (1 start bit, data bits, parity bit, stop bits at
  --baud); --gap-us inserts a pause after the first half of every
  reply, with or without --pace. --burst 3 (or 2,5: pieces of 2, then 5, 5,
  ... bytes) cuts every reply into pieces with --burst-pause-ms between
  them, as a USB serial adapter delivers bytes in bursts; it replaces
  --gap-us. --strict-gap leaves unanswered every request whose first byte
  comes less than the frame gap (3.5 characters, 1750 us above 19200 baud)
  after the last byte of the reply before it, and counts it as early.
  Paced bytes are timed on the monotonic clock against a schedule fixed by
  the request's end, spinning the last few tens of microseconds before each,
  so a late wake-up delays no later byte. --pty LINK opens a pseudo-terminal
  pair, serves its master end and links LINK to the terminal end for the
  master program (replacing a link of that name, removed at exit): without a
  relay such as socat between the two, each byte reaches the other side one
  kernel hop sooner.

Modbus TCP (--tcp [HOST:]PORT): instead of a serial device, listens on
  HOST (default 127.0.0.1) and PORT (0: a free one, named in the "serving"
  line) with libmodbus's TCP backend, for several clients at once. Each
  request (MBAP header, unit identifier = station, PDU) is served as the
  RTU request it carries and answered behind an MBAP header of its
  transaction; unit 0 is a broadcast (carried out, not answered), a unit
  that is not simulated gets no answer, a frame whose protocol identifier
  is not 0 or whose length is out of range closes the connection. The
  faults act as on the line: a corrupted reply goes out with protocol
  identifier 1 (TCP has no CRC to break); --late and --delay-ms hold the
  reply back and serve nothing else meanwhile, like a gateway's serial
  line. Not with --encapsulated, --pace, --gap-us or --burst.

Options shared with rtuhost: -d/--device, -b/--baud, -P/--parity (none,
  even, odd or N, E, O), --data-bits, --stop-bits, -a (the stations here,
  the default station there), -v/--verbose (every frame on stderr),
  -V/--version, -h/--help.

Journal (--journal FILE): every request that changed memory (FC 5, 6, 15,
  16, 22, 23 not refused), as the plain RTU request in hex, one a line,
  written before its reply is sent, dropped or delayed. The pattern or
  config plus the lines so far is the memory at that moment (--live aside).

Signals: SIGINT and SIGTERM end the program cleanly (exit 0), SIGUSR1 dumps.
Exit codes: 0 clean stop, 1 device lost while running, 2 bad options or
  config, 3 the device cannot be opened.
)";

// Reads a decimal number in min..max and leaves *value untouched on failure, so a default stored
// there survives. Base 10 is given explicitly: "010" is ten and "0x10" is refused.
bool toInt(const QString& text, int min, int max, int* value) {
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok, 10);
    // The range is checked on the 64-bit number, before it is narrowed. 4294967297 would become 1
    // as a 32-bit int and pass for a valid station if the cast came first.
    if (!ok || number < min || number > max) return false;
    *value = int(number);
    return true;
}

bool toRate(const QString& text, double* value) {
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !(number >= 0.0 && number <= 1.0)) return false;
    *value = number;
    return true;
}

// "1,2,5-8": station numbers and ranges.
bool toStationList(const QString& text, QList<int>* stations) {
    // Splitting an empty text still yields one empty item, which toInt refuses, so an empty list
    // is an error and not a list of no stations. Stations from items before a bad one stay
    // appended; the callers give up the whole parse in that case.
    for (const QString& item : text.split(QLatin1Char(','))) {
        QString range = item.trimmed();
        range.replace(QLatin1Char(':'), QLatin1Char('-'));  // mbpoll writes ranges 1:5
        // A single number is a range with one bound, so first() and last() are the same text and
        // "7" gives 7..7. In "5-3" the second bound is checked against a minimum of 5 and fails.
        // "-3" has an empty first bound and "1-2-3" has three bounds; both are refused.
        const QStringList bounds = range.split(QLatin1Char('-'));
        int first = 0;
        int last = 0;
        if (bounds.size() > 2 || !toInt(bounds.first(), minStation, maxStation, &first) ||
            !toInt(bounds.last(), first, maxStation, &last))
            return false;
        // Overlapping items do not add a station twice, and the order of first mention is kept:
        // "7,1-3,2" gives 7, 1, 2, 3.
        for (int id = first; id <= last; ++id)
            if (!stations->contains(id)) stations->append(id);
    }
    return true;
}

// Joins QCommandLineParser with the place where error messages go, so that the text always starts
// with the name of the option concerned. The message pointer is borrowed from the caller of
// parseOptions and has to stay valid as long as the Parser is used.
class Parser {
public:
    explicit Parser(QString* message) : message_(message) {}

    // Without a valueName the option is a plain switch. The value name is what makes
    // QCommandLineParser expect a value after the option, so leaving it out for an option that
    // needs one would turn its value into a positional argument, which parseOptions refuses.
    void add(const QStringList& names, const char* description, const char* valueName = nullptr) {
        QCommandLineOption option(names, QString::fromUtf8(description));
        if (valueName) option.setValueName(QString::fromLatin1(valueName));
        parser_.addOption(option);
    }

    QCommandLineParser& parser() { return parser_; }
    bool isSet(const char* name) const { return parser_.isSet(QLatin1String(name)); }
    // Gives an empty string for an option that was not given, and the last value when it was given
    // several times. Repeatable options have to go through parser().values() instead.
    QString value(const char* name) const { return parser_.value(QLatin1String(name)); }

    // The result is false in every case, which lets a reader write "return p.fail(...)" and report
    // and stop in one step.
    bool fail(const char* name, const QString& what) {
        *message_ = QStringLiteral("--%1: %2").arg(QLatin1String(name), what);
        return false;
    }

    // An absent option is a success that leaves *value alone, so the default is whatever the
    // caller's variable already holds. This is what allows long chains of calls joined by || or
    // &&. The parameter named value hides the method of that name, hence this->value.
    bool readInt(const char* name, int min, int max, int* value) {
        if (!isSet(name)) return true;
        if (toInt(this->value(name), min, max, value)) return true;
        return fail(name, QStringLiteral("\"%1\" is not a whole number %2..%3")
                              .arg(this->value(name))
                              .arg(min)
                              .arg(max));
    }

    bool readRate(const char* name, double* value) {
        if (!isSet(name)) return true;
        if (toRate(this->value(name), value)) return true;
        return fail(name, QStringLiteral("\"%1\" is not a fraction 0..1").arg(this->value(name)));
    }

private:
    QCommandLineParser parser_;
    QString* message_;
};

// Registers names and help texts only. No default is given to Qt, so isSet() and value() reflect
// just what the user typed, and the defaults quoted in the descriptions have to agree with the
// ones in Options and in the readers. An option added here has no effect until one of the readers
// or parseOptions asks for it.
void defineOptions(Parser& p) {
    // All names in one list are aliases of one option, so asking for the long name also finds the
    // short one: isSet("device") is true after -d.
    const auto names = [](const char* a, const char* b = nullptr) {
        QStringList list{QString::fromLatin1(a)};
        if (b) list.append(QString::fromLatin1(b));
        return list;
    };
    p.add(names("d", "device"),
          "Serial device to serve, e.g. one end of a socat pty pair (or --pty, --tcp).", "path");
    p.add(names("pty"),
          "Open a pseudo-terminal pair and serve its master end; a master program opens "
          "this link to the other end (see Line timing).",
          "link");
    p.add(names("b", "baud"), "Baud rate (default 19200).", "n");
    p.add(names("P", "parity"), "Parity none, even or odd, or N, E, O (default none).", "p");
    p.add(names("data-bits"), "Data bits 5..8 (default 8).", "n");
    p.add(names("stop-bits"), "Stop bits 1 or 2 (default 1).", "n");
    // The readers look this option up as "stations", whichever of the three spellings was used.
    p.add({QStringLiteral("a"), QStringLiteral("s"), QStringLiteral("stations")},
          "Stations to simulate, e.g. 1,2,3 or 1-5,9 (or 1:5); -s is the older spelling.", "list");
    p.add(names("c", "config"), "JSON file with stations and initial values (format below).",
          "file");
    p.add(names("pattern"), "Fill stations with the predictable pattern below.");
    p.add(names("station-exception"),
          "Station refuses every request with this exception code 1..11 (repeatable).",
          "station:code");
    p.add(names("unmapped"),
          "Addresses the station does not have; requests touching them get exception 2, "
          "illegal data address (repeatable; area coils, discrete, input or holding).",
          "station:area:first-last");
    p.add(names("late"),
          "Requests touching these addresses are answered --late-ms late (repeatable).",
          "station:area:first-last");
    p.add(names("late-ms"), "Delay of a --late reply (default 300).", "ms");
    p.add(names("unanswered"), "Requests touching these addresses get no reply (repeatable).",
          "station:area:first-last");
    p.add(names("short-reply"),
          "Read replies touching these addresses lack their last register (or byte of bits), "
          "with a byte count and CRC that agree (repeatable).",
          "station:area:first-last");
    p.add(names("trailing"),
          "Every other reply to a request touching these addresses is followed at once by 3 "
          "stray bytes (repeatable).",
          "station:area:first-last");
    p.add(names("encapsulated"), "Expect encapsulated request frames instead of Modbus RTU.");
    p.add(names("tcp"),
          "Serve Modbus TCP on this port instead of a serial device (see Modbus TCP).",
          "[host:]port");
    p.add(names("frame-timeout-ms"),
          "Silence after which an incomplete or bad frame is dropped (default 20).", "ms");
    p.add(names("live"), "Change some values over time (see Live mode).");
    p.add(names("live-ms"), "Period of the live changes (default 500).", "ms");
    p.add(names("pace"), "Write replies at the pace of the configured line.");
    p.add(names("gap-us"), "Pause inserted in the middle of every reply (default 0).", "us");
    p.add(names("burst"), "Send replies in pieces of these sizes in bytes (see Line timing).",
          "n[,n...]");
    p.add(names("burst-pause-ms"), "Pause between two pieces of a reply (default 16).", "ms");
    p.add(names("strict-gap"),
          "Leave unanswered (and count as early) a request that starts less than the frame gap "
          "after the end of the reply before it.");
    p.add(names("drop-rate"), "Fraction of replies not sent (default 0).", "f");
    p.add(names("corrupt-rate"), "Fraction of replies sent with a bad CRC (default 0).", "f");
    p.add(names("delay-rate"),
          "Fraction of replies delayed by --delay-ms (default 1 with --delay-ms).", "f");
    p.add(names("delay-ms"), "Delay of a delayed reply.", "ms");
    p.add(names("exception-rate"),
          "Fraction of requests refused with --exception-code (default 0).", "f");
    p.add(names("exception-code"), "Exception code of --exception-rate, 1..11 (default 4).", "n");
    p.add(names("silent-after"), "Stop answering after this many requests.", "n");
    p.add(names("silent-for-ms"), "Length of a silent period (see Faults).", "ms");
    p.add(names("silent-every-ms"), "Repeat the silent period with this period.", "ms");
    p.add(names("seed"), "Seed of the fault generator (default 1).", "n");
    p.add(names("dump"), "Write the memory dump here on SIGUSR1 and at exit.", "file");
    p.add(names("journal"),
          "Append every write request carried out to this file, in hex, one a line, before "
          "its reply goes out.",
          "file");
    p.add(names("identity"),
          "Objects of read device identification (FC 43), separated by ';': vendor, product "
          "code, revision, then optionally vendor URL, product name, model, application "
          "(default \"rtumaster;rtusim;VERSION\").",
          "text");
    p.add(names("identity-per-reply"),
          "Most identification objects in one reply; the rest follow in further requests "
          "(default: as many as fit).",
          "n");
    // This takes the short name -v, which Qt's own addVersionOption would claim as well;
    // parseOptions therefore defines the version option itself, with -V.
    p.add({QStringLiteral("v"), QStringLiteral("verbose"), QStringLiteral("trace")},
          "Log every frame received and sent to stderr.");
}

bool readTcp(Parser& p, Options* o) {
    QString text = p.value("tcp").trimmed();
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    o->tcpHost = colon > 0 ? text.left(colon) : QStringLiteral("127.0.0.1");
    if (colon >= 0) text = text.mid(colon + 1);
    if (!toInt(text, 0, 65535, &o->tcpPort))
        return p.fail(
            "tcp",
            QStringLiteral("\"%1\" is not [host:]port with a port 0..65535").arg(p.value("tcp")));
    // readSerial returns straight from here when --tcp is given and so never reaches its own
    // checks of --device and --pty; the conflict has to be caught at this point.
    if (p.isSet("device") || p.isSet("pty"))
        return p.fail("tcp",
                      QStringLiteral("serves TCP instead of --device or --pty; give one of them"));
    return true;
}

// Settles what is served: TCP, a pseudo-terminal or an existing device, exactly one of them. With
// --tcp the line settings below are not read and keep their defaults, as they have no meaning
// there.
bool readSerial(Parser& p, Options* o) {
    if (p.isSet("tcp")) return readTcp(p, o);
    if (p.isSet("pty")) {
        if (p.isSet("device"))
            return p.fail("pty", QStringLiteral("makes its own device instead of --device; give "
                                                "one of them"));
        // An option can be set and still have an empty value, as in --pty "". It is refused here
        // because main tells the pty case from the device case by whether ptyLink is empty.
        if (p.value("pty").isEmpty()) return p.fail("pty", QStringLiteral("the link is empty"));
        o->ptyLink = p.value("pty");
    } else if (!p.isSet("device") || p.value("device").isEmpty()) {
        return p.fail("device", QStringLiteral("a serial device (or --pty, --tcp) is required"));
    } else {
        o->device = p.value("device");
    }
    if (p.isSet("baud")) {
        bool ok = false;
        const int baud = p.value("baud").toInt(&ok, 10);
        // Looking the number up in the table also replaces a range check: zero, negative and odd
        // values are simply not in it. 19201 is refused here instead of failing later when the
        // device is opened.
        if (!ok || std::find(std::begin(supportedBauds), std::end(supportedBauds), baud) ==
                       std::end(supportedBauds))
            return p.fail(
                "baud", QStringLiteral("\"%1\" is not a standard baud rate").arg(p.value("baud")));
        o->baud = baud;
    }
    // The comparison ignores case and outer spaces, and each spelling is reduced to one capital
    // letter, which main prints as it is, for example in "8N1". The message quotes the text as the
    // user typed it, not the lowered copy.
    if (p.isSet("parity")) {
        const QString parity = p.value("parity").trimmed().toLower();
        if (parity == QLatin1String("none") || parity == QLatin1String("n")) {
            o->parity = 'N';
        } else if (parity == QLatin1String("even") || parity == QLatin1String("e")) {
            o->parity = 'E';
        } else if (parity == QLatin1String("odd") || parity == QLatin1String("o")) {
            o->parity = 'O';
        } else {
            return p.fail(
                "parity",
                QStringLiteral("\"%1\" is not none, even, odd, N, E or O").arg(p.value("parity")));
        }
    }
    return p.readInt("data-bits", 5, 8, &o->dataBits) && p.readInt("stop-bits", 1, 2, &o->stopBits);
}

// Reads which stations there are and how they misbehave per address. Whether the stations named in
// these options exist cannot be told yet, because the config file may add some.
bool readStations(Parser& p, Options* o) {
    if (p.isSet("stations") && !toStationList(p.value("stations"), &o->stations))
        return p.fail("stations", QStringLiteral("\"%1\" is not a list of stations %2..%3")
                                      .arg(p.value("stations"))
                                      .arg(minStation)
                                      .arg(maxStation));
    o->configFile = p.value("config");
    o->pattern = p.isSet("pattern");
    for (const QString& item : p.parser().values(QStringLiteral("station-exception"))) {
        const QStringList parts = item.split(QLatin1Char(':'));
        int station = 0;
        int code = 0;
        // The size is tested first because parts[1] does not exist for a text without a colon.
        // MODBUS_EXCEPTION_MAX is one past the last code libmodbus defines, so subtracting 1 gives
        // the upper limit of 11 that the message states.
        if (parts.size() != 2 || !toInt(parts[0], minStation, maxStation, &station) ||
            !toInt(parts[1], 1, MODBUS_EXCEPTION_MAX - 1, &code))
            return p.fail("station-exception",
                          QStringLiteral("\"%1\" is not station:code (code 1..11)").arg(item));
        o->stationExceptions.append(qMakePair(station, code));
    }
    // values() returns every occurrence, so --unmapped may be repeated and each one adds a range.
    // range and why are declared inside the loop, so nothing is carried over from one occurrence
    // to the next.
    for (const QString& item : p.parser().values(QStringLiteral("unmapped"))) {
        UnmappedRange range;
        QString why;
        if (!parseUnmapped(item, &range, &why)) return p.fail("unmapped", why);
        o->unmapped.append(range);
    }
    // These four options have the same station:area:first-last syntax as --unmapped and differ
    // only in the list they fill. Another option of this kind needs a row here, an entry in
    // defineOptions and a list in Options. The name is also the one used in the error message, so
    // it has to be the registered long name.
    const struct {
        const char* name;
        QList<UnmappedRange>* into;
    } chosen[] = {{"late", &o->late},
                  {"unanswered", &o->unanswered},
                  {"short-reply", &o->shortReads},
                  {"trailing", &o->trailing}};
    for (const auto& c : chosen) {
        for (const QString& item : p.parser().values(QLatin1String(c.name))) {
            UnmappedRange range;
            QString why;
            if (!parseUnmapped(item, &range, &why)) return p.fail(c.name, why);
            c.into->append(range);
        }
    }
    if (!p.readInt("late-ms", 0, 600000, &o->lateMs)) return false;
    // Only demands a source of stations. A config file is enough at this point, even if it turns
    // out to hold none; main checks the resulting set after loading it.
    if (o->stations.isEmpty() && o->configFile.isEmpty())
        return p.fail("stations", QStringLiteral("no stations: give --stations or --config"));
    return true;
}

// Reads the rates, codes and periods of the injected faults, then checks the ones that depend on
// each other. Those checks come last because they need the final values of all the options
// involved.
bool readFaults(Parser& p, FaultSettings* f) {
    constexpr int maxInt = std::numeric_limits<int>::max();
    // -1 stands for "not given", since 0 is a valid count: --silent-after 0 asks for silence from
    // the first request on. Both variables are plain ints because readInt stores through an int
    // pointer; they are copied into the settings once the whole chain has succeeded.
    int silentAfter = -1;
    // The seed is fixed when none is given, so two runs with the same options and the same
    // requests draw the same faults.
    int seed = 1;
    if (!p.readRate("drop-rate", &f->dropRate) || !p.readRate("corrupt-rate", &f->corruptRate) ||
        !p.readRate("delay-rate", &f->delayRate) ||
        !p.readInt("delay-ms", 0, maxInt, &f->delayMs) ||
        !p.readRate("exception-rate", &f->exceptionRate) ||
        !p.readInt("exception-code", 1, MODBUS_EXCEPTION_MAX - 1, &f->exceptionCode) ||
        !p.readInt("silent-after", 0, maxInt, &silentAfter) ||
        !p.readInt("silent-for-ms", 0, maxInt, &f->silentForMs) ||
        !p.readInt("silent-every-ms", 0, maxInt, &f->silentEveryMs) ||
        !p.readInt("seed", 0, maxInt, &seed))
        return false;
    f->silentAfter = silentAfter;
    f->seed = uint64_t(seed);
    // A rate alone would pick replies to delay without saying by how much, so it is refused.
    if (p.isSet("delay-rate") && !p.isSet("delay-ms"))
        return p.fail("delay-rate", QStringLiteral("needs --delay-ms"));
    // The reverse is allowed: --delay-ms 200 alone delays every reply by 200 ms. An explicit
    // --delay-rate 0 is respected, because the test asks whether the option was given and not
    // whether the rate is zero.
    if (p.isSet("delay-ms") && !p.isSet("delay-rate")) f->delayRate = 1.0;
    // A silent time as long as the period would leave no moment in which requests are answered.
    // 500 ms in every 2000 passes and is silent from 2000 to 2500; 2000 in every 2000 is refused.
    // A period of 0 means no repetition and skips the check.
    if (f->silentEveryMs > 0 && (f->silentForMs == 0 || f->silentForMs >= f->silentEveryMs))
        return p.fail("silent-every-ms",
                      QStringLiteral("needs --silent-for-ms shorter than the period"));
    return true;
}

}  // namespace

// Expects a freshly constructed Options: lists such as stations and burstSizes are appended to,
// not cleared. After Error the message is set and the options may be partly filled, so they must
// not be used. ShowedHelp also covers --version; in both cases the text has gone to stdout and the
// program should end with success.
ParseResult parseOptions(const QStringList& arguments, Options* options, QString* message) {
    Parser p(message);
    QCommandLineParser& parser = p.parser();
    parser.setApplicationDescription(QStringLiteral(
        "Modbus RTU slave simulator: serves one or more stations on a serial line."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")},
                                     QStringLiteral("Show the version."));
    parser.addOption(version);
    defineOptions(p);

    // parse() only reports problems, whereas QCommandLineParser::process() would print them and
    // end the process itself. That keeps the exit code in main's hands, and it is also why help
    // and version have to be handled explicitly below.
    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return ParseResult::Error;
    }
    // Comes before any check of required options, so that --help works without a device or
    // stations. An unknown option still wins over it, since parse() has failed by then.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        // Written with fputs because the text contains percent signs, as in "b % 3", which printf
        // would take for conversions.
        std::fputs(helpDetails, stdout);
        return ParseResult::ShowedHelp;
    }
    if (parser.isSet(version)) {
        std::printf("rtusim %s\n", RTUSIM_VERSION);
        return ParseResult::ShowedHelp;
    }
    // The simulator takes no positional arguments, so a device path typed without -d is reported
    // here instead of being ignored.
    if (!parser.positionalArguments().isEmpty()) {
        *message =
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return ParseResult::Error;
    }

    Options& o = *options;
    constexpr int maxInt = std::numeric_limits<int>::max();
    // The chain stops at the first failure, so its order decides which of several mistakes is
    // reported. It also fills gapUs and the TCP settings that the checks further down rely on.
    if (!readSerial(p, &o) || !readStations(p, &o) || !readFaults(p, &o.faults) ||
        !p.readInt("frame-timeout-ms", 1, 60000, &o.frameTimeoutMs) ||
        !p.readInt("live-ms", 1, maxInt, &o.liveMs) || !p.readInt("gap-us", 0, maxInt, &o.gapUs) ||
        !p.readInt("burst-pause-ms", 0, 60000, &o.burstPauseMs))
        return ParseResult::Error;
    if (p.isSet("burst")) {
        // "2,5" becomes the sizes 2 and 5. A size of at least 1 guarantees that every piece moves
        // the reply forward, and 256 is the longest RTU frame. An empty item, as in "2,,5", fails
        // in toInt; the message then quotes the whole list, not just the bad item.
        for (const QString& item : p.value("burst").split(QLatin1Char(','))) {
            int size = 0;
            if (!toInt(item.trimmed(), 1, 256, &size)) {
                *message = QStringLiteral("--burst: \"%1\" is not a list of piece sizes 1..256")
                               .arg(p.value("burst"));
                return ParseResult::Error;
            }
            o.burstSizes.append(size);
        }
        // Looks at the value and not at isSet, so an explicit --gap-us 0 may stand next to
        // --burst.
        if (o.gapUs > 0) {
            *message = QStringLiteral("--burst: replaces --gap-us; give one of them");
            return ParseResult::Error;
        }
    }
    // The three default objects are put in place before --identity is read, because parseIdentity
    // works on the same structure; assigning them afterwards would overwrite the user's texts.
    o.identity.objects = QStringList{QStringLiteral("rtumaster"), QStringLiteral("rtusim"),
                                     QStringLiteral(RTUSIM_VERSION)};
    if (p.isSet("identity") && !parseIdentity(p.value("identity"), &o.identity)) {
        *message = QStringLiteral(
                       "--identity: expected 3 to 7 texts separated by ';', each at most 200 "
                       "bytes, got \"%1\"")
                       .arg(p.value("identity"));
        return ParseResult::Error;
    }
    if (!p.readInt("identity-per-reply", 0, 255, &o.identity.perReply)) return ParseResult::Error;
    o.encapsulated = p.isSet("encapsulated");
    // Has to stay below the reading of --encapsulated, --gap-us and --burst, as it tests the
    // stored fields. --pace is asked from the parser because its field is only set further down.
    if (o.tcp() && (o.encapsulated || p.isSet("pace") || o.gapUs > 0 || !o.burstSizes.isEmpty())) {
        *message = QStringLiteral("--tcp: not with --encapsulated, --pace, --gap-us or --burst");
        return ParseResult::Error;
    }
    o.live = p.isSet("live");
    o.pace = p.isSet("pace");
    o.strictGap = p.isSet("strict-gap");
    // An option that was not given leaves an empty name, which is how main knows that no dump is
    // wanted at exit.
    o.dumpFile = p.value("dump");
    o.journalFile = p.value("journal");
    o.verbose = p.isSet("verbose");
    return ParseResult::Run;
}

}  // namespace rtusim
