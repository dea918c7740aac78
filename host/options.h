// rtuhost's command line. Options that override the tag file are kept apart
// from the host's own settings and applied to the loaded file afterwards.
// The spellings of the line settings are shared with rtusim (see README).
#ifndef RTUHOST_OPTIONS_H
#define RTUHOST_OPTIONS_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <optional>

#include "tagfile.h"

struct HostOptions {
    QString tagFile;
    QString driverPath;  // empty: search beside rtuhost, then the installed library folder
    int silenceFloorMs = 60;
    int pollMs = 10;
    int scanIntervalMs = 0;
    int refreshMs = 100;
    int turnaroundMs = 100;  // after a broadcast, before the next request
    int backoffMs = 1000;    // first back-off period of a silent station, 0: none
    int backoffMaxMs = 30000;
    bool once = false;
    bool trace = false;
    bool json = false;
    bool planOnly = false;    // --plan
    bool designPlan = false;  // --design-plan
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

    void applyTo(TagFile* file) const;
};

enum class ParseOutcome { Run, Done, Usage };

// Done: help or version was printed (exit 0). Usage: error says why.
ParseOutcome parseHostOptions(const QStringList& arguments, HostOptions* out, QString* error);

#endif
