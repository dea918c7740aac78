// The tag file: port settings, driver switches and the tag list, read from a
// JSON document (with // and /* */ comments allowed) and checked field by field
// so that a mistake is reported with the file, the field and what was expected.
#ifndef RTUHOST_TAGFILE_H
#define RTUHOST_TAGFILE_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <cstdint>
#include <optional>

#include "planoptions.h"

enum class TagFormat { Bit, U16, S16, Hex, U32, S32, F32, U64, S64, F64 };

// How the registers of a 32- or 64-bit value are ordered on the wire, named by
// the bytes of the value from the most significant (A): ABCD registers high
// first with their high byte first; CDAB registers low first; BADC the bytes
// swapped in each register; DCBA both (fully little-endian). For a 64-bit
// value CDAB reverses the order of all four registers.
enum class WordOrder { ABCD, CDAB, BADC, DCBA };

struct PortSettings {
    QString device = QStringLiteral("/dev/ttyUSB0");
    int baud = 19200;
    char parity = 'N';  // 'N', 'E' or 'O'
    int dataBits = 8;
    int stopBits = 1;
    int responseTimeoutMs = 200;
};

struct DriverSettings {
    int maxPerRequest = 32;
    int retryLimit = 2;
    int defaultStation = 1;
    bool perStation = false;
    int writeMode = 2;
    bool encapsulated = false;
    int localOrigin = 0;
};

struct Tag {
    QString name;
    int kind = 5;
    int station = 1;  // as written; the driver uses defaultStation in flat mode; 0: broadcast
    QString address;  // address text handed to the driver
    int length = 1;   // bits for kinds 0..3, registers for kinds 4..7
    TagFormat format = TagFormat::U16;
    WordOrder order = WordOrder::ABCD;
    double scale = 1;  // shown value = raw x scale + offset
    double offset = 0;
    QString reference;  // the address as written when it is not `address` (a Modicon reference)

    bool scaled() const { return scale != 1 || offset != 0; }
    bool fc16 = false;      // a write of one register goes as FC 16 (slaves that refuse FC 6)
    bool writable = false;  // a gateway may write it (--write does not ask)
};

// The MQTT gateway's settings (all optional in the file; the command line
// overrides them). The broker's user name and password are not among them:
// they come from credentialsFile or the environment.
struct MqttSettings {
    QString url;       // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: no gateway
    QString prefix;    // empty: from the line
    QString clientId;  // empty: from the machine and the line
    QString caFile, certFile, keyFile;
    QString credentialsFile;
    int everyS = 60;  // a value is published at least this often
    int statsS = 60;  // the statistics this often
    bool discovery = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");
};

struct TagFile {
    PortSettings port;
    DriverSettings driver;
    PlanSection plan;
    bool modicon = false;  // addresses are Modicon references (40001: holding register 0)
    QList<Tag> tags;
    MqttSettings mqtt;
};

// Reads and checks `path`. On failure returns false and sets `error` to a
// one-line message that starts with the file name.
bool loadTagFile(const QString& path, TagFile* out, QString* error);

// One tag object as in the file's "tags" array, checked the same way; `where`
// names it in the error ("tags[3]"), which starts with `file`.
bool parseTagObject(const QJsonObject& object, const QString& file, const QString& where,
                    const DriverSettings& driver, bool modicon, Tag* out, QString* error);

const char* kindName(int kind);
const char* formatName(TagFormat format);
const char* orderName(WordOrder order);
std::optional<WordOrder> parseOrder(const QString& text);
// Registers behind one shown value: 1 for bits and 16-bit formats, 2 or 4.
int registersPerValue(const Tag& tag);
std::optional<int> parseKind(const QString& text);
std::optional<TagFormat> parseFormat(const QString& text);
// "none", "even", "odd" or N, E, O in either case, as 'N', 'E' or 'O'.
std::optional<char> parseParity(const QString& text);
bool isBitKind(int kind);
bool isPairKind(int kind);
bool isWritableKind(int kind);
// A tag of station 0 is written to every station at once and never read.
inline bool isBroadcastTag(const Tag& tag) {
    return tag.station == 0;
}

// Values of a tag in the driver's byte order (bits one byte each, registers
// low byte first, pairs least significant byte first).
int tagItemCount(const Tag& tag);   // the count argument of Get/SetRegisterData
int tagValueCount(const Tag& tag);  // values shown: bits, registers or pairs

// One decoded value, kept as text for the table and as a JSON fragment.
struct TagValue {
    QString text;
    QString json;
};
QList<TagValue> decodeValues(const Tag& tag, const QByteArray& bytes);
// The values as JSON (a number, a string or an array of them) appended to
// *out, the same text decodeValues gives; whole numbers and bits go without
// a string per value, since the output of every scan holds them all.
void appendJsonValues(const Tag& tag, const QByteArray& bytes, QString* out);
// A whole number in decimal appended to *out, without a string of its own.
void appendInteger(QString* out, qint64 value);

// Parses "v" or "v1,v2,..." (exactly tagValueCount values) per the tag's
// format into bytes and the count to hand to SetRegisterData. A scaled tag
// takes the shown value and rounds it back to the raw one; a value whose raw
// form does not fit the format is refused, and so are nan and inf unless
// `allowNonfinite` (a float then takes them as they are).
bool encodeValues(const Tag& tag, const QString& text, QByteArray* bytes, int* count,
                  QString* error, bool allowNonfinite = false);

#endif
