// Tag values: formats and word orders against hand-made register images in
// the driver's byte order, scale and offset on the way in and out, and the
// tag-file checks of the settings that go with them.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "options.h"
#include "tagfile.h"

namespace {

// The driver's bytes of registers in wire order: each register low byte
// first; for the pair kinds each pair as a 32-bit number (first register the
// high half), least significant byte first.
QByteArray driverBytes(int kind, const QList<quint16>& regs) {
    // For the registers 0x1122, 0x3344 the pair kinds 6 and 7 build 0x11223344 and give 44 33 22
    // 11, while the other kinds give 22 11 44 33. The expected bytes are built here independently
    // of the code under test.
    QByteArray b;
    if (kind == 6 || kind == 7) {
        // Steps by whole pairs; an odd register at the end would be dropped, so pair kinds need an
        // even count.
        for (int i = 0; i + 1 < regs.size(); i += 2) {
            const quint32 u = (quint32(regs[i]) << 16) | regs[i + 1];
            for (int k = 0; k < 4; ++k) b.append(char((u >> (8 * k)) & 0xFF));
        }
    } else {
        for (quint16 r : regs) b.append(char(r & 0xFF)).append(char(r >> 8));
    }
    return b;
}

// Station, address, scale and offset keep the defaults of Tag; tests that need others set them
// afterwards. The length counts registers, or bits for the bit kinds, not values.
Tag tagOf(int kind, TagFormat format, WordOrder order, int length) {
    Tag t;
    t.name = QStringLiteral("v");
    t.kind = kind;
    t.format = format;
    t.order = order;
    t.length = length;
    return t;
}

// One word order with the registers that carry the same two numbers in it, so a single expected
// text serves all the rows.
struct OrderCase {
    WordOrder order;
    QList<quint16> regs32;  // 0x11223344 on the wire
    QList<quint16> regs64;  // 0x1122334455667788 on the wire
};

// A stands for the most significant byte. CDAB reverses the registers, BADC swaps the two bytes
// inside each register, and DCBA does both. The 64-bit images follow the same rule over four
// registers, so CDAB sends 0x7788 first and 0x1122 last.
const OrderCase kOrders[] = {
    {WordOrder::ABCD, {0x1122, 0x3344}, {0x1122, 0x3344, 0x5566, 0x7788}},
    {WordOrder::CDAB, {0x3344, 0x1122}, {0x7788, 0x5566, 0x3344, 0x1122}},
    {WordOrder::BADC, {0x2211, 0x4433}, {0x2211, 0x4433, 0x6655, 0x8877}},
    {WordOrder::DCBA, {0x4433, 0x2211}, {0x8877, 0x6655, 0x4433, 0x2211}},
};

// Decoding and encoding agree with the wire image in every order, for the
// register kinds and the pair kinds alike.
TEST(TagValues, EveryOrderReadsAndWritesTheSameRegisters) {
    for (const OrderCase& c : kOrders) {
        // Kind 5 has the register byte layout and kind 7 the pair layout of driverBytes, so both
        // of its branches are covered.
        for (int kind : {5, 7}) {
            const std::string where =
                std::string(orderName(c.order)) + " kind " + std::to_string(kind);
            // The texts are the decimal or hex form of the two wire numbers: 0x11223344 is
            // 287454020 and 0x1122334455667788 is 1234605616436508552.
            const struct {
                TagFormat format;
                const QList<quint16>& regs;
                const char* text;
            } values[] = {
                {TagFormat::U32, c.regs32, "287454020"},
                {TagFormat::Hex, c.regs32, "0x11223344"},
                {TagFormat::U64, c.regs64, "1234605616436508552"},
            };
            for (const auto& v : values) {
                // On kind 5 hex shows one value per 16-bit register, so two registers would give
                // two values and fail the size check below.
                if (v.format == TagFormat::Hex && kind == 5) continue;  // 16-bit there
                const Tag t = tagOf(kind, v.format, c.order, v.regs.size());
                const QByteArray bytes = driverBytes(kind, v.regs);
                const QList<TagValue> got = decodeValues(t, bytes);
                ASSERT_EQ(got.size(), 1) << where;
                EXPECT_EQ(got[0].text, QLatin1String(v.text))
                    << where << " " << formatName(v.format);
                // The way back: encoding the text just decoded must reproduce the same bytes, with
                // the count given in registers (2 or 4) rather than in values or bytes.
                QByteArray written;
                int count = 0;
                QString error;
                ASSERT_TRUE(encodeValues(t, QLatin1String(v.text), &written, &count, &error))
                    << where << error.toStdString();
                EXPECT_EQ(written, bytes) << where << " " << formatName(v.format);
                EXPECT_EQ(count, v.regs.size()) << where;
            }
        }
    }
}

// The text and the JSON of a value differ in two places. Hex is quoted, because JSON has no hex
// numbers, and nan becomes null, because JSON has no such number. The extremes of the 64-bit
// formats are there because a detour through double would change their last digits.
TEST(TagValues, FormatsShowTheirNumbers) {
    const struct {
        TagFormat format;
        QList<quint16> regs;
        const char* text;
        const char* json;
    } cases[] = {
        {TagFormat::U16, {0xFFFF}, "65535", "65535"},
        {TagFormat::S16, {0xFFFF}, "-1", "-1"},
        {TagFormat::Hex, {0x00AB}, "0x00AB", "\"0x00AB\""},
        {TagFormat::S32, {0xFFFF, 0xFFFE}, "-2", "-2"},
        {TagFormat::F32, {0x3FC0, 0x0000}, "1.5", "1.5"},
        {TagFormat::F32, {0x7FC0, 0x0000}, "nan", "null"},
        {TagFormat::S64, {0x8000, 0, 0, 0}, "-9223372036854775808", "-9223372036854775808"},
        {TagFormat::U64,
         {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
         "18446744073709551615",
         "18446744073709551615"},
        {TagFormat::F64,
         {0x4009, 0x21FB, 0x5444, 0x2D18},
         "3.141592653589793",
         "3.141592653589793"},
    };
    for (const auto& c : cases) {
        // Kind 4 uses the register layout, and the length is the number of registers in the row,
        // so each row decodes to exactly one value.
        const Tag t = tagOf(4, c.format, WordOrder::ABCD, c.regs.size());
        const QList<TagValue> got = decodeValues(t, driverBytes(4, c.regs));
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].text, QLatin1String(c.text)) << formatName(c.format);
        EXPECT_EQ(got[0].json, QLatin1String(c.json)) << formatName(c.format);
    }
    // Several values of a longer tag, each from its own registers.
    const Tag two = tagOf(5, TagFormat::S32, WordOrder::CDAB, 4);
    // Each S32 uses two registers. In CDAB the low half comes first, so {5, 0} is 0x00000005 and
    // reads 5; in ABCD order it would read 327680.
    const QList<TagValue> got = decodeValues(two, driverBytes(5, {0xFFFF, 0xFFFF, 5, 0}));
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].text, QStringLiteral("-1"));
    EXPECT_EQ(got[1].text, QStringLiteral("5"));
}

// The JSON of a scan is built without a string per value: it must read as the
// values decoded one by one do, for every format, one value or several.
TEST(TagValues, JsonOfAllValuesIsTheDecodedOnes) {
    // The rows cover each numeric format, with one value and with several, the pair layout, a nan
    // between brackets and a scaled tag. The regs hold exactly length registers.
    const struct {
        int kind;
        TagFormat format;
        int length;
        double scale;
        QList<quint16> regs;
    } cases[] = {
        {5, TagFormat::U16, 1, 1, {0}},
        {5, TagFormat::U16, 3, 1, {0xFFFF, 7, 0}},
        {4, TagFormat::S16, 2, 1, {0x8000, 0x7FFF}},
        {5, TagFormat::Hex, 2, 1, {0x00AB, 0xFFFF}},
        {7, TagFormat::U32, 2, 1, {0xFFFF, 0xFFFF}},
        {5, TagFormat::S32, 4, 1, {0x8000, 0, 0xFFFF, 0xFFFF}},
        {5, TagFormat::U64, 4, 1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {5, TagFormat::S64, 8, 1, {0x8000, 0, 0, 0, 0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {5, TagFormat::F32, 4, 1, {0x3FC0, 0, 0x7FC0, 0}},
        {5, TagFormat::F64, 4, 1, {0x4009, 0x21FB, 0x5444, 0x2D18}},
        {5, TagFormat::S16, 2, 0.1, {0xFFFF, 635}},
    };
    for (const auto& c : cases) {
        Tag t = tagOf(c.kind, c.format, WordOrder::ABCD, c.length);
        t.scale = c.scale;
        const QByteArray bytes = driverBytes(c.kind, c.regs);
        QStringList parts;
        // The expected text comes from the other path, decodeValues, so this test shows that the
        // two paths agree; the numbers themselves are checked in the tests around it.
        for (const TagValue& v : decodeValues(t, bytes)) parts << v.json;
        // A single value stands bare, while several form an array with commas and no spaces.
        const QString want =
            parts.size() == 1 ? parts[0]
                              : QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
        // The text already in the string must survive: appendJsonValues adds to its target and
        // does not replace it.
        QString got = QStringLiteral("x=");
        appendJsonValues(t, bytes, &got);
        EXPECT_EQ(got, QStringLiteral("x=") + want) << formatName(c.format) << " " << c.length;
    }
    // Bits, one byte each; a bit past the bytes reads 0.
    for (int kind : {0, 1}) {
        // Four bits are asked for and three bytes given. The byte 5 reads as 1, since anything
        // other than zero counts as set, and the fourth bit has no byte and reads 0.
        const Tag bits = tagOf(kind, TagFormat::Bit, WordOrder::ABCD, 4);
        QString got;
        // The explicit size is needed: without it the literal would end at its zero byte.
        appendJsonValues(bits, QByteArray("\x01\x00\x05", 3), &got);
        EXPECT_EQ(got, QStringLiteral("[1,0,1,0]"));
    }
    QString numbers;
    for (qint64 v : {qint64(0), qint64(-7), std::numeric_limits<qint64>::min(),
                     std::numeric_limits<qint64>::max()}) {
        // The smallest qint64 has no positive counterpart, so a conversion that simply negates the
        // number would overflow on it.
        appendInteger(&numbers, v);
        numbers += QLatin1Char(' ');
    }
    EXPECT_EQ(numbers, QStringLiteral("0 -7 -9223372036854775808 9223372036854775807 "));
}

// A float is printed with the fewest digits that read back as the same
// float (or double), in the table's text and the JSON alike.
TEST(TagValues, FloatsPrintTheShortestTextThatReadsBack) {
    // The same number can need a different text at each width: -98765.4321 keeps seven digits as a
    // float and all nine as a double. 1e-45 and 5e-324 are the smallest positive float and double,
    // where a single digit is enough.
    const struct {
        double value;
        bool single;
        const char* text;
    } known[] = {
        {0.1, true, "0.1"},
        {-98765.4321, true, "-98765.43"},
        {0.1, false, "0.1"},
        {-98765.4321, false, "-98765.4321"},
        {1.0 / 3, true, "0.33333334"},
        {1.0 / 3, false, "0.3333333333333333"},
        {16777216, true, "16777216"},
        {1e-45, true, "1e-45"},
        {5e-324, false, "5e-324"},
    };
    // Passes a number through a write and a read, as a user's value would go. Seventeen
    // significant digits identify any double, so the encoder receives exactly the value given. A
    // failed decode yields a default TagValue, which the caller's comparison then catches.
    auto decoded = [](double value, bool single) {
        const Tag t =
            tagOf(5, single ? TagFormat::F32 : TagFormat::F64, WordOrder::ABCD, single ? 2 : 4);
        QByteArray bytes;
        int count = 0;
        QString error;
        EXPECT_TRUE(encodeValues(t, QString::number(value, 'g', 17), &bytes, &count, &error))
            << error.toStdString();
        return decodeValues(t, bytes).value(0);
    };
    for (const auto& k : known) {
        const TagValue v = decoded(k.value, k.single);
        EXPECT_EQ(v.text, QLatin1String(k.text)) << k.value;
        EXPECT_EQ(v.json, v.text) << k.value;
    }
    // Any bit pattern: the text reads back bit for bit, one digit fewer does not.
    quint64 state = 0x9E3779B97F4A7C15ULL;
    // The start value is fixed, so each run tries the same patterns and a failure can be repeated.
    for (int i = 0; i < 4000; ++i) {
        // A linear congruential step; the unsigned product wraps modulo 2^64 by definition.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Even rounds test floats and odd rounds doubles.
        const bool single = i % 2 == 0;
        double value;
        if (single) {
            // Takes the upper half because the low bits of such a generator repeat after short
            // periods.
            const quint32 u = quint32(state >> 32);
            float f;
            // Copying the bytes is the defined way to reinterpret a bit pattern; a pointer cast
            // would break the aliasing rules.
            std::memcpy(&f, &u, sizeof f);
            value = f;
        } else {
            std::memcpy(&value, &state, sizeof value);
        }
        // Some patterns are nan or infinity. The encoder refuses those without its extra flag, and
        // nan would not compare equal to itself.
        if (!std::isfinite(value)) continue;
        const QString text = decoded(value, single).text;
        const double back = text.toDouble();
        if (single)
            ASSERT_EQ(float(back), float(value)) << text.toStdString();
        else
            ASSERT_EQ(back, value) << text.toStdString();
        // Counts the significant digits: the exponent goes first, then the sign and the point,
        // then the leading zeros. For example -0.025 becomes 0025, then 25, which is two digits.
        QString mantissa = text.section(QLatin1Char('e'), 0, 0);
        mantissa.remove(QRegularExpression(QStringLiteral("[-.]")));
        const int digits = int(mantissa.remove(QRegularExpression(QStringLiteral("^0+"))).size());
        // The value rounded to one digit less is the closest text of that length, so if this one
        // does not read back, no shorter one of its kind does. The lower bound of 1 keeps the
        // precision valid for one-digit texts, which the next check skips.
        const QString fewer = QString::number(value, 'g', std::max(1, digits - 1));
        if (digits > 1)
            EXPECT_FALSE(single ? float(fewer.toDouble()) == float(value)
                                : fewer.toDouble() == value)
                << text.toStdString() << " " << fewer.toStdString();
    }
}

// nan and inf go to a float only when asked for; an overflow never does.
TEST(TagValues, WritesRefuseNonFiniteValuesUnlessAskedFor) {
    // 1e39 is an ordinary finite number, but it lies above the largest float, about 3.4e38. It
    // would turn into infinity on conversion, so the flag does not let it through.
    const struct {
        TagFormat format;
        const char* text;
        const char* readBack;  // with allowNonfinite, nullptr: refused even then
    } cases[] = {
        {TagFormat::F32, "nan", "nan"},   {TagFormat::F32, "inf", "inf"},
        {TagFormat::F32, "-inf", "-inf"}, {TagFormat::F64, "nan", "nan"},
        {TagFormat::F64, "-inf", "-inf"}, {TagFormat::F32, "1e39", nullptr},
    };
    for (const auto& c : cases) {
        const Tag t = tagOf(5, c.format, WordOrder::ABCD, c.format == TagFormat::F32 ? 2 : 4);
        QByteArray bytes;
        int count = 0;
        QString error;
        // Without the last argument each of the rows is refused, and the message says that a
        // finite number was expected.
        EXPECT_FALSE(encodeValues(t, QLatin1String(c.text), &bytes, &count, &error)) << c.text;
        EXPECT_TRUE(error.contains(QStringLiteral("expected a finite"))) << error.toStdString();
        // The final true allows nan and infinity. The text that comes back must be the one
        // written, sign included.
        const bool ok = encodeValues(t, QLatin1String(c.text), &bytes, &count, &error, true);
        EXPECT_EQ(ok, c.readBack != nullptr) << c.text;
        if (ok) EXPECT_EQ(decodeValues(t, bytes).value(0).text, QLatin1String(c.readBack));
    }
    // A scaled float cannot take them even when asked: there is no raw form.
    Tag scaled = tagOf(5, TagFormat::F32, WordOrder::ABCD, 2);
    scaled.scale = 2;
    QByteArray bytes;
    int count = 0;
    QString error;
    EXPECT_FALSE(encodeValues(scaled, QStringLiteral("nan"), &bytes, &count, &error, true));
}

// Shown = raw x scale + offset; a write takes the shown value, rounds its raw
// value to the format and refuses what does not fit.
TEST(TagValues, ScaleAndOffsetRoundTheWriteBackAndRefuseWhatDoesNotFit) {
    // With scale 0.1 and offset -40 the raw register 635 shows as 63.5 - 40 = 23.5, and the u16
    // range 0..65535 shows as -40..6513.5.
    Tag t = tagOf(5, TagFormat::U16, WordOrder::ABCD, 1);
    t.scale = 0.1;
    t.offset = -40;
    EXPECT_EQ(decodeValues(t, driverBytes(5, {635}))[0].text, QStringLiteral("23.5"));
    // A write computes (shown + 40) / 0.1 and rounds: 23.54 gives 635.4 and so 635, while 23.56
    // gives 635.6 and so 636. The limits are tried one raw step apart: 6513.5 is 65535 and fits,
    // 6513.6 would be 65536. For s16, -3316.8 is -32768 and fits, -3316.9 is one below.
    const struct {
        TagFormat format;
        const char* shown;
        // For s16 the column holds the register's bit pattern, so a raw -10 is listed as 0xFFF6
        // and negative entries stay free to mean refused.
        qint64 raw;  // -1: refused (for u16), else the register written
    } cases[] = {
        {TagFormat::U16, "23.5", 635},   {TagFormat::U16, "23.54", 635},
        {TagFormat::U16, "23.56", 636},  {TagFormat::U16, "-40", 0},
        {TagFormat::U16, "-40.1", -1},   {TagFormat::U16, "6513.5", 65535},
        {TagFormat::U16, "6513.6", -1},  {TagFormat::U16, "x", -1},
        {TagFormat::S16, "-41", 0xFFF6}, {TagFormat::S16, "-3316.8", 0x8000},
        {TagFormat::S16, "-3316.9", -1},
    };
    for (const auto& c : cases) {
        t.format = c.format;
        QByteArray bytes;
        int count = 0;
        QString error;
        const bool ok = encodeValues(t, QLatin1String(c.shown), &bytes, &count, &error);
        if (c.raw < 0) {
            EXPECT_FALSE(ok) << c.shown;
            // The refusal names the scale, even for text that is no number at all, so the user can
            // see why a plausible value did not fit.
            EXPECT_TRUE(error.contains(QStringLiteral("scale 0.1"))) << error.toStdString();
        } else {
            ASSERT_TRUE(ok) << c.shown << ": " << error.toStdString();
            EXPECT_EQ(bytes, driverBytes(5, {quint16(c.raw)})) << c.shown;
        }
    }
    // A float with a scale, and a 32-bit value that would overflow.
    Tag f = tagOf(7, TagFormat::F32, WordOrder::DCBA, 2);
    // The shown 3 becomes the raw 3 / 2 = 1.5, which is 0x3FC00000; with its four bytes reversed
    // the registers are 0x0000 and 0xC03F.
    f.scale = 2;
    QByteArray bytes;
    int count = 0;
    QString error;
    ASSERT_TRUE(encodeValues(f, QStringLiteral("3"), &bytes, &count, &error));
    EXPECT_EQ(bytes, driverBytes(7, {0x0000, 0xC03F}));  // 1.5 fully little-endian
    EXPECT_EQ(decodeValues(f, bytes)[0].text, QStringLiteral("3"));
    // Half of 1e300 is finite as a double but far beyond a float, so the range check has to look
    // at the target format.
    EXPECT_FALSE(encodeValues(f, QStringLiteral("1e300"), &bytes, &count, &error));
    Tag big = tagOf(5, TagFormat::U32, WordOrder::ABCD, 2);
    // 42949672950 / 10 is 4294967295, the largest u32; ten more shown is one more raw and no
    // longer fits.
    big.scale = 10;
    EXPECT_TRUE(encodeValues(big, QStringLiteral("42949672950"), &bytes, &count, &error));
    EXPECT_FALSE(encodeValues(big, QStringLiteral("42949672960"), &bytes, &count, &error));
    // 64-bit values go in exactly, past what a double holds.
    Tag u64 = tagOf(5, TagFormat::U64, WordOrder::ABCD, 4);
    // The nearest double to 2^64 - 1 is 2^64 itself, so an encoder working through double would
    // refuse or wrap this value.
    ASSERT_TRUE(encodeValues(u64, QStringLiteral("18446744073709551615"), &bytes, &count, &error));
    EXPECT_EQ(bytes, QByteArray(8, char(0xFF)));
    // One past the largest value, and below it a negative one: both must be refused and not
    // wrapped into range.
    EXPECT_FALSE(encodeValues(u64, QStringLiteral("18446744073709551616"), &bytes, &count, &error));
    EXPECT_FALSE(encodeValues(u64, QStringLiteral("-1"), &bytes, &count, &error));
}

// Loads the JSON through a real file, since loadTagFile takes a file name. Returns an empty string
// on success and the loader's message otherwise; out is filled only on success, so callers check
// the result before they use it. The temporary file is removed on return.
QString loadError(const QByteArray& json, TagFile* out = nullptr) {
    QTemporaryFile f;
    EXPECT_TRUE(f.open());
    f.write(json);
    // The loader opens the file by name and would not see bytes still held in this object's
    // buffer.
    f.flush();
    TagFile tf;
    QString error;
    if (loadTagFile(f.fileName(), &tf, &error)) {
        if (out) *out = tf;
        return QString();
    }
    return error;
}

// Wraps the JSON of one tag, or of several joined by commas, into a whole tag file. The two
// settings are left out entirely when false, so those files exercise the loader's defaults.
QByteArray fileWith(const QByteArray& tag, bool modicon = false, bool perStation = false) {
    return QByteArray("{") + (modicon ? "\"modicon\": true," : "") +
           (perStation ? "\"driver\": {\"perStation\": true}," : "") + "\"tags\": [" + tag + "]}";
}

// The first digit of a reference picks the table: 0 gives kind 0, 1 kind 1, 3 kind 4 and 4 kind 5.
// The digits after it count from 1, so 40001 and 400001 are both address 0 and 465536 is 65535. A
// bit suffix, or an explicit kind from the same table, changes the kind: 40101.3 is bit 3 of
// register 100, kind 3.
TEST(TagFile, ModiconReferencesSetKindAndAddress) {
    // The refused rows cover a kind from another table, a suffix on a whole-register kind, entry 0
    // (40000), an entry past 65536 (465537), a leading digit with no table (20001) and too few
    // digits (100).
    const struct {
        const char* tag;
        int kind;             // -1: refused
        const char* address;  // or a piece of the error
    } cases[] = {
        {R"({"name":"a","address":"40001"})", 5, "0"},
        {R"({"name":"a","address":"400001"})", 5, "0"},
        {R"({"name":"a","address":"465536"})", 5, "65535"},
        {R"({"name":"a","address":"49999","format":"f32"})", 5, "9998"},
        {R"({"name":"a","address":"30010","kind":"inputPair"})", 6, "9"},
        {R"({"name":"a","address":"00001"})", 0, "0"},
        {R"({"name":"a","address":"100008"})", 1, "7"},
        {R"({"name":"a","address":"40101.3"})", 3, "100.3"},
        {R"({"name":"a","address":"30001.15","kind":"inputBit"})", 2, "0.15"},
        {R"({"name":"a","address":"40001","kind":"input"})", -1, "holding register reference"},
        {R"({"name":"a","address":"00001","kind":"holding"})", -1, "coil reference"},
        {R"({"name":"a","address":"40001.3","kind":"holding"})", -1, "REF.BIT"},
        {R"({"name":"a","address":"40000"})", -1, "Modicon reference"},
        {R"({"name":"a","address":"465537"})", -1, "Modicon reference"},
        {R"({"name":"a","address":"20001"})", -1, "Modicon reference"},
        {R"({"name":"a","address":"100"})", -1, "Modicon reference"},
    };
    for (const auto& c : cases) {
        TagFile tf;
        const QString error = loadError(fileWith(c.tag, true), &tf);
        // In these rows the address column holds a piece of the expected message, and there is no
        // tag to look at.
        if (c.kind < 0) {
            EXPECT_TRUE(error.contains(QLatin1String(c.address)))
                << c.tag << ": " << error.toStdString();
            continue;
        }
        ASSERT_TRUE(error.isEmpty()) << c.tag << ": " << error.toStdString();
        EXPECT_EQ(tf.tags[0].kind, c.kind) << c.tag;
        EXPECT_EQ(tf.tags[0].address, QLatin1String(c.address)) << c.tag;
    }
    // Without the setting 40001 stays register 40001, and a kind is needed.
    TagFile tf;
    ASSERT_TRUE(
        loadError(fileWith(R"({"name":"a","kind":"holding","address":"40001"})"), &tf).isEmpty());
    EXPECT_EQ(tf.tags[0].address, QStringLiteral("40001"));
    // A plain address says nothing about its table, so without the Modicon setting a missing kind
    // is an error.
    EXPECT_TRUE(loadError(fileWith(R"({"name":"a","address":"40001"})"))
                    .contains(QStringLiteral("missing field \"kind\"")));
}

// The rows check how the settings constrain each other: the length must be a whole number of
// values (u64 takes 4 registers, s32 takes 2), a word order needs a format wider than one
// register, and a scale needs a numeric format and must not be 0, since a write divides by it.
TEST(TagFile, ValueSettingsAreChecked) {
    const struct {
        const char* tag;
        const char* error;  // empty: accepted
    } cases[] = {
        {R"({"name":"a","kind":"holding","address":"0","format":"f32","order":"CDAB","scale":0.1})",
         ""},
        {R"({"name":"a","kind":"holding","address":"0","format":"f64","length":8})", ""},
        {R"({"name":"a","kind":"inputPair","address":"0","format":"u64"})", ""},
        {R"({"name":"a","kind":"holding","address":"0","format":"u64","length":2})",
         "multiple of 4"},
        {R"({"name":"a","kind":"holding","address":"0","format":"s32","length":3})",
         "multiple of 2"},
        {R"({"name":"a","kind":"holding","address":"0","order":"CDAB"})", "32- and 64-bit"},
        {R"({"name":"a","kind":"holding","address":"0","format":"u32","order":"ACBD"})",
         "ABCD, CDAB"},
        {R"({"name":"a","kind":"holding","address":"0","format":"hex","scale":2})",
         "not a number to scale"},
        {R"({"name":"a","kind":"holding","address":"0","scale":0})", "other than 0"},
        {R"({"name":"a","kind":"coil","address":"0","format":"u32"})", "bit for kind coil"},
        {R"({"name":"a","kind":"holding","address":"65534","format":"u64"})", "past the end"},
    };
    for (const auto& c : cases) {
        const QString error = loadError(fileWith(c.tag));
        // An empty expectation means the file must load. Without this branch such a row would
        // accept any message, because every string contains the empty one.
        if (!*c.error)
            EXPECT_TRUE(error.isEmpty()) << c.tag << ": " << error.toStdString();
        else
            EXPECT_TRUE(error.contains(QLatin1String(c.error)))
                << c.tag << ": " << error.toStdString();
    }
}

// A bit of a holding register is written by reading the register first; a
// broadcast gets no reply to that read.
TEST(TagFile, ABroadcastHoldingBitIsRefusedWithTheReason) {
    const QString error = loadError(
        fileWith(R"({"name":"m","kind":"holdingBit","station":0,"address":"1.3"})", false, true));
    EXPECT_TRUE(error.contains(QStringLiteral("holdingBit"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("reads its register first"))) << error.toStdString();
    // The counterpart: a whole register at station 0 is written without reading it first, so it is
    // accepted. The refusal above therefore comes from the bit kind and not from the broadcast
    // alone.
    EXPECT_TRUE(loadError(fileWith(R"({"name":"m","kind":"holding","station":0,"address":"1"})",
                                   false, true))
                    .isEmpty());
}

// Puts a program name in front, as in a real argument list, so that the options start at index 1.
QStringList args(std::initializer_list<const char*> list) {
    QStringList a{QStringLiteral("rtuhost")};
    for (const char* s : list) a << QLatin1String(s);
    return a;
}

// -r without a tag file: one tag of the given kind, start, count and
// format, read once; an unnamed write is that tag's.
TEST(QuickRead, TheCommandLineMakesOneTag) {
    HostOptions o;
    QString error;
    ASSERT_EQ(parseHostOptions(args({"-d", "x", "-a", "3", "-r", "101", "-c", "2", "--format",
                                     "f32", "--order", "cdab", "--one-based", "--write", "1.5,2"}),
                               &o, &error),
              ParseOutcome::Run)
        << error.toStdString();
    // Neither -1 nor --once is given here; the write is what makes this a single run, as it does
    // for the coil row in the next test.
    EXPECT_TRUE(o.once);
    TagFile f;
    // The options go in by pointer because the call also changes them: the unnamed write gets its
    // tag name there.
    ASSERT_TRUE(quickTagFile(&o, &f, &error)) << error.toStdString();
    ASSERT_EQ(f.tags.size(), 1);
    const Tag& t = f.tags[0];
    // The name keeps the number as typed, 101, while the address below is the wire address 100,
    // one less because of --one-based.
    EXPECT_EQ(t.name, QStringLiteral("holding:101"));
    EXPECT_EQ(t.kind, 5);
    EXPECT_EQ(t.address, QStringLiteral("100"));
    // The count on the command line is in values: 2 values of f32 at 2 registers each make 4.
    EXPECT_EQ(t.length, 4);
    EXPECT_EQ(t.order, WordOrder::CDAB);
    EXPECT_EQ(f.driver.defaultStation, 3);
    EXPECT_EQ(f.port.device, QStringLiteral("x"));
    EXPECT_EQ(o.writes, QStringList{QStringLiteral("holding:101=1.5,2")});

    HostOptions bits;
    ASSERT_EQ(
        parseHostOptions(args({"-r", "7.2", "-0", "--kind", "inputBit", "-c", "5"}), &bits, &error),
        ParseOutcome::Run);
    // The same TagFile is filled a second time. The checks on entry 0 below see the new tag, so
    // the earlier one is replaced and not kept in front.
    ASSERT_TRUE(quickTagFile(&bits, &f, &error)) << error.toStdString();
    EXPECT_EQ(f.tags[0].address, QStringLiteral("7.2"));
    // For a bit kind the count is in bits, so the length equals the 5 given.
    EXPECT_EQ(f.tags[0].length, 5);

    // Some mistakes are caught while parsing and others when the tag is made; a row does not say
    // which, only what the message must contain.
    const struct {
        std::initializer_list<const char*> argv;
        const char* error;
    } bad[] = {
        {{"-r", "0", "--one-based"}, "first address is 1"},
        {{"-r", "10", "--format", "bit"}, "for kind holding"},
        {{"-r", "10", "t.json"}, "not both"},
        {{"t.json", "--count", "3"}, "quick read"},
        {{"-r", "10", "--scale", "x"}, "expected a number"},
    };
    for (const auto& b : bad) {
        HostOptions q;
        QString why;
        const ParseOutcome out = parseHostOptions(args(b.argv), &q, &why);
        // If parsing lets the arguments through, the second step has to refuse them. Both write to
        // the same string, so one check of the message serves for either.
        if (out == ParseOutcome::Run) {
            TagFile tf;
            EXPECT_FALSE(quickTagFile(&q, &tf, &why)) << b.error;
        }
        EXPECT_TRUE(why.contains(QLatin1String(b.error))) << why.toStdString();
    }
}

// The quick form's letters mean what they mean to mbpoll: -r from 1 (-0
// from 0), -a a list of stations, a poll every -l ms until -1; even parity
// unless -P; Modicon references when asked for, a hint when not.
TEST(QuickRead, TheLettersMeanWhatTheyMeanToMbpoll) {
    // The labels keep the numbering the user typed in, while the address is the wire one. They
    // step by the size of a value: 100, 102, 104 for f32. Bits carry over into the next register,
    // so 1.15 is followed by 2.0. Modicon references keep their own form, five or six digits, and
    // also choose the kind.
    const struct {
        std::initializer_list<const char*> argv;
        const char* address;  // of the first tag
        QList<int> stations;
        const char* labels;  // of the first three values
        int kind;
        bool once;
        int periodMs;
        char parity;
    } cases[] = {
        {{"-r", "1", "-c", "3"}, "0", {1}, "1 2 3", 5, false, 1000, 'E'},
        {{"-r", "1", "-0", "-c", "3"}, "1", {1}, "1 2 3", 5, false, 1000, 'E'},
        {{"-r", "100", "-c", "3", "--format", "f32", "-1"},
         "99",
         {1},
         "100 102 104",
         5,
         true,
         1000,
         'E'},
        {{"-r", "1.15", "-c", "3", "--kind", "holdingBit", "-l", "250"},
         "0.15",
         {1},
         "1.15 2.0 2.1",
         3,
         false,
         250,
         'E'},
        {{"-a", "1,2,5", "-r", "10", "-P", "none", "--once"},
         "9",
         {1, 2, 5},
         "10 11 12",
         5,
         true,
         1000,
         'N'},
        {{"-a", "3:5", "-r", "10"}, "9", {3, 4, 5}, "10 11 12", 5, false, 1000, 'E'},
        {{"-r", "400001", "--modicon", "-c", "3"},
         "0",
         {1},
         "400001 400002 400003",
         5,
         false,
         1000,
         'E'},
        {{"-r", "30011", "--modicon", "-a", "4"},
         "10",
         {4},
         "30011 30012 30013",
         4,
         false,
         1000,
         'E'},
        {{"-r", "2", "--kind", "coil", "--write", "1"}, "1", {1}, "2 3 4", 0, true, 1000, 'E'},
    };
    for (const auto& c : cases) {
        HostOptions o;
        QString error;
        ASSERT_EQ(parseHostOptions(args(c.argv), &o, &error), ParseOutcome::Run)
            << error.toStdString();
        TagFile f;
        ASSERT_TRUE(quickTagFile(&o, &f, &error)) << error.toStdString();
        const std::string where = args(c.argv).join(QLatin1Char(' ')).toStdString();
        // Each station gets its own tag, in the order given; 3:5 expands to 3, 4 and 5, so that
        // row makes three tags.
        ASSERT_EQ(f.tags.size(), c.stations.size()) << where;
        QList<int> stations;
        for (const Tag& t : f.tags) {
            stations << t.station;
            EXPECT_EQ(t.address, QLatin1String(c.address)) << where;
            EXPECT_EQ(t.kind, c.kind) << where;
        }
        EXPECT_EQ(stations, c.stations) << where;
        // Only a list of stations switches the driver to a station per tag. A single one becomes
        // the driver's default station, which the next line checks.
        EXPECT_EQ(f.driver.perStation, c.stations.size() > 1) << where;
        if (c.stations.size() == 1) EXPECT_EQ(f.driver.defaultStation, c.stations[0]) << where;
        // Labels are asked for by value index, and the first three are enough to show both the
        // start and the step.
        const QString labels =
            QStringList{o.quick->label(0), o.quick->label(1), o.quick->label(2)}.join(
                QLatin1Char(' '));
        EXPECT_EQ(labels, QLatin1String(c.labels)) << where;
        EXPECT_EQ(o.once, c.once) << where;
        EXPECT_EQ(o.scanIntervalMs, c.periodMs) << where;
        EXPECT_EQ(f.port.parity, c.parity) << where;
        if (c.stations.size() > 1) {
            // Tags that differ only in station still need distinct names, because writes pick
            // their tag by name.
            QSet<QString> names;
            for (const Tag& t : f.tags) names << t.name;
            EXPECT_EQ(names.size(), f.tags.size()) << where;
        }
    }
    // Writes go to every station's tag.
    HostOptions w;
    QString error;
    ASSERT_EQ(parseHostOptions(args({"-a", "1,2", "-r", "5", "--write", "7"}), &w, &error),
              ParseOutcome::Run);
    TagFile f;
    ASSERT_TRUE(quickTagFile(&w, &f, &error)) << error.toStdString();
    // The one unnamed value becomes a write for each tag, and the suffix @1 or @2 tells the two
    // stations apart.
    EXPECT_EQ(w.writes,
              (QStringList{QStringLiteral("holding:5@1=7"), QStringLiteral("holding:5@2=7")}));

    // The messages must help the user on: a six-digit reference suggests --modicon, and a 0 where
    // counting starts at 1 points to -0. Stations run from 1 to 247, so 0 is refused, and so is
    // 5-3, since a range is written with a colon. The last rows give quick-read options together
    // with a tag file.
    const struct {
        std::initializer_list<const char*> argv;
        const char* error;
    } bad[] = {
        {{"-r", "400001"}, "add --modicon"},
        {{"-r", "300011"}, "add --modicon"},
        {{"-r", "0"}, "-0 counts from 0"},
        {{"-r", "1", "-a", "0"}, "stations 1..247"},
        {{"-r", "1", "-a", "1,x"}, "stations 1..247"},
        {{"-r", "1", "-a", "5-3"}, "stations 1..247"},
        {{"-r", "1", "-0", "--one-based"}, "give one"},
        {{"-r", "400001", "--modicon", "-0"}, "without -0"},
        {{"-r", "400001", "--modicon", "--kind", "input"}, "holding register reference"},
        {{"t.json", "-0"}, "quick read"},
        {{"t.json", "-l", "100"}, "quick read"},
        {{"t.json", "--modicon"}, "quick read"},
    };
    for (const auto& b : bad) {
        HostOptions q;
        QString why;
        // As in the test above, the refusal may come from either step, with its message in the
        // same string.
        if (parseHostOptions(args(b.argv), &q, &why) == ParseOutcome::Run) {
            TagFile tf;
            EXPECT_FALSE(quickTagFile(&q, &tf, &why)) << b.error;
        }
        EXPECT_TRUE(why.contains(QLatin1String(b.error))) << why.toStdString();
        // The message comes without the program name in front, so a caller can add its own prefix
        // without doubling it.
        EXPECT_FALSE(why.startsWith(QLatin1String("rtuhost"))) << why.toStdString();
    }
}

}  // namespace
