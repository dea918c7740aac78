// Read planning and addresses: address texts into flat addresses, and the
// host's tag list into merged block reads.
#ifndef RTUMASTER_PLANNING_H
#define RTUMASTER_PLANNING_H

#include <vector>

#include "rtumaster.h"

namespace rtu {

// Flat address of an address text: "reg.bit" -> reg * 16 + bit for kinds 2
// and 3 (-1 without a "."), the decimal value (0 when not a number) for any
// other kind. Callers treat every negative result as "no address".
int32_t plcAddressToFlat(int32_t kind, const QString& text);

// A block maximum below 1 would divide by zero; it is taken as 1 everywhere.
inline int32_t effectiveMaxPerRequest(int32_t n) {
    return n < 1 ? 1 : n;
}

// No Modbus memory is larger than 65536 items, so a longer variable is cut
// to that many items before it is split; this keeps the arithmetic inside
// 32 bits and the number of planned requests bounded.
constexpr int32_t kMaxVarItems = 65536;

struct PlanSettings {
    int32_t maxPerRequest = 1;
    int32_t defaultStation = 0;
    int32_t perStation = 0;
    int32_t encapsulated = 0;
    int32_t localOrigin = 0;
};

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
