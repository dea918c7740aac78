/*
 * Turns tags and their last states into CSV lines and appends them to a log file. open() compares
 * an existing file's first line with the header that the given tags produce, and so decides
 * whether to start, continue or refuse it; row() then adds one line per call. Header and rows go
 * through the same line(), which quotes and joins. The columns are matched by position only, so
 * open() and row() need the same tags in the same order.
 */
#include "csvlog.h"

#include <QtCore/QDateTime>

namespace {

// Only a field that would break the row is quoted, with its own quotes doubled: a"b becomes
// "a""b".
QString quoted(const QString& field) {
    if (!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')) &&
        !field.contains(QLatin1Char('\n')) && !field.contains(QLatin1Char('\r')))
        return field;
    QString q = field;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

}  // namespace

QStringList CsvLog::header(const QList<Tag>& tags) {
    QStringList h{QStringLiteral("time")};
    for (const Tag& t : tags) {
        if (isBroadcastTag(t)) continue;  // written, never read
        const int n = tagValueCount(t);
        if (n == 1) {
            h << t.name;
        } else {
            // A tag T of three values gives T[0], T[1] and T[2]; fields() has to add exactly as
            // many cells.
            for (int i = 0; i < n; ++i) h << QStringLiteral("%1[%2]").arg(t.name).arg(i);
        }
    }
    return h;
}

QStringList CsvLog::fields(const QList<Tag>& tags, const QList<TagState>& states) {
    QStringList f;
    for (int i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        if (isBroadcastTag(t)) continue;
        const TagState& st = states[i];
        const bool fresh = st.everRead() && !st.failing();
        const QList<TagValue> values = fresh ? decodeValues(t, st.bytes) : QList<TagValue>();
        for (int k = 0; k < tagValueCount(t); ++k) {
            // One empty cell for each value keeps the later tags under their own heads.
            if (!fresh) {
                f << QString();
                continue;
            }
            // The JSON form keeps every digit; a hex text or nan stands as shown.
            const TagValue& v = values[k];
            f << (v.json.startsWith(QLatin1Char('"')) || v.json == QLatin1String("null") ? v.text
                                                                                         : v.json);
        }
    }
    return f;
}

QString CsvLog::line(const QStringList& fields) {
    QStringList q;
    for (const QString& f : fields) q << quoted(f);
    return q.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

bool CsvLog::open(const QString& path, const QList<Tag>& tags, bool overwrite, QString* error) {
    const QByteArray head = line(header(tags)).toUtf8();
    file_.setFileName(path);
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate;
    bool endsLine = true;
    if (!overwrite && file_.exists() && file_.size() > 0) {
        if (!file_.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file_.errorString());
            return false;
        }
        // The length limit keeps a foreign file with one huge line from being read whole.
        const QByteArray first = file_.readLine(qint64(head.size()) + 2);
        file_.seek(file_.size() - 1);
        endsLine = file_.read(1) == "\n";
        file_.close();
        // A header that ends in a bare \n is accepted too; the two bytes cut off are the \r\n from
        // line().
        if (first != head && first != head.left(head.size() - 2) + '\n') {
            *error = QStringLiteral(
                         "%1 holds other columns than these tags' (it starts \"%2\"): give "
                         "another file, or --csv-overwrite %1 to start it anew")
                         .arg(path, QString::fromUtf8(first.left(80)).trimmed());
            return false;
        }
        mode = QIODevice::WriteOnly | QIODevice::Append;
    }
    // A row cut short (the run before was killed) ends before the new ones.
    const QByteArray start = mode & QIODevice::Append ? (endsLine ? QByteArray() : "\r\n") : head;
    // The flush brings a write error out here rather than at the first row. After a failure the
    // file is closed, so row() does nothing.
    if (!file_.open(mode) || file_.write(start) < 0 || !file_.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file_.errorString());
        file_.close();
        return false;
    }
    return true;
}

void CsvLog::row(const QList<Tag>& tags, const QList<TagState>& states) {
    if (!file_.isOpen()) return;
    QStringList f{QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)};
    f << fields(tags, states);
    file_.write(line(f).toUtf8());
    // Flushed for each row, so a killed run still leaves its finished rows in the file.
    file_.flush();
}
