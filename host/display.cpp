#include "display.h"

#include <QtCore/QTextStream>
#include <algorithm>
#include <cstdio>

namespace {

QString padded(const QString& s, int width) {
    return s.leftJustified(width, QLatin1Char(' '), true);
}

const QString kAbsent = QString(QChar(0x2014));  // an em dash: never read

QString ageText(const TagState& st, qint64 nowMs) {
    if (st.lastOkMs < 0) return kAbsent;
    const qint64 age = nowMs - st.lastOkMs;
    const QString t = age < 10000 ? QStringLiteral("%1 ms").arg(age)
                                  : QStringLiteral("%1 s").arg(age / 1000.0, 0, 'f', 1);
    return st.failing() ? QStringLiteral("stale ") + t : t;
}

QString statusText(const TagState& st) {
    if (st.offline) return QStringLiteral("offline, ") + resultText(st.result, st.exception);
    return resultText(st.result, st.exception);
}

QString addressText(const Tag& tag) {
    const QString& a = tag.reference.isEmpty() ? tag.address : tag.reference;
    if (tag.length <= registersPerValue(tag)) return a;
    return QStringLiteral("%1 +%2").arg(a).arg(tag.length);
}

}  // namespace

QString resultName(int code) {
    if (code < 0) return QStringLiteral("-");
    const struct {
        int base;
        const char* name;
    } ranges[] = {{11, "bad reply"},         {41, "no reply"},
                  {71, "bad length"},        {111, "foreign bad reply"},
                  {141, "foreign no reply"}, {171, "foreign bad length"}};
    if (code == 0) return QStringLiteral("0 retry");
    if (code == 1) return QStringLiteral("1 ok");
    if (code == 100) return QStringLiteral("100 foreign ok");
    for (const auto& r : ranges) {
        if (code >= r.base && code <= r.base + 11) {
            return code == r.base ? QStringLiteral("%1 %2").arg(code).arg(QLatin1String(r.name))
                                  : QStringLiteral("%1 %2 (requester %3)")
                                        .arg(code)
                                        .arg(QLatin1String(r.name))
                                        .arg(code - r.base);
        }
    }
    return QStringLiteral("%1 unknown").arg(code);
}

QString resultText(int code, int exception) {
    if (exception > 0)
        return QStringLiteral("%1, result %2").arg(exceptionText(exception)).arg(code);
    return resultName(code);
}

QString hexBytes(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QString jsonString(const QString& text) {
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        switch (c.unicode()) {
            case '"':
                out += QStringLiteral("\\\"");
                break;
            case '\\':
                out += QStringLiteral("\\\\");
                break;
            case '\n':
                out += QStringLiteral("\\n");
                break;
            case '\r':
                out += QStringLiteral("\\r");
                break;
            case '\t':
                out += QStringLiteral("\\t");
                break;
            default:
                if (c.unicode() < 0x20) {
                    out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
                } else {
                    out += c;
                }
        }
    }
    return out + QLatin1Char('"');
}

QString jsonValue(const Tag& tag, const QByteArray& bytes) {
    const QList<TagValue> values = decodeValues(tag, bytes);
    if (values.size() == 1) return values.first().json;
    QStringList parts;
    for (const TagValue& v : values) parts << v.json;
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString textValue(const Tag& tag, const QByteArray& bytes) {
    QStringList parts;
    for (const TagValue& v : decodeValues(tag, bytes)) parts << v.text;
    return parts.join(QLatin1Char(' '));
}

QString failuresJson(const Stats& stats) {
    QStringList parts;
    for (auto it = stats.failures.begin(); it != stats.failures.end(); ++it) {
        parts << QStringLiteral("\"%1\":%2").arg(it.key()).arg(it.value());
    }
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

QStringList tableLines(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                       const ScreenInfo& info) {
    int nameWidth = 4;
    for (const Tag& t : tags) nameWidth = std::max(nameWidth, int(t.name.size()));
    nameWidth = std::min(nameWidth, 24);
    QStringList top;
    top << info.header;
    top << statsText(stats, info.elapsedS).split(QLatin1Char('\n'));
    if (!info.offline.isEmpty()) top << info.offline;
    top << QString();
    top << padded(QStringLiteral("NAME"), nameWidth) + QStringLiteral("  ST  ") +
               padded(QStringLiteral("KIND"), 12) + padded(QStringLiteral("ADDRESS"), 12) +
               padded(QStringLiteral("VALUE"), 28) + padded(QStringLiteral("AGE"), 14) +
               QStringLiteral("RESULT");
    QStringList rows;
    for (int i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        const TagState& st = states[i];
        QString value;
        QString age;
        QString status;
        if (isBroadcastTag(t)) {
            value = QStringLiteral("(broadcast, write only)");
        } else {
            value = st.everRead() ? textValue(t, st.bytes) : kAbsent;
            if (value.size() > 27) value = value.left(24) + QStringLiteral("...");
            age = ageText(st, info.nowMs);
            status = statusText(st);
        }
        rows << padded(t.name, nameWidth) + QStringLiteral("  ") +
                    QString::number(st.station).rightJustified(3) + QLatin1Char(' ') +
                    padded(QLatin1String(kindName(t.kind)), 12) + padded(addressText(t), 12) +
                    padded(value, 28) + padded(age, 14) + status;
    }
    // Header and status stay; tag rows get what is left, events the rest.
    int room = info.rows > 0 ? info.rows - int(top.size()) - 1 : int(rows.size() + 7);
    QStringList out = top;
    if (int(rows.size()) > room) {
        // Pages of the rows that fit, one line kept for where we are.
        const int perPage = std::max(1, room - 1);
        const int pages = (int(rows.size()) + perPage - 1) / perPage;
        const int page = int((info.nowMs / std::max(1, info.pageMs)) % pages);
        const int first = page * perPage;
        const int shown = std::min(perPage, int(rows.size()) - first);
        out << rows.mid(first, shown);
        out << QStringLiteral(
                   "tags %1-%2 of %3, page %4 of %5 (each %6 s; --json or --csv shows "
                   "all)")
                   .arg(first + 1)
                   .arg(first + shown)
                   .arg(rows.size())
                   .arg(page + 1)
                   .arg(pages)
                   .arg(info.pageMs / 1000.0, 0, 'g', 3);
        room = 0;
    } else {
        out << rows;
        room -= int(rows.size());
    }
    if (room > 1 && !info.events.isEmpty()) {
        out << QString();
        const int n = std::min(int(info.events.size()), room - 1);
        out << info.events.mid(info.events.size() - n);
    }
    if (info.columns > 0) {
        for (QString& line : out) {
            if (line.size() > info.columns) line.truncate(info.columns);
        }
    }
    return out;
}

void drawTable(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
               const ScreenInfo& info) {
    // Home, each line cleared to its end, the rest of the screen cleared:
    // no blank flash between two frames.
    QString out = QStringLiteral("\x1b[H");
    for (const QString& line : tableLines(tags, states, stats, info)) {
        out += line + QStringLiteral("\x1b[K\n");
    }
    out += QStringLiteral("\x1b[J");
    const QByteArray bytes = out.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString tagJson(const Tag& tag, const TagState& st, qint64 nowMs) {
    QString s =
        QStringLiteral("{\"value\":%1,\"result\":%2,\"ageMs\":%3")
            .arg(st.everRead() ? jsonValue(tag, st.bytes) : QStringLiteral("null"),
                 st.result < 0 ? QStringLiteral("null") : QString::number(st.result),
                 st.everRead() ? QString::number(nowMs - st.lastOkMs) : QStringLiteral("null"));
    if (st.everRead() && st.failing()) s += QStringLiteral(",\"stale\":true");
    if (st.exception > 0 && st.failing()) {
        s += QStringLiteral(",\"exception\":{\"code\":%1,\"name\":%2}")
                 .arg(st.exception)
                 .arg(jsonString(exceptionName(st.exception)));
    }
    if (st.offline) s += QStringLiteral(",\"offline\":true");
    return s + QLatin1Char('}');
}

QString scanJson(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                 const QList<int>& offline, qint64 nowMs, double elapsedS) {
    QStringList tagParts;
    for (int i = 0; i < tags.size(); ++i) {
        if (isBroadcastTag(tags[i])) continue;
        tagParts << jsonString(tags[i].name) + QLatin1Char(':') +
                        tagJson(tags[i], states[i], nowMs);
    }
    QStringList stations;
    for (int s : offline) stations << QString::number(s);
    return QStringLiteral(
               "{\"scan\":%1,\"t\":%2,\"scanMs\":%3,\"exchanges\":%4,\"retries\":%5,"
               "\"failures\":%6,\"skipped\":%7,\"offline\":[%8],\"tags\":{%9}}")
        .arg(stats.scans)
        .arg(elapsedS, 0, 'f', 3)
        .arg(stats.lastScanMs, 0, 'f', 1)
        .arg(stats.exchanges)
        .arg(stats.retries)
        .arg(failuresJson(stats))
        .arg(stats.skipped)
        .arg(stations.join(QLatin1Char(',')), tagParts.join(QLatin1Char(',')));
}

QString statsText(const Stats& stats, double elapsedS) {
    QStringList failures;
    for (auto it = stats.failures.begin(); it != stats.failures.end(); ++it) {
        // Refusals by the slave are named by their exception, as everywhere else.
        qint64 refused = 0;
        const QMap<int, qint64> byException = stats.failureExceptions.value(it.key());
        for (auto e = byException.begin(); e != byException.end(); ++e) {
            failures << QStringLiteral("%1 x%2").arg(resultText(it.key(), e.key())).arg(e.value());
            refused += e.value();
        }
        if (it.value() > refused)
            failures
                << QStringLiteral("%1 x%2").arg(resultName(it.key())).arg(it.value() - refused);
    }
    QStringList exceptions;
    for (auto it = stats.exceptions.begin(); it != stats.exceptions.end(); ++it) {
        exceptions << QStringLiteral("%1 %2 x%3")
                          .arg(it.key())
                          .arg(exceptionName(it.key()))
                          .arg(it.value());
    }
    QString s = QStringLiteral(
                    "scans %1  exchanges %2  retries %3  no reply %4  scan %5 ms (avg %6)  "
                    "%7 s")
                    .arg(stats.scans)
                    .arg(stats.exchanges)
                    .arg(stats.retries)
                    .arg(stats.noReply)
                    .arg(stats.lastScanMs, 0, 'f', 1)
                    .arg(stats.scans ? stats.totalScanMs / double(stats.scans) : 0.0, 0, 'f', 1)
                    .arg(elapsedS, 0, 'f', 1);
    s += QStringLiteral("  driver scanComplete %1").arg(stats.driverScanFlag);
    QStringList more;
    if (stats.skipped) more << QStringLiteral("skipped (station offline) %1").arg(stats.skipped);
    if (stats.broadcasts) more << QStringLiteral("broadcasts %1").arg(stats.broadcasts);
    if (stats.drains) more << QStringLiteral("line drained %1").arg(stats.drains);
    if (stats.discarded) more << QStringLiteral("discarded by the driver %1").arg(stats.discarded);
    if (stats.lateReplies)
        more << QStringLiteral("late replies discarded %1").arg(stats.lateReplies);
    if (stats.garbled) more << QStringLiteral("garbled replies %1").arg(stats.garbled);
    if (stats.stray) more << QStringLiteral("stray bytes before a request %1").arg(stats.stray);
    if (stats.lineChecks)
        more << QStringLiteral("line checks %1, found out of step %2")
                    .arg(stats.lineChecks)
                    .arg(stats.outOfStep);
    if (stats.lineBusy) more << QStringLiteral("line busy %1").arg(stats.lineBusy);
    if (stats.requestBackoffs)
        more << QStringLiteral("requests backed off alone %1").arg(stats.requestBackoffs);
    if (stats.timeoutRaises || stats.timeoutLowers) {
        QStringList now;
        for (auto it = stats.raisedTimeoutMs.begin(); it != stats.raisedTimeoutMs.end(); ++it)
            now << QStringLiteral("station %1 %2 ms").arg(it.key()).arg(it.value());
        more << QStringLiteral("response timeout raised %1, lowered %2%3")
                    .arg(stats.timeoutRaises)
                    .arg(stats.timeoutLowers)
                    .arg(now.isEmpty()
                             ? QString()
                             : QStringLiteral(" (now %1)").arg(now.join(QStringLiteral(", "))));
    }
    if (stats.connectionsLost || stats.connectFailures) {
        more << QStringLiteral(
                    "connection lost %1, reconnected %2, failed reconnects %3, frames "
                    "not sent while down %4")
                    .arg(stats.connectionsLost)
                    .arg(stats.reconnects)
                    .arg(stats.connectFailures)
                    .arg(stats.skippedNoConnection);
    }
    if (!more.isEmpty()) s += QStringLiteral("\n") + more.join(QStringLiteral("  "));
    s +=
        QStringLiteral("\nfailures: %1")
            .arg(failures.isEmpty() ? QStringLiteral("none") : failures.join(QStringLiteral(", ")));
    if (!exceptions.isEmpty()) {
        s += QStringLiteral("\nexceptions: %1").arg(exceptions.join(QStringLiteral(", ")));
    }
    return s;
}

namespace {
FILE* gTraceOut = nullptr;  // null: stderr
}  // namespace

void setTraceOutput(FILE* out) {
    gTraceOut = out;
}

void traceLine(double seconds, const QString& text) {
    const QByteArray line =
        QStringLiteral("%1 %2\n").arg(seconds, 11, 'f', 6).arg(text).toLocal8Bit();
    FILE* out = gTraceOut ? gTraceOut : stderr;
    std::fwrite(line.constData(), 1, size_t(line.size()), out);
    if (out != stderr) std::fflush(out);
}

void message(const QString& text) {
    const QByteArray b = (QStringLiteral("rtuhost: ") + text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

void printOut(const QString& text) {
    const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    std::fflush(stdout);
}
