#include "display.h"

#include <QtCore/QTextStream>
#include <algorithm>
#include <cstdio>

namespace {

QString padded(const QString& s, int width) {
    return s.leftJustified(width, QLatin1Char(' '), true);
}

QString ageText(const TagState& st, qint64 nowMs) {
    if (st.lastOkMs < 0) return QStringLiteral("-");
    const qint64 age = nowMs - st.lastOkMs;
    if (age < 10000) return QStringLiteral("%1 ms").arg(age);
    return QStringLiteral("%1 s").arg(age / 1000.0, 0, 'f', 1);
}

QString addressText(const Tag& tag) {
    if (tag.length <= 1 || (isPairKind(tag.kind) && tag.length == 2)) return tag.address;
    return QStringLiteral("%1 +%2").arg(tag.address).arg(tag.length);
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

QString exceptionName(int code) {
    switch (code) {
        case 1:
            return QStringLiteral("illegal function");
        case 2:
            return QStringLiteral("illegal data address");
        case 3:
            return QStringLiteral("illegal data value");
        case 4:
            return QStringLiteral("slave device failure");
        case 5:
            return QStringLiteral("acknowledge");
        case 6:
            return QStringLiteral("slave device busy");
        case 7:
            return QStringLiteral("negative acknowledge");
        case 8:
            return QStringLiteral("memory parity error");
        case 10:
            return QStringLiteral("gateway path unavailable");
        case 11:
            return QStringLiteral("gateway target device failed to respond");
        default:
            return QStringLiteral("unknown exception");
    }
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

void drawTable(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
               const ScreenInfo& info) {
    int nameWidth = 4;
    for (const Tag& t : tags) nameWidth = std::max(nameWidth, int(t.name.size()));
    nameWidth = std::min(nameWidth, 24);
    QString out;
    QTextStream s(&out);
    s << "\x1b[H\x1b[2J" << info.header << "\n\n";
    s << padded(QStringLiteral("NAME"), nameWidth) << "  ST  " << padded(QStringLiteral("KIND"), 12)
      << padded(QStringLiteral("ADDRESS"), 12) << padded(QStringLiteral("VALUE"), 28)
      << padded(QStringLiteral("AGE"), 10) << "RESULT\n";
    for (int i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        const TagState& st = states[i];
        QString value = textValue(t, st.bytes);
        if (value.size() > 27) value = value.left(24) + QStringLiteral("...");
        s << padded(t.name, nameWidth) << "  " << QString::number(st.station).rightJustified(3)
          << " " << padded(QLatin1String(kindName(t.kind)), 12) << padded(addressText(t), 12)
          << padded(st.result < 0 ? QStringLiteral("-") : value, 28)
          << padded(ageText(st, info.nowMs), 10) << resultName(st.result) << "\n";
    }
    s << "\n" << statsText(stats, info.elapsedS) << "\n";
    for (const QString& e : info.events) s << e << "\n";
    s.flush();
    const QByteArray bytes = out.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString scanJson(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                 qint64 nowMs, double elapsedS) {
    QStringList tagParts;
    for (int i = 0; i < tags.size(); ++i) {
        const TagState& st = states[i];
        tagParts << QStringLiteral("%1:{\"value\":%2,\"result\":%3,\"ageMs\":%4}")
                        .arg(jsonString(tags[i].name),
                             st.result < 0 ? QStringLiteral("null") : jsonValue(tags[i], st.bytes),
                             st.result < 0 ? QStringLiteral("null") : QString::number(st.result),
                             st.lastOkMs < 0 ? QStringLiteral("null")
                                             : QString::number(nowMs - st.lastOkMs));
    }
    return QStringLiteral(
               "{\"scan\":%1,\"t\":%2,\"scanMs\":%3,\"exchanges\":%4,\"retries\":%5,"
               "\"failures\":%6,\"tags\":{%7}}")
        .arg(stats.scans)
        .arg(elapsedS, 0, 'f', 3)
        .arg(stats.lastScanMs, 0, 'f', 1)
        .arg(stats.exchanges)
        .arg(stats.retries)
        .arg(failuresJson(stats), tagParts.join(QLatin1Char(',')));
}

QString statsText(const Stats& stats, double elapsedS) {
    QStringList failures;
    for (auto it = stats.failures.begin(); it != stats.failures.end(); ++it) {
        failures << QStringLiteral("%1 x%2").arg(resultName(it.key())).arg(it.value());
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
    s +=
        QStringLiteral("\nfailures: %1")
            .arg(failures.isEmpty() ? QStringLiteral("none") : failures.join(QStringLiteral(", ")));
    if (!exceptions.isEmpty()) {
        s += QStringLiteral("\nexceptions: %1").arg(exceptions.join(QStringLiteral(", ")));
    }
    return s;
}

void traceLine(double seconds, const QString& text) {
    const QByteArray line =
        QStringLiteral("%1 %2\n").arg(seconds, 11, 'f', 6).arg(text).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}
