// rtusim: a Modbus RTU slave simulator for testing the master and its host.
#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <cstdio>
#include <vector>

#include "options.h"
#include "slave.h"
#include "stations.h"

namespace {

// The exit codes 2 and 3 repeat the list at the end of the help text, so a change here needs one
// there too.
constexpr int exitBadOptions = 2;
constexpr int exitNoDevice = 3;

// Hands back the code it was given, so that main can print and leave in a single return statement.
int fail(int code, const QString& message, bool pointToHelp = false) {
    std::fprintf(stderr, "rtusim: %s\n", qPrintable(message));
    if (pointToHelp) std::fputs("Try 'rtusim --help'.\n", stderr);
    return code;
}

// "1-3,7": the stations as --stations takes them.
QString stationList(const std::vector<int>& ids) {
    QStringList items;
    // Each pass takes one run of consecutive numbers, so ids has to be in ascending order for the
    // shortest text. With 1, 2, 3, 7 the first pass moves last from 0 to 2 and appends "1-3"; i
    // becomes 3 and the second pass appends "7".
    for (size_t i = 0; i < ids.size();) {
        size_t last = i;
        while (last + 1 < ids.size() && ids[last + 1] == ids[last] + 1) ++last;
        items.append(last == i ? QString::number(ids[i])
                               : QStringLiteral("%1-%2").arg(ids[i]).arg(ids[last]));
        i = last + 1;
    }
    return items.join(QLatin1Char(','));
}

QString describe(const rtusim::Options& o, const rtusim::StationSet& stations, int tcpPort,
                 const QString& device) {
    const QString ids = stationList(stations.ids());
    if (o.tcp())
        return QStringLiteral("serving stations %1 on tcp %2:%3 (Modbus TCP)")
            .arg(ids, o.tcpHost)
            .arg(tcpPort);
    const QString where =
        o.ptyLink.isEmpty() ? device : QStringLiteral("%1 (pty %2)").arg(o.ptyLink, device);
    return QStringLiteral("serving stations %1 on %2 (%3 %4%5%6, %7)")
        .arg(ids, where)
        .arg(o.baud)
        .arg(o.dataBits)
        .arg(QLatin1Char(o.parity))
        .arg(o.stopBits)
        .arg(o.encapsulated ? QStringLiteral("encapsulated") : QStringLiteral("RTU"));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("rtusim"));

    rtusim::Options options;
    QString message;
    switch (rtusim::parseOptions(QCoreApplication::arguments(), &options, &message)) {
        case rtusim::ParseResult::ShowedHelp:
            return 0;
        case rtusim::ParseResult::Error:
            return fail(exitBadOptions, message, true);
        case rtusim::ParseResult::Run:
            break;
    }

    rtusim::StationSet stations;
    // Stations from the command line are filled before the config is loaded, so that a station
    // named in both ends up with the contents from the file.
    for (int id : options.stations) stations.reset(id, options.pattern);
    if (!options.configFile.isEmpty() &&
        !stations.loadConfig(options.configFile, options.pattern, &message))
        return fail(exitBadOptions, message);
    // A config file satisfies parseOptions even when it lists no station, so the empty set can
    // only be caught once the file has been loaded.
    if (stations.ids().empty())
        return fail(exitBadOptions, QStringLiteral("no stations configured"));
    // Runs after loadConfig so that a station that only the config file names is accepted here
    // too.
    for (const auto& setting : options.stationExceptions) {
        if (!stations.contains(setting.first))
            return fail(exitBadOptions,
                        QStringLiteral("--station-exception: station %1 is not simulated")
                            .arg(setting.first));
        stations.setExceptionCode(setting.first, setting.second);
    }

    rtusim::Slave slave(options, stations);
    if (!slave.open(&message)) return fail(exitNoDevice, message);
    // Printed only after open() has succeeded: with --tcp 0 or --pty the port or device name is
    // not known earlier, and a script may wait for this line.
    std::fprintf(stderr, "rtusim: %s\n",
                 qPrintable(describe(options, stations, slave.tcpPort(), slave.deviceName())));

    const int code = slave.run();
    if (!options.dumpFile.isEmpty()) slave.writeDump();
    std::fprintf(stderr, "rtusim: %s\n", qPrintable(slave.counters().summary()));
    if (options.strictGap)
        std::fprintf(stderr, "rtusim: early requests %llu (--strict-gap)\n",
                     static_cast<unsigned long long>(slave.earlyRequests()));
    return code;
}
