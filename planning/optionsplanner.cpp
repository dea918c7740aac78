// The read planner with options (SetPlanOptions).
//
// Every tag becomes pieces in its group's unit: registers for the register
// kinds (a register bit is its register), bytes of 8 bits for coils and
// discrete inputs, so that bit blocks start on a multiple of 8 as the
// standard plan's do, or with exactBits the bits themselves, so that a block
// starts at its first tag bit and a slave with only a few bits answers it. A piece is never cut
// between requests; a tag longer than the block maximum is cut into maximum-size pieces from its
// start.
//
// A group's pieces are sorted by start, longest first. Pieces that lie inside
// an earlier one are read with it, so only the others (starts and ends both
// rising) decide the blocks. Some optimal plan always reads those in runs
// that follow the sorted order, so the least-cost plan is found exactly by
// dynamic programming over the runs: cost[i] is the cheapest way to read
// pieces i.. of the group, the least over every run i..j that fits in the
// block maximum of a request for the run plus cost[j + 1]. With rising ends
// the runs that fit from piece i are i..j for j up to a limit that only falls
// with i, so the least is kept by a sliding-window minimum and each piece
// costs constant time, however many pieces a block holds.
#include <algorithm>
#include <cstring>
#include <limits>

#include "encoding/encoding.h"
#include "planning/planning.h"

namespace rtu {
namespace {

// A piece as one number that sorts as its group needs: by start, then
// longest first, then by tag (the first in the host's list first). Starts
// stay below 2^17 (an end is at most 65535 + 65536 units), sizes within 11
// bits (a block holds at most 2000 units) and host indexes within 32.
constexpr int kSizeBits = 11;
constexpr int kStartShift = 32 + kSizeBits;
constexpr int64_t kMaxSize = (int64_t(1) << kSizeBits) - 1;
static_assert(kMaxReadBits <= kMaxSize, "a piece's size must fit its key");

inline uint64_t pieceKey(int64_t start, int64_t size, int32_t host) {
    return uint64_t(start) << kStartShift | uint64_t(kMaxSize - size) << 32 | uint32_t(host);
}
inline int64_t keyStart(uint64_t key) {
    return int64_t(key >> kStartShift);
}
inline int64_t keyEnd(uint64_t key) {
    return keyStart(key) + kMaxSize - int64_t((key >> 32) & uint64_t(kMaxSize));
}
inline int32_t keyHost(uint64_t key) {
    return int32_t(uint32_t(key));
}
// Equal extents: the key without its tag.
inline uint64_t keyExtent(uint64_t key) {
    return key >> 32;
}

struct Group {
    int32_t station;
    bool bits;         // coils or discrete inputs
    bool exact;        // in bits rather than bytes of bits
    size_t slot;       // see planReadListWithChoices
    int64_t maxUnits;  // the most units of a block: fits one frame of every kind in the group
    std::vector<uint64_t> keys;  // its pieces
};

// A planned tag's extent in its group's unit, before it is cut into pieces.
struct TagExtent {
    int32_t first, count;
    int32_t group;
    int32_t host;  // its index in the host's list
};

// A run that ends at lead piece `last`, in the window of one class of starts:
// value_r(last) of leastCostBlocks.
struct Candidate {
    int64_t value;
    int32_t last;  // its last lead piece
};

// Buffers planGroup reuses from group to group.
struct Work {
    std::vector<int32_t> lead;  // positions of the lead pieces in the group's keys
    std::vector<int64_t> starts, ends;
    std::vector<int32_t> blockEnd;
    std::vector<Candidate> window[8];
    size_t head[8];
};

// Least-cost blocks of the lead pieces [0, k) (starts and ends rising, each
// at most n long): blockEnd[i] is the end (exclusive) of the block that lead
// piece i opens, the block of least
//   request + unit * ceil((ends[j] - starts[i]) / 2^shift) + cost[j + 1]
// over j from i while the run fits, ties to the longest run. With
// starts[i] = 2^shift * S + r that is request - unit * S + value_r(j), where
// value_r(j) = unit * ceil((ends[j] - r) / 2^shift) + cost[j + 1] does not
// depend on i. Each class r of starts keeps a window of candidates j, best
// first: a run j joins on the side of the worse ones, removing those worse
// than itself (it fits as long as any of them), and runs that stop fitting
// leave on the side of the best.
void leastCostBlocks(const int64_t* starts, const int64_t* ends, size_t k, int64_t n,
                     int64_t request, int64_t unit, int shift, Work& w, int32_t* blockEnd) {
    const int classes = 1 << shift;
    const int64_t mask = classes - 1;
    for (int r = 0; r < classes; ++r) {
        w.window[r].clear();
        w.head[r] = 0;
    }
    int64_t after = 0;  // cost[i + 1]
    size_t limit = k;   // the runs from lead piece i end before lead piece `limit`
    for (size_t i = k; i-- > 0;) {
        for (int r = 0; r < classes; ++r) {
            // ends[i] - r + mask is never negative: the shift rounds up.
            const int64_t value = unit * ((ends[i] - r + mask) >> shift) + after;
            std::vector<Candidate>& q = w.window[r];
            while (q.size() > w.head[r] && q[q.size() - 1].value > value) q.pop_back();
            q.push_back(Candidate{value, int32_t(i)});
        }
        while (limit > i + 1 && ends[limit - 1] - starts[i] > n) --limit;
        const int64_t r = starts[i] & mask;
        const std::vector<Candidate>& q = w.window[r];
        size_t& head = w.head[r];
        while (size_t(q[head].last) >= limit) ++head;
        after = request - unit * (starts[i] >> shift) + q[head].value;
        blockEnd[i] = q[head].last + 1;
    }
}

// Kinds sharing one memory: 0 coils, 1 discrete inputs, 2 input registers,
// 3 holding registers.
inline int areaOf(int kind) {
    return kind <= KindDiscreteInput ? kind : (isInputRegisterKind(kind) ? 2 : 3);
}

// Cuts one group, whose keys are sorted and without repeated extents, into
// blocks and appends their entries (and their memory) to `out`.
void planGroup(const Group& g, const PlanChoices& c, const QList<HostVar>& hostVars,
               const PlcVar& tmpl, QList<PlcVar>& out, QList<int32_t>& outBlocks,
               RefusalMemory& memory, Work& w) {
    const std::vector<uint64_t>& keys = g.keys;
    const int64_t n = g.maxUnits;
    // The pieces that decide the blocks: each reaches past every earlier one.
    w.lead.clear();
    w.starts.clear();
    w.ends.clear();
    int64_t reach = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < keys.size(); ++i) {
        const int64_t end = keyEnd(keys[i]);
        if (end > reach) {
            w.lead.push_back(int32_t(i));
            w.starts.push_back(keyStart(keys[i]));
            w.ends.push_back(end);
            reach = end;
        }
    }
    const size_t k = w.lead.size();
    const int64_t* starts = w.starts.data();
    const int64_t* ends = w.ends.data();
    // blockEnd[i]: the last lead piece (exclusive) of the block opened by lead piece i.
    w.blockEnd.resize(k);
    int32_t* blockEnd = w.blockEnd.data();
    if (c.requestCost > 0) {
        const int64_t unit = g.bits ? c.bitByteCost : c.registerCost;
        // Bits cost what their reply bytes cost.
        leastCostBlocks(starts, ends, k, n, c.requestCost, unit, g.exact ? 3 : 0, w, blockEnd);
    } else {
        // The standard merge: a block grows over any gap while it fits.
        size_t i = 0;
        while (i < k) {
            const int64_t s = starts[i];
            size_t j = i + 1;
            while (j < k && ends[j] - s <= n) ++j;
            for (size_t x = i; x < j; ++x) blockEnd[x] = int32_t(j);
            i = j;
        }
    }

    const bool remember = c.splitRefused;
    const int32_t firstPiece = int32_t(memory.pieceCount());
    if (remember) {
        for (const uint64_t key : keys)
            memory.addPiece(
                RefusalMemory::Piece{int32_t(keyStart(key)), int32_t(keyEnd(key)), keyHost(key)});
    }
    const bool inBytes = g.bits && !g.exact;
    for (size_t i = 0; i < k; i = size_t(blockEnd[i])) {
        const size_t last = size_t(blockEnd[i]) - 1;
        const HostVar& hv = hostVars.at(keyHost(keys[size_t(w.lead[i])]));
        // Filled in place: a copy of the entry would count its texts' references twice more.
        out.append(tmpl);
        PlcVar& e = out.last();
        e.name = hv.name;
        e.addressText = hv.addressText;
        e.kind = hv.kind;
        e.station = g.station;
        e.address = wrap32(inBytes ? starts[i] * 8 : starts[i]);
        e.length = wrap32(ends[last] - starts[i]);
        e.reserved52 = g.exact ? ReadExactBits : 0;
        int32_t block = 0;
        if (remember) {
            // Pieces inside a lead piece follow it in the sorted order.
            const int32_t from = w.lead[i];
            const int32_t to = last + 1 < k ? w.lead[last + 1] : int32_t(keys.size());
            block = memory.addBlock(firstPiece + from, firstPiece + to, inBytes, e);
        }
        outBlocks.append(block);
    }
}

}  // namespace

int32_t readPlanOptions(const PlanOptions* options, PlanChoices& choices) {
    choices = PlanChoices();
    if (!options) return 0;
    PlanOptions o;
    std::memset(&o, 0, sizeof o);
    int32_t size = 0;
    std::memcpy(&size, options, sizeof size);
    if (size < int32_t(sizeof size)) return 0;
    const int32_t taken = std::min<int32_t>(size, int32_t(sizeof o));
    std::memcpy(&o, options, size_t(taken));
    // Costs are kept small enough that a plan's total stays far inside 64 bits.
    const auto cost = [](int32_t v, int64_t unset) {
        return v <= 0 ? unset : std::min<int64_t>(v, 1 << 20);
    };
    choices.mergeAreas = o.mergeAreas != 0;
    choices.requestCost = o.requestCost <= 0 ? 0 : cost(o.requestCost, 0);
    choices.registerCost = cost(o.registerCost, 2);
    choices.bitByteCost = cost(o.bitByteCost, 1);
    choices.splitRefused = o.splitRefused != 0;
    choices.refusedEvery = o.refusedEvery <= 0 ? 10 : std::min<int32_t>(o.refusedEvery, 1 << 20);
    choices.exactBits = o.exactBits != 0;
    choices.multipleCoils = o.multipleCoils != 0;
    choices.singleRegisterFc16 =
        o.singleRegisterFc16 == 1 || o.singleRegisterFc16 == 2 ? o.singleRegisterFc16 : 0;
    choices.rejoinSplit = o.rejoinSplit != 0 && choices.splitRefused;
    choices.rejoinEvery =
        o.rejoinEvery > 0 ? std::min<int32_t>(o.rejoinEvery, 1 << 24) : 10 * choices.refusedEvery;
    choices.modbusTcp = o.modbusTcp != 0;
    return taken;
}

int32_t planReadListWithChoices(const QList<HostVar>& hostVars, const PlanSettings& settings,
                                const PlanChoices& choices, QList<PlcVar>& readVarList,
                                QList<int32_t>& readBlocks, RefusalMemory& memory) {
    memory.clear();
    memory.setRefusedEvery(choices.refusedEvery);
    memory.setRejoinEvery(choices.rejoinSplit ? choices.rejoinEvery : 0);
    const int64_t n = effectiveMaxPerRequest(settings.maxPerRequest);
    const bool flat = settings.perStation == 0;
    // The encapsulated framing reads bits in whole bytes.
    const bool exactBits = choices.exactBits && settings.encapsulated == 0;

    // Flat: the four areas in a fixed order. Per station: groups in the order
    // their first tag appears, by area or (without mergeAreas) by kind.
    std::vector<Group> groups;
    std::vector<int32_t> rankOfSlot(flat ? 4 : 256 * 8, -1);
    const auto slotOf = [&](const HostVar& hv) {
        const int area = areaOf(hv.kind);
        return flat ? size_t(area)
                    : size_t(hv.station) * 8 + size_t(choices.mergeAreas ? area : hv.kind);
    };
    std::vector<int64_t> maxOfSlot(rankOfSlot.size(), n);
    if (flat) {
        for (int area = 0; area < 4; ++area) {
            rankOfSlot[size_t(area)] = area;
            const bool bits = area <= 1;
            groups.push_back(Group{settings.defaultStation, bits, bits && exactBits, size_t(area),
                                   0, std::vector<uint64_t>()});
        }
    }
    // One pass over the host's list: the block maximum of each slot (from
    // every tag of a kind that is read, planned or not) and the extents.
    const bool remember = choices.splitRefused;
    if (remember) memory.reserve(size_t(hostVars.size()), size_t(hostVars.size()));
    std::vector<TagExtent> extents;
    extents.reserve(size_t(hostVars.size()));
    for (int32_t index = 0; index < hostVars.size(); ++index) {
        const HostVar& hv = hostVars.at(index);
        const int32_t kind = hv.kind;
        const bool read = kind <= KindHoldingRegPair;
        const int32_t a = read ? plcAddressToFlat(kind, hv.addressText) : -1;
        const int64_t len = std::min(hv.length, kMaxVarItems);
        // A tag off the wire plans nothing: a block holding it would be refused whole.
        const bool planned = a >= 0 && len > 0 && itemsOnWire(kind, a, len);
        if (remember) memory.addTag(hv, planned);
        if (!read) continue;
        const size_t slot = slotOf(hv);
        maxOfSlot[slot] = std::min<int64_t>(maxOfSlot[slot], requestMaxUnits(kind, int32_t(n)));
        if (!planned) continue;
        const bool bits = kind <= KindDiscreteInput;
        const bool exact = bits && exactBits;
        const UnitExtent extent = unitExtentOf(exact ? kBitUnit : requestUnitOf(kind), a, len);
        int32_t& rank = rankOfSlot[slot];
        if (rank < 0) {
            rank = int32_t(groups.size());
            groups.push_back(Group{hv.station, bits, exact, slot, 0, std::vector<uint64_t>()});
        }
        extents.push_back(TagExtent{int32_t(extent.first), int32_t(extent.count), rank, index});
    }
    // Exact bit groups count bits: 8 x N, at most 2000.
    for (Group& g : groups) g.maxUnits = maxOfSlot[g.slot] * (g.exact ? 8 : 1);
    for (const TagExtent& t : extents) {
        Group& g = groups[size_t(t.group)];
        forEachPiece(t.count, g.maxUnits, [&](int64_t offset, int64_t size) {
            g.keys.push_back(pieceKey(t.first + offset, size, t.host));
        });
    }

    const PlcVar tmpl = planEntryTemplate(settings);
    Work work;
    for (Group& g : groups) {
        if (g.keys.empty()) continue;
        std::sort(g.keys.begin(), g.keys.end());
        // A repeated extent adds nothing; the first tag (in host order) keeps it.
        g.keys.erase(
            std::unique(g.keys.begin(), g.keys.end(),
                        [](uint64_t x, uint64_t y) { return keyExtent(x) == keyExtent(y); }),
            g.keys.end());
        planGroup(g, choices, hostVars, tmpl, readVarList, readBlocks, memory, work);
    }
    return flat ? 0 : readVarList.size();
}

int64_t planCost(const QList<PlcVar>& plan, const PlanChoices& choices) {
    int64_t total = 0;
    for (const PlcVar& e : plan) {
        if (uint32_t(e.kind) > KindHoldingRegPair) continue;
        const bool bits = e.kind <= KindDiscreteInput;
        const int64_t unit = bits ? choices.bitByteCost : choices.registerCost;
        const int64_t units =
            bits && (e.reserved52 & ReadExactBits) ? ceilDiv(e.length, 8) : int64_t(e.length);
        total += choices.requestCost + unit * units;
    }
    return total;
}

}  // namespace rtu
