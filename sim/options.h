// Command line of rtusim.
#ifndef RTUSIM_OPTIONS_H
#define RTUSIM_OPTIONS_H

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "device.h"
#include "faults.h"
#include "unmapped.h"

namespace rtusim {

struct Options {
    QString device;
    // --pty: the pty pair rtusim opens itself, its terminal end linked here.
    QString ptyLink;
    int baud = 19200;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;

    QList<int> stations;
    QString configFile;
    bool pattern = false;
    QList<QPair<int, int>> stationExceptions;  // station, exception code
    QList<UnmappedRange> unmapped;             // refused with exception 2
    // Chosen requests (plain RTU only), by the addresses they touch.
    QList<UnmappedRange> late;  // answered lateMs late
    int lateMs = 300;
    QList<UnmappedRange> unanswered;  // never answered
    QList<UnmappedRange> shortReads;  // read replies one register (or bit byte) short
    QList<UnmappedRange> trailing;    // every other reply followed at once by 3 stray bytes

    bool encapsulated = false;
    // Modbus TCP on this address instead of a serial device (--tcp).
    QString tcpHost;
    int tcpPort = -1;  // -1: serial; 0: a free port, printed when listening
    bool tcp() const { return tcpPort >= 0; }
    int frameTimeoutMs = 20;
    bool live = false;
    int liveMs = 500;
    bool pace = false;
    int gapUs = 0;
    QList<int> burstSizes;  // reply pieces in bytes, the last size repeats; empty: no bursts
    int burstPauseMs = 16;  // pause between two pieces
    // Requests that start less than the frame gap after a reply go unanswered.
    bool strictGap = false;

    FaultSettings faults;
    QString dumpFile;
    QString journalFile;  // every write carried out, one line each (journal.h)
    bool verbose = false;
    Identity identity;  // answers FC 43

    // Time of one character on the line: start bit, data, parity, stop bits.
    double characterSeconds() const {
        return (1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits) / double(baud);
    }
    // The silence between frames: 3.5 characters, 1750 us above 19200 baud.
    double frameGapSeconds() const { return baud > 19200 ? 1750e-6 : 3.5 * characterSeconds(); }
};

enum class ParseResult { Run, ShowedHelp, Error };  // ShowedHelp: help or version

// On Error, message says what is wrong; on ShowedHelp the text went to stdout.
ParseResult parseOptions(const QStringList& arguments, Options* options, QString* message);

}  // namespace rtusim

#endif
