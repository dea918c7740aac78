// rtuhost's command line. Options that override the tag file are kept apart
// from the host's own settings and applied to the loaded file afterwards.
// The spellings of the line settings are shared with rtusim (see README).
#ifndef RTUHOST_OPTIONS_H
#define RTUHOST_OPTIONS_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <algorithm>
#include <optional>

#include "finding.h"
#include "tagfile.h"

// A read (and write) given on the command line instead of a tag file. Its
// letters mean what they mean to mbpoll: -r counts from 1, -a takes a list,
// the values are polled until Ctrl-C unless -1.
struct QuickRead {
    QString start;   // -r: register, coil or input number, "REG.BIT" for a bit kind
    int count = 1;   // -c: values
    QString kind;    // empty: holding, or what a Modicon reference says
    QString format;  // empty: the kind's default
    QString order;   // empty: ABCD
    std::optional<double> scale, offset;
    bool oneBased = true;  // -0 makes -r count from 0
    bool modicon = false;  // -r is a Modicon reference (400001: holding register 1)
    QList<int> stations;   // -a 1,2,5; empty: the default station
    int periodMs = 1000;   // -l: from one poll's start to the next

    // How the values are labelled, as the user counts (filled by quickTagFile).
    int labelStart = 0;  // the number of the first register, coil or input
    int labelBit = -1;   // the first bit in that register, -1: no bit kind
    int labelStep = 1;   // registers (or items) per value
    QString label(int value) const;
};

struct HostOptions {
    QString tagFile;  // empty: a quick read
    std::optional<QuickRead> quick;
    FindOptions find;           // --scan, --scan-serial, --server-id, --device-id, --echo
    QString csvFile;            // --csv: one row per scan
    bool csvOverwrite = false;  // given as --csv-overwrite: an existing file starts anew
    QString traceFile;          // --trace-file (or --trace=FILE): the trace goes there
    int pageMs = 3000;          // the table shows each page of tags this long
    QString driverPath;         // empty: search beside rtuhost, then the installed library folder
    int silenceFloorMs = 60;
    int pollMs = 10;
    int scanIntervalMs = 0;
    int refreshMs = 100;
    int turnaroundMs = 100;  // after a broadcast, before the next request
    int backoffMs = 1000;    // first back-off period of a silent station, 0: none
    int backoffMaxMs = 30000;
    int connectTimeoutMs = 3000;  // a TCP line's connect
    int reconnectMaxMs = 1000;    // longest wait between tries to connect again or reopen
    int guardMs = -1;             // after a timeout; -1: what the station has been seen to need
    int timeoutMaxMs = 0;         // ceiling of a raised response timeout; 0: 8 x the timeout
    bool once = false;
    bool trace = false;
    bool json = false;
    bool planOnly = false;        // --plan
    bool designPlan = false;      // --design-plan
    bool allowNonfinite = false;  // --write may send nan and inf to a float
    bool parityGiven = false;     // -P was on the command line
    double seconds = 0;
    QStringList writes;  // NAME=VALUE
    QStringList reads;   // NAME

    // Overrides of the tag file.
    std::optional<QString> device;
    std::optional<int> baud, dataBits, stopBits, timeoutMs;
    std::optional<char> parity;
    std::optional<int> maxPerRequest, retryLimit, station, writeMode, localOrigin;
    bool perStation = false;
    bool encapsulated = false;
    // The plan section's switches for small devices.
    bool noExactBits = false, noMultipleCoils = false, fc16 = false, noRejoin = false;
    std::optional<int> rejoinEvery;
    // The MQTT gateway's settings.
    std::optional<QString> mqttUrl, mqttPrefix, mqttClientId, mqttCa, mqttCert, mqttKey,
        mqttCredentials;
    std::optional<int> mqttEveryS, mqttStatsS;
    bool mqttDiscovery = false;

    void applyTo(TagFile* file) const;
    int timeoutCeilingMs(int timeoutMs) const {
        return timeoutMaxMs > 0 ? timeoutMaxMs : std::min(60000, 8 * timeoutMs);
    }
};

enum class ParseOutcome { Run, Done, Usage };

// Done: help or version was printed (exit 0). Usage: error says why.
ParseOutcome parseHostOptions(const QStringList& arguments, HostOptions* out, QString* error);

// The tag file of a quick read: the defaults (parity even, as mbpoll's) with
// the command line's settings and a tag per station (named "KIND:START", with
// "@STATION" when there are several). The writes without a name are those
// tags'.
bool quickTagFile(HostOptions* options, TagFile* file, QString* error);
// What a quick read is about to do, in a line: the line's settings (and
// whose default the parity is), stations, kind and addresses as counted.
QString quickSummary(const HostOptions& options, const TagFile& file);

#endif
