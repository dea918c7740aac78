/*
 * Sets the driver up for a benchmark and plays the slave it talks to. configure() first drains
 * what the previous benchmark left, then refills the one port record and hands it to the library.
 * Draining plans an empty read list and answers the remaining requests with replies built here, so
 * it relies on replyFor() producing frames the driver accepts. The port record and the two flags
 * last for the whole process. Tag sets are generated from a seed, so runs can be compared.
 */
#include "support.h"

#include <random>

namespace bench {

#ifndef RTUMASTER_BENCH_ALLOC_HOOK
bool allocationCountAvailable() {
    return false;
}
uint64_t allocationCount() {
    return 0;
}
#endif

bool otherBlocksMade = false;

namespace {

// False until the first configure(), which keeps drainAll() from calling the library before it has
// been given a port record.
bool portSet = false;

// The Modbus RTU checksum: start value 0xFFFF, shifted right with polynomial 0xA001. The cast to
// uint8_t matters where char is signed, because a byte such as 0x81 would otherwise also flip the
// upper half.
uint16_t crc16(const QByteArray& bytes) {
    uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// The low byte goes first, as Modbus RTU requires: 0x1234 is sent as 34 12.
void appendCrc(QByteArray& frame) {
    const uint16_t crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
}

}  // namespace

// A static object, so the address given to SetComInfo stays valid until the process ends.
ComInfo& port() {
    static ComInfo info{};
    return info;
}

void drainAll() {
    if (!portSet) return;
    QList<HostVar> none;
    // Planned reads come round again for as long as they are planned, so they are removed first;
    // the loop then has an end. Its bound covers a driver that keeps sending all the same.
    ReCreatReadVarList(&none);
    for (int i = 0; i < 1000000; ++i) {
        const ComFrame* frame = ComCommunication();
        if (!frame) break;
        QByteArray reply = replyFor(*frame);
        DataCom(&reply, reply.size());
    }
}

void configure(int32_t perStation, int32_t writeMode, int32_t maxPerRequest) {
    // Must come before the record is overwritten, so that leftover requests are finished under the
    // settings they were made with.
    drainAll();
    ComInfo& info = port();
    info = ComInfo{};
    info.maxPerRequest = maxPerRequest;
    info.defaultStation = 1;
    info.retryLimit = 2;
    info.perStation = perStation;
    info.writeMode = writeMode;
    SetComInfo(&info);
    portSet = true;
}

// A read is answered with station, function code, byte count, patterned data (1, 8, 15, ...) and
// checksum. A request under 6 bytes gives an empty reply.
QByteArray replyFor(const ComFrame& frame) {
    const QByteArray& request = frame.bytes;
    if (request.size() < 6) return QByteArray();
    QByteArray reply;
    const uint8_t functionCode = uint8_t(request.at(1));
    if (functionCode >= 1 && functionCode <= 4) {
        reply.append(request.at(0));
        reply.append(request.at(1));
        reply.append(char(frame.dataLength & 0xFF));
        for (int i = 0; i < frame.dataLength; ++i) reply.append(char((i * 7 + 1) & 0xFF));
    } else {
        reply = request.left(6);  // writes are answered by their first six bytes
    }
    appendCrc(reply);
    return reply;
}

QByteArray exceptionReplyFor(const ComFrame& frame, int code) {
    QByteArray reply = frame.bytes.left(2);
    if (reply.size() < 2) return QByteArray();
    // The top bit of the function code marks an exception: 3 becomes 0x83.
    reply[1] = char(uint8_t(reply.at(1)) | 0x80);
    reply.append(char(code));
    appendCrc(reply);
    return reply;
}

HostVar hostVar(int kind, int station, const QString& address, int length) {
    HostVar v;
    v.kind = uint8_t(kind);
    v.station = uint8_t(station);
    v.addressText = address;
    v.length = length;
    return v;
}

QList<HostVar> realisticTags(int count, int stations, uint32_t seed) {
    // Share of each kind in a panel project, in percent: mostly holding
    // registers and coils, fewer bits of registers and 32-bit values.
    static const int kindWeights[8] = {15, 10, 5, 8, 15, 35, 4, 8};
    std::mt19937 rng(seed);
    // Plain remainders of mt19937 give the same numbers with any standard library, which the
    // standard distributions do not promise. Adding or reordering a draw changes the whole set.
    const auto below = [&](int n) { return int(rng() % uint32_t(n)); };
    const auto pickKind = [&] {
        // The weights add up to 100. A draw of 27 loses 15, then 10, and the remaining 2 is below
        // 5, so kind 2 is chosen.
        int w = below(100);
        for (int k = 0; k < 8; ++k) {
            if (w < kindWeights[k]) return k;
            w -= kindWeights[k];
        }
        return 5;
    };

    QList<HostVar> tags;
    tags.reserve(count);
    while (tags.size() < count) {
        const int kind = pickKind();
        const int station = 1 + below(stations);
        const int clusterSize = 4 + below(29);
        // A cluster has at most 32 tags, each moving on by at most 16 + 39 registers, so addresses
        // stay below 62000 and fit in 16 bits.
        int address = below(60000);
        int bit = 0;
        for (int j = 0; j < clusterSize && tags.size() < count; ++j) {
            int length = 1;
            QString text;
            switch (kind) {
                case KindCoil:
                case KindDiscreteInput:
                    length = below(10) == 0 ? 8 * (1 + below(2)) : 1;
                    text = QString::number(address);
                    address += length + (below(4) == 0 ? below(20) : 0);
                    break;
                case KindInputRegBit:
                case KindHoldingRegBit:
                    text = QStringLiteral("%1.%2").arg(address).arg(bit);
                    bit += 1 + below(3);
                    // Past bit 15 the cluster goes on at bit 0 of a later register: bit 14 plus a
                    // step of 3 does not become bit 17.
                    if (bit > 15) {
                        bit = 0;
                        address += 1 + (below(4) == 0 ? below(10) : 0);
                    }
                    break;
                case KindInputReg:
                case KindHoldingReg:
                    length = below(10) == 0 ? 2 + below(15) : 1;
                    text = QString::number(address);
                    address += length + (below(4) == 0 ? below(40) : 0);
                    break;
                default:
                    // Lengths and gaps are both even here, so values in a cluster stay aligned to
                    // its first address.
                    length = below(8) == 0 ? 4 + 2 * below(3) : 2;
                    text = QString::number(address);
                    address += length + (below(4) == 0 ? 2 * below(20) : 0);
                    break;
            }
            HostVar v = hostVar(kind, station, text, length);
            v.name = QStringLiteral("tag%1").arg(tags.size());
            tags.append(v);
        }
    }
    return tags;
}

}  // namespace bench
