// The read planner.
//
// Choices made here:
// - A block maximum below 1 is planned as 1.
// - A variable longer than 65536 items is cut to 65536 items (no Modbus
//   memory is larger); all arithmetic that could leave 32 bits is done in 64
//   bits and stored as 32-bit two's complement.
// - Planned entries start with result 0.
// - Kinds above 7 can never be encoded, so both plans skip them.
// - A per-station group key is kind * 255 + station, so (kind 0, station 255)
//   and (kind 1, station 0) share a group. Where a shared key joins a bit
//   kind and a register kind, the kind of the variable that first produced
//   the key chooses the merge for the whole group.
#include "planning/planning.h"

#include "encoding/encoding.h"

#include <QtCore/QMap>

#include <algorithm>

namespace rtu {
namespace {

inline int64_t ceilDiv(int64_t t, int64_t d) { return t / d + ((t & (d - 1)) ? 1 : 0); }

void stableSortByAddress(QList<PlcVar>& chunks) {
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const PlcVar& a, const PlcVar& b) { return a.address < b.address; });
}

void wordMerge(const QList<PlcVar>& chunks, int64_t m, QList<PlcVar>& out) {
    int64_t b = 0, l = 0;
    bool open = false;
    for (const PlcVar& c : chunks) {
        const int64_t a = c.address, e = a + int64_t(c.length);
        if (open) {
            const int64_t blockEnd = b + l;
            if (a < blockEnd && e <= blockEnd) continue;
            const int64_t span = e - b;
            if (span <= m) {
                l = span;
                out.last().length = wrap32(l);
                continue;
            }
        }
        out.append(c);
        b = c.address;
        l = c.length;
        open = true;
    }
}

// `bitLength` gives a chunk's extent in bits.
template <typename BitLength>
void bitMerge(const QList<PlcVar>& chunks, int64_t m, BitLength bitLength, QList<PlcVar>& out) {
    int64_t b = 0, l = 0;
    bool open = false;
    for (const PlcVar& c : chunks) {
        const int64_t a = c.address, n = bitLength(c), e = a + n;
        if (open) {
            const int64_t blockEnd = b + 8 * l;
            if (a < blockEnd && e <= blockEnd) continue;
            const int64_t span = e - b;
            if (span <= m) {
                l = ceilDiv(span, 8);
                out.last().length = wrap32(l);
                continue;
            }
        }
        PlcVar entry = c;
        entry.address = wrap32(a / 8 * 8);
        entry.length = wrap32(ceilDiv(a % 8 + n, 8));
        out.append(entry);
        b = entry.address;
        l = entry.length;
        open = true;
    }
}

// Splits `count` items of `tmpl` into chunks of at most `m`, stepping the
// address by `m`.
void appendFlatChunks(const PlcVar& tmpl, int64_t count, int64_t m, QList<PlcVar>& area) {
    if (count <= m) {
        area.append(tmpl);
        return;
    }
    int64_t q = count / m;
    const int64_t r = count % m;
    if (r != 0) ++q;
    for (int64_t j = 0; j < q; ++j) {
        PlcVar c = tmpl;
        c.address = wrap32(int64_t(tmpl.address) + j * m);
        c.length = wrap32((j == q - 1 && r != 0) ? r : m);
        area.append(c);
    }
}

PlcVar makeTemplate(const PlanSettings& s) {
    PlcVar t;
    t.requesterId = 0;
    t.jobId = -1;
    t.direction = 0;
    t.framing = s.encapsulated;
    t.origin = s.localOrigin;
    t.result = 0;
    t.rmwStep = 0;
    t.reserved52 = 0;
    return t;
}

int32_t flatPlan(const QList<HostVar>& hostVars, const PlanSettings& s, int32_t n,
                 QList<PlcVar>& out) {
    enum { Coils, Discretes, Inputs, Holdings };
    QList<PlcVar> areas[4];
    PlcVar tmpl = makeTemplate(s);
    for (const HostVar& hv : hostVars) {
        const int32_t a = plcAddressToFlat(hv.kind, hv.addressText);
        if (a < 0 || hv.kind > KindHoldingRegPair) continue;
        const int32_t len = std::min(hv.length, kMaxVarItems);
        tmpl.station = s.defaultStation;
        tmpl.name = hv.name;
        tmpl.addressText = hv.addressText;
        tmpl.address = a;
        tmpl.length = len;
        tmpl.kind = hv.kind;
        switch (hv.kind) {
        case KindCoil:
            appendFlatChunks(tmpl, len, int64_t(8) * n, areas[Coils]);
            break;
        case KindDiscreteInput:
            appendFlatChunks(tmpl, len, int64_t(8) * n, areas[Discretes]);
            break;
        case KindInputRegBit:
        case KindHoldingRegBit: {
            const int64_t count = ceilDiv(int64_t(a & 15) + len, 16);
            tmpl.address = a >> 4;
            tmpl.length = wrap32(count);
            appendFlatChunks(tmpl, count, n,
                             areas[hv.kind == KindInputRegBit ? Inputs : Holdings]);
            break;
        }
        case KindInputReg:
        case KindInputRegPair:
            appendFlatChunks(tmpl, len, n, areas[Inputs]);
            break;
        default:
            appendFlatChunks(tmpl, len, n, areas[Holdings]);
            break;
        }
    }
    for (QList<PlcVar>& area : areas) stableSortByAddress(area);
    const auto lengthInBits = [](const PlcVar& c) { return int64_t(c.length); };
    bitMerge(areas[Coils], int64_t(8) * n, lengthInBits, out);
    bitMerge(areas[Discretes], int64_t(8) * n, lengthInBits, out);
    wordMerge(areas[Inputs], n, out);
    wordMerge(areas[Holdings], n, out);
    return 0;
}

int32_t perStationPlan(const QList<HostVar>& hostVars, const PlanSettings& s, int32_t n,
                       QList<PlcVar>& out) {
    QMultiMap<int32_t, PlcVar> groups;  // values(key) lists the newest first
    QList<int32_t> keys;
    QList<bool> keyIsBits;
    PlcVar tmpl = makeTemplate(s);
    for (const HostVar& hv : hostVars) {
        const int32_t a = plcAddressToFlat(hv.kind, hv.addressText);
        if (a < 0 || hv.kind > KindHoldingRegPair) continue;
        const int32_t len = std::min(hv.length, kMaxVarItems);
        tmpl.station = hv.station;
        tmpl.name = hv.name;
        tmpl.addressText = hv.addressText;
        tmpl.address = a;
        tmpl.length = len;
        tmpl.kind = hv.kind;

        int64_t start, size, step;
        const bool bits = hv.kind <= KindDiscreteInput;
        if (bits) {
            start = a & ~7;
            size = ceilDiv(int64_t(a & 7) + len, 8);
            step = int64_t(8) * n;
        } else if (hv.kind <= KindHoldingRegBit) {
            start = a >> 4;
            size = ceilDiv(int64_t(a & 15) + len, 16);
            step = n;
        } else {
            start = a;
            size = len;
            step = n;
        }
        int64_t q = size / n;
        const int64_t r = size % n;
        int64_t last = n;
        if (r != 0) {
            ++q;
            last = r;
        }
        if (q <= 0) continue;

        const int32_t key = hv.kind * 255 + hv.station;
        for (int64_t j = 0; j < q; ++j) {
            PlcVar c = tmpl;
            c.address = wrap32(start + j * step);
            c.length = wrap32(j == q - 1 ? last : n);
            groups.insert(key, c);
        }
        if (!keys.contains(key)) {
            keys.append(key);
            keyIsBits.append(bits);
        }
    }
    const auto bytesInBits = [](const PlcVar& c) { return int64_t(8) * c.length; };
    for (int i = 0; i < keys.size(); ++i) {
        QList<PlcVar> chunks = groups.values(keys.at(i));  // newest first
        stableSortByAddress(chunks);
        if (keyIsBits.at(i))
            bitMerge(chunks, int64_t(8) * n, bytesInBits, out);
        else
            wordMerge(chunks, n, out);
    }
    return out.size();
}

}  // namespace

int32_t planReadList(const QList<HostVar>& hostVars, const PlanSettings& settings,
                     QList<PlcVar>& readVarList) {
    const int32_t n = effectiveMaxPerRequest(settings.maxPerRequest);
    return settings.perStation == 0 ? flatPlan(hostVars, settings, n, readVarList)
                                    : perStationPlan(hostVars, settings, n, readVarList);
}

}  // namespace rtu
