// Blocks refused by a slave (exception 2, illegal data address): a block is
// replaced by the gap-free runs of its tags, a run of several tags by each
// tag's own block, and a tag whose own block is refused sits out all but one
// pass of the cyclic list in refusedEvery(). With rejoinSplit a split block is
// tried whole again every rejoinEvery passes, so that a slave that maps its
// range again is read in one request again.
#include <algorithm>
#include <utility>

#include "encoding/encoding.h"
#include "planning/planning.h"

namespace rtu {
namespace {

// The number beside the cyclic entry at `i` (none where the list of numbers
// is shorter).
inline int32_t blockAt(const QList<int32_t>& blocks, int i) {
    return i < blocks.size() ? blocks.at(i) : 0;
}

// Removes the cyclic entry at `i` and its number.
inline void removeEntry(QList<PlcVar>& vars, QList<int32_t>& blocks, int i) {
    vars.removeAt(i);
    if (i < blocks.size()) blocks.removeAt(i);
}

}  // namespace

void RefusalMemory::clear() {
    tags_.clear();
    pieces_.clear();
    nodes_.clear();
    splits_.clear();
    refusedCount_ = 0;
    splitCount_ = 0;
}

void RefusalMemory::reserve(size_t tags, size_t pieces) {
    tags_.reserve(tags);
    pieces_.reserve(pieces);
}

void RefusalMemory::addTag(const HostVar& hv, bool planned) {
    if (planned)
        tags_.push_back(Tag{hv.kind, hv.name, hv.addressText});
    else
        tags_.push_back(Tag{0, QString(), QString()});
}

int32_t RefusalMemory::addBlock(int32_t first, int32_t last, bool bytes, const PlcVar& entry) {
    nodes_.push_back(Node{first, last, bytes, false, false, false, 0, entry.station, entry.address,
                          entry.length, 0, 0, 0});
    return int32_t(nodes_.size());
}

RefusalMemory::Node* RefusalMemory::nodeOf(const PlcVar& var, int32_t id) {
    if (id < 1 || size_t(id) > nodes_.size()) return nullptr;
    Node& node = nodes_[size_t(id) - 1];
    // A stale number (the entry changed, or the block merged back) names nothing.
    if (node.gone || node.station != var.station || node.address != var.address ||
        node.length != var.length)
        return nullptr;
    return &node;
}

const RefusalMemory::Node* RefusalMemory::nodeOf(const PlcVar& var, int32_t id) const {
    return const_cast<RefusalMemory*>(this)->nodeOf(var, id);
}

bool RefusalMemory::sitsOut(const PlcVar& var, int32_t block) {
    Node* node = nodeOf(var, block);
    if (!node || !node->refused) return false;
    if (node->wait > 0) {
        --node->wait;
        return true;
    }
    node->wait = every_ - 1;  // read now, then sit out again
    return false;
}

bool RefusalMemory::wholeDue(const PlcVar& head, int32_t headBlock, PlcVar& whole,
                             int32_t& wholeBlock) {
    if (splitCount_ == 0) return false;
    const Node* node = nodeOf(head, headBlock);
    if (!node) return false;
    // The entry of a block's first piece comes round once a pass: it counts
    // the passes of every split block that starts with that piece.
    bool due = false;
    for (int32_t up = node->parent; up > 0;) {
        const Node& parent = nodes_[size_t(up) - 1];
        if (parent.first != node->first) break;
        const auto it = splits_.find(up);
        if (it != splits_.end() && !it->sent && --it->wait <= 0) {
            whole = it->entry;  // the outermost one due wins
            wholeBlock = up;
            due = true;
        }
        up = parent.parent;
    }
    if (!due) return false;
    splits_[wholeBlock].sent = true;
    return true;
}

void RefusalMemory::answered(const PlcVar& var, int32_t block) {
    Node* node = nodeOf(var, block);
    if (!node || !node->refused) return;
    node->refused = false;
    --refusedCount_;
}

bool RefusalMemory::settleWhole(const PlcVar& var, int32_t id, bool answeredWhole,
                                QList<PlcVar>& readVarList, QList<int32_t>& readBlocks) {
    const auto it = splits_.find(id);
    if (it == splits_.end() || !it->sent || !nodeOf(var, id)) return false;
    if (!answeredWhole) {
        // Still refused (or lost): the pieces go on as they are.
        it->sent = false;
        it->wait = rejoinEvery_ + 1;  // this pass still reads the pieces
        for (int i = readVarList.size() - 1; i >= 0; --i) {
            if (blockAt(readBlocks, i) == id && nodeOf(readVarList.at(i), id)) {
                removeEntry(readVarList, readBlocks, i);
                break;
            }
        }
        return true;
    }
    // Answered whole: everything cut from it goes, and it is read every pass.
    const auto inside = [&](int32_t n) {
        if (n == id) return false;
        for (int32_t up = nodes_[size_t(n) - 1].parent; up > 0; up = nodes_[size_t(up) - 1].parent)
            if (up == id) return true;
        return false;
    };
    for (int i = readVarList.size() - 1; i >= 0; --i) {
        const int32_t n = blockAt(readBlocks, i);
        if (nodeOf(readVarList.at(i), n) && inside(n)) removeEntry(readVarList, readBlocks, i);
    }
    retireDescendants(id);
    nodes_[size_t(id) - 1].replaced = false;
    splits_.erase(it);
    --splitCount_;
    return true;
}

void RefusalMemory::retireDescendants(int32_t id) {
    const Node& block = nodes_[size_t(id) - 1];
    for (int32_t n = block.children; n > 0 && n < block.children + block.childCount; ++n) {
        Node& piece = nodes_[size_t(n) - 1];
        // Blocks merged back earlier have nothing live below them.
        if (piece.gone) continue;
        if (piece.refused) --refusedCount_;
        if (piece.replaced && splits_.remove(n)) --splitCount_;
        piece.refused = false;
        piece.gone = true;
        retireDescendants(n);
    }
}

bool RefusalMemory::isRefused(const PlcVar& var, int32_t block) const {
    const Node* node = nodeOf(var, block);
    return node && node->refused;
}

void RefusalMemory::placeChild(const PlcVar& parent, int32_t parentId, int32_t child, int32_t first,
                               int32_t last, QList<PlcVar>& out, QList<int32_t>& outBlocks) {
    const Piece& opener = pieces_[size_t(first)];
    int32_t end = opener.end;
    for (int32_t i = first + 1; i < last; ++i) end = std::max(end, pieces_[size_t(i)].end);
    const Tag& tag = tags_[size_t(opener.tag)];
    const bool bits = nodes_[size_t(parentId) - 1].bits;
    PlcVar e = parent;
    e.result = 0;
    e.name = tag.name;
    e.addressText = tag.addressText;
    e.kind = tag.kind;
    e.address = wrap32(bits ? int64_t(opener.start) * 8 : opener.start);
    e.length = wrap32(int64_t(end) - opener.start);
    Node& node = nodes_[size_t(child) - 1];
    // What it was cut into before stays its own, to be taken again.
    node = Node{first,     last,      bits,     false,    false,         false,          0,
                e.station, e.address, e.length, parentId, node.children, node.childCount};
    e.reserved52 = parent.reserved52 & ReadExactBits;
    out.append(e);
    outBlocks.append(child);
}

bool RefusalMemory::refuse(const PlcVar& var, int32_t block, QList<PlcVar>& replacement,
                           QList<int32_t>& replacementBlocks) {
    Node* found = nodeOf(var, block);
    if (!found || found->replaced || found->refused) return false;
    const int32_t id = int32_t(found - nodes_.data()) + 1;
    const int32_t first = found->first, last = found->last;
    // Runs of pieces without a gap between them (touching pieces join).
    std::vector<std::pair<int32_t, int32_t>> runs;
    int64_t reach = 0;
    for (int32_t i = first; i < last; ++i) {
        const Piece& p = pieces_[size_t(i)];
        if (runs.empty() || p.start > reach) {
            runs.emplace_back(i, i + 1);
            reach = p.end;
        } else {
            runs[runs.size() - 1].second = i + 1;
            reach = std::max<int64_t>(reach, p.end);
        }
    }
    if (runs.size() > 1 || last - first > 1) {
        // One gap-free run: each piece on its own.
        if (runs.size() == 1) {
            runs.clear();
            for (int32_t i = first; i < last; ++i) runs.emplace_back(i, i + 1);
        }
        // The pieces and their runs never change, so a block cut before is
        // cut into the same blocks, on the nodes it had.
        if (found->children == 0 || found->childCount != int32_t(runs.size())) {
            found->children = int32_t(nodes_.size()) + 1;
            found->childCount = int32_t(runs.size());
            nodes_.resize(nodes_.size() + runs.size(), Node{});  // moves the nodes
        }
        Node& node = nodes_[size_t(id) - 1];
        for (size_t k = 0; k < runs.size(); ++k)
            placeChild(var, id, node.children + int32_t(k), runs[k].first, runs[k].second,
                       replacement, replacementBlocks);
        nodes_[size_t(id) - 1].replaced = true;
        if (rejoinEvery_ > 0) {
            PlcVar whole = var;
            whole.result = 0;
            // Its pieces are read in this pass too, which counts as none.
            splits_.insert(id, Split{whole, rejoinEvery_ + 1, false});
            ++splitCount_;
        }
        return true;
    }
    found->refused = true;
    found->wait = every_ - 1;
    ++refusedCount_;
    return false;
}

}  // namespace rtu
