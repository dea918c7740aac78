/*
 * Builds the complete replies, CRC included, to the diagnostics echo and to read device
 * identification. isDeviceRequest must accept a frame first, because deviceReply indexes its bytes
 * without checking the size again. The texts come from an Identity that parseIdentity fills. No
 * state is kept between requests, so a master continues a long object list by naming the next
 * object itself.
 */
#include "device.h"

#include "frames.h"

namespace rtusim {
namespace {

constexpr uint8_t kDiagnostics = 0x08, kEncapsulated = 0x2B, kReadDeviceId = 0x0E;
constexpr int kMaxRtuFrame = 256;

QByteArray exception(const QByteArray& frame, int code) {
    QByteArray b;
    b.append(frame.at(0));
    b.append(char(uint8_t(frame.at(1)) | 0x80));
    b.append(char(code));
    appendCrc(b);
    return b;
}

QByteArray objectValue(const Identity& identity, int id) {
    return id < identity.objects.size() ? identity.objects.at(id).toUtf8() : QByteArray();
}

QByteArray identification(const QByteArray& frame, const Identity& identity) {
    const int readCode = uint8_t(frame.at(3));
    // Needs the 7 bytes isDeviceRequest demands: station, function, MEI type, read code, object id
    // and two CRC bytes.
    const int first = uint8_t(frame.at(4));
    if (readCode < 1 || readCode > 4) return exception(frame, 3);
    const int last = readCode == 1 ? 2 : readCode == 2 ? 6 : 0xFF;
    bool regular = false;
    for (int id = 3; id <= 6; ++id) regular = regular || !objectValue(identity, id).isEmpty();
    QByteArray b = frame.left(4);
    // Then the conformity level (with single objects), more follows, the
    // next object and the object count.
    b.append(char(regular ? 0x82 : 0x81));
    // Bytes 5 to 7 are patched by index below, so nothing may be inserted ahead of them.
    b.append(QByteArray(3, '\0'));
    int count = 0;
    if (readCode == 4) {
        const QByteArray v = objectValue(identity, first);
        if (v.isEmpty()) return exception(frame, 2);
        b.append(char(first));
        b.append(char(v.size()));
        b.append(v);
        count = 1;
    } else {
        // A first object the device does not have restarts at object 0.
        const int start = objectValue(identity, first).isEmpty() ? 0 : first;
        for (int id = start; id <= last && id < identity.objects.size(); ++id) {
            const QByteArray v = objectValue(identity, id);
            if (v.isEmpty()) continue;
            // Absent objects are skipped before this test, so the next id names one that exists:
            // with perReply 2 and objects 0 to 2 present, the reply carries 0 and 1 and byte 6
            // says 2.
            const bool full = identity.perReply > 0 && count == identity.perReply;
            if (full || b.size() + 2 + v.size() + 2 > kMaxRtuFrame) {
                b[5] = char(0xFF);
                b[6] = char(id);
                break;
            }
            b.append(char(id));
            b.append(char(v.size()));
            b.append(v);
            ++count;
        }
    }
    b[7] = char(count);
    appendCrc(b);
    return b;
}

}  // namespace

bool parseIdentity(const QString& text, Identity* identity) {
    const QStringList parts = text.split(QLatin1Char(';'));
    if (parts.size() < 3 || parts.size() > 7) return false;
    // Counted in UTF-8 bytes. At 200 the first object fits a reply, 8 + 2 + 200 + 2 = 212 of 256;
    // above 244 it would not, and the next id would repeat forever.
    for (const QString& p : parts)
        if (p.toUtf8().size() > 200) return false;
    identity->objects = parts;
    return true;
}

bool isDeviceRequest(const QByteArray& frame) {
    if (frame.size() < 4) return false;
    const uint8_t f = uint8_t(frame.at(1));
    return f == kDiagnostics || (f == kEncapsulated && frame.size() == 7);
}

QByteArray deviceReply(const QByteArray& frame, const Identity& identity) {
    if (uint8_t(frame.at(1)) == kDiagnostics) {
        // The echo returns the frame unchanged, so its CRC still holds.
        const bool returnQueryData = frame.size() >= 6 && frame.at(2) == 0 && frame.at(3) == 0;
        return returnQueryData ? frame : exception(frame, 1);
    }
    if (uint8_t(frame.at(2)) != kReadDeviceId) return exception(frame, 1);
    return identification(frame, identity);
}

}  // namespace rtusim
