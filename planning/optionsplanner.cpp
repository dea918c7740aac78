// The read planner with options (SetPlanOptions).
//
// Every tag becomes pieces in its group's unit: registers for the register
// kinds (a register bit is its register), bytes of 8 bits for coils and
// discrete inputs, so that bit blocks start on a multiple of 8 as the
// standard plan's do. A piece is never cut between requests; a tag longer
// than the block maximum is cut into maximum-size pieces from its start.
//
// A group's pieces are sorted by start, longest first. Pieces that lie inside
// an earlier one are read with it, so only the others (starts and ends both
// rising) decide the blocks. Some optimal plan always reads those in runs
// that follow the sorted order, so the least-cost plan is found exactly by
// dynamic programming over the runs: cost[i] is the cheapest way to read
// pieces i.. of the group, trying every run i..j that fits in the block
// maximum. With rising ends a run can only grow until it stops fitting, so a
// piece tries at most N runs.
#include <algorithm>
#include <cstring>
#include <limits>

#include "encoding/encoding.h"
#include "planning/planning.h"

namespace rtu {
namespace {

struct Piece {
    int64_t start, end;
    int32_t group;  // rank of its group in the plan's order
    int32_t host;   // index of its tag in the host's list
};

bool pieceBefore(const Piece& x, const Piece& y) {
    if (x.group != y.group) return x.group < y.group;
    if (x.start != y.start) return x.start < y.start;
    if (x.end != y.end) return x.end > y.end;
    return x.host < y.host;
}

struct Group {
    int32_t station;
    bool bits;
    int64_t maxUnits;  // the most units of a block: fits one frame of every kind in the group
};

// Kinds sharing one memory: 0 coils, 1 discrete inputs, 2 input registers,
// 3 holding registers.
inline int areaOf(int kind) {
    return kind <= KindDiscreteInput ? kind : (isInputRegisterKind(kind) ? 2 : 3);
}

// Cuts one group, pieces [begin, end) of `pieces` (sorted, without repeats),
// into blocks and appends their entries (and their memory) to `out`.
void planGroup(const std::vector<Piece>& pieces, size_t begin, size_t end, const Group& g,
               int64_t n, const PlanChoices& c, const QList<HostVar>& hostVars, const PlcVar& tmpl,
               QList<PlcVar>& out, RefusalMemory& memory, std::vector<int32_t>& work) {
    // The pieces that decide the blocks: each reaches past every earlier one.
    std::vector<int32_t>& lead = work;
    lead.clear();
    int64_t reach = std::numeric_limits<int64_t>::min();
    for (size_t i = begin; i < end; ++i) {
        if (pieces[i].end > reach) {
            lead.push_back(int32_t(i));
            reach = pieces[i].end;
        }
    }
    const size_t k = lead.size();
    // blockEnd[i]: the last lead piece (exclusive) of the block opened by lead piece i.
    std::vector<int32_t> blockEnd(k);
    if (c.requestCost > 0) {
        const int64_t unit = g.bits ? c.bitByteCost : c.registerCost;
        std::vector<int64_t> cost(k + 1, 0);
        for (size_t i = k; i-- > 0;) {
            const int64_t s = pieces[size_t(lead[i])].start;
            int64_t best = std::numeric_limits<int64_t>::max();
            size_t bestEnd = i + 1;
            for (size_t j = i; j < k; ++j) {
                const int64_t span = pieces[size_t(lead[j])].end - s;
                if (span > n) break;  // ends rise: no longer run fits either
                const int64_t total = c.requestCost + unit * span + cost[j + 1];
                if (total <= best) {  // equal cost: the fewer requests
                    best = total;
                    bestEnd = j + 1;
                }
            }
            cost[i] = best;
            blockEnd[i] = int32_t(bestEnd);
        }
    } else {
        // The standard merge: a block grows over any gap while it fits.
        size_t i = 0;
        while (i < k) {
            const int64_t s = pieces[size_t(lead[i])].start;
            size_t j = i + 1;
            while (j < k && pieces[size_t(lead[j])].end - s <= n) ++j;
            for (size_t x = i; x < j; ++x) blockEnd[x] = int32_t(j);
            i = j;
        }
    }

    const bool remember = c.splitRefused;
    const int32_t firstPiece = int32_t(memory.pieceCount());
    if (remember) {
        for (size_t i = begin; i < end; ++i) {
            const HostVar& hv = hostVars.at(pieces[i].host);
            memory.addPiece(RefusalMemory::Piece{pieces[i].start, pieces[i].end, hv.kind, hv.name,
                                                 hv.addressText});
        }
    }
    for (size_t i = 0; i < k; i = size_t(blockEnd[i])) {
        const size_t last = size_t(blockEnd[i]) - 1;
        const Piece& opener = pieces[size_t(lead[i])];
        const HostVar& hv = hostVars.at(opener.host);
        PlcVar e = tmpl;
        e.name = hv.name;
        e.addressText = hv.addressText;
        e.kind = hv.kind;
        e.station = g.station;
        e.address = wrap32(g.bits ? opener.start * 8 : opener.start);
        e.length = wrap32(pieces[size_t(lead[last])].end - opener.start);
        if (remember) {
            // Pieces inside a lead piece follow it in the sorted order.
            const size_t from = size_t(lead[i]) - begin;
            const size_t to = (last + 1 < k ? size_t(lead[last + 1]) : end) - begin;
            e.reserved52 =
                memory.addBlock(firstPiece + int32_t(from), firstPiece + int32_t(to), g.bits, e);
        }
        out.append(e);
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
    return taken;
}

int32_t planReadListWithChoices(const QList<HostVar>& hostVars, const PlanSettings& settings,
                                const PlanChoices& choices, QList<PlcVar>& readVarList,
                                RefusalMemory& memory) {
    memory.clear();
    memory.setRefusedEvery(choices.refusedEvery);
    const int64_t n = effectiveMaxPerRequest(settings.maxPerRequest);
    const bool flat = settings.perStation == 0;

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
    for (const HostVar& hv : hostVars) {
        if (hv.kind > KindHoldingRegPair) continue;
        int64_t& m = maxOfSlot[slotOf(hv)];
        m = std::min<int64_t>(m, requestMaxUnits(hv.kind, int32_t(n)));
    }
    if (flat) {
        for (int area = 0; area < 4; ++area) {
            rankOfSlot[size_t(area)] = area;
            groups.push_back(Group{settings.defaultStation, area <= 1, maxOfSlot[size_t(area)]});
        }
    }
    std::vector<Piece> pieces;
    pieces.reserve(size_t(hostVars.size()));
    for (int32_t index = 0; index < hostVars.size(); ++index) {
        const HostVar& hv = hostVars.at(index);
        const int32_t kind = hv.kind;
        if (kind > KindHoldingRegPair) continue;
        const int32_t a = plcAddressToFlat(kind, hv.addressText);
        const int64_t len = std::min(hv.length, kMaxVarItems);
        if (a < 0 || len <= 0) continue;
        const UnitExtent extent = unitExtentOf(requestUnitOf(kind), a, len);
        const size_t slot = slotOf(hv);
        int32_t& rank = rankOfSlot[slot];
        if (rank < 0) {
            rank = int32_t(groups.size());
            groups.push_back(Group{hv.station, kind <= KindDiscreteInput, maxOfSlot[slot]});
        }
        forEachPiece(extent.count, maxOfSlot[slot], [&](int64_t offset, int64_t size) {
            const int64_t start = extent.first + offset;
            pieces.push_back(Piece{start, start + size, rank, index});
        });
    }
    std::sort(pieces.begin(), pieces.end(), pieceBefore);
    // A repeated extent adds nothing; the first tag (in host order) keeps it.
    pieces.erase(std::unique(pieces.begin(), pieces.end(),
                             [](const Piece& x, const Piece& y) {
                                 return x.group == y.group && x.start == y.start && x.end == y.end;
                             }),
                 pieces.end());
    if (choices.splitRefused) memory.reserve(pieces.size(), pieces.size());

    const PlcVar tmpl = planEntryTemplate(settings);
    std::vector<int32_t> work;
    for (size_t begin = 0; begin < pieces.size();) {
        size_t end = begin + 1;
        while (end < pieces.size() && pieces[end].group == pieces[begin].group) ++end;
        const Group& g = groups[size_t(pieces[begin].group)];
        planGroup(pieces, begin, end, g, g.maxUnits, choices, hostVars, tmpl, readVarList, memory,
                  work);
        begin = end;
    }
    return flat ? 0 : readVarList.size();
}

int64_t planCost(const QList<PlcVar>& plan, const PlanChoices& choices) {
    int64_t total = 0;
    for (const PlcVar& e : plan) {
        if (uint32_t(e.kind) > KindHoldingRegPair) continue;
        const int64_t unit =
            e.kind <= KindDiscreteInput ? choices.bitByteCost : choices.registerCost;
        total += choices.requestCost + unit * int64_t(e.length);
    }
    return total;
}

}  // namespace rtu
