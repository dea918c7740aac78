// The read planner.
//
// Choices made here:
// - A block maximum below 1 is planned as 1; above what one frame carries
//   (250 bytes of bits, 125 registers, 124 in a group with a pair kind) it
//   is planned as that.
// - A variable longer than 65536 items is cut to 65536 items (no Modbus
//   memory is larger); all arithmetic that could leave 32 bits is done in 64
//   bits and stored as 32-bit two's complement.
// - Planned entries start with result 0.
// - Kinds above 7 can never be encoded, so both plans skip them.
// - A variable of length 0 or less is skipped by both plans: it names no
//   item, and a block of length 0 or less would ask for no data (or for
//   65,533 registers, whose expected reply length is the "any" marker).
// - A variable whose items run past what the wire addresses (after the cut
//   to 65536 items) is skipped by both plans: merged with its neighbours it
//   would make their block one that no frame carries.
// - A per-station group key is kind * 255 + station, so (kind 0, station 255)
//   and (kind 1, station 0) share a group. Where a shared key joins a bit
//   kind and a register kind, the kind of the variable that first produced
//   the key chooses the merge for the whole group.
#include <algorithm>
#include <array>
#include <vector>

#include "encoding/encoding.h"
#include "planning/planning.h"

namespace rtu {
namespace {

// Bytes of 8 a bit block spans. For a chunk address that wrapped below 0
// this rounds as the plans always have, so it is not the ceilDiv of the
// other paths.
inline int64_t blockBytes(int64_t bits) {
    return bits / 8 + ((bits & 7) ? 1 : 0);
}

// A piece of a variable waiting to be merged. Its texts are copied only into
// the entries that are planned, not into every piece.
struct Chunk {
    const HostVar* source;
    int32_t kind, station, address, length;
};
using Chunks = std::vector<Chunk>;
using Sorted = std::vector<const Chunk*>;

// The planned entry of a chunk: the template's fields, the chunk's numbers
// and its variable's name and address text.
PlcVar entryOf(const PlcVar& tmpl, const Chunk& c) {
    PlcVar e = tmpl;
    e.name = c.source->name;
    e.addressText = c.source->addressText;
    e.kind = c.kind;
    e.address = c.address;
    e.station = c.station;
    e.length = c.length;
    return e;
}

// The chunks in the order of a stable sort by address, of the chunks taken
// oldest first or (newestFirst) newest first. Sorting (address, position)
// keys orders the same and moves no records.
Sorted sortedByAddress(const Chunks& chunks, bool newestFirst) {
    const size_t n = chunks.size();
    std::vector<int64_t> keys(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t position = newestFirst ? n - 1 - i : i;
        keys[i] = int64_t(chunks[i].address) * (int64_t(1) << 32) + int64_t(position);
    }
    std::sort(keys.begin(), keys.end());
    Sorted sorted(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t position = size_t(uint32_t(keys[i] & 0xFFFFFFFF));
        sorted[i] = &chunks[newestFirst ? n - 1 - position : position];
    }
    return sorted;
}

void wordMerge(const Sorted& chunks, int64_t m, const PlcVar& tmpl, QList<PlcVar>& out) {
    int64_t b = 0, l = 0;
    bool open = false;
    for (const Chunk* chunk : chunks) {
        const Chunk& c = *chunk;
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
        out.append(entryOf(tmpl, c));
        b = c.address;
        l = c.length;
        open = true;
    }
}

// `bitLength` gives a chunk's extent in bits.
template <typename BitLength>
void bitMerge(const Sorted& chunks, int64_t m, BitLength bitLength, const PlcVar& tmpl,
              QList<PlcVar>& out) {
    int64_t b = 0, l = 0;
    bool open = false;
    for (const Chunk* chunk : chunks) {
        const Chunk& c = *chunk;
        const int64_t a = c.address, n = bitLength(c), e = a + n;
        if (open) {
            const int64_t blockEnd = b + 8 * l;
            if (a < blockEnd && e <= blockEnd) continue;
            const int64_t span = e - b;
            if (span <= m) {
                l = blockBytes(span);
                out.last().length = wrap32(l);
                continue;
            }
        }
        PlcVar entry = entryOf(tmpl, c);
        entry.address = wrap32(a / 8 * 8);  // toward zero, like blockBytes
        entry.length = wrap32(blockBytes(a % 8 + n));
        out.append(entry);
        b = entry.address;
        l = entry.length;
        open = true;
    }
}

// Cuts `proto`, `count` units of `unit` from its address, into chunks of at
// most `m` units.
void appendChunks(const Chunk& proto, const RequestUnit& unit, int64_t count, int64_t m,
                  Chunks& group) {
    forEachPiece(count, m, [&](int64_t offset, int64_t size) {
        Chunk c = proto;
        c.address = wrap32(int64_t(proto.address) + offset * unit.addressStep);
        c.length = wrap32(size);
        group.push_back(c);
    });
}

int32_t flatPlan(const QList<HostVar>& hostVars, const PlanSettings& s, int32_t n,
                 QList<PlcVar>& out) {
    enum { Coils, Discretes, Inputs, Holdings };
    const auto areaOf = [](int32_t kind) {
        return kind == KindCoil            ? int(Coils)
               : kind == KindDiscreteInput ? int(Discretes)
               : isInputRegisterKind(kind) ? int(Inputs)
                                           : int(Holdings);
    };
    // An area's blocks fit one frame of every kind planned into it.
    int32_t areaMax[4] = {n, n, n, n};
    for (const HostVar& hv : hostVars)
        if (hv.kind <= KindHoldingRegPair)
            areaMax[areaOf(hv.kind)] =
                std::min(areaMax[areaOf(hv.kind)], requestMaxUnits(hv.kind, n));
    Chunks areas[4];
    for (const HostVar& hv : hostVars) {
        const int32_t a = plcAddressToFlat(hv.kind, hv.addressText);
        if (a < 0 || hv.kind > KindHoldingRegPair || hv.length <= 0) continue;
        const int32_t len = std::min(hv.length, kMaxVarItems);
        if (!itemsOnWire(hv.kind, a, len)) continue;
        // Bits are cut one by one here; the merge aligns the blocks to bytes.
        const bool bits = hv.kind <= KindDiscreteInput;
        const RequestUnit unit = bits ? kBitUnit : requestUnitOf(hv.kind);
        const UnitExtent extent = unitExtentOf(unit, a, len);
        const Chunk proto{&hv, hv.kind, s.defaultStation, wrap32(extent.first * unit.addressStep),
                          wrap32(extent.count)};
        const int area = areaOf(hv.kind);
        const int64_t m = bits ? int64_t(8) * areaMax[area] : areaMax[area];
        // An unaligned chunk of 8 x N bits spans N + 1 bytes. At the frame's
        // limit the first chunk ends on the byte boundary instead, so that
        // no block grows past what one frame carries.
        const int64_t lead = bits && areaMax[area] == kMaxReadBitBytes ? extent.first % 8 : 0;
        if (lead > 0 && extent.count > m - lead) {
            Chunk first = proto;
            first.length = wrap32(m - lead);
            areas[area].push_back(first);
            Chunk rest = proto;
            rest.address = wrap32(extent.first + m - lead);
            appendChunks(rest, unit, extent.count - (m - lead), m, areas[area]);
        } else {
            appendChunks(proto, unit, extent.count, m, areas[area]);
        }
    }
    const PlcVar tmpl = planEntryTemplate(s);
    const auto lengthInBits = [](const Chunk& c) { return int64_t(c.length); };
    bitMerge(sortedByAddress(areas[Coils], false), int64_t(8) * areaMax[Coils], lengthInBits, tmpl,
             out);
    bitMerge(sortedByAddress(areas[Discretes], false), int64_t(8) * areaMax[Discretes],
             lengthInBits, tmpl, out);
    wordMerge(sortedByAddress(areas[Inputs], false), areaMax[Inputs], tmpl, out);
    wordMerge(sortedByAddress(areas[Holdings], false), areaMax[Holdings], tmpl, out);
    return 0;
}

int32_t perStationPlan(const QList<HostVar>& hostVars, const PlanSettings& s, int32_t n,
                       QList<PlcVar>& out) {
    // Groups in the order their keys first appear; a group's chunks oldest first.
    constexpr int kKeyCount = KindHoldingRegPair * 255 + 255 + 1;
    std::array<int, kKeyCount> groupOfKey;
    groupOfKey.fill(-1);
    // A group's blocks fit one frame of every kind planned into it.
    std::array<int32_t, kKeyCount> maxOfKey;
    maxOfKey.fill(n);
    for (const HostVar& hv : hostVars) {
        if (hv.kind > KindHoldingRegPair) continue;
        int32_t& m = maxOfKey[size_t(hv.kind * 255 + hv.station)];
        m = std::min(m, requestMaxUnits(hv.kind, n));
    }
    std::vector<Chunks> groups;
    std::vector<bool> groupIsBits;
    std::vector<int32_t> groupMax;
    for (const HostVar& hv : hostVars) {
        const int32_t a = plcAddressToFlat(hv.kind, hv.addressText);
        if (a < 0 || hv.kind > KindHoldingRegPair || hv.length <= 0) continue;
        const int32_t len = std::min(hv.length, kMaxVarItems);
        if (!itemsOnWire(hv.kind, a, len)) continue;

        const bool bits = hv.kind <= KindDiscreteInput;
        const RequestUnit unit = requestUnitOf(hv.kind);
        const UnitExtent extent = unitExtentOf(unit, a, len);
        if (extent.count <= 0) continue;

        const int32_t key = hv.kind * 255 + hv.station;
        int& group = groupOfKey[size_t(key)];
        if (group < 0) {
            group = int(groups.size());
            groups.emplace_back();
            groupIsBits.push_back(bits);
            groupMax.push_back(maxOfKey[size_t(key)]);
        }
        const Chunk proto{&hv, hv.kind, hv.station, wrap32(extent.first * unit.addressStep),
                          wrap32(extent.count)};
        appendChunks(proto, unit, extent.count, groupMax[size_t(group)], groups[size_t(group)]);
    }
    const PlcVar tmpl = planEntryTemplate(s);
    const auto bytesInBits = [](const Chunk& c) { return int64_t(8) * c.length; };
    for (size_t i = 0; i < groups.size(); ++i) {
        // Equal addresses keep the newest chunk first.
        const Sorted sorted = sortedByAddress(groups[i], true);
        const int64_t m = groupMax[i];
        if (groupIsBits[i])
            bitMerge(sorted, 8 * m, bytesInBits, tmpl, out);
        else
            wordMerge(sorted, m, tmpl, out);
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
