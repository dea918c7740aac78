/*
 * Turns tags, their last states and the run's counters into text: a table for the terminal, one
 * JSON object per scan, and trace and message lines. tableLines() builds the whole picture as a
 * list of lines, first measuring the cells, then fitting columns to the width and rows to the
 * height; drawTable() sends that list out in one write. The JSON functions append to one string
 * that is passed down through them. Tags and states are matched by index, so states needs an entry
 * for each tag in the same order. Between calls only the trace stream is remembered.
 */
#include "display.h"

#include <QtCore/QTextStream>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

// The last argument makes leftJustified() cut as well as pad, so a long text cannot push the
// columns after it.
QString padded(const QString& s, int width) {
    return s.leftJustified(width, QLatin1Char(' '), true);
}

const QString kAbsent = QString(QChar(0x2014));  // an em dash: never read

const QString kMore = QString(QChar(0x2026));  // an ellipsis: there is more than shown

// A text cut to `width` with a mark that it was cut.
QString fitText(const QString& s, int width) {
    if (s.size() <= width) return s;
    // At width 0 the left(-1) below would give back the whole string instead of nothing.
    if (width <= 0) return QString();
    // The mark takes one of the places: "register" at width 5 becomes "regi…".
    return s.left(width - 1) + kMore;
}

// A value never loses digits to its column: the items that fit whole, then
// the mark; a single number that does not fit shows as #s, as a spreadsheet
// shows it.
QString fitValue(const QString& s, int width) {
    if (s.size() <= width) return s;
    QString out;
    for (const QString& item : s.split(QLatin1Char(' '))) {
        const QString next = out.isEmpty() ? item : out + QLatin1Char(' ') + item;
        // The 2 is the space and the mark that follow the last whole item. "12 345 678" at width 8
        // becomes "12 345 …", while "123456" at width 4 has no item that fits and becomes "####".
        if (next.size() + 2 > width) break;
        out = next;
    }
    if (out.isEmpty()) return QString(std::max(1, width), QLatin1Char('#'));
    return out + QLatin1Char(' ') + kMore;
}

// Lines of at most `width` characters, broken between the fields (two
// spaces) where that leaves the line at least half full, else at a space; a
// continuation is indented.
QStringList wrapped(const QString& line, int width) {
    if (width <= 0 || line.size() <= width) return {line};
    QStringList out;
    QString rest = line;
    while (rest.size() > width) {
        int cut = rest.lastIndexOf(QStringLiteral("  "), width - 1);
        // With a width of 20, a field break before position 10 is passed over and the last single
        // space is taken instead.
        if (cut < width / 2) cut = rest.lastIndexOf(QLatin1Char(' '), width);
        // A cut at 2 or less would only take off the continuation's indent, which is then put
        // back, and the loop would never end. This also covers a line without a space, where cut
        // is -1; such a line is cut hard at the width.
        if (cut <= 2) cut = width;
        QString head = rest.left(cut);
        while (head.endsWith(QLatin1Char(' '))) head.chop(1);
        out << head;
        rest = QStringLiteral("  ") + rest.mid(cut).trimmed();
    }
    if (!rest.trimmed().isEmpty()) out << rest;
    return out;
}

// Whole milliseconds below ten seconds, then seconds with one decimal: 9999 gives "9999 ms" and
// 12345 gives "12.3 s". The age counts from the last good read, so it keeps growing while the tag
// fails.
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

// Without the result code, which the exception already explains.
QString shortStatusText(const TagState& st) {
    const QString why =
        st.exception > 0 && st.failing() ? exceptionText(st.exception) : resultName(st.result);
    return st.offline ? QStringLiteral("offline, ") + why : why;
}

QString addressText(const Tag& tag) {
    const QString& a = tag.reference.isEmpty() ? tag.address : tag.reference;
    // The length is added only when the tag covers more registers than one value needs: a length
    // of 4 with two registers per value shows as "+4" after the address.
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
    // Each family is its base code and the eleven after it, and the distance from the base is the
    // requester's number. 41 gives "41 no reply", 43 gives "43 no reply (requester 2)", and 23,
    // just past the first family's last code 22, ends up as "23 unknown".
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

namespace {

void appendJsonString(QString* out, const QString& text) {
    out->append(QLatin1Char('"'));
    for (QChar c : text) {
        switch (c.unicode()) {
            case '"':
                out->append(QLatin1String("\\\""));
                break;
            case '\\':
                out->append(QLatin1String("\\\\"));
                break;
            case '\n':
                out->append(QLatin1String("\\n"));
                break;
            case '\r':
                out->append(QLatin1String("\\r"));
                break;
            case '\t':
                out->append(QLatin1String("\\t"));
                break;
            default:
                if (c.unicode() < 0x20) {
                    out->append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
                } else {
                    out->append(c);
                }
        }
    }
    out->append(QLatin1Char('"'));
}

}  // namespace

QString jsonString(const QString& text) {
    QString out;
    appendJsonString(&out, text);
    return out;
}

QString jsonValue(const Tag& tag, const QByteArray& bytes) {
    QString out;
    appendJsonValues(tag, bytes, &out);
    return out;
}

QString textValue(const Tag& tag, const QByteArray& bytes) {
    QStringList parts;
    // The values are joined by single spaces because fitValue() splits there to drop whole values
    // from a narrow column.
    for (const TagValue& v : decodeValues(tag, bytes)) parts << v.text;
    return parts.join(QLatin1Char(' '));
}

QString failuresJson(const Stats& stats) {
    QStringList parts;
    for (auto it = stats.failures.begin(); it != stats.failures.end(); ++it) {
        // The code is quoted because JSON keys have to be strings: {"11":2,"41":5}, or {} without
        // failures.
        parts << QStringLiteral("\"%1\":%2").arg(it.key()).arg(it.value());
    }
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Works in three steps: fill the cells, fit the columns to info.columns, then choose the tag rows
// that fit info.rows. A columns or rows value of 0 means no limit in that direction.
QStringList tableLines(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                       const ScreenInfo& info) {
    // The columns in the order shown. Name, value and result stay at every
    // width; the others go when the terminal is too narrow, kind first.
    enum { Name, Station, Kind, Address, Value, Age, Result, Count };
    struct Column {
        QString head;
        int cap;     // widest it gets
        int drop;    // 0: always shown; else dropped in descending order
        bool right;  // right-justified
        QStringList cells;
        int width = 0;
        bool shown = true;
    };
    // The entries must follow the order of the enum, which indexes them. When space runs out KIND
    // goes first, then ST, AGE and ADDRESS.
    Column cols[Count] = {
        {QStringLiteral("NAME"), 24, 0, false, {}, 0, true},
        {QStringLiteral("ST"), 3, 3, true, {}, 0, true},
        {QStringLiteral("KIND"), 11, 4, false, {}, 0, true},
        {QStringLiteral("ADDRESS"), 16, 1, false, {}, 0, true},
        {QStringLiteral("VALUE"), 28, 0, false, {}, 0, true},
        {QStringLiteral("AGE"), 14, 2, false, {}, 0, true},
        {QStringLiteral("RESULT"), 1 << 20, 0, false, {}, 0, true},
    };
    QStringList shortResults;  // what a narrow result column shows
    for (int i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        const TagState& st = states[i];
        const bool broadcast = isBroadcastTag(t);
        cols[Name].cells << t.name;
        cols[Station].cells << QString::number(st.station);
        cols[Kind].cells << QLatin1String(kindName(t.kind));
        cols[Address].cells << addressText(t);
        cols[Value].cells << (broadcast       ? QStringLiteral("(broadcast, write only)")
                              : st.everRead() ? textValue(t, st.bytes)
                                              : kAbsent);
        // A broadcast tag is never read, so its age and result stay blank rather than looking like
        // a read that is still to come.
        cols[Age].cells << (broadcast ? QString() : ageText(st, info.nowMs));
        cols[Result].cells << (broadcast ? QString() : statusText(st));
        shortResults << (broadcast ? QString() : shortStatusText(st));
    }
    for (Column& c : cols) {
        // A column is as wide as its head or longest cell, up to its cap: a name of 30 characters
        // still gives a NAME column of 24.
        c.width = int(c.head.size());
        for (const QString& s : c.cells) c.width = std::max(c.width, int(s.size()));
        c.width = std::min(c.width, c.cap);
    }
    const int gap = 2;
    const int columns = info.columns;
    if (columns > 0) {
        auto used = [&]() {
            // Starting at minus one gap cancels the gap counted after the last column: shown
            // widths of 10 and 6 give -2 + 12 + 8 = 18.
            int w = -gap;
            for (const Column& c : cols) w += c.shown ? c.width + gap : 0;
            return w;
        };
        // The result takes what is left, but no less than a few words.
        const int resultWidth = cols[Result].width;
        // The width is taken again before each pass, so a column goes only while the line is still
        // too wide. Columns with drop 0 are never matched, as d stops at 1.
        for (int d = 4; d >= 1 && used() > columns; --d) {
            for (Column& c : cols) {
                if (c.drop == d) c.shown = false;
            }
        }
        // Still too wide: the result loses its code (the exception says it),
        // then each of the three gives way in turn.
        int shortWidth = 4;
        for (const QString& r : shortResults) shortWidth = std::max(shortWidth, int(r.size()));
        const struct {
            int column, least;
        } shrink[] = {{Result, shortWidth}, {Name, 16},  {Value, 20}, {Result, 16}, {Name, 10},
                      {Value, 12},          {Result, 8}, {Name, 6},   {Value, 6},   {Result, 4}};
        for (const auto& k : shrink) {
            // Each step takes off no more than the excess and stops at its least width. If the
            // line is 10 too wide when a NAME of 24 has its turn, NAME goes to 16 and the 2 still
            // missing come off VALUE next. The outer min keeps a column that is already below the
            // least width from being widened.
            const int over = used() - columns;
            if (over > 0)
                cols[k.column].width =
                    std::min(cols[k.column].width, std::max(k.least, cols[k.column].width - over));
        }
        // What the other shown columns and the gaps leave over. If even the least widths overrun
        // the terminal, this is below the current width; the max then keeps that width and the
        // last loop of the function cuts the line.
        const int rest = columns - (used() - cols[Result].width);
        cols[Result].width = std::max(cols[Result].width, std::min(resultWidth, rest));
    }
    const int widest = columns > 0 ? columns : 1 << 20;
    // One line of the table; `row` -1 is the column heads.
    auto line = [&](int row, const std::function<QString(int)>& cell) {
        QString text;
        for (int k = 0; k < Count; ++k) {
            const Column& c = cols[k];
            if (!c.shown) continue;
            // NAME is column 0 and always shown, so no line starts with a gap.
            if (k > 0) text += QString(gap, QLatin1Char(' '));
            QString s = cell(k);
            // The column heads come with row -1 and have no short text, so the check on row also
            // keeps the index in range.
            if (k == Result && s.size() > c.width && row >= 0) s = shortResults[row];
            s = k == Value ? fitValue(s, c.width) : fitText(s, c.width);
            // RESULT is the last column, so nothing after it depends on its padding.
            text += k == Result ? s : c.right ? s.rightJustified(c.width) : padded(s, c.width);
        }
        return text;
    };
    QStringList head{info.header};
    // statsText() returns several lines in one string; each has to be a line of its own here,
    // because the wrapping and the row count work line by line.
    head << statsText(stats, info.elapsedS).split(QLatin1Char('\n'));
    if (!info.offline.isEmpty()) head << info.offline;
    QStringList top;
    for (const QString& l : head) top << wrapped(l, columns);
    // A short terminal keeps at least half of its rows for the tags, and a
    // line of the header for the status.
    if (info.rows > 0 && info.rows < 16) {
        top = QStringList{fitText(info.header, widest)};
        for (const QString& l : head.mid(1)) top << wrapped(l, columns);
        // With 12 rows this gives 5, and the line of column heads makes it 6, half of the screen.
        // The max keeps one header line on a terminal of two or three rows.
        const int most = std::max(1, info.rows / 2 - 1);
        if (int(top.size()) > most) {
            top = top.mid(0, most);
            // The line ends in the mark either way: the one added here if it fits, otherwise the
            // one fitText() puts at the cut.
            top.last() = fitText(top.last() + QLatin1Char(' ') + kMore, widest);
        }
    } else {
        top << QString();
    }
    top << line(-1, [&](int k) { return cols[k].head; });
    QStringList rows;
    for (int i = 0; i < tags.size(); ++i) rows << line(i, [&](int k) { return cols[k].cells[i]; });

    // Header and status stay; tag rows get what is left, events the rest.
    int room = info.rows > 0 ? info.rows - int(top.size()) - 1 : int(rows.size() + 7);
    // By now room leaves out the terminal's last row, because drawTable() ends each line with a
    // newline and one written there would scroll the picture. Without a known height, room is the
    // number of tags plus 7, enough for the tags, a blank line and six events.
    QStringList out = top;
    if (int(rows.size()) > room) {
        // Pages of the rows that fit, one line kept for where we are.
        const int perPage = std::max(1, room - 1);
        // Rounded up, so 25 rows at 10 per page make (25 + 9) / 10 = 3 pages.
        const int pages = (int(rows.size()) + perPage - 1) / perPage;
        // The page follows from the clock alone, so nothing has to be remembered between frames.
        // With 5000 ms per page and 3 pages, nowMs 12000 gives page 2, the last, and 15000 gives
        // page 0 again. The max prevents a division by zero.
        const int page = int((info.nowMs / std::max(1, info.pageMs)) % pages);
        const int first = page * perPage;
        // The last page may be short: of 25 rows at 10 per page, the page that starts at 20 shows
        // 5.
        const int shown = std::min(perPage, int(rows.size()) - first);
        out << rows.mid(first, shown);
        out << fitText(QStringLiteral("tags %1-%2 of %3, page %4 of %5 (each %6 s; --json or "
                                      "--csv shows all)")
                           .arg(first + 1)
                           .arg(first + shown)
                           .arg(rows.size())
                           .arg(page + 1)
                           .arg(pages)
                           .arg(info.pageMs / 1000.0, 0, 'g', 3),
                       widest);
        // The page and its status line have used up the space, so the events are left out.
        room = 0;
    } else {
        out << rows;
        room -= int(rows.size());
    }
    // Events need two lines at least, the blank one and one event. The end of the list is shown:
    // with room for 4 and ten events, the blank line is followed by those from index 7 on.
    if (room > 1 && !info.events.isEmpty()) {
        out << QString();
        const int n = std::min(int(info.events.size()), room - 1);
        for (const QString& e : info.events.mid(info.events.size() - n)) out << fitText(e, widest);
    }
    // Catches lines that are still too long, such as table rows whose least widths overrun a very
    // narrow terminal. A line that wrapped there would push all lines below it down.
    for (QString& l : out) l = fitText(l, widest);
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
    // UTF-8 whatever the locale is, since the dash and the ellipsis are not ASCII.
    const QByteArray bytes = out.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // The frame ends in an escape sequence, not a newline, so a line-buffered stdout would hold
    // back its end.
    std::fflush(stdout);
}

namespace {

// The per-scan output is built in one string, without one per value.
void appendTagJson(QString* s, const Tag& tag, const TagState& st, qint64 nowMs) {
    // The keys value, result and ageMs are written for every tag, with null where there is nothing
    // yet. The keys stale, exception and offline are written only when they apply, so a reader has
    // to take a missing one as false.
    s->append(QLatin1String("{\"value\":"));
    if (st.everRead())
        appendJsonValues(tag, st.bytes, s);
    else
        s->append(QLatin1String("null"));
    s->append(QLatin1String(",\"result\":"));
    if (st.result < 0)
        s->append(QLatin1String("null"));
    else
        appendInteger(s, st.result);
    s->append(QLatin1String(",\"ageMs\":"));
    if (st.everRead())
        appendInteger(s, nowMs - st.lastOkMs);
    else
        s->append(QLatin1String("null"));
    // Marks a value that comes from an earlier good read while the tag now fails. A tag never read
    // has null as its value and no such mark.
    if (st.everRead() && st.failing()) s->append(QLatin1String(",\"stale\":true"));
    if (st.exception > 0 && st.failing()) {
        s->append(QLatin1String(",\"exception\":{\"code\":"));
        appendInteger(s, st.exception);
        s->append(QLatin1String(",\"name\":"));
        appendJsonString(s, exceptionName(st.exception));
        s->append(QLatin1Char('}'));
    }
    if (st.offline) s->append(QLatin1String(",\"offline\":true"));
    s->append(QLatin1Char('}'));
}

}  // namespace

QString tagJson(const Tag& tag, const TagState& st, qint64 nowMs) {
    QString s;
    appendTagJson(&s, tag, st, nowMs);
    return s;
}

QString scanJson(const QList<Tag>& tags, const QList<TagState>& states, const Stats& stats,
                 const QList<int>& offline, qint64 nowMs, double elapsedS) {
    QString s;
    // Only a starting size, to save reallocations; the string grows past it when names or values
    // are long.
    s.reserve(256 + 64 * tags.size());
    s.append(QLatin1String("{\"scan\":"));
    appendInteger(&s, stats.scans);
    s.append(QLatin1String(",\"t\":"));
    // QString::number() writes a decimal point in every locale, as JSON requires.
    s.append(QString::number(elapsedS, 'f', 3));
    s.append(QLatin1String(",\"scanMs\":"));
    s.append(QString::number(stats.lastScanMs, 'f', 1));
    s.append(QLatin1String(",\"exchanges\":"));
    appendInteger(&s, stats.exchanges);
    s.append(QLatin1String(",\"retries\":"));
    appendInteger(&s, stats.retries);
    s.append(QLatin1String(",\"failures\":"));
    s.append(failuresJson(stats));
    s.append(QLatin1String(",\"skipped\":"));
    appendInteger(&s, stats.skipped);
    s.append(QLatin1String(",\"offline\":["));
    for (int i = 0; i < offline.size(); ++i) {
        if (i > 0) s.append(QLatin1Char(','));
        appendInteger(&s, offline[i]);
    }
    s.append(QLatin1String("],\"tags\":{"));
    bool first = true;
    for (int i = 0; i < tags.size(); ++i) {
        if (isBroadcastTag(tags[i])) continue;
        // A flag rather than i > 0, because broadcast tags are left out: with one at index 0, a
        // test on i would put a comma before the first entry.
        if (!first) s.append(QLatin1Char(','));
        first = false;
        appendJsonString(&s, tags[i].name);
        s.append(QLatin1Char(':'));
        appendTagJson(&s, tags[i], states[i], nowMs);
    }
    s.append(QLatin1String("}}"));
    return s;
}

// The counters come first, then a line of the rarer ones if one of them is set, then the failures,
// and last the exceptions if there were some. Callers can split the text at the newlines, as
// tableLines() does.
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
        // The rest are failures without an exception. If a code failed 5 times, 3 of them with the
        // same exception, the list gets an entry with x3 for the exception and one with x2 under
        // the code's own name.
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
    // The average shows as 0.0 until a first scan is counted, which avoids dividing by zero.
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
    if (stats.silenceChecks)
        more << QStringLiteral("brought in step by silence %1").arg(stats.silenceChecks);
    if (stats.lineBusy) more << QStringLiteral("line busy %1").arg(stats.lineBusy);
    if (stats.requestBackoffs)
        more << QStringLiteral("requests backed off alone %1").arg(stats.requestBackoffs);
    // The part in brackets lists the entries of raisedTimeoutMs and is left out when that map is
    // empty, even though the counts of raises and lowerings stay.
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

// The stream is stored but never closed here, so it has to stay open until another one is set.
// Null goes back to stderr.
void setTraceOutput(FILE* out) {
    gTraceOut = out;
}

void traceLine(double seconds, const QString& text) {
    // The time is padded to 11 places, so 1.5 becomes "   1.500000" and the texts line up for
    // times below 10000 seconds. The text is put in last, so a %1 inside it is left alone.
    const QByteArray line =
        QStringLiteral("%1 %2\n").arg(seconds, 11, 'f', 6).arg(text).toLocal8Bit();
    FILE* out = gTraceOut ? gTraceOut : stderr;
    std::fwrite(line.constData(), 1, size_t(line.size()), out);
    // A file would otherwise hold lines in its buffer, and a killed run would lose the end of its
    // trace.
    if (out != stderr) std::fflush(out);
}

// Goes to stderr, so that messages do not mix with the table or JSON on stdout.
void message(const QString& text) {
    const QByteArray b = (QStringLiteral("rtuhost: ") + text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), stderr);
}

void printOut(const QString& text) {
    const QByteArray b = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(b.constData(), 1, size_t(b.size()), stdout);
    // Flushed for each call, so a program reading through a pipe gets the line at once and not
    // when the buffer fills.
    std::fflush(stdout);
}
