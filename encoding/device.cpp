// The device requests of commissioning (diagnostics echo, report server id,
// read device identification) through the same checked request and reply
// view as reads and writes.
#include <algorithm>

#include "encoding/encoding.h"

namespace rtu {
namespace {

// FC 43 reply fields before the objects: MEI type, read code, conformity
// level, more follows, next object id, number of objects.
constexpr int kDeviceIdHeader = 6;
// Station, function, sub-function and CRC of an FC 8 frame besides its data.
constexpr int kEchoOverhead = 4 + kCrcLength;

// Every field but the result keeps its default, so a refusal carries no data and an exception code
// of 0.
DeviceAnswer refused(int32_t result) {
    DeviceAnswer a;
    a.result = result;
    return a;
}

// The sent frame is built again from the request and compared whole, so station, sub-function,
// data and CRC are all judged at once. A `reply` shorter than `length` fails the comparison, as
// left() then returns fewer bytes.
DeviceAnswer echoAnswer(const WireRequest& request, const QByteArray& reply, int32_t length) {
    const QByteArray sent = request.frame();
    if (length != sent.size()) return refused(ResultBadLength);
    if (reply.left(length) != sent) return refused(ResultBadReply);
    DeviceAnswer a;
    a.result = ResultOk;
    // The frames are equal here, so the request's own words are the echoed ones.
    a.data = request.values();
    return a;
}

DeviceAnswer serverIdAnswer(const ReplyView& view) {
    // The count must cover exactly the bytes up to the CRC. A view without a byte count holds -1
    // and is refused here too.
    if (view.byteCount < 1 || view.byteCount != view.valueBytes) return refused(ResultBadLength);
    DeviceAnswer a;
    a.result = ResultOk;
    a.data = QByteArray(reinterpret_cast<const char*>(view.values), view.valueBytes);
    return a;
}

DeviceAnswer identificationAnswer(const WireRequest& request, const ReplyView& view) {
    const uint8_t* f = view.fields();
    const int32_t n = view.fieldBytes();
    // Must come before any f[...]: for a view without values, fields() is null and fieldBytes() is
    // 0.
    if (n < kDeviceIdHeader) return refused(ResultBadLength);
    const int readCode = f[1], more = f[3], count = f[5];
    if (f[0] != kMeiReadDeviceId || readCode != request.start()) return refused(ResultBadReply);
    // A set more-follows flag is refused for a one-object read, which has nothing to continue.
    if (more != 0 && (more != kDeviceIdMoreFollows || readCode == kDeviceIdOneObject))
        return refused(ResultBadReply);
    // The objects must fill the reply exactly, as many as it says.
    int32_t at = kDeviceIdHeader;
    for (int k = 0; k < count; ++k) {
        // The first test guards the read of the length byte in the second. With n = 11 and one
        // object of 3 value bytes, at goes from 6 to 6 + 2 + 3 = 11 and ends on n.
        if (at + 2 > n || at + 2 + f[at + 1] > n) return refused(ResultBadLength);
        at += 2 + f[at + 1];
    }
    if (at != n) return refused(ResultBadLength);
    DeviceAnswer a;
    a.result = ResultOk;
    a.conformity = f[2];
    a.moreFollows = more;
    a.nextObjectId = f[4];
    a.objectCount = count;
    a.data = QByteArray(reinterpret_cast<const char*>(f + kDeviceIdHeader), n - kDeviceIdHeader);
    return a;
}

}  // namespace

// The arguments are checked at full width before they are narrowed, and `out` is written only once
// all checks have passed, so a refusal leaves it as it was.
bool WireRequest::makeDevice(int64_t station, uint8_t function, int64_t code, int64_t objectId,
                             const QByteArray& data, WireRequest& out) {
    if (station < 1 || station > kMaxStation) return false;
    switch (function) {
        case kFcDiagnostics:
            if (code != kDiagReturnQueryData || data.isEmpty() || data.size() % 2 != 0 ||
                data.size() > 2 * kMaxEchoWords)
                return false;
            break;
        case kFcReportServerId:
            if (!data.isEmpty()) return false;
            // Whatever the caller passed is dropped, as this request has no fields to carry it.
            code = objectId = 0;
            break;
        case kFcEncapsulatedInterface:
            if (code < kDeviceIdBasic || code > kDeviceIdOneObject || objectId < 0 ||
                objectId > 0xFF || !data.isEmpty())
                return false;
            break;
        default:
            return false;
    }
    out.station_ = uint8_t(station);
    out.function_ = function;
    out.start_ = uint16_t(code);
    // Counts words for the echo, so 4 data bytes give 2; otherwise it holds the object id.
    out.quantity_ = function == kFcDiagnostics ? uint16_t(data.size() / 2) : uint16_t(objectId);
    out.values_ = data;
    return true;
}

// Must agree with what writeDeviceBody() writes for each function, since that method checks no
// bounds.
int WireRequest::deviceBodyLength() const {
    switch (function_) {
        case kFcDiagnostics:
            return 4 + values_.size();
        case kFcEncapsulatedInterface:
            return 5;
        default:
            return 2;
    }
}

void WireRequest::writeDeviceBody(char* f) const {
    f[0] = char(station_);
    f[1] = char(function_);
    if (function_ == kFcDiagnostics) {
        f[2] = char(start_ >> 8);
        f[3] = char(start_ & 0xFF);
        std::copy(values_.constBegin(), values_.constEnd(), f + 4);
    } else if (function_ == kFcEncapsulatedInterface) {
        f[2] = char(kMeiReadDeviceId);
        f[3] = char(start_);
        // Fits one byte, because makeDevice() holds the object id to 0..255.
        f[4] = char(quantity_);
    }
}

// Two echoed words make 6 + 4 = 10 bytes.
int32_t deviceReplyLength(const WireRequest& request) {
    return request.function() == kFcDiagnostics ? kEchoOverhead + request.values().size() : -1;
}

DeviceAnswer judgeDeviceReply(const WireRequest& request, const QByteArray& reply, int32_t length) {
    if (length <= 0 || !request.isDevice()) return refused(ResultNoReply);
    const ReplyView view = parseReply(reply, length);
    // parseReply() judges nothing itself, so CRC and station are settled before any other field is
    // believed.
    if (!view.crcOk || view.station != request.station()) return refused(ResultBadReply);
    if (view.function == (request.function() | kExceptionFlag)) {
        // Only a 5-byte reply yields an exception code; the flag on any other length is refused
        // without one.
        if (!view.isException()) return refused(ResultBadLength);
        // Shares its result with the length refusals; exceptionCode carries the difference.
        DeviceAnswer a = refused(ResultBadLength);
        a.exceptionCode = view.exceptionCode;
        return a;
    }
    if (view.function != request.function()) return refused(ResultBadReply);
    switch (request.function()) {
        case kFcDiagnostics:
            return echoAnswer(request, reply, length);
        case kFcReportServerId:
            return serverIdAnswer(view);
        // Only FC 43 gets here, since isDevice() has turned away all functions but these three.
        default:
            return identificationAnswer(request, view);
    }
}

}  // namespace rtu
