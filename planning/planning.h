// Read planning and addresses: address texts into flat addresses, and the
// host's tag list into merged block reads.
#ifndef RTUMASTER_PLANNING_H
#define RTUMASTER_PLANNING_H

#include <algorithm>
#include <vector>

#include "encoding/encoding.h"
#include "rtumaster.h"

namespace rtu {

// Flat address of an address text, or -1 for a text that names nothing on
// the wire. Kinds 2 and 3 take exactly "register.bit" (register 0..65535,
// bit 0..15) and give register * 16 + bit; every other kind takes a number
// 0..65535. Only the digits 0-9 make a number: a sign, a space, a letter, an
// empty text or an empty part is refused. Callers treat every negative
// result as "no address".
int32_t plcAddressToFlat(int32_t kind, const QString& text);

// A block maximum below 1 would divide by zero; it is taken as 1 everywhere.
inline int32_t effectiveMaxPerRequest(int32_t n) {
    return n < 1 ? 1 : n;
}

// The most units one planned request of `kind` carries: the block maximum
// `n` (at least 1), but no more than one frame may carry: 250 bytes of 8
// bits, 125 registers, 124 for the pair kinds (whose pairs stay whole).
inline int32_t requestMaxUnits(int32_t kind, int32_t n) {
    const int32_t limit = kind == KindCoil || kind == KindDiscreteInput ? kMaxReadBitBytes
                          : kind == KindInputRegPair || kind == KindHoldingRegPair
                              ? kMaxReadPairRegisters
                              : kMaxReadRegisters;
    return std::min(effectiveMaxPerRequest(n), limit);
}

// The first bit of the group of eight that holds bit `n` (the mask form is
// defined for negative `n` too, where a shift pair is not).
inline int64_t floorToByte(int64_t n) {
    return n & ~int64_t(7);
}

// Rounded-up quotient of t / d for d > 0; t / d (toward zero) for t <= 0.
inline int64_t ceilDiv(int64_t t, int64_t d) {
    return t > 0 ? (t + d - 1) / d : t / d;
}

// The unit a read request of a kind counts in: coils and discrete inputs are
// read in bytes of 8 bits from a multiple of 8, a register bit as its whole
// register, registers (and pairs) as themselves. `items` flat addresses make
// one unit; one unit moves a request's address by `addressStep`.
struct RequestUnit {
    int32_t items;
    int32_t addressStep;
};
inline RequestUnit requestUnitOf(int32_t kind) {
    static const RequestUnit table[] = {
        {8, 8},   // KindCoil
        {8, 8},   // KindDiscreteInput
        {16, 1},  // KindInputRegBit
        {16, 1},  // KindHoldingRegBit
        {1, 1},   // KindInputReg
        {1, 1},   // KindHoldingReg
        {1, 1},   // KindInputRegPair
        {1, 1},   // KindHoldingRegPair
    };
    return uint32_t(kind) <= KindHoldingRegPair ? table[kind] : RequestUnit{1, 1};
}
// The bits of coils and discrete inputs one by one, as the flat plan cuts
// them before its merge aligns the blocks.
constexpr RequestUnit kBitUnit = {1, 1};

// Kinds 2, 4 and 6 live in the input registers, 3, 5 and 7 in the holding
// registers.
inline bool isInputRegisterKind(int32_t kind) {
    return kind == KindInputRegBit || kind == KindInputReg || kind == KindInputRegPair;
}

// `length` items from flat address `a` (a >= 0) as whole units: the first
// unit and the number of units.
struct UnitExtent {
    int64_t first, count;
};
inline UnitExtent unitExtentOf(const RequestUnit& unit, int64_t a, int64_t length) {
    return UnitExtent{a / unit.items, ceilDiv(a % unit.items + length, unit.items)};
}

// Calls piece(offset, size) for the pieces that `units` units are cut into
// when a request carries at most `maxUnits` (at least 1): full pieces from
// the start, the last one taking the remainder. Nothing for `units` below 1.
template <typename Piece>
void forEachPiece(int64_t units, int64_t maxUnits, Piece&& piece) {
    for (int64_t offset = 0; offset < units; offset += maxUnits)
        piece(offset, std::min(maxUnits, units - offset));
}

// No Modbus memory is larger than 65536 items, so a longer variable is cut
// to that many items before it is split; this keeps the arithmetic inside
// 32 bits and the number of planned requests bounded.
constexpr int32_t kMaxVarItems = 65536;

// A request the driver makes itself: the given direction, the port's
// framing and origin, result 0, no read-modify-write step, no block number.
inline PlcVar newOwnRequest(int32_t direction, int32_t framing, int32_t origin) {
    PlcVar var;
    var.direction = direction;
    var.framing = framing;
    var.origin = origin;
    var.result = 0;
    var.rmwStep = 0;
    var.reserved52 = 0;
    return var;
}

struct PlanSettings {
    int32_t maxPerRequest = 1;
    int32_t defaultStation = 0;
    int32_t perStation = 0;
    int32_t encapsulated = 0;
    int32_t localOrigin = 0;
};

// The fields every planned entry starts with.
inline PlcVar planEntryTemplate(const PlanSettings& s) {
    PlcVar t = newOwnRequest(0, s.encapsulated, s.localOrigin);
    t.requesterId = 0;
    t.jobId = -1;
    return t;
}

// Appends the planned block reads to `readVarList` (which the caller has
// emptied). Returns 0 for a flat plan, the size of `readVarList` after a
// per-station plan. The planner's own choices (block maximum below 1, very
// long variables, the start value of `result`, kinds above 7, a group key
// shared by a bit and a register kind) are listed at the top of
// readplanner.cpp.
int32_t planReadList(const QList<HostVar>& hostVars, const PlanSettings& settings,
                     QList<PlcVar>& readVarList);

// The host's PlanOptions as the planner uses them.
struct PlanChoices {
    bool mergeAreas = false;
    int64_t requestCost = 0;  // 0: bridge every gap that fits, as the standard merge does
    int64_t registerCost = 2;
    int64_t bitByteCost = 1;
    bool splitRefused = false;
    int32_t refusedEvery = 10;
    // No option set: the standard planner runs, untouched.
    bool standard() const { return !mergeAreas && requestCost == 0 && !splitRefused; }
};

// Reads no more than the record's own `size` bytes of `options` (null: no
// options); missing, negative or huge values become their defaults or
// limits. Returns the number of bytes taken.
int32_t readPlanOptions(const PlanOptions* options, PlanChoices& choices);

// What the planner keeps of a plan so that a block refused by the slave
// (exception 2) can be replaced by the blocks of its own tags. Planned
// entries carry their block number (from 1) in `reserved52`; entries with 0
// there, or whose numbers do not match their block, are never touched. All
// calls are made with the driver's list lock held.
class RefusalMemory {
public:
    void clear();
    // Blocks are kept (splitRefused was set for this plan).
    bool active() const { return !nodes_.empty(); }
    // Some tag's own block is refused now; until then nothing sits out.
    bool anyRefused() const { return refusedCount_ > 0; }
    int32_t refusedEvery() const { return every_; }

    // The scheduler asks for the cyclic entry at the head: true when it is a
    // refused tag's block that sits out this pass of the list.
    bool sitsOut(const PlcVar& var);
    // `var` was answered with exception 2. Appends to `replacement` the
    // entries that take its place and returns true; returns false when `var`
    // already is one tag's own block, which is then read only once every
    // refusedEvery() passes.
    bool refuse(const PlcVar& var, QList<PlcVar>& replacement);
    // `var` was answered: a refused tag's block is read every pass again.
    void answered(const PlcVar& var);
    // True when `var` is a refused tag's block (for tests and hosts' views).
    bool isRefused(const PlcVar& var) const;

    // Filled by the planner. A piece is one tag's extent in its group's unit
    // (registers, or bytes of 8 bits); a group's pieces are sorted by start,
    // then longest first.
    struct Piece {
        int64_t start, end;
        int32_t kind;
        QString name, addressText;
    };
    void reserve(size_t pieces, size_t blocks);
    void setRefusedEvery(int32_t every) { every_ = every; }
    void addPiece(Piece&& piece) { pieces_.push_back(std::move(piece)); }
    size_t pieceCount() const { return pieces_.size(); }
    // A planned block made of pieces [first, last); returns its number.
    int32_t addBlock(int32_t first, int32_t last, bool bits, const PlcVar& entry);

private:
    struct Node {
        int32_t first, last;  // its pieces
        bool bits;
        bool refused;
        bool replaced;  // split into its children once
        int32_t wait;   // passes still to sit out
        int32_t station, address, length;
    };
    Node* nodeOf(const PlcVar& var);
    const Node* nodeOf(const PlcVar& var) const;
    void appendChild(const PlcVar& parent, const Node& node, int32_t first, int32_t last,
                     QList<PlcVar>& out);

    std::vector<Piece> pieces_;
    std::vector<Node> nodes_;
    int32_t every_ = 10;
    int32_t refusedCount_ = 0;
};

// The planner with options: per-station groups by memory area, blocks of
// least line cost, and the memory for splitting refused blocks (filled only
// when splitRefused is set; cleared either way). Returns what planReadList
// returns. A tag that fits in one request is never cut between two; a longer
// one is cut into block-maximum pieces from its start.
int32_t planReadListWithChoices(const QList<HostVar>& hostVars, const PlanSettings& settings,
                                const PlanChoices& choices, QList<PlcVar>& readVarList,
                                RefusalMemory& memory);

// The line cost in characters of a plan under `choices`: one request cost per
// entry plus its registers or bytes of bits. Entries of kinds above 7 count
// nothing.
int64_t planCost(const QList<PlcVar>& plan, const PlanChoices& choices);

}  // namespace rtu

#endif
