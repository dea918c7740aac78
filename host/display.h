// What a person sees: the live tag table on a terminal, one JSON object per
// scan otherwise, the --once summary, the trace lines and the statistics.
#ifndef RTUHOST_DISPLAY_H
#define RTUHOST_DISPLAY_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <cstdio>

#include "framing.h"
#include "tagfile.h"

struct TagState {
    int station = 0;       // the station the driver actually uses for the tag
    int flatAddress = -1;  // as the driver converts the address text
    int result = -1;       // last result code of a block holding the tag, -1: none yet
    int exception = 0;     // exception code of the reply behind a failed result, 0: none
    qint64 lastOkMs = -1;  // host clock of the last accepted read of such a block
    bool offline = false;  // its station is backed off
    QByteArray bytes;      // last GetRegisterData output, meaningful once lastOkMs >= 0

    bool everRead() const { return lastOkMs >= 0; }
    bool failing() const { return result >= 0 && result != 1 && result != 100; }
};

struct Stats {
    qint64 scans = 0;
    qint64 exchanges = 0;
    qint64 retries = 0;              // result 0 on the line: the frame goes out again
    qint64 noReply = 0;              // exchanges that got no byte at all
    qint64 skipped = 0;              // frames of offline stations answered without the line
    qint64 broadcasts = 0;           // frames sent to station 0, no reply awaited
    qint64 drains = 0;               // line drained after a cut or damaged reply
    qint64 discarded = 0;            // writes and one-shot reads the driver dropped on a give-up
    qint64 lateReplies = 0;          // replies after their timeout, discarded in the guard time
    qint64 garbled = 0;              // replies with bytes right after them
    qint64 stray = 0;                // bytes on the line before a request, discarded
    qint64 lineChecks = 0;           // requests that asked whether a station is in step
    qint64 silenceChecks = 0;        // waits for silence instead, for stations that answer no check
    qint64 outOfStep = 0;            // checks that found a frame answering an earlier request
    qint64 lineBusy = 0;             // requests not sent: the line never went quiet
    qint64 requestBackoffs = 0;      // requests backed off alone (their station answers others)
    qint64 timeoutRaises = 0;        // a station's response timeout raised for late replies
    qint64 timeoutLowers = 0;        // and lowered again after prompt ones
    QMap<int, int> raisedTimeoutMs;  // stations whose timeout is raised now
    qint64 connectionsLost = 0;      // a TCP line's connection dropped
    qint64 reconnects = 0;           // and came back
    qint64 connectFailures = 0;      // reconnects that failed
    qint64 skippedNoConnection = 0;  // frames answered without the line while it was down
    QMap<int, qint64> failures;      // given-up requests by result code
    QMap<int, QMap<int, qint64>> failureExceptions;  // of those, by the refusal's exception code
    QMap<int, qint64> exceptions;                    // exception replies by exception code
    double lastScanMs = 0;
    double totalScanMs = 0;
    int driverScanFlag = 0;  // ComInfo.scanComplete as last seen
};

QString resultName(int code);
// The result with the exception that caused it, if any:
// "exception 2 (illegal data address), result 71".
QString resultText(int code, int exception);
QString hexBytes(const QByteArray& bytes);
QString jsonString(const QString& text);
QString jsonValue(const Tag& tag, const QByteArray& bytes);  // number, string or array
QString textValue(const Tag& tag, const QByteArray& bytes);

struct ScreenInfo {
    QString header;   // port and driver summary
    QString offline;  // offline stations and their next probes, empty: none
    qint64 nowMs = 0;
    double elapsedS = 0;
    QStringList events;  // newest last
    int rows = 0;        // terminal size, 0: unknown
    int columns = 0;
    int pageMs = 3000;  // each page of tags is shown this long when they do not fit
};

// The screen's lines: header and status first, then as many tag rows as fit
// and the newest events in what is left. Tags that do not fit are shown a
// page at a time, the pages taking turns every pageMs.
QStringList tableLines(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                       const ScreenInfo& info);
// Draws tableLines over the previous screen.
void drawTable(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
               const ScreenInfo& info);
// One tag as JSON: value (null until first read), result, age and what is wrong.
QString tagJson(const Tag& tag, const TagState& state, qint64 nowMs);
QString scanJson(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                 const QList<int>& offline, qint64 nowMs, double elapsedS);
QString failuresJson(const Stats& stats);
QString statsText(const Stats& stats, double elapsedS);

// A line on stderr (or the trace output) with a time stamp in seconds since start.
void traceLine(double seconds, const QString& text);
// Where trace lines go from now on (stderr until set); the caller keeps it open.
void setTraceOutput(FILE* out);
// "rtuhost: text" on stderr.
void message(const QString& text);
// A line on stdout, flushed at once (a pipe reads each scan as it comes).
void printOut(const QString& text);

#endif
