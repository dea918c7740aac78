#include "options.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <cstdio>

namespace {

const char* const kDescription =
    "Reference host of the rtumaster Modbus RTU master driver. Loads the driver library,\n"
    "plans the tags of TAGFILE, polls them over a serial port and shows their values:\n"
    "a live table on a terminal, one JSON object per scan otherwise.\n"
    "Exit status: 0 ok (also after Ctrl-C), 1 --once with failed tags or writes, 2 usage,\n"
    "tag file or driver error, 3 serial port error, 4 the driver changed the host's bytes of\n"
    "the port record.";

struct Spec {
    const char* names;  // "b,baud": short and long names, comma-separated
    const char* help;
    const char* value;  // nullptr: a switch
};

// Line settings first, spelled as in rtusim.
const Spec kSpecs[] = {
    {"d,device", "Serial device (overrides port.device).", "dev"},
    {"b,baud", "Baud rate (overrides port.baud).", "n"},
    {"P,parity", "none, even or odd, or N, E, O (overrides port.parity).", "p"},
    {"data-bits", "5..8 (overrides port.dataBits).", "n"},
    {"stop-bits", "1 or 2 (overrides port.stopBits).", "n"},
    {"t,timeout-ms", "Response timeout in ms (overrides port.responseTimeoutMs).", "ms"},
    {"a,station", "Default station (overrides driver.defaultStation).", "n"},
    {"v,trace,verbose",
     "Every frame sent and received on stderr, in hex with time, length and result.", nullptr},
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
    {"poll-ms", "Pause in ms when the driver has nothing to send (default 10).", "ms"},
    {"scan-interval-ms", "Least time in ms from one scan's start to the next (default 0).", "ms"},
    {"refresh-ms", "Least time in ms between two redraws of the table (default 100).", "ms"},
    {"once",
     "One full scan, print {\"tags\":{...},\"failed\":[...]} and exit (1 if tags or writes "
     "failed).",
     nullptr},
    {"write", "Write a tag after the first scan (repeatable; comma-separated for arrays).",
     "name=value"},
    {"read", "Queue a one-shot read of a tag and report its completion (repeatable).", "name"},
    {"seconds", "Stop after this many seconds.", "s"},
    {"json", "One JSON object per scan even on a terminal.", nullptr},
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
    {"rejoin-every",
     "Scans between tries of a split block as a whole (overrides plan.rejoinEvery; 0: 10 x "
     "refusedEvery).",
     "n"},
};

bool intValue(const QCommandLineParser& p, const char* name, int lo, int hi,
              std::optional<int>* out, QString* error) {
    const QString n = QLatin1String(name);
    if (!p.isSet(n)) return true;
    bool ok = false;
    const int v = p.value(n).toInt(&ok);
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

bool intValue(const QCommandLineParser& p, const char* name, int lo, int hi, int* out,
              QString* error) {
    std::optional<int> v;
    if (!intValue(p, name, lo, hi, &v, error)) return false;
    if (v) *out = *v;
    return true;
}

}  // namespace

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
    if (perStation) drv.perStation = true;
    if (encapsulated) drv.encapsulated = true;
    if (designPlan) file->plan.optimal = false;
    if (noExactBits) file->plan.exactBits = false;
    if (noMultipleCoils) file->plan.multipleCoils = false;
    if (fc16) file->plan.singleRegisterFc16 = true;
    if (noRejoin) file->plan.rejoinSplit = false;
    if (rejoinEvery) file->plan.rejoinEvery = *rejoinEvery;
}

ParseOutcome parseHostOptions(const QStringList& arguments, HostOptions* o, QString* error) {
    QCommandLineParser p;
    p.setApplicationDescription(QLatin1String(kDescription));
    p.addPositionalArgument(
        QStringLiteral("tagfile"),
        QStringLiteral("JSON tag file (port, driver and tags; // comments allowed)."));
    p.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Show this help.")));
    p.addOption(QCommandLineOption({QStringLiteral("V"), QStringLiteral("version")},
                                   QStringLiteral("Show the version.")));
    for (const Spec& s : kSpecs) {
        QCommandLineOption option(QString::fromLatin1(s.names).split(QLatin1Char(',')),
                                  QString::fromLatin1(s.help));
        if (s.value) option.setValueName(QString::fromLatin1(s.value));
        p.addOption(option);
    }
    if (!p.parse(arguments)) {
        *error = p.errorText() + QStringLiteral(" (see --help)");
        return ParseOutcome::Usage;
    }
    if (p.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(p.helpText()), stdout);
        return ParseOutcome::Done;
    }
    if (p.isSet(QStringLiteral("version"))) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return ParseOutcome::Done;
    }
    if (p.positionalArguments().size() != 1) {
        *error = QStringLiteral("expected one tag file argument (see --help)");
        return ParseOutcome::Usage;
    }
    o->tagFile = p.positionalArguments().first();

    int seconds = 0;
    if (!intValue(p, "baud", 1, 4000000, &o->baud, error) ||
        !intValue(p, "data-bits", 5, 8, &o->dataBits, error) ||
        !intValue(p, "stop-bits", 1, 2, &o->stopBits, error) ||
        !intValue(p, "timeout-ms", 1, 60000, &o->timeoutMs, error) ||
        !intValue(p, "max-per-request", 1, 125, &o->maxPerRequest, error) ||
        !intValue(p, "retry-limit", 0, 100, &o->retryLimit, error) ||
        !intValue(p, "station", 1, 247, &o->station, error) ||
        !intValue(p, "rejoin-every", 0, 1000000, &o->rejoinEvery, error) ||
        !intValue(p, "write-mode", 0, 255, &o->writeMode, error) ||
        !intValue(p, "local-origin", -2147483647, 2147483647, &o->localOrigin, error) ||
        !intValue(p, "silence-ms", 0, 10000, &o->silenceFloorMs, error) ||
        !intValue(p, "turnaround-ms", 0, 10000, &o->turnaroundMs, error) ||
        !intValue(p, "backoff-ms", 0, 3600000, &o->backoffMs, error) ||
        !intValue(p, "backoff-max-ms", 0, 3600000, &o->backoffMaxMs, error) ||
        !intValue(p, "poll-ms", 0, 10000, &o->pollMs, error) ||
        !intValue(p, "scan-interval-ms", 0, 3600000, &o->scanIntervalMs, error) ||
        !intValue(p, "refresh-ms", 0, 60000, &o->refreshMs, error) ||
        !intValue(p, "seconds", 1, 31536000, &seconds, error)) {
        return ParseOutcome::Usage;
    }
    o->seconds = seconds;
    if (p.isSet(QStringLiteral("device"))) o->device = p.value(QStringLiteral("device"));
    if (p.isSet(QStringLiteral("parity"))) {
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
    o->once = p.isSet(QStringLiteral("once"));
    o->trace = p.isSet(QStringLiteral("trace"));
    o->json = p.isSet(QStringLiteral("json"));
    o->planOnly = p.isSet(QStringLiteral("plan"));
    o->designPlan = p.isSet(QStringLiteral("design-plan"));
    o->noExactBits = p.isSet(QStringLiteral("no-exact-bits"));
    o->noMultipleCoils = p.isSet(QStringLiteral("no-multiple-coils"));
    o->fc16 = p.isSet(QStringLiteral("fc16"));
    o->noRejoin = p.isSet(QStringLiteral("no-rejoin"));
    o->writes = p.values(QStringLiteral("write"));
    o->reads = p.values(QStringLiteral("read"));
    return ParseOutcome::Run;
}
