/*
 * Sends Modbus TCP frames over the connection of TcpLine and picks the matching reply out of the
 * byte stream. writeFrame() notes the request's transaction and the time; receive() collects bytes
 * in buffer_, cuts whole frames off its front with frameLength() and returns the first that
 * carries this transaction. Its timeout counts from that send. Bytes behind a reply stay in
 * buffer_, and readAvailable() hands them out ahead of new ones.
 */
#include "modbustcpline.h"

#include <algorithm>

namespace {

constexpr int kMbapLength = 7;
constexpr int kMaxLengthField = 254;  // the unit identifier and the longest PDU

}  // namespace

// The length field counts what follows it, so a frame is 6 bytes longer: a field of 6 makes 12
// bytes, and with 11 of them there the result is 0. The header is checked first, so a wrong one
// gives -1 without waiting for its body.
int ModbusTcpLine::frameLength(const QByteArray& bytes) {
    if (bytes.size() < 6) return 0;
    const int protocol = uint8_t(bytes[2]) << 8 | uint8_t(bytes[3]);
    const int length = uint8_t(bytes[4]) << 8 | uint8_t(bytes[5]);
    if (protocol != 0 || length < 2 || length > kMaxLengthField) return -1;
    return bytes.size() >= 6 + length ? 6 + length : 0;
}

bool ModbusTcpLine::open(QString* error, QString* warning) {
    buffer_.clear();
    return TcpLine::open(error, warning);
}

bool ModbusTcpLine::reconnect(QString* error) {
    // Bytes of the old connection must not be taken for the start of a frame on the new one.
    buffer_.clear();
    return TcpLine::reconnect(error);
}

QByteArray ModbusTcpLine::readAvailable() {
    QByteArray got = buffer_ + TcpLine::readAvailable();
    buffer_.clear();
    return got;
}

bool ModbusTcpLine::writeFrame(const QByteArray& frame) {
    transaction_ = frame.left(2);
    if (!TcpLine::writeFrame(frame)) return false;
    sentUs_ = nowUs();
    return true;
}

Line::Reply ModbusTcpLine::receive(int, int, int, int timeoutMs, int) {
    Reply r;
    const qint64 deadline = sentUs_ + qint64(timeoutMs) * 1000;
    // A reply that has begun gets the silence floor beyond the timeout for
    // its rest (a frame split across segments).
    const qint64 restUs = std::max<qint64>(qint64(silenceFloorMs()) * 1000, 1000);
    qint64 firstUs = -1;
    for (;;) {
        const QByteArray got = TcpLine::readAvailable();
        if (!got.isEmpty() && firstUs < 0) firstUs = nowUs();
        buffer_ += got;
        int length;
        while ((length = frameLength(buffer_)) > 0) {
            const QByteArray frame = buffer_.left(length);
            buffer_.remove(0, length);
            if (frame.left(2) != transaction_) {
                ++r.late;
                r.lateBytes += frame;
                // Bytes behind the late frame begin another one, timed from now; with none, the
                // next arrival sets the time.
                firstUs = buffer_.isEmpty() ? -1 : nowUs();
                continue;
            }
            r.bytes = frame;
            r.firstByteMs = (firstUs - sentUs_) / 1000.0;
            // Function with its top bit set, then the code: an exception reply.
            r.end = length == kMbapLength + 2 && (uint8_t(frame[kMbapLength]) & 0x80) != 0
                        ? End::Exception
                        : End::Complete;
            r.waitedMs = (nowUs() - sentUs_) / 1000.0;
            return r;
        }
        if (length < 0) {
            // Not a frame: the stream cannot be followed; the session drains it.
            r.bytes = buffer_;
            buffer_.clear();
            r.end = End::Garbled;
            break;
        }
        const qint64 now = nowUs();
        // With a timeout of 1000 ms and a floor of 60 ms, a frame begun at 990 ms has until 1050
        // ms, one begun at 100 ms until 1000 ms.
        const qint64 until = buffer_.isEmpty() ? deadline : std::max(deadline, firstUs + restUs);
        if (now >= until) {
            r.end = buffer_.isEmpty() ? End::Timeout : End::Cut;
            r.bytes = buffer_;
            buffer_.clear();
            break;
        }
        const Wait w = waitForBytes(until - now);
        if (w == Wait::Interrupted) {
            r.end = End::Interrupted;
            break;
        }
        if (w == Wait::Lost || w == Wait::Error) {
            r.end = w == Wait::Lost ? End::Lost : End::Error;
            break;
        }
    }
    if (!r.bytes.isEmpty() && firstUs >= 0) r.firstByteMs = (firstUs - sentUs_) / 1000.0;
    r.waitedMs = (nowUs() - sentUs_) / 1000.0;
    return r;
}
