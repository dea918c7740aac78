// The reply path at volume: the driver object put back into the state of a
// new one before each input (fuzz_support.h; an input costs microseconds),
// one request the input describes (any list, kind, station, address,
// length, origin, framing: RTU, encapsulated or Modbus TCP), then up to
// eight exchanges answered with the right reply as it is or with its
// station, function, byte count or a data byte changed, cut, lengthened, an
// exception, noise or nothing; a Modbus TCP reply also with the transaction
// of an earlier try (late) or another protocol identifier.
//
// Checks: every frame is one the protocol allows and the request asked for
// (station, range, quantity, function: fuzz_support.h); a reply whose
// station, function, byte count or CRC is not the request's, or an
// exception, is never accepted, nor a Modbus TCP reply of another
// transaction (a late one counts no try); an accepted plain read leaves the
// reply's registers in the image.
#include "fuzz_support.h"

namespace {

using fuzz::pickInt;

int word(const QByteArray& b, int at) {
    return (uint8_t(b.at(at)) << 8) | uint8_t(b.at(at + 1));
}

// The driver (fuzz_support.h) and its port record.
Modbus_RTU_Master* driver = nullptr;
ComInfo info;

PlcVar pickRequest(FuzzedDataProvider& in) {
    PlcVar var;
    var.requesterId = in.ConsumeIntegralInRange<int32_t>(-1, 13);
    var.jobId = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    var.direction = in.ConsumeBool() ? 1 : 0;
    var.framing = info.encapsulated;
    var.origin =
        in.ConsumeIntegralInRange<int>(0, 4) == 0 ? info.localOrigin + 1 : info.localOrigin;
    var.kind = pickInt(in, 0, 7);
    var.station = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? pickInt(in, 0, 260)
                                                            : in.ConsumeIntegralInRange<int>(1, 3);
    var.address = pickInt(in, 0, 66000);
    // Long enough for several frames, short enough that building frames
    // nobody answers does not cost the input its speed.
    var.length = pickInt(in, -2, 300);
    if (var.length > 300) var.length = var.length % 300;
    // Now and then a record that carries the read-step mark of a bit write,
    // which only the driver may treat as one.
    var.rmwStep = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? -1 : 0;
    var.addressText = QString::number(var.address);
    var.data = fuzz::pickBytes(in, 64);
    return var;
}

enum Change { AsIs, Station, Function, ByteCount, DataByte, Cut, Longer, Exception, Noise, None };

// One exchange of the Modbus TCP framing: the good reply of the frame's
// transaction, or that reply changed.
void tcpExchange(const ComFrame& frame, FuzzedDataProvider& in) {
    DriverInternals d(*driver);
    QByteArray reply = fuzz::goodTcpReply(frame, info, in);
    const bool read = frame.var.direction == 0;
    const int n = reply.size();
    if (read && n >= 9 && n - 9 <= 255) reply[8] = char(n - 9);
    bool mustFail = false, late = false, asIs = false;
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
            asIs = true;
            break;
        case 1:  // unit, function, byte count (an echo's address), protocol
        case 2:
        case 3:
        case 4:
            if (n >= 12 || (n >= 9 && read)) {
                static const int at[] = {6, 7, 8, 3};
                const int where = at[in.ConsumeIntegralInRange<int>(0, 3)];
                reply[where] =
                    char(uint8_t(reply.at(where)) + in.ConsumeIntegralInRange<uint8_t>(1, 255));
                mustFail = frame.replyLength == n;
            }
            break;
        case 5: {  // a header or echo byte; a read's values carry no check
            const int limit = read ? 9 : n;
            if (n >= 9) {
                const int at = in.ConsumeIntegralInRange<int>(0, limit - 1);
                reply[at] = char(reply.at(at) ^ 0x5A);
                mustFail = frame.replyLength == n;
            }
            break;
        }
        case 6:  // the same reply under an earlier try's transaction
            if (n >= 8 && d.transactionsSent > 1) {
                const int back = in.ConsumeIntegralInRange<int>(
                    1, int(std::min<uint32_t>(d.transactionsSent - 1, 5)));
                rtu::stampTransaction(reply, uint16_t(d.lastTransaction - back));
                mustFail = late = frame.replyLength == n;
            }
            break;
        case 7:
            reply.truncate(in.ConsumeIntegralInRange<int>(0, std::max(0, n - 1)));
            break;
        case 8:
            reply += fuzz::pickBytes(in, 8) + char(0);
            break;
        case 9:  // an exception reply of this transaction
            if (n >= 8) {
                reply.truncate(9);
                reply[5] = 3;
                reply[7] = char(uint8_t(reply.at(7)) | 0x80);
                reply[8] = char(in.ConsumeIntegralInRange<uint8_t>(1, 11));
                mustFail = true;
            }
            break;
        case 10:
            reply = fuzz::pickBytes(in, 300);
            break;
        default:
            reply.clear();
            break;
    }
    const int32_t count = in.ConsumeIntegralInRange<int>(0, 7) == 0
                              ? fuzz::pickCount(in, reply.size())
                              : int32_t(reply.size());
    if (count != reply.size()) mustFail = late = false;
    const ComFrame sent = frame;
    const int32_t triesBefore = info.retryCount;
    const int32_t lateBefore = d.lateForHead;
    const PlcVar* result = driver->handleReply(&reply, count);
    FUZZ_CHECK(result == driver->currentRecord());
    const bool accepted = result->result == ResultOk || result->result == ResultForeignOk;
    if (mustFail) FUZZ_CHECK(!accepted || sent.replyLength == 0);
    // A late reply leaves the try in flight: no try counted, the same frame.
    if (late && sent.replyLength != 0 && lateBefore < Modbus_RTU_Master::kMaxLatePerTry) {
        FUZZ_CHECK(result->result == ResultRetry && info.retryCount == triesBefore);
        FUZZ_CHECK(!d.pendingFrameList.isEmpty() && d.pendingFrameList.first().bytes == sent.bytes);
    }
    const int function = sent.bytes.size() >= 12 ? uint8_t(sent.bytes.at(7)) : 0;
    if (accepted && read && !info.perStation && sent.var.origin == info.localOrigin && asIs &&
        count == reply.size() && sent.replyLength == reply.size() &&
        (function == 3 || function == 4)) {
        const int start = word(sent.bytes, 8);
        const int quantity = word(sent.bytes, 10);
        const uint8_t* area = d.image.registerArea(function == 3 ? KindHoldingReg : KindInputReg);
        if (int(reply.size()) == 9 + 2 * quantity)
            for (int i = 0; i < quantity; ++i) {
                FUZZ_CHECK(area[2 * (start + i)] == uint8_t(reply.at(10 + 2 * i)));
                FUZZ_CHECK(area[2 * (start + i) + 1] == uint8_t(reply.at(9 + 2 * i)));
            }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    ComInfo picked = fuzz::pickComInfo(in);
    // Mostly the flat image; station blocks cost a fresh image each time.
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) picked.perStation = 0;
    info = picked;
    driver = fuzz::makeDriver(info, fuzz::Completions::Checked);
    if (!info.encapsulated && in.ConsumeIntegralInRange<int>(0, 2) == 0) {
        PlanOptions o{};
        o.size = sizeof o;
        o.modbusTcp = 1;
        o.multipleCoils = in.ConsumeBool();
        driver->setPlanOptions(&o);
    }

    PlcVar var = pickRequest(in);
    const int list = in.ConsumeIntegralInRange<int>(0, 4);
    switch (list) {
        case 0:
            driver->addCyclicRead(var);
            break;
        case 1:
            var.direction = 0;
            driver->queueOnceRead(var, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0);
            break;
        case 2:
            var.direction = 1;
            driver->queueWrite(var, in.ConsumeIntegralInRange<int32_t>(0, 1));
            break;
        default: {  // a screen's write in queued mode
            info.writeMode = 2;
            int32_t count = pickInt(in, -1, 130);
            if (count > 300) count %= 300;
            driver->setRegisterData(var.name, var.kind, fuzz::pickText(in), var.station,
                                    fuzz::pickBytes(in, 300), count, var.requesterId, var.jobId);
            break;
        }
    }

    for (int step = 0; step < 8; ++step) {
        // Every frame is one the wire allows, and a request just encoded
        // covers its entry (fuzz_support.h).
        ComFrame* frame = fuzz::nextCheckedFrame(*driver, info);
        if (!frame) {
            if (in.remaining_bytes() == 0) break;
            continue;  // an entry no frame carries was dropped; the next one may go
        }
        if (DriverInternals(*driver).framing == rtu::Framing::Tcp) {
            tcpExchange(*frame, in);
            continue;
        }
        const bool plain = !info.encapsulated;

        QByteArray reply = fuzz::goodReply(*frame, info, in);
        const bool read = frame->var.direction == 0;
        const int n = reply.size();
        // A plain read's reply carries the byte count asked for.
        if (plain && read && n >= 5 && n - 5 <= 255) {
            reply[2] = char(n - 5);
            rtu::sealWithCrc(reply, n - 2);
        }
        const Change change = Change(in.ConsumeIntegralInRange<int>(0, 9));
        bool mustFail = false;
        switch (change) {
            case AsIs:
                break;
            case Station:
            case Function:
            case ByteCount:
                if (n >= 5) {
                    const int at = change == Station ? 0 : change == Function ? 1 : 2;
                    const uint8_t delta = in.ConsumeIntegralInRange<uint8_t>(1, 255);
                    reply[at] = char(uint8_t(reply.at(at)) + delta);
                    rtu::sealWithCrc(reply, n - 2);
                    // An echo's byte 2 is an address byte, which must match too; a
                    // function changed to its exception form is refused.
                    mustFail = plain && frame->replyLength == n;
                }
                break;
            case DataByte:
                if (n >= 3) {
                    const int at = in.ConsumeIntegralInRange<int>(0, n - 3);
                    reply[at] = char(reply.at(at) ^ 0x5A);
                }
                mustFail = plain && n >= 3;
                break;
            case Cut:
                reply.truncate(in.ConsumeIntegralInRange<int>(0, std::max(0, n - 1)));
                break;
            case Longer:
                reply += fuzz::pickBytes(in, 8) + char(0);
                break;
            case Exception:
                if (n >= 2) {
                    reply.truncate(3);
                    reply[1] = char(uint8_t(reply.at(1)) | 0x80);
                    reply[2] = char(in.ConsumeIntegralInRange<uint8_t>(1, 11));
                    reply.append(2, '\0');
                    rtu::sealWithCrc(reply, 3);
                    mustFail = plain;
                }
                break;
            case Noise:
                reply = fuzz::pickBytes(in, 300);
                break;
            case None:
                reply.clear();
                break;
        }
        const int32_t count = in.ConsumeIntegralInRange<int>(0, 7) == 0
                                  ? fuzz::pickCount(in, reply.size())
                                  : int32_t(reply.size());
        if (count != reply.size()) mustFail = false;
        const ComFrame sent = *frame;
        const PlcVar* result = driver->handleReply(&reply, count);
        FUZZ_CHECK(result == driver->currentRecord());
        const bool accepted = result->result == ResultOk || result->result == ResultForeignOk;
        if (mustFail) FUZZ_CHECK(!accepted || sent.replyLength == 0);
        // An accepted plain read to the flat image of the port's own leaves
        // the reply's registers there.
        if (accepted && plain && read && !info.perStation && change == AsIs &&
            sent.var.origin == info.localOrigin && sent.replyLength == reply.size() &&
            uint8_t(sent.bytes.at(1)) >= 3 && uint8_t(sent.bytes.at(1)) <= 4) {
            const int start = word(sent.bytes, 2);
            const int quantity = word(sent.bytes, 4);
            const uint8_t* area = DriverInternals(*driver).image.registerArea(
                sent.bytes.at(1) == 3 ? KindHoldingReg : KindInputReg);
            for (int i = 0; i < quantity; ++i) {
                FUZZ_CHECK(area[2 * (start + i)] == uint8_t(reply.at(4 + 2 * i)));
                FUZZ_CHECK(area[2 * (start + i) + 1] == uint8_t(reply.at(3 + 2 * i)));
            }
        }
    }
    return 0;
}
