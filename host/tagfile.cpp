#include "tagfile.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <cmath>
#include <cstring>

namespace {

struct KindInfo {
    const char* name;
    TagFormat defaultFormat;
};

const KindInfo kKinds[8] = {
    {"coil", TagFormat::Bit},       {"discrete", TagFormat::Bit},    {"inputBit", TagFormat::Bit},
    {"holdingBit", TagFormat::Bit}, {"input", TagFormat::U16},       {"holding", TagFormat::U16},
    {"inputPair", TagFormat::U32},  {"holdingPair", TagFormat::U32},
};

const struct {
    TagFormat format;
    const char* name;
} kFormats[] = {
    {TagFormat::Bit, "bit"}, {TagFormat::U16, "u16"}, {TagFormat::S16, "s16"},
    {TagFormat::Hex, "hex"}, {TagFormat::U32, "u32"}, {TagFormat::S32, "s32"},
    {TagFormat::F32, "f32"},
};

// Blanks out comments but keeps every newline and column, so that the JSON
// parser's error offsets still point into the file as written.
QByteArray stripComments(const QByteArray& in) {
    QByteArray out = in;
    bool inString = false;
    for (int i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            out[i] = out[i + 1] = ' ';
            i += 2;
            while (i < out.size() && !(out[i] == '*' && i + 1 < out.size() && out[i + 1] == '/')) {
                if (out[i] != '\n') out[i] = ' ';
                ++i;
            }
            if (i < out.size()) out[i] = out[i + 1] = ' ', ++i;
        }
    }
    return out;
}

QString describe(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double:
            return QString::number(v.toDouble(), 'g', 12);
        case QJsonValue::String:
            return QLatin1Char('"') + v.toString() + QLatin1Char('"');
        case QJsonValue::Array:
            return QStringLiteral("an array");
        case QJsonValue::Object:
            return QStringLiteral("an object");
        default:
            return QStringLiteral("nothing");
    }
}

// Collects the first error with its location in the document.
class Checker {
public:
    explicit Checker(QString file) : file_(std::move(file)) {}

    bool fail(const QString& field, const QString& expected, const QJsonValue& got) {
        return failText(field, QStringLiteral("expected %1, got %2").arg(expected, describe(got)));
    }
    bool failText(const QString& field, const QString& text) {
        if (error_.isEmpty()) error_ = QStringLiteral("%1: %2: %3").arg(file_, field, text);
        return false;
    }
    const QString& error() const { return error_; }

    bool onlyKnown(const QJsonObject& obj, const QString& where, const QStringList& known) {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (!known.contains(it.key())) {
                return failText(where, QStringLiteral("unknown field \"%1\" (expected one of %2)")
                                           .arg(it.key(), known.join(QStringLiteral(", "))));
            }
        }
        return true;
    }

    bool integer(const QJsonObject& obj, const QString& where, const char* key, int lo, int hi,
                 int* out) {
        const QJsonValue v = obj.value(QLatin1String(key));
        if (v.isUndefined()) return true;
        const QString field = where + QLatin1Char('.') + QLatin1String(key);
        const double d = v.toDouble(std::nan(""));
        if (!v.isDouble() || std::floor(d) != d || d < lo || d > hi) {
            return fail(field, QStringLiteral("an integer %1..%2").arg(lo).arg(hi), v);
        }
        *out = static_cast<int>(d);
        return true;
    }

    bool boolean(const QJsonObject& obj, const QString& where, const char* key, bool* out) {
        const QJsonValue v = obj.value(QLatin1String(key));
        if (v.isUndefined()) return true;
        if (!v.isBool()) {
            return fail(where + QLatin1Char('.') + QLatin1String(key),
                        QStringLiteral("true or false"), v);
        }
        *out = v.toBool();
        return true;
    }

    bool string(const QJsonObject& obj, const QString& where, const char* key, QString* out) {
        const QJsonValue v = obj.value(QLatin1String(key));
        if (v.isUndefined()) return true;
        if (!v.isString() || v.toString().isEmpty()) {
            return fail(where + QLatin1Char('.') + QLatin1String(key),
                        QStringLiteral("a non-empty string"), v);
        }
        *out = v.toString();
        return true;
    }

private:
    QString file_;
    QString error_;
};

bool parsePort(Checker& c, const QJsonValue& v, PortSettings* p) {
    if (!v.isObject()) return c.fail(QStringLiteral("port"), QStringLiteral("an object"), v);
    const QJsonObject o = v.toObject();
    const QString w = QStringLiteral("port");
    if (!c.onlyKnown(o, w,
                     {QStringLiteral("device"), QStringLiteral("baud"), QStringLiteral("parity"),
                      QStringLiteral("dataBits"), QStringLiteral("stopBits"),
                      QStringLiteral("responseTimeoutMs")})) {
        return false;
    }
    QString parity;
    if (!c.string(o, w, "device", &p->device) || !c.integer(o, w, "baud", 1, 4000000, &p->baud) ||
        !c.string(o, w, "parity", &parity) || !c.integer(o, w, "dataBits", 5, 8, &p->dataBits) ||
        !c.integer(o, w, "stopBits", 1, 2, &p->stopBits) ||
        !c.integer(o, w, "responseTimeoutMs", 1, 60000, &p->responseTimeoutMs)) {
        return false;
    }
    if (!parity.isEmpty()) {
        const std::optional<char> v = parseParity(parity);
        if (!v) {
            return c.fail(QStringLiteral("port.parity"),
                          QStringLiteral("\"none\", \"even\", \"odd\", \"N\", \"E\" or \"O\""),
                          o.value(QLatin1String("parity")));
        }
        p->parity = *v;
    }
    return true;
}

bool parseDriver(Checker& c, const QJsonValue& v, DriverSettings* d) {
    if (!v.isObject()) return c.fail(QStringLiteral("driver"), QStringLiteral("an object"), v);
    const QJsonObject o = v.toObject();
    const QString w = QStringLiteral("driver");
    if (!c.onlyKnown(o, w,
                     {QStringLiteral("maxPerRequest"), QStringLiteral("retryLimit"),
                      QStringLiteral("defaultStation"), QStringLiteral("perStation"),
                      QStringLiteral("writeMode"), QStringLiteral("encapsulated"),
                      QStringLiteral("localOrigin")})) {
        return false;
    }
    return c.integer(o, w, "maxPerRequest", 1, 125, &d->maxPerRequest) &&
           c.integer(o, w, "retryLimit", 0, 100, &d->retryLimit) &&
           c.integer(o, w, "defaultStation", 1, 247, &d->defaultStation) &&
           c.boolean(o, w, "perStation", &d->perStation) &&
           c.integer(o, w, "writeMode", 0, 255, &d->writeMode) &&
           c.boolean(o, w, "encapsulated", &d->encapsulated) &&
           c.integer(o, w, "localOrigin", -2147483647, 2147483647, &d->localOrigin);
}

bool decimal(const QString& s, int max, int* out) {
    if (s.isEmpty() || s.size() > 6) return false;
    for (QChar ch : s) {
        if (!ch.isDigit()) return false;
    }
    *out = s.toInt();
    return *out <= max;
}

bool formatFits(int kind, TagFormat f) {
    if (isBitKind(kind)) return f == TagFormat::Bit;
    if (isPairKind(kind)) {
        return f == TagFormat::U32 || f == TagFormat::S32 || f == TagFormat::F32 ||
               f == TagFormat::Hex;
    }
    return f == TagFormat::U16 || f == TagFormat::S16 || f == TagFormat::Hex;
}

QString formatsFor(int kind) {
    if (isBitKind(kind)) return QStringLiteral("bit");
    if (isPairKind(kind)) return QStringLiteral("u32, s32, f32 or hex");
    return QStringLiteral("u16, s16 or hex");
}

bool parseTag(Checker& c, const QJsonValue& v, int index, const DriverSettings& drv, Tag* t) {
    QString w = QStringLiteral("tags[%1]").arg(index);
    if (!v.isObject()) return c.fail(w, QStringLiteral("an object"), v);
    const QJsonObject o = v.toObject();
    if (o.value(QLatin1String("name")).isString()) {
        w += QStringLiteral(" (\"%1\")").arg(o.value(QLatin1String("name")).toString());
    }
    if (!c.onlyKnown(o, w,
                     {QStringLiteral("name"), QStringLiteral("kind"), QStringLiteral("station"),
                      QStringLiteral("address"), QStringLiteral("length"), QStringLiteral("format"),
                      QStringLiteral("fc16")})) {
        return false;
    }
    for (const char* key : {"name", "kind", "address"}) {
        if (!o.contains(QLatin1String(key))) {
            return c.failText(w, QStringLiteral("missing field \"%1\"").arg(QLatin1String(key)));
        }
    }
    if (!c.string(o, w, "name", &t->name)) return false;

    const QJsonValue kv = o.value(QLatin1String("kind"));
    std::optional<int> kind;
    if (kv.isString()) {
        kind = parseKind(kv.toString());
    } else if (kv.isDouble() && kv.toDouble() == std::floor(kv.toDouble()) && kv.toDouble() >= 0 &&
               kv.toDouble() <= 7) {
        kind = kv.toInt();
    }
    if (!kind) {
        return c.fail(w + QStringLiteral(".kind"),
                      QStringLiteral("coil, discrete, inputBit, holdingBit, input, holding, "
                                     "inputPair, holdingPair or a number 0..7"),
                      kv);
    }
    t->kind = *kind;

    t->station = drv.defaultStation;
    if (!c.integer(o, w, "station", 0, 247, &t->station)) return false;
    if (t->station == 0 && !isWritableKind(t->kind)) {
        return c.failText(w + QStringLiteral(".station"),
                          QStringLiteral("station 0 is a broadcast, which only coil, holdingBit, "
                                         "holding and holdingPair tags can be (nobody answers a "
                                         "read)"));
    }

    // Address: "reg.bit" for the register-bit kinds, a plain number otherwise.
    const QJsonValue av = o.value(QLatin1String("address"));
    QString addr;
    if (av.isString()) {
        addr = av.toString().trimmed();
    } else if (av.isDouble() && av.toDouble() == std::floor(av.toDouble()) && av.toDouble() >= 0) {
        addr = QString::number(static_cast<qint64>(av.toDouble()));
    }
    int first = 0;  // item number in the kind's address unit
    if (isBitKind(t->kind) && t->kind >= 2) {
        const QStringList parts = addr.split(QLatin1Char('.'));
        int reg = 0;
        int bit = 0;
        if (parts.size() != 2 || !decimal(parts[0], 65535, &reg) || !decimal(parts[1], 15, &bit)) {
            return c.fail(w + QStringLiteral(".address"),
                          QStringLiteral("\"register.bit\" (register 0..65535, bit 0..15)"), av);
        }
        first = reg * 16 + bit;
    } else if (!decimal(addr, 65535, &first)) {
        return c.fail(w + QStringLiteral(".address"), QStringLiteral("a number 0..65535"), av);
    }
    t->address = addr;

    t->length = isPairKind(t->kind) ? 2 : 1;
    if (!c.integer(o, w, "length", 1, 65536, &t->length)) return false;
    const qint64 unitLimit = (t->kind == 2 || t->kind == 3) ? 65536 * 16 : 65536;
    if (first + static_cast<qint64>(t->length) > unitLimit) {
        return c.failText(w + QStringLiteral(".length"),
                          QStringLiteral("%1 items from %2 run past the end of the memory area")
                              .arg(t->length)
                              .arg(addr));
    }
    if (isPairKind(t->kind) && t->length % 2 != 0) {
        return c.fail(w + QStringLiteral(".length"),
                      QStringLiteral("an even number of registers (2 per 32-bit value)"),
                      o.value(QLatin1String("length")));
    }

    t->format = kKinds[t->kind].defaultFormat;
    const QJsonValue fv = o.value(QLatin1String("format"));
    if (!fv.isUndefined()) {
        const std::optional<TagFormat> f =
            fv.isString() ? parseFormat(fv.toString()) : std::nullopt;
        if (!f || !formatFits(t->kind, *f)) {
            return c.fail(w + QStringLiteral(".format"),
                          QStringLiteral("%1 for kind %2")
                              .arg(formatsFor(t->kind), QLatin1String(kindName(t->kind))),
                          fv);
        }
        t->format = *f;
    }
    const QJsonValue fc16 = o.value(QLatin1String("fc16"));
    if (!fc16.isUndefined()) {
        if (!fc16.isBool())
            return c.fail(w + QStringLiteral(".fc16"), QStringLiteral("true or false"), fc16);
        if (fc16.toBool() && t->kind != 3 && t->kind != 5 && t->kind != 7) {
            return c.failText(w + QStringLiteral(".fc16"),
                              QStringLiteral("only holdingBit, holding and holdingPair tags write "
                                             "registers"));
        }
        t->fc16 = fc16.toBool();
    }
    return true;
}

QString hexText(quint32 v, int digits) {
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(v, digits, 16, QLatin1Char('0')).toUpper();
}

bool parseInteger(const QString& s, qint64 lo, qint64 hi, bool hexOnly, qint64* out) {
    bool ok = false;
    qint64 v = 0;
    if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        v = static_cast<qint64>(s.mid(2).toULongLong(&ok, 16));
    } else if (hexOnly) {
        v = static_cast<qint64>(s.toULongLong(&ok, 16));
    } else {
        v = s.toLongLong(&ok, 10);
    }
    if (!ok || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

const char* kindName(int kind) {
    return kind >= 0 && kind < 8 ? kKinds[kind].name : "?";
}

const char* formatName(TagFormat format) {
    for (const auto& f : kFormats) {
        if (f.format == format) return f.name;
    }
    return "?";
}

std::optional<int> parseKind(const QString& text) {
    for (int k = 0; k < 8; ++k) {
        if (text == QLatin1String(kKinds[k].name)) return k;
    }
    bool ok = false;
    const int k = text.toInt(&ok);
    if (ok && k >= 0 && k < 8) return k;
    return std::nullopt;
}

std::optional<char> parseParity(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("none") || t == QLatin1String("n")) return 'N';
    if (t == QLatin1String("even") || t == QLatin1String("e")) return 'E';
    if (t == QLatin1String("odd") || t == QLatin1String("o")) return 'O';
    return std::nullopt;
}

std::optional<TagFormat> parseFormat(const QString& text) {
    for (const auto& f : kFormats) {
        if (text == QLatin1String(f.name)) return f.format;
    }
    return std::nullopt;
}

bool isBitKind(int kind) {
    return kind >= 0 && kind <= 3;
}
bool isPairKind(int kind) {
    return kind == 6 || kind == 7;
}
bool isWritableKind(int kind) {
    return kind == 0 || kind == 3 || kind == 5 || kind == 7;
}

int tagItemCount(const Tag& tag) {
    return tag.length;
}

int tagValueCount(const Tag& tag) {
    return isPairKind(tag.kind) ? tag.length / 2 : tag.length;
}

bool loadTagFile(const QString& path, TagFile* out, QString* error) {
    const QString& file = path;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(file, f.errorString());
        return false;
    }
    const QByteArray raw = f.readAll();
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(stripComments(raw), &pe);
    if (pe.error != QJsonParseError::NoError) {
        int line = 1;
        int col = 1;
        for (int i = 0; i < pe.offset && i < raw.size(); ++i) {
            if (raw[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        *error = QStringLiteral("%1:%2:%3: not valid JSON: %4")
                     .arg(file)
                     .arg(line)
                     .arg(col)
                     .arg(pe.errorString());
        return false;
    }
    Checker c(file);
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: expected a JSON object with \"port\", \"driver\" and \"tags\"")
                     .arg(file);
        return false;
    }
    const QJsonObject root = doc.object();
    TagFile tf;
    bool ok = c.onlyKnown(root, QStringLiteral("top level"),
                          {QStringLiteral("port"), QStringLiteral("driver"), QStringLiteral("plan"),
                           QStringLiteral("tags")});
    if (ok && root.contains(QLatin1String("port"))) {
        ok = parsePort(c, root.value(QLatin1String("port")), &tf.port);
    }
    if (ok && root.contains(QLatin1String("driver"))) {
        ok = parseDriver(c, root.value(QLatin1String("driver")), &tf.driver);
    }
    if (ok && root.contains(QLatin1String("plan"))) {
        QString field, text;
        ok = parsePlanSection(root.value(QLatin1String("plan")), &tf.plan, &field, &text) ||
             c.failText(field, text);
    }
    if (ok) {
        const QJsonValue tv = root.value(QLatin1String("tags"));
        if (!tv.isArray()) {
            ok = c.fail(QStringLiteral("tags"), QStringLiteral("an array of tag objects"), tv);
        } else {
            QSet<QString> names;
            const QJsonArray arr = tv.toArray();
            for (int i = 0; ok && i < arr.size(); ++i) {
                Tag t;
                ok = parseTag(c, arr.at(i), i, tf.driver, &t);
                if (ok && names.contains(t.name)) {
                    ok = c.failText(QStringLiteral("tags[%1].name").arg(i),
                                    QStringLiteral("\"%1\" is used by an earlier tag").arg(t.name));
                }
                names.insert(t.name);
                if (ok) tf.tags.append(t);
            }
        }
    }
    if (!ok) {
        *error = c.error();
        return false;
    }
    *out = tf;
    return true;
}

QList<TagValue> decodeValues(const Tag& tag, const QByteArray& bytes) {
    QList<TagValue> values;
    const auto byteAt = [&bytes](int i) { return i < bytes.size() ? quint8(bytes[i]) : quint8(0); };
    const int n = tagValueCount(tag);
    for (int i = 0; i < n; ++i) {
        TagValue v;
        if (isBitKind(tag.kind)) {
            v.text = byteAt(i) ? QStringLiteral("1") : QStringLiteral("0");
            v.json = v.text;
        } else if (!isPairKind(tag.kind)) {
            const quint16 r = quint16(byteAt(2 * i) | (byteAt(2 * i + 1) << 8));
            if (tag.format == TagFormat::S16) {
                v.text = QString::number(qint16(r));
            } else if (tag.format == TagFormat::Hex) {
                v.text = hexText(r, 4);
            } else {
                v.text = QString::number(r);
            }
            v.json = tag.format == TagFormat::Hex ? QLatin1Char('"') + v.text + QLatin1Char('"')
                                                  : v.text;
        } else {
            const quint32 u = quint32(byteAt(4 * i)) | (quint32(byteAt(4 * i + 1)) << 8) |
                              (quint32(byteAt(4 * i + 2)) << 16) |
                              (quint32(byteAt(4 * i + 3)) << 24);
            v.json.clear();
            switch (tag.format) {
                case TagFormat::S32:
                    v.text = QString::number(qint32(u));
                    break;
                case TagFormat::Hex:
                    v.text = hexText(u, 8);
                    break;
                case TagFormat::F32: {
                    float fl;
                    std::memcpy(&fl, &u, sizeof fl);
                    if (std::isfinite(fl)) {
                        v.text = QString::number(double(fl), 'g', 7);
                        v.json = QString::number(double(fl), 'g', 9);
                    } else {
                        v.text = std::isnan(fl)
                                     ? QStringLiteral("nan")
                                     : (fl > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"));
                        v.json = QStringLiteral("null");
                    }
                    break;
                }
                default:
                    v.text = QString::number(u);
                    break;
            }
            if (v.json.isEmpty()) {
                v.json = tag.format == TagFormat::Hex ? QLatin1Char('"') + v.text + QLatin1Char('"')
                                                      : v.text;
            }
        }
        values.append(v);
    }
    return values;
}

bool encodeValues(const Tag& tag, const QString& text, QByteArray* bytes, int* count,
                  QString* error) {
    const QStringList items = text.split(QLatin1Char(','));
    if (items.size() != tagValueCount(tag)) {
        // Fewer values would write only the first items of the tag.
        *error = QStringLiteral(
                     "tag \"%1\" holds %2 value%3, %4 given: give all %2, "
                     "comma-separated")
                     .arg(tag.name)
                     .arg(tagValueCount(tag))
                     .arg(tagValueCount(tag) == 1 ? QString() : QStringLiteral("s"))
                     .arg(items.size());
        return false;
    }
    bytes->clear();
    for (const QString& raw : items) {
        const QString s = raw.trimmed();
        qint64 v = 0;
        bool ok = false;
        QString expected;
        switch (tag.format) {
            case TagFormat::Bit:
                expected = QStringLiteral("0 or 1");
                ok = s == QLatin1String("0") || s == QLatin1String("1");
                v = s == QLatin1String("1");
                break;
            case TagFormat::U16:
                expected = QStringLiteral("an integer 0..65535");
                ok = parseInteger(s, 0, 65535, false, &v);
                break;
            case TagFormat::S16:
                expected = QStringLiteral("an integer -32768..32767");
                ok = parseInteger(s, -32768, 32767, false, &v);
                break;
            case TagFormat::U32:
                expected = QStringLiteral("an integer 0..4294967295");
                ok = parseInteger(s, 0, 4294967295LL, false, &v);
                break;
            case TagFormat::S32:
                expected = QStringLiteral("an integer -2147483648..2147483647");
                ok = parseInteger(s, -2147483648LL, 2147483647LL, false, &v);
                break;
            case TagFormat::Hex:
                expected = isPairKind(tag.kind) ? QStringLiteral("hex digits up to FFFFFFFF")
                                                : QStringLiteral("hex digits up to FFFF");
                ok = parseInteger(s, 0, isPairKind(tag.kind) ? 0xFFFFFFFFLL : 0xFFFF, true, &v);
                break;
            case TagFormat::F32: {
                expected = QStringLiteral("a number");
                const float fl = s.toFloat(&ok);
                quint32 u = 0;
                std::memcpy(&u, &fl, sizeof u);
                v = u;
                break;
            }
        }
        if (!ok) {
            *error = QStringLiteral("value \"%1\" for tag \"%2\" (format %3): expected %4")
                         .arg(s, tag.name, QLatin1String(formatName(tag.format)), expected);
            return false;
        }
        const quint32 u = quint32(v);
        if (isBitKind(tag.kind)) {
            bytes->append(char(u ? 1 : 0));
        } else if (!isPairKind(tag.kind)) {
            bytes->append(char(u & 0xFF));
            bytes->append(char((u >> 8) & 0xFF));
        } else {
            for (int b = 0; b < 4; ++b) bytes->append(char((u >> (8 * b)) & 0xFF));
        }
    }
    *count = isBitKind(tag.kind) ? bytes->size() : bytes->size() / 2;
    return true;
}
