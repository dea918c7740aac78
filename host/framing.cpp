/*
 * Works out from raw reply bytes where a Modbus RTU frame ends and whether it is a refusal.
 * replyState is called again as bytes arrive: it tries the five-byte exception first, then asks
 * ownReplyLength for the length the frame's own head announces. replyFrameAt does the same for a
 * frame at an offset, without knowing the request, so there the check sum has to confirm the
 * guess. Nothing is kept between calls, and a length of 0 means "not known yet".
 */
#include "framing.h"

// Covers the first `count` bytes, or fewer if the array is shorter. Run over a whole frame with
// its check sum, low byte first, it gives 0, which replyFrameAt relies on.
uint16_t modbusCrc(const QByteArray& bytes, int count) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < count && i < bytes.size(); ++i) {
        crc ^= uint8_t(bytes[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

namespace {

// Looks only at the first five bytes, so more may follow; isExceptionReply adds the exact size.
// For function 3 the second byte must be 0x83.
bool exceptionPrefix(const QByteArray& bytes, int station, int function) {
    if (bytes.size() < 5 || uint8_t(bytes[0]) != uint8_t(station)) return false;
    const uint8_t f = uint8_t(bytes[1]);
    if ((f & 0x80) == 0) return false;
    if (function >= 0 && f != uint8_t((function | 0x80) & 0xFF)) return false;
    const uint16_t crc = modbusCrc(bytes, 3);
    return uint8_t(bytes[3]) == (crc & 0xFF) && uint8_t(bytes[4]) == (crc >> 8);
}

// Read device identification (MEI type 14): eight bytes to the object
// count, then each object's id, length and value; 0 until the last one is in.
int deviceIdReplyLength(const QByteArray& bytes, int expected) {
    if (bytes.size() < 3) return 0;
    // Another MEI type has no object list to walk, so the caller's length stands.
    if (uint8_t(bytes[2]) != 0x0E) return expected;
    if (bytes.size() < 8) return 0;
    int at = 8;
    for (int k = uint8_t(bytes[7]); k > 0; --k) {
        if (bytes.size() < at + 2) return 0;
        // One object with a value of 5 bytes moves `at` from 8 to 15, and the two check sum bytes
        // make 17. The value itself need not have arrived.
        at += 2 + uint8_t(bytes[at + 1]);
    }
    return at + 2;
}

}  // namespace

bool isExceptionReply(const QByteArray& bytes, int station, int function) {
    return bytes.size() == 5 && exceptionPrefix(bytes, station, function);
}

int exceptionCodeOf(const QByteArray& bytes, int station, int function) {
    return isExceptionReply(bytes, station, function) ? uint8_t(bytes[2]) : 0;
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

QString exceptionText(int code) {
    return QStringLiteral("exception %1 (%2)").arg(code).arg(exceptionName(code));
}

int ownReplyLength(const QByteArray& bytes, int expectedLength, int station, int function) {
    // An unknown length of -1 becomes 0, so replyState keeps waiting.
    const int expected = expectedLength > 0 ? expectedLength : 0;
    if (function < 0) return expected;
    if (bytes.size() < 2) return 0;
    if (uint8_t(bytes[0]) != uint8_t(station) || uint8_t(bytes[1]) != uint8_t(function))
        return expected;
    switch (function) {
        case 1:
        case 2:
        case 3:
        case 4:
            // Address, function, count and two check sum bytes make the 5: ten registers give a
            // count of 20 and a reply of 25 bytes.
            return bytes.size() < 3 ? 0 : 5 + uint8_t(bytes[2]);
        case 5:
        case 6:
        case 15:
        case 16:
            return 8;
        case 17:  // report server id: a byte count
            return bytes.size() < 3 ? 0 : 5 + uint8_t(bytes[2]);
        case 43:
            return deviceIdReplyLength(bytes, expected);
        default:
            return expected;
    }
}

ReplyState replyState(const QByteArray& bytes, int expectedLength, int station, int function,
                      int* length) {
    // The first five bytes decide: a real reply of the same station and
    // function never has the top bit of its function set.
    if (exceptionPrefix(bytes, station, function)) {
        if (length != nullptr) *length = 5;
        return ReplyState::Exception;
    }
    const int own = ownReplyLength(bytes, expectedLength, station, function);
    // Only the length is tested here, not the check sum. Bytes beyond `own` stay in the array, and
    // the caller splits them off by *length.
    if (own > 0 && bytes.size() >= own) {
        if (length != nullptr) *length = own;
        return ReplyState::Complete;
    }
    return ReplyState::NeedMore;
}

int replyFrameAt(const QByteArray& bytes, int at) {
    const int left = bytes.size() - at;
    // Five bytes is the shortest frame, and having them makes the reads at `at` + 1 and `at` + 2
    // valid.
    if (at < 0 || left < 5) return 0;
    const int function = uint8_t(bytes[at + 1]);
    int length = 0;
    if (function & 0x80)
        length = 5;
    else if ((function >= 1 && function <= 4) || function == 17)
        length = 5 + uint8_t(bytes[at + 2]);
    else if (function == 43)
        length = deviceIdReplyLength(bytes.mid(at), 0);
    else if (function == 5 || function == 6 || function == 8 || function == 15 || function == 16)
        length = 8;  // of function 8 only the echo of two data bytes (line checks)
    // Covers an unlisted function, an object list that is still open and a frame that is cut off.
    if (length == 0 || length > left) return 0;
    return modbusCrc(bytes.mid(at, length), length) == 0 ? length : 0;
}

bool looksLikeModbusTcp(const QByteArray& bytes) {
    const int n = int(bytes.size());
    // Header (7 bytes) and at least a function code and one byte.
    if (n < 9 || bytes[2] != 0 || bytes[3] != 0) return false;
    const int length = (quint8(bytes[4]) << 8) | quint8(bytes[5]);
    // The length field counts from the seventh byte on: a frame of 11 bytes must say 5.
    if (length != n - 6) return false;
    const uint16_t crc = uint16_t(quint8(bytes[n - 2]) | (quint8(bytes[n - 1]) << 8));
    // An RTU frame can have the same bytes in these places by chance; its good check sum rules it
    // out.
    return modbusCrc(bytes, n - 2) != crc;
}
