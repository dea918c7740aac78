// What a person sees: the live tag table on a terminal, one JSON object per
// scan otherwise, the --once summary, the trace lines and the statistics.
#ifndef RTUHOST_DISPLAY_H
#define RTUHOST_DISPLAY_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "tagfile.h"

struct TagState {
    int station = 0;       // the station the driver actually uses for the tag
    int flatAddress = -1;  // as the driver converts the address text
    int result = -1;       // last result code of a block holding the tag, -1: none yet
    qint64 lastOkMs = -1;  // host clock of the last accepted read of such a block
    QByteArray bytes;      // last GetRegisterData output
};

struct Stats {
    qint64 scans = 0;
    qint64 exchanges = 0;
    qint64 retries = 0;            // result 0: the frame goes out again
    qint64 noReply = 0;            // exchanges that got no byte at all
    QMap<int, qint64> failures;    // given-up requests by result code
    QMap<int, qint64> exceptions;  // exception replies by exception code
    double lastScanMs = 0;
    double totalScanMs = 0;
    int driverScanFlag = 0;  // ComInfo.scanComplete as last seen
};

QString resultName(int code);
QString exceptionName(int code);
QString hexBytes(const QByteArray& bytes);
QString jsonString(const QString& text);
QString jsonValue(const Tag& tag, const QByteArray& bytes);  // number, string or array
QString textValue(const Tag& tag, const QByteArray& bytes);

struct ScreenInfo {
    QString header;  // port and driver summary
    qint64 nowMs = 0;
    double elapsedS = 0;
    QStringList events;  // newest last
};

// Clears the terminal and draws the table.
void drawTable(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
               const ScreenInfo& info);
QString scanJson(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                 qint64 nowMs, double elapsedS);
QString failuresJson(const Stats& stats);
QString statsText(const Stats& stats, double elapsedS);

// A line on stderr with a time stamp in seconds since start.
void traceLine(double seconds, const QString& text);

#endif
