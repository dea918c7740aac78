#include "csvlog.h"

#include <QtCore/QDateTime>

namespace {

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

bool CsvLog::open(const QString& path, const QList<Tag>& tags, QString* error) {
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file_.write(line(header(tags)).toUtf8()) < 0 || !file_.flush()) {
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
    file_.flush();
}
