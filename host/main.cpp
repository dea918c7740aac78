// rtuhost: the reference host of the rtumaster driver. It loads the driver
// library at run time, owns the port record and the tag list, runs the
// exchange loop over a serial port with Modbus RTU line timing and shows the
// tags' values.
//
// The exchange loop (session.cpp), as a host on a real line runs it:
// - replyLength 0 (a broadcast): send, wait the turnaround delay, hand back
//   nothing received;
// - otherwise send after 3.5 character times of silence and receive until the
//   reply is complete (its expected length, or the 5 bytes of an exception
//   reply), then hand it to DataCom; after a cut or damaged reply the line is
//   drained until it is quiet before the next request;
// - a station whose request was given up with nothing received is backed
//   off: its frames are answered "nothing received" without the line, except
//   for one probe request per back-off period.
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "csvlog.h"
#include "driverlib.h"
#include "finding.h"
#include "gatewaymodule.h"
#include "line.h"
#include "options.h"
#include "planoptions.h"
#include "requests.h"
#include "rtumaster.h"
#include "session.h"
#include "tagfile.h"

#ifndef RTUHOST_VERSION
#define RTUHOST_VERSION "0"
#endif

namespace {

void onSignal(int) {
    gStop = 1;
}

// The host's record filled around the driver's fields with bytes it can
// recognise, so that it can tell at exit whether the driver kept off them.
struct HostBytes {
    uint8_t head[16];
    int32_t field20;
    uint8_t tail[52];
};

HostBytes hostBytesOf(const ComInfo& c) {
    HostBytes h;
    std::memcpy(h.head, c.hostHead, sizeof h.head);
    h.field20 = c.hostField20;
    std::memcpy(h.tail, c.hostTail, sizeof h.tail);
    return h;
}

void fillHostBytes(ComInfo* c) {
    std::memcpy(c->hostHead, "rtuhost:portrec", 16);
    c->hostField20 = 0x48535452;  // "RTSH"
    for (size_t i = 0; i < sizeof c->hostTail; ++i) c->hostTail[i] = uint8_t(0xC0 + i);
}

QString changedHostBytes(const HostBytes& before, const ComInfo& now) {
    QStringList offsets;
    for (size_t i = 0; i < sizeof before.head; ++i) {
        if (before.head[i] != now.hostHead[i]) offsets << QString::number(i);
    }
    if (before.field20 != now.hostField20) offsets << QStringLiteral("20..23");
    const size_t tailOffset = offsetof(ComInfo, hostTail);
    for (size_t i = 0; i < sizeof before.tail; ++i) {
        if (before.tail[i] != now.hostTail[i]) offsets << QString::number(tailOffset + i);
    }
    return offsets.join(QStringLiteral(", "));
}

// The driver: the one named, else the one beside rtuhost, else the
// installed one in the library folder that belongs to rtuhost's bin/.
bool loadDriver(HostOptions* o, DriverLib* drv, QString* error) {
    if (o->driverPath.isEmpty()) {
        const QStringList candidates = defaultDriverPaths(QCoreApplication::applicationDirPath());
        for (const QString& c : candidates) {
            if (QFileInfo::exists(c)) {
                o->driverPath = c;
                break;
            }
        }
        if (o->driverPath.isEmpty()) {
            *error = QStringLiteral("no driver library found (looked for %1); use --driver PATH")
                         .arg(candidates.join(QStringLiteral(", ")));
            return false;
        }
    }
    return drv->load(o->driverPath, error);
}

// The port record from the tag file's driver settings, with the host's own
// bytes around the driver's fields.
void fillPortRecord(const TagFile& file, ComInfo* info) {
    std::memset(info, 0, sizeof *info);
    fillHostBytes(info);
    info->maxPerRequest = file.driver.maxPerRequest;
    info->defaultStation = file.driver.defaultStation;
    info->retryLimit = file.driver.retryLimit;
    info->perStation = file.driver.perStation ? 1 : 0;
    info->encapsulated = file.driver.encapsulated ? 1 : 0;
    info->localOrigin = file.driver.localOrigin;
    info->writeMode = file.driver.writeMode;
    info->callbackContext = kCallbackContext;
}

void traceStart(const DriverLib& drv, const TagFile& file, const HostOptions& o, const Line& line) {
    // A network line has no baud rate of its own.
    const QString where =
        file.port.device.contains(QLatin1String("://"))
            ? file.port.device
            : QStringLiteral("%1 %2 baud").arg(file.port.device).arg(file.port.baud);
    traceLine(0, QStringLiteral("driver %1 (QueryFinishFlag %2), %3, silence floor "
                                "%4 ms, frame gap %5 us, turnaround %6 ms, back-off %7..%8 "
                                "ms")
                     .arg(drv.fileName())
                     .arg(drv.queryFinishFlag())
                     .arg(where)
                     .arg(line.silenceFloorMs())
                     .arg(line.frameGapUs(), 0, 'f', 0)
                     .arg(o.turnaroundMs)
                     .arg(o.backoffMs)
                     .arg(o.backoffMaxMs));
}

void stopOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// --scan and its kin: the line settings of the command line, no tag file.
int findDevice(HostOptions* o) {
    TagFile file;
    file.port.parity = 'E';  // as the quick form: mbpoll's default; -P overrides it
    o->applyTo(&file);
    DriverLib drv;
    QString error;
    if (!loadDriver(o, &drv, &error)) {
        message(error);
        return ExitUsage;
    }
    stopOnSignals();
    const int rc = runFinding(o->find, *o, file, drv);
    if (!drv.unload(&error)) message(error);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // The loop waits on the line itself and needs no glib main context: Qt's
    // own dispatcher costs about 50 KB less heap. What the user set is kept
    // for anything rtuhost starts.
    const QByteArray noGlib = qgetenv("QT_NO_GLIB");
    const bool hadNoGlib = qEnvironmentVariableIsSet("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (hadNoGlib)
        qputenv("QT_NO_GLIB", noGlib);
    else
        qunsetenv("QT_NO_GLIB");
    QCoreApplication::setApplicationName(QStringLiteral("rtuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RTUHOST_VERSION));

    HostOptions o;
    QString error;
    switch (parseHostOptions(QCoreApplication::arguments(), &o, &error)) {
        case ParseOutcome::Done:
            return ExitOk;
        case ParseOutcome::Usage:
            message(error);
            return ExitUsage;
        case ParseOutcome::Run:
            break;
    }

    if (o.find.mode != FindOptions::Mode::None) return findDevice(&o);

    TagFile file;
    if (o.quick ? !quickTagFile(&o, &file, &error) : !loadTagFile(o.tagFile, &file, &error)) {
        message(error);
        return ExitUsage;
    }
    o.applyTo(&file);
    if (o.quick) message(quickSummary(o, file));
    // The live table owns the terminal: a trace on the same terminal would tear it.
    const bool table = !o.once && !o.json && !o.planOnly && !o.quick && isatty(STDOUT_FILENO);
    if (o.trace && o.traceFile.isEmpty() && table && isatty(STDERR_FILENO)) {
        message(
            QStringLiteral("-v with the live table would write over it: give --trace=FILE "
                           "(or --trace-file FILE), send stderr elsewhere (2>trace.log) or "
                           "add --json"));
        return ExitUsage;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> traceFile(nullptr, &std::fclose);
    if (!o.traceFile.isEmpty()) {
        traceFile.reset(std::fopen(QFile::encodeName(o.traceFile).constData(), "w"));
        if (!traceFile) {
            message(QStringLiteral("cannot write the trace to %1: %2")
                        .arg(o.traceFile, QString::fromLocal8Bit(std::strerror(errno))));
            return ExitUsage;
        }
        setTraceOutput(traceFile.get());
    }
    CsvLog csv;
    if (!o.csvFile.isEmpty() && !o.planOnly &&
        !csv.open(o.csvFile, file.tags, o.csvOverwrite, &error)) {
        message(error);
        return ExitUsage;
    }
    QList<WriteRequest> writes;
    QList<ReadRequest> reads;
    if (!requestsFromOptions(o, file, &writes, &reads, &error)) {
        message(error);
        return ExitUsage;
    }
    QStringList warnings;
    const bool stationsOk = checkTagStations(file, &warnings, &error);
    for (const QString& w : warnings) message(w);
    if (!stationsOk) {
        message(error);
        return ExitUsage;
    }
    if (!writes.isEmpty() && file.driver.writeMode != 2) {
        message(QStringLiteral("writeMode is %1: --write values stay in the local image")
                    .arg(file.driver.writeMode));
    }

    DriverLib drv;
    if (!loadDriver(&o, &drv, &error)) {
        message(error);
        return ExitUsage;
    }
    if (o.planOnly) {
        const int status = printPlans(drv, file.tags, file.driver, file.port, file.plan, o.json);
        drv.unload(&error);
        return status;
    }
    if (file.plan.optimal && !drv.setPlanOptions)
        message(QStringLiteral("driver %1 has no plan options: the standard planner plans")
                    .arg(drv.fileName()));
    PlanTuner tuner(file.plan, file.port);
    if (isModbusTcpDevice(file.port.device)) {
        if (file.driver.encapsulated) {
            message(QStringLiteral("%1 speaks Modbus TCP: not with the encapsulated framing")
                        .arg(file.port.device));
            drv.unload(&error);
            return ExitUsage;
        }
        if (!drv.setPlanOptions) {
            message(QStringLiteral("driver %1 has no plan options, so no Modbus TCP framing")
                        .arg(drv.fileName()));
            drv.unload(&error);
            return ExitUsage;
        }
        tuner.setModbusTcp();
    }

    // The gateway's module before the port, so that a missing one costs no open.
    std::unique_ptr<StartableGateway> gateway;
    if (!file.mqtt.url.isEmpty()) {
        gateway = loadGateway(defaultGatewayModulePaths(QCoreApplication::applicationDirPath()),
                              file, &error);
        if (!gateway) {
            message(error);
            drv.unload(&error);
            return ExitUsage;
        }
    }

    const std::unique_ptr<Line> lineOwner =
        makeLine(file.port, o.silenceFloorMs, o.connectTimeoutMs);
    Line& line = *lineOwner;
    QString warning;
    if (!line.open(&error, &warning)) {
        message(error);
        drv.unload(&error);
        return ExitPort;
    }
    if (!warning.isEmpty()) message(warning);
    line.setInterruptFlag(&gStop);
    stopOnSignals();

    if (gateway && !gateway->start(&error)) {
        message(error);
        line.close();
        drv.unload(&error);
        return ExitUsage;
    }

    // The port record lives here, beyond the library's unload.
    ComInfo info;
    fillPortRecord(file, &info);
    const HostBytes hostBytes = hostBytesOf(info);

    int rc = ExitOk;
    {
        Session session(file, o, drv, line, info);
        session.setPlanTuner(&tuner);
        if (csv.isOpen()) session.setCsv(&csv);
        if (gateway) session.setGateway(gateway.get());
        if (o.trace) traceStart(drv, file, o, line);
        rc = session.run(writes, reads);
        if (gateway) {
            gateway->stop(2000);
            for (const QString& e : gateway->takeEvents()) message(e);
        }
        const bool interrupted = gStop != 0 && !o.once;
        line.close();
        if (!drv.unload(&error)) message(error);
        if (!o.once || o.trace || rc == ExitPort) {
            message(QStringLiteral("%1\n").arg(interrupted ? QStringLiteral("stopped (signal)")
                                                           : QStringLiteral("stopped")) +
                    statsText(session.stats(), session.elapsedS()));
        }
    }
    const QString changed = changedHostBytes(hostBytes, info);
    if (!changed.isEmpty()) {
        message(
            QStringLiteral("the driver changed the host's bytes of the port record at offsets %1")
                .arg(changed));
        return ExitRecord;
    }
    return rc;
}
