/*
 * Loads and checks the JSON tag file, and converts tag values between the driver's bytes and the
 * text shown to people or written as JSON. loadTagFile blanks comments, parses, and hands the
 * sections to parse functions that report through one Checker; the caller's TagFile is replaced
 * when the whole file has passed. Driver settings and the modicon flag are read before the tags,
 * which depend on both. Decoding runs from wireRegister through reorder to rawBits, and
 * encodeValues goes the same way back through putRawBits, so the two directions must change
 * together. Kinds are the numbers 0..7 that index kKinds, and many tests compare against those
 * numbers directly.
 */
#include "tagfile.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The format here is what a tag gets when its object has no "format" field.
struct KindInfo {
    const char* name;
    TagFormat defaultFormat;
};

// The position is the kind number: 0..3 are bits, 4 and 5 single registers, 6 and 7 register
// pairs. Moving a row would change what the numeric tests below and tag files with numeric kinds
// mean.
const KindInfo kKinds[8] = {
    {"coil", TagFormat::Bit},       {"discrete", TagFormat::Bit},    {"inputBit", TagFormat::Bit},
    {"holdingBit", TagFormat::Bit}, {"input", TagFormat::U16},       {"holding", TagFormat::U16},
    {"inputPair", TagFormat::U32},  {"holdingPair", TagFormat::U32},
};

// Searched in both directions, by formatName and by parseFormat. A format without a row here could
// not be named in a tag file and would print as "?".
const struct {
    TagFormat format;
    const char* name;
} kFormats[] = {
    {TagFormat::Bit, "bit"}, {TagFormat::U16, "u16"}, {TagFormat::S16, "s16"},
    {TagFormat::Hex, "hex"}, {TagFormat::U32, "u32"}, {TagFormat::S32, "s32"},
    {TagFormat::F32, "f32"}, {TagFormat::U64, "u64"}, {TagFormat::S64, "s64"},
    {TagFormat::F64, "f64"},
};

// The letters are the value's bytes in the order they arrive, A being the most significant.
// 0x11223344 arrives as 11 22 33 44 in ABCD, 33 44 11 22 in CDAB, 22 11 44 33 in BADC and 44 33 22
// 11 in DCBA.
const struct {
    WordOrder order;
    const char* name;
} kOrders[] = {
    {WordOrder::ABCD, "ABCD"},
    {WordOrder::CDAB, "CDAB"},
    {WordOrder::BADC, "BADC"},
    {WordOrder::DCBA, "DCBA"},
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
                // The character after a backslash is stepped over, so an escaped quote does not
                // end the string.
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
            // The loop stops on the closing star, and the extra step passes its slash. A comment
            // that is not closed blanks the rest of the file and leaves nothing to do here.
            if (i < out.size()) out[i] = out[i + 1] = ' ', ++i;
        }
    }
    return out;
}

// Names what was found, for the "got ..." half of an error. An undefined value, which is how Qt
// reports an absent member, reads as "nothing", as when the file has no "tags".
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

    // Returns false, as failText does, so that a parser can record the error and leave in one
    // statement.
    bool fail(const QString& field, const QString& expected, const QJsonValue& got) {
        return failText(field, QStringLiteral("expected %1, got %2").arg(expected, describe(got)));
    }
    bool failText(const QString& field, const QString& text) {
        // Later failures do not overwrite the first, which is the one nearest to the cause.
        if (error_.isEmpty()) error_ = QStringLiteral("%1: %2: %3").arg(file_, field, text);
        return false;
    }
    const QString& error() const { return error_; }

    // Turns a misspelt field into an error; otherwise "boud" would be passed over and the default
    // speed used without a word.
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
        // An absent field is no error and leaves *out alone, so the defaults are whatever the
        // caller's structure held before. The boolean and string readers work the same way.
        if (v.isUndefined()) return true;
        const QString field = where + QLatin1Char('.') + QLatin1String(key);
        // JSON knows one kind of number, so wholeness is tested on the double: 9600.0 passes and
        // 1.5 does not. The range is tested before the cast, since converting a double outside
        // int's range is undefined in C++.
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
        // An empty string is refused, which lets a caller that starts with an empty QString take
        // "still empty" to mean "field absent", as parsePort does with the parity.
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
    // The chain stops at the first bad field, and fields before it are already stored. Parity is
    // read as text here and turned into its letter below.
    if (!c.string(o, w, "device", &p->device) || !c.integer(o, w, "baud", 1, 4000000, &p->baud) ||
        !c.string(o, w, "parity", &parity) || !c.integer(o, w, "dataBits", 5, 8, &p->dataBits) ||
        !c.integer(o, w, "stopBits", 1, 2, &p->stopBits) ||
        !c.integer(o, w, "responseTimeoutMs", 1, 60000, &p->responseTimeoutMs)) {
        return false;
    }
    // Empty means the field was absent, and the parity that p came with stays.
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
    // The default station starts at 1, so a broadcast cannot come about by default: station 0 must
    // be written on the tag itself. localOrigin takes the int range without its lowest value.
    return c.integer(o, w, "maxPerRequest", 1, 125, &d->maxPerRequest) &&
           c.integer(o, w, "retryLimit", 0, 100, &d->retryLimit) &&
           c.integer(o, w, "defaultStation", 1, 247, &d->defaultStation) &&
           c.boolean(o, w, "perStation", &d->perStation) &&
           c.integer(o, w, "writeMode", 0, 255, &d->writeMode) &&
           c.boolean(o, w, "encapsulated", &d->encapsulated) &&
           c.integer(o, w, "localOrigin", -2147483647, 2147483647, &d->localOrigin);
}

bool parseMqtt(Checker& c, const QJsonValue& v, MqttSettings* m) {
    if (!v.isObject()) return c.fail(QStringLiteral("mqtt"), QStringLiteral("an object"), v);
    const QJsonObject o = v.toObject();
    const QString w = QStringLiteral("mqtt");
    // Secrets do not belong in a file that is copied around with the tags.
    for (const char* key : {"username", "password", "user"}) {
        // Tested before the list of known fields, because "unknown field" would not tell the user
        // where credentials belong.
        if (o.contains(QLatin1String(key))) {
            return c.failText(w + QLatin1Char('.') + QLatin1String(key),
                              QStringLiteral("credentials go in a file named by "
                                             "\"credentialsFile\" (or the environment), not "
                                             "in the tag file"));
        }
    }
    if (!c.onlyKnown(
            o, w,
            {QStringLiteral("url"), QStringLiteral("prefix"), QStringLiteral("clientId"),
             QStringLiteral("caFile"), QStringLiteral("certFile"), QStringLiteral("keyFile"),
             QStringLiteral("credentialsFile"), QStringLiteral("everyS"), QStringLiteral("statsS"),
             QStringLiteral("discovery"), QStringLiteral("discoveryPrefix")})) {
        return false;
    }
    return c.string(o, w, "url", &m->url) && c.string(o, w, "prefix", &m->prefix) &&
           c.string(o, w, "clientId", &m->clientId) && c.string(o, w, "caFile", &m->caFile) &&
           c.string(o, w, "certFile", &m->certFile) && c.string(o, w, "keyFile", &m->keyFile) &&
           c.string(o, w, "credentialsFile", &m->credentialsFile) &&
           c.integer(o, w, "everyS", 1, 86400, &m->everyS) &&
           c.integer(o, w, "statsS", 1, 86400, &m->statsS) &&
           c.boolean(o, w, "discovery", &m->discovery) &&
           c.string(o, w, "discoveryPrefix", &m->discoveryPrefix);
}

// Accepts digits alone, so signs, blanks and decimal points fail. Six characters at most keep the
// number under a million, which toInt can hold. Leading zeros pass: "0012" is 12. On an excess
// over max *out has still been written, so use it after true.
bool decimal(const QString& s, int max, int* out) {
    if (s.isEmpty() || s.size() > 6) return false;
    for (QChar ch : s) {
        if (!ch.isDigit()) return false;
    }
    *out = s.toInt();
    return *out <= max;
}

bool is64(TagFormat f) {
    return f == TagFormat::U64 || f == TagFormat::S64 || f == TagFormat::F64;
}
bool is32(TagFormat f) {
    return f == TagFormat::U32 || f == TagFormat::S32 || f == TagFormat::F32;
}
bool isNumeric(TagFormat f) {
    return f != TagFormat::Bit && f != TagFormat::Hex;
}

// A single-register kind also takes 32- and 64-bit formats, which then span 2 or 4 consecutive
// registers. A pair kind takes no 16-bit format, since its smallest unit is two registers.
// formatsFor words the same rule for the error text and must be kept in step.
bool formatFits(int kind, TagFormat f) {
    if (isBitKind(kind)) return f == TagFormat::Bit;
    if (isPairKind(kind)) return is32(f) || is64(f) || f == TagFormat::Hex;
    return f != TagFormat::Bit;
}

QString formatsFor(int kind) {
    if (isBitKind(kind)) return QStringLiteral("bit");
    if (isPairKind(kind)) return QStringLiteral("u32, s32, f32, hex, u64, s64 or f64");
    return QStringLiteral("u16, s16, hex, u32, s32, f32, u64, s64 or f64");
}

// Hex has no width of its own and follows the kind: one register for input and holding, two for a
// pair. A bit format falls through to 1, where the unit is an item and not a register.
int registersOf(int kind, TagFormat f) {
    if (is64(f)) return 4;
    if (is32(f) || (f == TagFormat::Hex && isPairKind(kind))) return 2;
    return 1;
}

// Area of a Modicon reference's leading digit, and the kinds that read it.
struct ModiconArea {
    int digit;
    const char* name;
    int plainKind, bitKind, pairKind;  // -1: none
};
// The digit 2 has no area and is refused. Coils and discrete inputs are bits already, so they have
// neither a bit-of-register kind nor a pair kind.
const ModiconArea kModicon[] = {
    {0, "coil", 0, -1, -1},
    {1, "discrete input", 1, -1, -1},
    {3, "input register", 4, 2, 6},
    {4, "holding register", 5, 3, 7},
};

// "40001" or "400001" (and "40001.3" for a bit of it): the area's digit and
// the 0-based number. False when it is not such a reference.
bool parseModicon(const QString& text, const ModiconArea** area, int* number, int* bit) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() > 2) return false;
    const QString& ref = parts[0];
    // Digit and number are told apart by position: one digit for the area, then four or five for
    // the number. A shorter or longer reference is ambiguous and is refused.
    if (ref.size() != 5 && ref.size() != 6) return false;
    for (QChar ch : ref) {
        if (!ch.isDigit()) return false;
    }
    *area = nullptr;
    for (const ModiconArea& a : kModicon) {
        if (ref[0].digitValue() == a.digit) *area = &a;
    }
    const int n = ref.mid(1).toInt();
    // References count from 1, the protocol from 0: "40001" gives area 4 and number 0, and
    // "465536" gives 65535, the last register.
    if (!*area || n < 1 || n > 65536) return false;
    *number = n - 1;
    *bit = -1;
    // The bit counts from 0 already and is kept as written: "40001.3" leaves number 0 and bit 3.
    // Without a second part bit stays -1, which is how the caller tells the two forms apart.
    if (parts.size() == 2 && !decimal(parts[1], 15, bit)) return false;
    return true;
}

bool parseTag(Checker& c, const QJsonValue& v, const QString& where, const DriverSettings& drv,
              bool modicon, Tag* t) {
    // The checks build on each other: the kind decides which stations, addresses and formats are
    // possible, and the format decides the unit for length and order. On false, t may be partly
    // filled.
    QString w = where;
    if (!v.isObject()) return c.fail(w, QStringLiteral("an object"), v);
    const QJsonObject o = v.toObject();
    if (o.value(QLatin1String("name")).isString()) {
        // From here on errors carry the name too, as in tags[3] ("pump").address, which is easier
        // to find in a long file than the index.
        w += QStringLiteral(" (\"%1\")").arg(o.value(QLatin1String("name")).toString());
    }
    if (!c.onlyKnown(o, w,
                     {QStringLiteral("name"), QStringLiteral("kind"), QStringLiteral("station"),
                      QStringLiteral("address"), QStringLiteral("length"), QStringLiteral("format"),
                      QStringLiteral("order"), QStringLiteral("scale"), QStringLiteral("offset"),
                      QStringLiteral("fc16"), QStringLiteral("writable")})) {
        return false;
    }
    // With Modicon references the address tells the kind.
    for (const char* key : {"name", "kind", "address"}) {
        if (!o.contains(QLatin1String(key)) && !(modicon && std::strcmp(key, "kind") == 0)) {
            return c.failText(w, QStringLiteral("missing field \"%1\"").arg(QLatin1String(key)));
        }
    }
    if (!c.string(o, w, "name", &t->name)) return false;

    const QJsonValue kv = o.value(QLatin1String("kind"));
    std::optional<int> kind;
    if (kv.isString()) {
        // A string may hold the name or the number, so "holding", "5" and a bare 5 give the same
        // kind.
        kind = parseKind(kv.toString());
    } else if (kv.isDouble() && kv.toDouble() == std::floor(kv.toDouble()) && kv.toDouble() >= 0 &&
               kv.toDouble() <= 7) {
        kind = kv.toInt();
    }
    // A missing kind gets this far with Modicon references alone and is settled by the address. A
    // kind that is present but wrong, null included, is an error in both modes.
    if (!kind && !kv.isUndefined()) {
        return c.fail(w + QStringLiteral(".kind"),
                      QStringLiteral("coil, discrete, inputBit, holdingBit, input, holding, "
                                     "inputPair, holdingPair or a number 0..7"),
                      kv);
    }

    const QJsonValue av = o.value(QLatin1String("address"));
    QString addr;
    if (av.isString()) {
        // Whole numbers and strings end up as the same text. Other types, fractions and negative
        // numbers leave addr empty, and the address checks below refuse it with the original value
        // in the message.
        addr = av.toString().trimmed();
    } else if (av.isDouble() && av.toDouble() == std::floor(av.toDouble()) && av.toDouble() >= 0) {
        addr = QString::number(static_cast<qint64>(av.toDouble()));
    }
    if (modicon) {
        const ModiconArea* area = nullptr;
        int number = 0;
        int bit = -1;
        if (!parseModicon(addr, &area, &number, &bit)) {
            return c.fail(w + QStringLiteral(".address"),
                          QStringLiteral("a Modicon reference as a string: 0xxxxx coil, 1xxxxx "
                                         "discrete input, 3xxxxx input register, 4xxxxx holding "
                                         "register (5 or 6 digits, from 1; \"40001.3\" for a bit)"),
                          av);
        }
        // Without a kind, "40001" becomes holding and "40001.3" holdingBit. A pair kind is not
        // guessed and must be given. A bit of a coil yields -1, which the next test rejects.
        if (!kind) kind = bit >= 0 ? area->bitKind : area->plainKind;
        // A given kind must read the same area as the reference: "30001" with kind input or
        // inputPair is fine, with kind holding it is not. The test for a kind of at least 0 keeps
        // -1 from matching an area whose bitKind is -1.
        const bool agrees = bit >= 0 ? *kind == area->bitKind && *kind >= 0
                                     : *kind == area->plainKind || *kind == area->pairKind;
        if (!agrees) {
            return c.failText(
                w + QStringLiteral(".kind"),
                QStringLiteral("address \"%1\" is a %2 reference, which kind %3 "
                               "does not read%4")
                    .arg(addr, QLatin1String(area->name),
                         QLatin1String(*kind >= 0 ? kindName(*kind) : "(none)"),
                         area->bitKind >= 0 ? QStringLiteral(" (a bit of a register is "
                                                             "\"REF.BIT\" with kind inputBit or "
                                                             "holdingBit)")
                                            : QString()));
        }
        t->reference = addr;
        // The rest of the function sees the zero-based form it would get without Modicon
        // references: "40011" goes on as "10" and "40001.3" as "0.3". The text as written is kept
        // in reference.
        addr = bit >= 0 ? QStringLiteral("%1.%2").arg(number).arg(bit) : QString::number(number);
    }
    t->kind = *kind;

    // Set before the field is read, so a tag without "station" belongs to the driver's default
    // station.
    t->station = drv.defaultStation;
    if (!c.integer(o, w, "station", 0, 247, &t->station)) return false;
    if (t->station == 0 && !isWritableKind(t->kind)) {
        return c.failText(w + QStringLiteral(".station"),
                          QStringLiteral("station 0 is a broadcast, which only coil, holding "
                                         "and holdingPair tags can be (nobody answers a read)"));
    }
    // holdingBit passed the test above because it is a writable kind, so it needs this one of its
    // own.
    if (t->station == 0 && t->kind == 3) {
        return c.failText(w + QStringLiteral(".station"),
                          QStringLiteral("a holdingBit tag cannot be a broadcast (station 0): "
                                         "writing one bit reads its register first and writes it "
                                         "back, and nobody answers the read of a broadcast"));
    }

    // Address: "reg.bit" for the register-bit kinds, a plain number otherwise.
    int first = 0;  // item number in the kind's address unit
    // Kinds 2 and 3 address a bit within a register; coils and discrete inputs are bit kinds too,
    // but have plain addresses.
    if (isBitKind(t->kind) && t->kind >= 2) {
        const QStringList parts = addr.split(QLatin1Char('.'));
        int reg = 0;
        int bit = 0;
        if (parts.size() != 2 || !decimal(parts[0], 65535, &reg) || !decimal(parts[1], 15, &bit)) {
            return c.fail(w + QStringLiteral(".address"),
                          QStringLiteral("\"register.bit\" (register 0..65535, bit 0..15)"), av);
        }
        // Bits are numbered through the whole area: "100.3" is 100 * 16 + 3 = 1603. This number
        // serves the end-of-area test below, while the tag keeps the address as text.
        first = reg * 16 + bit;
    } else if (!decimal(addr, 65535, &first)) {
        return c.fail(w + QStringLiteral(".address"), QStringLiteral("a number 0..65535"), av);
    }
    t->address = addr;

    t->format = kKinds[t->kind].defaultFormat;
    const QJsonValue fv = o.value(QLatin1String("format"));
    if (!fv.isUndefined()) {
        std::optional<TagFormat> f;
        if (fv.isString()) f = parseFormat(fv.toString());
        if (!f || !formatFits(t->kind, *f)) {
            return c.fail(w + QStringLiteral(".format"),
                          QStringLiteral("%1 for kind %2")
                              .arg(formatsFor(t->kind), QLatin1String(kindName(t->kind))),
                          fv);
        }
        t->format = *f;
    }
    // From here on this is the unit of length: 1 for bits and 16-bit formats, 2 for 32-bit formats
    // and 4 for 64-bit ones.
    const int per = registersOf(t->kind, t->format);

    // Without "length" the tag holds a single value, so an f64 tag gets 4 registers and a coil 1
    // bit.
    t->length = per;
    if (!c.integer(o, w, "length", 1, 65536, &t->length)) return false;
    const qint64 unitLimit = (t->kind == 2 || t->kind == 3) ? 65536 * 16 : 65536;
    // The sum is made in 64 bits and compared with the area's size in the kind's own unit, 1048576
    // bits for register bits and 65536 items otherwise. A u32 at 65535 needs registers 65535 and
    // 65536 and is refused; at 65534 it just fits.
    if (first + static_cast<qint64>(t->length) > unitLimit) {
        return c.failText(w + QStringLiteral(".length"),
                          QStringLiteral("%1 items from %2 run past the end of the memory area")
                              .arg(t->length)
                              .arg(addr));
    }
    // A length that ends inside a value is refused, for example 3 registers of u32, so the
    // division in tagValueCount leaves no remainder.
    if (t->length % per != 0) {
        return c.fail(w + QStringLiteral(".length"),
                      QStringLiteral("a multiple of %1 registers (%1 per %2 value)")
                          .arg(per)
                          .arg(QLatin1String(formatName(t->format))),
                      o.value(QLatin1String("length")));
    }

    const QJsonValue ov = o.value(QLatin1String("order"));
    if (!ov.isUndefined()) {
        std::optional<WordOrder> order;
        if (ov.isString()) order = parseOrder(ov.toString());
        if (!order) {
            return c.fail(w + QStringLiteral(".order"), QStringLiteral("ABCD, CDAB, BADC or DCBA"),
                          ov);
        }
        // Writing ABCD out for a one-register format is harmless and passes; another order there
        // would have no registers to rearrange.
        if (per == 1 && *order != WordOrder::ABCD) {
            return c.failText(w + QStringLiteral(".order"),
                              QStringLiteral("the order of registers applies to 32- and 64-bit "
                                             "values, not to format %1")
                                  .arg(QLatin1String(formatName(t->format))));
        }
        t->order = *order;
    }
    for (const char* key : {"scale", "offset"}) {
        const QJsonValue sv = o.value(QLatin1String(key));
        if (sv.isUndefined()) continue;
        const QString field = w + QLatin1Char('.') + QLatin1String(key);
        const bool isScale = std::strcmp(key, "scale") == 0;
        // rawFromShown divides by the scale to write a value, so 0 has no way back. An offset of 0
        // is fine.
        if (!sv.isDouble() || !std::isfinite(sv.toDouble()) || (isScale && sv.toDouble() == 0)) {
            return c.fail(
                field,
                isScale ? QStringLiteral("a number other than 0") : QStringLiteral("a number"), sv);
        }
        // Bits and hex are shown as patterns and not as quantities, so scaling them is refused.
        // The format must therefore be settled before this loop.
        if (!isNumeric(t->format)) {
            return c.failText(field, QStringLiteral("format %1 is not a number to scale")
                                         .arg(QLatin1String(formatName(t->format))));
        }
        (isScale ? t->scale : t->offset) = sv.toDouble();
    }
    const QJsonValue fc16 = o.value(QLatin1String("fc16"));
    if (!fc16.isUndefined()) {
        if (!fc16.isBool())
            return c.fail(w + QStringLiteral(".fc16"), QStringLiteral("true or false"), fc16);
        // Setting fc16 to false is allowed on a tag of another kind, since it asks for nothing.
        if (fc16.toBool() && t->kind != 3 && t->kind != 5 && t->kind != 7) {
            return c.failText(w + QStringLiteral(".fc16"),
                              QStringLiteral("only holdingBit, holding and holdingPair tags write "
                                             "registers"));
        }
        t->fc16 = fc16.toBool();
    }
    if (!c.boolean(o, w, "writable", &t->writable)) return false;
    // A read-only kind marked writable is an error at load time and does not wait for the first
    // write to fail.
    if (t->writable && !isWritableKind(t->kind)) {
        return c.failText(w + QStringLiteral(".writable"),
                          QStringLiteral("kind %1 cannot be written (writable: coil, holdingBit, "
                                         "holding, holdingPair)")
                              .arg(QLatin1String(kindName(t->kind))));
    }
    return true;
}

QString hexText(quint32 v, int digits) {
    // The upper-casing applies to the digits alone and leaves the "0x" in small letters. Zeros
    // fill up to the given width: 255 with four digits reads 0x00FF.
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(v, digits, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

// Takes a number out of range without reading past the table, so it may be used in the text of an
// error about a bad kind.
const char* kindName(int kind) {
    return kind >= 0 && kind < 8 ? kKinds[kind].name : "?";
}

const char* formatName(TagFormat format) {
    for (const auto& f : kFormats) {
        if (f.format == format) return f.name;
    }
    return "?";
}

// Names must match exactly, small and capital letters included, and after them a number 0..7 is
// tried. parseOrder, by contrast, takes "cdab" as well as "CDAB".
std::optional<int> parseKind(const QString& text) {
    for (int k = 0; k < 8; ++k) {
        if (text == QLatin1String(kKinds[k].name)) return k;
    }
    bool ok = false;
    const int k = text.toInt(&ok);
    if (ok && k >= 0 && k < 8) return k;
    return std::nullopt;
}

const char* orderName(WordOrder order) {
    for (const auto& o : kOrders) {
        if (o.order == order) return o.name;
    }
    return "?";
}

std::optional<WordOrder> parseOrder(const QString& text) {
    for (const auto& o : kOrders) {
        if (text.compare(QLatin1String(o.name), Qt::CaseInsensitive) == 0) return o.order;
    }
    return std::nullopt;
}

// For bit kinds the unit is an item, which makes 1 the right divisor in tagValueCount.
int registersPerValue(const Tag& tag) {
    return isBitKind(tag.kind) ? 1 : registersOf(tag.kind, tag.format);
}

// Checks one tag outside a whole file with the same rules. The tag is filled in place, so *out may
// be half written on false and must then be dropped. A name used twice is not noticed here,
// because that check belongs to loadTagFile.
bool parseTagObject(const QJsonObject& object, const QString& file, const QString& where,
                    const DriverSettings& driver, bool modicon, Tag* out, QString* error) {
    Checker c(file);
    if (!parseTag(c, object, where, driver, modicon, out)) {
        *error = c.error();
        return false;
    }
    return true;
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

// A holding tag of format u32 and length 6 has 3 values. The division is exact for tags that went
// through parseTag.
int tagValueCount(const Tag& tag) {
    return tag.length / registersPerValue(tag);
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
    // The stripped copy has the same length as raw, so an error offset from the parser can be
    // counted out in raw below. Columns count bytes, so a character of several bytes in UTF-8
    // moves them on by more than one.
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
    // Everything is built in this local object. A failure in a later section leaves the caller's
    // TagFile untouched, although single fields may already have been stored here.
    TagFile tf;
    bool ok =
        c.onlyKnown(root, QStringLiteral("top level"),
                    {QStringLiteral("port"), QStringLiteral("driver"), QStringLiteral("plan"),
                     QStringLiteral("modicon"), QStringLiteral("tags"), QStringLiteral("mqtt")});
    if (ok && root.contains(QLatin1String("modicon")) &&
        !root.value(QLatin1String("modicon")).isBool())
        ok = c.fail(QStringLiteral("modicon"), QStringLiteral("true or false"),
                    root.value(QLatin1String("modicon")));
    // An absent "modicon" is an undefined value, whose toBool() is false, so plain addresses are
    // the default.
    if (ok) tf.modicon = root.value(QLatin1String("modicon")).toBool();
    if (ok && root.contains(QLatin1String("port"))) {
        ok = parsePort(c, root.value(QLatin1String("port")), &tf.port);
    }
    if (ok && root.contains(QLatin1String("driver"))) {
        ok = parseDriver(c, root.value(QLatin1String("driver")), &tf.driver);
    }
    if (ok && root.contains(QLatin1String("mqtt"))) {
        ok = parseMqtt(c, root.value(QLatin1String("mqtt")), &tf.mqtt);
    }
    if (ok && root.contains(QLatin1String("plan"))) {
        // parsePlanSection knows nothing of Checker and hands back the field and the text;
        // failText turns them into an error with the file name and yields the false that ok needs.
        QString field, text;
        ok = parsePlanSection(root.value(QLatin1String("plan")), &tf.plan, &field, &text) ||
             c.failText(field, text);
    }
    if (ok) {
        const QJsonValue tv = root.value(QLatin1String("tags"));
        if (!tv.isArray()) {
            ok = c.fail(QStringLiteral("tags"), QStringLiteral("an array of tag objects"), tv);
        } else {
            // Names must be unique because they identify a tag in the output, where they serve as
            // JSON keys. The error is placed on the later of two equal names.
            QSet<QString> names;
            const QJsonArray arr = tv.toArray();
            // The loop ends at the first bad tag, so one error is reported per load.
            for (int i = 0; ok && i < arr.size(); ++i) {
                Tag t;
                ok = parseTag(c, arr.at(i), QStringLiteral("tags[%1]").arg(i), tf.driver,
                              tf.modicon, &t);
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

namespace {

// Register `j` of a tag in wire order, from the driver's bytes: registers low
// byte first; pairs as 32-bit numbers, least significant byte first, whose
// high half is the first register of the pair.
quint16 wireRegister(const Tag& tag, const QByteArray& bytes, int j) {
    // Bytes past the end read as zero, so a short or empty buffer decodes to zeros without an
    // access out of bounds. Whether the tag was read at all must be asked elsewhere.
    const auto byteAt = [&bytes](int i) { return i < bytes.size() ? quint8(bytes[i]) : quint8(0); };
    int at = 2 * j;
    // The two registers of a pair are swapped in the driver's bytes: registers 0, 1, 2, 3 on the
    // wire lie at bytes 2, 0, 6, 4. For the other kinds register j simply starts at byte 2 * j.
    if (isPairKind(tag.kind)) at = 4 * (j / 2) + (j % 2 == 0 ? 2 : 0);
    return quint16(byteAt(at) | (byteAt(at + 1) << 8));
}

void putWireRegister(const Tag& tag, QByteArray* bytes, int j, quint16 r) {
    int at = 2 * j;
    if (isPairKind(tag.kind)) at = 4 * (j / 2) + (j % 2 == 0 ? 2 : 0);
    // Register 0 of a pair goes to bytes 2 and 3, so the array grows over bytes 0 and 1 before
    // they are written; register 1 fills them next. A caller must therefore put whole pairs, as
    // putRawBits does.
    if (bytes->size() < at + 2) bytes->resize(at + 2);
    (*bytes)[at] = char(r & 0xFF);
    (*bytes)[at + 1] = char(r >> 8);
}

// The order's rearrangement turns wire registers into registers most
// significant first with their high byte first, and back: it is its own inverse.
void reorder(WordOrder order, quint16* words, int n) {
    // Shown with the float 1.0, 0x3F800000, in DCBA: the wire words 0000 803F are reversed to 803F
    // 0000, then the bytes in each are swapped, giving 3F80 0000. The two steps do not affect each
    // other, so their order is free.
    if (order == WordOrder::CDAB || order == WordOrder::DCBA) std::reverse(words, words + n);
    if (order == WordOrder::BADC || order == WordOrder::DCBA) {
        for (int i = 0; i < n; ++i) words[i] = quint16((words[i] >> 8) | (words[i] << 8));
    }
}

// The raw bits of value `i` (the low 16, 32 or 64 bits used).
quint64 rawBits(const Tag& tag, const QByteArray& bytes, int i) {
    const int n = registersPerValue(tag);
    quint16 words[4] = {0, 0, 0, 0};
    // Value i starts at register i * n. Four words suffice, as a value takes at most 64 bits.
    for (int k = 0; k < n; ++k) words[k] = wireRegister(tag, bytes, i * n + k);
    reorder(tag.order, words, n);
    quint64 bits = 0;
    // After reorder the first word is the most significant: 0x0001 and 0x86A0 give 0x000186A0,
    // which is 100000.
    for (int k = 0; k < n; ++k) bits = (bits << 16) | words[k];
    return bits;
}

void putRawBits(const Tag& tag, QByteArray* bytes, int i, quint64 bits) {
    const int n = registersPerValue(tag);
    quint16 words[4] = {0, 0, 0, 0};
    // Cuts the number most significant word first, the state in which reorder can turn it into the
    // tag's wire order. With n = 2 the shifts are 16 and 0. Bits above the value's width are
    // dropped, so a negative number may arrive sign-extended.
    for (int k = 0; k < n; ++k) words[k] = quint16(bits >> (16 * (n - 1 - k)));
    reorder(tag.order, words, n);
    for (int k = 0; k < n; ++k) putWireRegister(tag, bytes, i * n + k, words[k]);
}

double asFloat(quint64 bits, TagFormat f) {
    if (f == TagFormat::F32) {
        const quint32 u = quint32(bits);
        float fl;
        // Copies the bit pattern, since a cast would convert the integer's value: 0x3F800000 must
        // become 1.0 and not 1065353216.
        std::memcpy(&fl, &u, sizeof fl);
        return double(fl);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The raw value as a number: what the scale multiplies.
double rawNumber(quint64 bits, TagFormat f) {
    switch (f) {
        case TagFormat::S16:
            // Narrowing first and then reading as signed brings back the sign: 0xFFFB is 65531 as
            // unsigned and -5 here.
            return double(qint16(quint16(bits)));
        case TagFormat::S32:
            return double(qint32(quint32(bits)));
        case TagFormat::S64:
            return double(qint64(bits));
        case TagFormat::F32:
        case TagFormat::F64:
            return asFloat(bits, f);
        default:
            return double(bits);
    }
}

// The fewest significant digits that read back as the same float (or
// double): 0.1 stays 0.1, where nine digits would print 0.100000001.
QString shortestText(double d, bool single) {
    // 9 significant digits identify a float and 17 a double, so the loop tries fewer and the last
    // return needs no test.
    const int most = single ? 9 : 17;
    for (int p = 1; p < most; ++p) {
        const QString s = QString::number(d, 'g', p);
        const double back = s.toDouble();
        // For a float the comparison is made in float: the double nearest to 0.1 differs from the
        // widened float, yet both round to the same float, so one digit is enough.
        if (single ? float(back) == float(d) : back == d) return s;
    }
    return QString::number(d, 'g', most);
}

// A scaled value is the product of a raw number and a decimal scale: digits
// past the fifteenth are the product's noise, not the device's.
TagValue numberValue(double d, std::optional<bool> single) {
    // The optional picks the rule: true for a float's own digits, false for a double's, and
    // nothing for a scaled value, which gets 15 digits. With a scale of 0.1, raw 3 multiplies to
    // 0.30000000000000004 and is shown as 0.3.
    TagValue v;
    if (std::isfinite(d)) {
        v.text = single ? shortestText(d, *single) : QString::number(d, 'g', 15);
        v.json = v.text;
    } else {
        v.text = std::isnan(d) ? QStringLiteral("nan")
                               : (d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"));
        // JSON has no notation for nan or infinity, so its form is null while the text still says
        // which it was.
        v.json = QStringLiteral("null");
    }
    return v;
}

}  // namespace

QList<TagValue> decodeValues(const Tag& tag, const QByteArray& bytes) {
    QList<TagValue> values;
    const int n = tagValueCount(tag);
    for (int i = 0; i < n; ++i) {
        TagValue v;
        if (isBitKind(tag.kind)) {
            // Bit kinds hold one byte per item, whatever is not zero being 1, and a missing byte
            // reads as 0.
            v.text = i < bytes.size() && bytes[i] ? QStringLiteral("1") : QStringLiteral("0");
            v.json = v.text;
            values.append(v);
            continue;
        }
        const quint64 bits = rawBits(tag, bytes, i);
        if (tag.format == TagFormat::Hex) {
            // Four digits per register keep leading zeros, so the width tells a single register
            // from a pair. In JSON the value is a quoted string, as JSON has no hex numbers.
            v.text = hexText(quint32(bits), 4 * registersPerValue(tag));
            v.json = QLatin1Char('"') + v.text + QLatin1Char('"');
        } else if (tag.scaled()) {
            // A scaled value loses its raw format's rule for digits, even for f32 and f64. Raw 650
            // with scale 0.1 and offset -40 gives 25.
            v = numberValue(rawNumber(bits, tag.format) * tag.scale + tag.offset, std::nullopt);
        } else if (tag.format == TagFormat::F32) {
            v = numberValue(asFloat(bits, tag.format), true);
        } else if (tag.format == TagFormat::F64) {
            v = numberValue(asFloat(bits, tag.format), false);
        } else {
            switch (tag.format) {
                // The low bits are read again as a signed number of the format's width; the
                // unsigned formats need no step, because rawBits leaves the upper bits zero.
                case TagFormat::S16:
                    v.text = QString::number(qint16(quint16(bits)));
                    break;
                case TagFormat::S32:
                    v.text = QString::number(qint32(quint32(bits)));
                    break;
                case TagFormat::S64:
                    v.text = QString::number(qint64(bits));
                    break;
                default:
                    v.text = QString::number(bits);
                    break;
            }
            v.json = v.text;
        }
        values.append(v);
    }
    return values;
}

namespace {

template <typename Integer>
void appendNumber(QString* out, Integer value) {
    // The longest 64-bit number takes 20 characters, either 20 digits or 19 with a minus sign, so
    // to_chars does not run out of room and its error code needs no look.
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
    out->append(QLatin1String(digits, int(r.ptr - digits)));
}

}  // namespace

void appendInteger(QString* out, qint64 value) {
    appendNumber(out, value);
}

// Appends the same JSON that decodeValues gives in its json fields, but writes bits and unscaled
// integers straight into out without building a list of strings. A change to how either path
// prints must be made in both.
void appendJsonValues(const Tag& tag, const QByteArray& bytes, QString* out) {
    const bool plain =
        isBitKind(tag.kind) || (tag.format != TagFormat::Hex && !tag.scaled() &&
                                tag.format != TagFormat::F32 && tag.format != TagFormat::F64);
    const int n = plain ? tagValueCount(tag) : 0;
    const QList<TagValue> values = plain ? QList<TagValue>() : decodeValues(tag, bytes);
    const int count = plain ? n : values.size();
    // A single value stands bare and several become an array: 7 against [7,8]. The count depends
    // on the tag and not on the bytes, so a tag keeps its shape from one reading to the next.
    if (count != 1) out->append(QLatin1Char('['));
    for (int i = 0; i < count; ++i) {
        if (i > 0) out->append(QLatin1Char(','));
        if (!plain) {
            out->append(values[i].json);
        } else if (isBitKind(tag.kind)) {
            out->append(QLatin1Char(i < bytes.size() && bytes[i] ? '1' : '0'));
        } else {
            const quint64 bits = rawBits(tag, bytes, i);
            switch (tag.format) {
                case TagFormat::S16:
                    appendNumber(out, qint16(quint16(bits)));
                    break;
                case TagFormat::S32:
                    appendNumber(out, qint32(quint32(bits)));
                    break;
                case TagFormat::S64:
                    appendNumber(out, qint64(bits));
                    break;
                default:
                    appendNumber(out, bits);
                    break;
            }
        }
    }
    if (count != 1) out->append(QLatin1Char(']'));
}

namespace {

struct Range {
    double lo, hi;  // what the raw value may be, inclusive
    const char* text;
};

// The text is for error messages and the numbers for comparison. As doubles, the upper ends of U64
// and S64 round up to 2^64 and 2^63, one past the true maximum, so a comparison of doubles needs
// more care there than in the narrower formats.
Range rangeOf(TagFormat f) {
    switch (f) {
        case TagFormat::U16:
            return {0, 65535, "0..65535"};
        case TagFormat::S16:
            return {-32768, 32767, "-32768..32767"};
        case TagFormat::U32:
            return {0, 4294967295.0, "0..4294967295"};
        case TagFormat::S32:
            return {-2147483648.0, 2147483647.0, "-2147483648..2147483647"};
        case TagFormat::U64:
            return {0, 18446744073709551615.0, "0..18446744073709551615"};
        case TagFormat::S64:
            return {-9223372036854775808.0, 9223372036854775807.0,
                    "-9223372036854775808..9223372036854775807"};
        case TagFormat::F32:
            return {-double(FLT_MAX), double(FLT_MAX), "a finite 32-bit float"};
        default:
            return {-DBL_MAX, DBL_MAX, "a finite number"};
    }
}

// An integer as typed, exactly (64-bit values lose nothing to a double).
bool parseExactInteger(const QString& s, TagFormat f, quint64* bits) {
    bool ok = false;
    const bool hex = s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    if (f == TagFormat::U64) {
        // U64 is converted on its own because its upper half does not fit qint64. A sign is turned
        // down before the conversion is tried.
        if (s.startsWith(QLatin1Char('-')) || s.startsWith(QLatin1Char('+'))) return false;
        *bits = hex ? s.mid(2).toULongLong(&ok, 16) : s.toULongLong(&ok, 10);
        return ok;
    }
    const qint64 v = hex ? qint64(s.mid(2).toULongLong(&ok, 16)) : s.toLongLong(&ok, 10);
    if (!ok) return false;
    // Hex is read as unsigned and would turn negative in qint64 from 0x8000000000000000 on; for
    // s64 such a number is out of range and not another way to write a negative one.
    if (hex && f == TagFormat::S64 && s.mid(2).toULongLong(&ok, 16) > 0x7FFFFFFFFFFFFFFFULL)
        return false;
    const Range r = rangeOf(f);
    // Hex input is a number like a decimal one and not a bit pattern: 0xFFFF for an s16 tag is
    // 65535, above 32767, and is refused, while -1 is accepted.
    if (double(v) < r.lo || double(v) > r.hi) return false;
    *bits = quint64(v);
    return true;
}

// A shown value back to the raw one: rounded for integer formats.
bool rawFromShown(const Tag& tag, double shown, quint64* bits) {
    // The inverse of what decodeValues shows: with scale 0.1 and offset -40, a shown 25 gives (25
    // + 40) / 0.1 = 650.
    const double raw = (shown - tag.offset) / tag.scale;
    const TagFormat f = tag.format;
    if (f == TagFormat::F32 || f == TagFormat::F64) {
        // Tested while still a double, since a value too large for a float must be refused before
        // it is narrowed.
        if (!std::isfinite(raw) || std::fabs(raw) > rangeOf(f).hi) return false;
        if (f == TagFormat::F32) {
            const float fl = float(raw);
            quint32 u;
            std::memcpy(&u, &fl, sizeof u);
            *bits = u;
        } else {
            std::memcpy(bits, &raw, sizeof raw);
        }
        return true;
    }
    // Rounds to the nearest whole number, halves away from zero, so that a quotient such as
    // 214.99999999999997 becomes 215 and is not cut to 214. A value between two steps of the scale
    // goes to the nearer step.
    const double r = std::round(raw);
    const Range range = rangeOf(f);
    // 2^63 and 2^64 are the first doubles past the 64-bit ranges.
    if (!std::isfinite(r) || r < range.lo ||
        (f == TagFormat::U64 ? r >= 18446744073709551616.0
                             : (f == TagFormat::S64 ? r >= 9223372036854775808.0 : r > range.hi)))
        return false;
    *bits = f == TagFormat::U64 ? quint64(r) : quint64(qint64(r));
    return true;
}

}  // namespace

// Converts comma-separated text to the bytes the driver takes for the whole tag. *count is in
// items: bits for bit kinds, registers for the others, so two u32 values give 8 bytes and a count
// of 4. On false use neither bytes nor count, as values before the bad one may already have been
// converted.
bool encodeValues(const Tag& tag, const QString& text, QByteArray* bytes, int* count,
                  QString* error, bool allowNonfinite) {
    // Empty text still splits into one empty item, which fails as a value further down and does
    // not pass for a write of nothing.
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
    // Names scale and offset in the error, because the range that was missed is that of the raw
    // value and would puzzle someone who typed a scaled one.
    const QString described = QLatin1String(formatName(tag.format)) +
                              (tag.scaled() ? QStringLiteral(", scale %1, offset %2")
                                                  .arg(tag.scale, 0, 'g', 12)
                                                  .arg(tag.offset, 0, 'g', 12)
                                            : QString());
    for (int i = 0; i < items.size(); ++i) {
        const QString s = items[i].trimmed();
        bool ok = false;
        quint64 bits = 0;
        QString expected;
        if (tag.format == TagFormat::Bit) {
            expected = QStringLiteral("0 or 1");
            ok = s == QLatin1String("0") || s == QLatin1String("1");
            bits = s == QLatin1String("1") ? 1 : 0;
        } else if (tag.format == TagFormat::Hex) {
            const bool wide = registersPerValue(tag) == 2;
            expected = wide ? QStringLiteral("hex digits up to FFFFFFFF")
                            : QStringLiteral("hex digits up to FFFF");
            // The prefix is optional for this format, unlike the integer formats, where digits
            // without 0x are decimal: "10" is 16 here and ten for u16.
            const QString digits =
                s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? s.mid(2) : s;
            bits = digits.toULongLong(&ok, 16);
            // Wide goes by registers and not by the kind's name: a pair takes eight digits' worth,
            // a single register four. Without the limit the excess bits would be cut off in
            // putRawBits.
            ok = ok && bits <= (wide ? 0xFFFFFFFFULL : 0xFFFFULL);
        } else if (!tag.scaled() && tag.format != TagFormat::F32 && tag.format != TagFormat::F64) {
            expected = QStringLiteral("an integer %1").arg(QLatin1String(rangeOf(tag.format).text));
            // Unscaled integers do not pass through a double, which holds whole numbers exactly
            // only up to 2^53; 9007199254740993 would otherwise be written as its neighbour.
            ok = parseExactInteger(s, tag.format, &bits);
        } else {
            // What is left are floats and scaled tags. Text that is no number, nonfinite values
            // and values out of range are told apart so that the error names the right cause.
            const double shown = s.toDouble(&ok);
            if (!ok) {
                expected = QStringLiteral("a number");
            } else if (!std::isfinite(shown) && !allowNonfinite) {
                // A typo'd "nan" or an overflow would reach the device as a value.
                ok = false;
                expected = QStringLiteral("%1 (--allow-nonfinite writes nan and inf)")
                               .arg(QLatin1String(rangeOf(tag.format).text));
            } else if (!std::isfinite(shown) && !tag.scaled()) {
                // Asked for: nan and inf go to a float as they are.
                if (tag.format == TagFormat::F32) {
                    const float fl = float(shown);
                    quint32 u;
                    std::memcpy(&u, &fl, sizeof u);
                    bits = u;
                } else {
                    std::memcpy(&bits, &shown, sizeof shown);
                }
            } else if (!rawFromShown(tag, shown, &bits)) {
                // This also catches nan and inf for a scaled tag when they are allowed: the
                // division keeps them nonfinite and rawFromShown refuses them, so they can reach
                // an unscaled float but not a scaled tag.
                ok = false;
                expected = tag.scaled()
                               ? QStringLiteral(
                                     "a value whose raw form (value - offset) / "
                                     "scale, rounded for integers, fits %1 (%2)")
                                     .arg(QLatin1String(formatName(tag.format)),
                                          QLatin1String(rangeOf(tag.format).text))
                               : QStringLiteral("%1").arg(QLatin1String(rangeOf(tag.format).text));
            }
        }
        if (!ok) {
            *error = QStringLiteral("value \"%1\" for tag \"%2\" (format %3): expected %4")
                         .arg(s, tag.name, described, expected);
            return false;
        }
        // A bit takes one byte, the form decodeValues reads back; other formats are placed by
        // value index, so the register layout and word order stay in putRawBits.
        if (tag.format == TagFormat::Bit)
            bytes->append(char(bits));
        else
            putRawBits(tag, bytes, i, bits);
    }
    *count = isBitKind(tag.kind) ? bytes->size() : bytes->size() / 2;
    return true;
}
