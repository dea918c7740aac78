// Read planning and addresses: address texts into flat addresses, and the
// host's tag list into merged block reads.
#ifndef RTUMASTER_PLANNING_H
#define RTUMASTER_PLANNING_H

#include <QtCore/QHash>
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
// framing and origin, result 0, no read-modify-write step, no marks.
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
    // Coils and discrete inputs in bits: blocks from the first tag bit.
    bool exactBits = false;
    // Writes: several coils as FC 15; one register as FC 16 (0 never, 1
    // always, 2 when the write is marked WriteAsFc16).
    bool multipleCoils = false;
    int32_t singleRegisterFc16 = 0;
    // Split blocks tried whole again every rejoinEvery passes.
    bool rejoinSplit = false;
    int32_t rejoinEvery = 100;
    // Frames: Modbus TCP instead of RTU (not a planning choice).
    bool modbusTcp = false;
    // No planner option set: the standard planner runs, untouched. The write
    // choices do not change a plan.
    bool standard() const { return !mergeAreas && requestCost == 0 && !splitRefused && !exactBits; }
};

// Reads no more than the record's own `size` bytes of `options` (null: no
// options); missing, negative or huge values become their defaults or
// limits. Returns the number of bytes taken.
int32_t readPlanOptions(const PlanOptions* options, PlanChoices& choices);

// What the planner keeps of a plan so that a block refused by the slave
// (exception 2) can be replaced by the blocks of its own tags, and, with
// rejoinSplit, tried whole again now and then. Blocks are numbered from 1; the
// driver keeps each cyclic entry's number beside it (a list of numbers index
// for index with the cyclic list) and hands it in with the entry. Entries of
// number 0, or whose numbers do not match their block, are never touched. All
// calls are made with the driver's list lock held.
class RefusalMemory {
public:
    void clear();
    // Blocks are kept (splitRefused was set for this plan).
    bool active() const { return !nodes_.empty(); }
    // Some tag's own block is refused now; until then nothing sits out.
    bool anyRefused() const { return refusedCount_ > 0; }
    // The scheduler has to look at the head entry of every pass: a refused
    // block may sit out or a split block may be due to be tried whole.
    bool watchesHead() const { return refusedCount_ > 0 || splitCount_ > 0; }
    int32_t refusedEvery() const { return every_; }

    // The scheduler asks for the cyclic entry at the head, `var` of block
    // `block`: true when it is a refused tag's block that sits out this pass
    // of the list.
    bool sitsOut(const PlcVar& var, int32_t block);
    // The cyclic entry at the head opens a pass of the split blocks it was cut
    // from; true, with the whole block in `whole` and its number in
    // `wholeBlock`, when one of them is due to be tried whole (every
    // rejoinEvery passes).
    bool wholeDue(const PlcVar& head, int32_t headBlock, PlcVar& whole, int32_t& wholeBlock);
    // `var` was answered with exception 2. Appends to `replacement` the
    // entries that take its place, and their numbers to `replacementBlocks`,
    // and returns true; returns false when `var` already is one tag's own
    // block, which is then read only once every refusedEvery() passes.
    bool refuse(const PlcVar& var, int32_t block, QList<PlcVar>& replacement,
                QList<int32_t>& replacementBlocks);
    // `var` was answered: a refused tag's block is read every pass again.
    void answered(const PlcVar& var, int32_t block);
    // `var`, a cyclic entry that just finished and went to the end of
    // `readVarList` (the numbers in `readBlocks` beside it), was a split block
    // tried whole: answered, the entries of its pieces leave both lists and it
    // stays in their place; otherwise it leaves them and is tried again
    // rejoinEvery passes later. False when `var` is no such block.
    bool settleWhole(const PlcVar& var, int32_t block, bool answered, QList<PlcVar>& readVarList,
                     QList<int32_t>& readBlocks);
    // True when `var` is a refused tag's block (for tests and hosts' views).
    bool isRefused(const PlcVar& var, int32_t block) const;

    // Filled by the planner. A piece is one tag's extent in its group's unit
    // (registers, bytes of 8 bits, or bits); a group's pieces are sorted by
    // start, then longest first. `tag` is the tag's index in the host's list.
    struct Piece {
        int32_t start, end;
        int32_t tag;
    };
    void reserve(size_t tags, size_t pieces);
    void setRefusedEvery(int32_t every) { every_ = every; }
    // 0: split blocks stay split.
    void setRejoinEvery(int32_t every) { rejoinEvery_ = every; }
    // Called for every tag of the host's list in order, so that a piece finds
    // its tag by index; a tag that plans nothing (`planned` false) is kept
    // without its texts.
    void addTag(const HostVar& hv, bool planned);
    void addPiece(const Piece& piece) { pieces_.push_back(piece); }
    size_t pieceCount() const { return pieces_.size(); }
    // A planned block made of pieces [first, last); returns its number.
    // `bytes`: its pieces count bytes of 8 bits (the entry's address is a bit
    // number).
    int32_t addBlock(int32_t first, int32_t last, bool bytes, const PlcVar& entry);

private:
    struct Node {
        int32_t first, last;  // its pieces
        bool bits;            // pieces in bytes of bits
        bool refused;
        bool replaced;  // split into its children
        bool gone;      // merged back into its parent
        int32_t wait;   // passes still to sit out
        int32_t station, address, length;
        int32_t parent;  // the block it was cut from, 0 for a planned one
        // The blocks it was cut into, numbered children .. children +
        // childCount - 1 (0: never cut). A block cut again after it was
        // merged back takes the same numbers, so a block that the slave
        // refuses and answers by turns adds nothing.
        int32_t children, childCount;
    };
    // A split block waiting to be tried whole.
    struct Split {
        PlcVar entry;
        int32_t wait;  // passes until it is tried
        bool sent;
    };
    Node* nodeOf(const PlcVar& var, int32_t id);
    const Node* nodeOf(const PlcVar& var, int32_t id) const;
    // Fills node `child` as the block of pieces [first, last) cut from
    // `parent` (block `parentId`) and appends its entry to `out`, its number
    // to `outBlocks`.
    void placeChild(const PlcVar& parent, int32_t parentId, int32_t child, int32_t first,
                    int32_t last, QList<PlcVar>& out, QList<int32_t>& outBlocks);
    // Marks every block cut from block `id`, and those cut from them, merged back.
    void retireDescendants(int32_t id);

    // What a replacement entry takes from its first piece's tag.
    struct Tag {
        int32_t kind;
        QString name, addressText;
    };

    std::vector<Tag> tags_;
    std::vector<Piece> pieces_;
    std::vector<Node> nodes_;
    QHash<int32_t, Split> splits_;  // by block number
    int32_t every_ = 10;
    int32_t rejoinEvery_ = 0;
    int32_t refusedCount_ = 0;
    int32_t splitCount_ = 0;
};

// The planner with options: per-station groups by memory area, blocks of
// least line cost, and the memory for splitting refused blocks (filled only
// when splitRefused is set; cleared either way). `readBlocks` gets each
// planned entry's block number (0 without splitRefused), index for index.
// Returns what planReadList returns. A tag that fits in one request is never
// cut between two; a longer one is cut into block-maximum pieces from its
// start.
int32_t planReadListWithChoices(const QList<HostVar>& hostVars, const PlanSettings& settings,
                                const PlanChoices& choices, QList<PlcVar>& readVarList,
                                QList<int32_t>& readBlocks, RefusalMemory& memory);

// The line cost in characters of a plan under `choices`: one request cost per
// entry plus its registers or bytes of bits. Entries of kinds above 7 count
// nothing.
int64_t planCost(const QList<PlcVar>& plan, const PlanChoices& choices);

}  // namespace rtu

#endif
