// Blocks refused by a slave (exception 2, illegal data address): a block is
// replaced by the gap-free runs of its tags, a run of several tags by each
// tag's own block, and a tag whose own block is refused sits out all but one
// pass of the cyclic list in refusedEvery().
#include <algorithm>
#include <utility>

#include "encoding/encoding.h"
#include "planning/planning.h"

namespace rtu {

void RefusalMemory::clear() {
    pieces_.clear();
    nodes_.clear();
    refusedCount_ = 0;
}

void RefusalMemory::reserve(size_t pieces, size_t blocks) {
    pieces_.reserve(pieces);
    nodes_.reserve(blocks);
}

int32_t RefusalMemory::addBlock(int32_t first, int32_t last, bool bits, const PlcVar& entry) {
    nodes_.push_back(
        Node{first, last, bits, false, false, 0, entry.station, entry.address, entry.length});
    return int32_t(nodes_.size());
}

RefusalMemory::Node* RefusalMemory::nodeOf(const PlcVar& var) {
    const int32_t id = var.reserved52;
    if (id < 1 || size_t(id) > nodes_.size()) return nullptr;
    Node& node = nodes_[size_t(id) - 1];
    // A host's own entry may hold anything in reserved52.
    if (node.station != var.station || node.address != var.address || node.length != var.length)
        return nullptr;
    return &node;
}

const RefusalMemory::Node* RefusalMemory::nodeOf(const PlcVar& var) const {
    return const_cast<RefusalMemory*>(this)->nodeOf(var);
}

bool RefusalMemory::sitsOut(const PlcVar& var) {
    Node* node = nodeOf(var);
    if (!node || !node->refused) return false;
    if (node->wait > 0) {
        --node->wait;
        return true;
    }
    node->wait = every_ - 1;  // read now, then sit out again
    return false;
}

void RefusalMemory::answered(const PlcVar& var) {
    Node* node = nodeOf(var);
    if (!node || !node->refused) return;
    node->refused = false;
    --refusedCount_;
}

bool RefusalMemory::isRefused(const PlcVar& var) const {
    const Node* node = nodeOf(var);
    return node && node->refused;
}

void RefusalMemory::appendChild(const PlcVar& parent, const Node& node, int32_t first, int32_t last,
                                QList<PlcVar>& out) {
    const Piece& opener = pieces_[size_t(first)];
    int64_t end = opener.end;
    for (int32_t i = first + 1; i < last; ++i) end = std::max(end, pieces_[size_t(i)].end);
    PlcVar e = parent;
    e.result = 0;
    e.name = opener.name;
    e.addressText = opener.addressText;
    e.kind = opener.kind;
    e.address = wrap32(node.bits ? opener.start * 8 : opener.start);
    e.length = wrap32(end - opener.start);
    nodes_.push_back(Node{first, last, node.bits, false, false, 0, e.station, e.address, e.length});
    e.reserved52 = int32_t(nodes_.size());
    out.append(e);
}

bool RefusalMemory::refuse(const PlcVar& var, QList<PlcVar>& replacement) {
    Node* found = nodeOf(var);
    if (!found || found->replaced) return false;
    const size_t index = size_t(found - nodes_.data());
    const Node node = *found;  // appendChild may move the nodes
    if (node.refused) return false;
    // Runs of pieces without a gap between them (touching pieces join).
    std::vector<std::pair<int32_t, int32_t>> runs;
    int64_t reach = 0;
    for (int32_t i = node.first; i < node.last; ++i) {
        const Piece& p = pieces_[size_t(i)];
        if (runs.empty() || p.start > reach) {
            runs.emplace_back(i, i + 1);
            reach = p.end;
        } else {
            runs[runs.size() - 1].second = i + 1;
            reach = std::max(reach, p.end);
        }
    }
    if (runs.size() > 1 || node.last - node.first > 1) {
        if (runs.size() > 1) {
            for (const auto& run : runs) appendChild(var, node, run.first, run.second, replacement);
        } else {
            for (int32_t i = node.first; i < node.last; ++i)
                appendChild(var, node, i, i + 1, replacement);
        }
        nodes_[index].replaced = true;
        return true;
    }
    found->refused = true;
    found->wait = every_ - 1;
    ++refusedCount_;
    return false;
}

}  // namespace rtu
