/*
 * Keeps latencies by key in sorted blocks behind shared pointers, so that copies of a map can
 * share the blocks that did not change. A lookup picks a block by its last key and then searches
 * inside it; operator[] replaces a shared block with its own before handing out a reference. The
 * initializer-list constructor and addMissing instead build one sorted run, which assign cuts into
 * new blocks. All of this rests on two rules: no stored block is empty, and keys rise strictly
 * within and across blocks.
 */
#include "client/features/servers/ping_map.h"

#include <algorithm>
#include <stdexcept>

namespace zorv::servers {

namespace {

bool keyLess(const PingMap::value_type& entry, const std::string& key) { return entry.first < key; }

}  // namespace

// Moves to entry 0 of the next block after the last entry of this one. It doesn't skip empty
// blocks, and it must not be called past the last block, where there is nothing to dereference.
PingMap::const_iterator& PingMap::const_iterator::operator++() {
    if (++entry_ == (*blocks_)[block_]->size()) {
        ++block_;
        entry_ = 0;
    }
    return *this;
}

PingMap::PingMap(std::initializer_list<value_type> entries) {
    // Sorted stably, then the first of equal keys kept, as a map built from the same list would.
    Block sorted(entries);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    // std::unique keeps the first of each run, and the stable sort left equal keys in list order:
    // {b:1, a:2, b:3} becomes a:2, b:1.
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                 sorted.end());
    assign(std::move(sorted));
}

std::size_t PingMap::blockFor(const std::string& key) const {
    // The first block whose last key is not below `key`; past the end, the last block.
    const auto found = std::partition_point(blocks_.begin(), blocks_.end(),
                                            [&key](const std::shared_ptr<Block>& block) {
                                                return block->back().first < key;
                                            });
    const auto index = static_cast<std::size_t>(found - blocks_.begin());
    // With blocks ending in "f" and "p", "c" gives 0 and "h" gives 1; "z" is past both and is held
    // at 1, so a new highest key joins the last block. An empty map gives 0, which equals
    // blocks_.size().
    return index == blocks_.size() && !blocks_.empty() ? index - 1 : index;
}

PingMap::const_iterator PingMap::find(const std::string& key) const {
    const std::size_t index = blockFor(key);
    if (index == blocks_.size()) return end();
    const Block& block = *blocks_[index];
    const auto at = std::lower_bound(block.begin(), block.end(), key, keyLess);
    if (at == block.end() || at->first != key) return end();
    return {&blocks_, index, static_cast<std::size_t>(at - block.begin())};
}

const PingMap::mapped_type& PingMap::at(const std::string& key) const {
    const const_iterator found = find(key);
    if (found == end()) throw std::out_of_range("PingMap::at: no entry for " + key);
    return found->second;
}

// A missing key is added without a value. Even an existing key detaches a shared block, because
// the caller may write; find and at read without that cost. Use the reference at once: a later
// insertion can move the entry, and after the map is copied a write through it would reach the
// copy too.
PingMap::mapped_type& PingMap::operator[](const std::string& key) {
    if (blocks_.empty()) {
        blocks_.push_back(std::make_shared<Block>());
        blocks_.front()->emplace_back(key, std::nullopt);
        size_ = 1;
        return blocks_.front()->front().second;
    }
    const std::size_t index = blockFor(key);
    std::shared_ptr<Block>& block = blocks_[index];
    // Shared with a copy (a published state): this map takes its own block.
    if (block.use_count() > 1) block = std::make_shared<Block>(*block);
    auto at = std::lower_bound(block->begin(), block->end(), key, keyLess);
    if (at != block->end() && at->first == key) return at->second;

    // Kept as a number because emplace can reallocate the block and invalidate `at`.
    const auto offset = static_cast<std::size_t>(at - block->begin());
    block->emplace(at, key, std::nullopt);
    ++size_;
    if (block->size() <= 2 * kBlockSize) return (*block)[offset].second;
    // An overfull block is halved; the new entry is in one of the halves.
    auto upper = std::make_shared<Block>(std::make_move_iterator(block->begin() + kBlockSize),
                                         std::make_move_iterator(block->end()));
    block->resize(kBlockSize);
    // This can reallocate blocks_, after which the reference `block` dangles; the lines below
    // therefore index blocks_ again. The split leaves kBlockSize entries in the lower half and
    // kBlockSize + 1 in the upper, so offset kBlockSize is the upper half's first entry.
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, upper);
    if (offset < kBlockSize) return (*blocks_[index])[offset].second;
    return (*upper)[offset - kBlockSize].second;
}

void PingMap::addMissing(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Block merged;
    merged.reserve(size_ + keys.size());
    auto key = keys.begin();
    for (const auto& block : blocks_) {
        for (const value_type& entry : *block) {
            // Merges two sorted runs. New keys below the entry go in first, and a key equal to it
            // is passed over so that the stored latency stays: entries a:5, c:9 with keys a, b, d
            // give a:5, b, c:9, d.
            for (; key != keys.end() && *key < entry.first; ++key) merged.emplace_back(*key, std::nullopt);
            if (key != keys.end() && *key == entry.first) ++key;
            // Copied, not moved, because the block may also belong to another map.
            merged.push_back(entry);
        }
    }
    for (; key != keys.end(); ++key) merged.emplace_back(*key, std::nullopt);
    // Every old entry went into `merged`, so an equal size proves that nothing was added.
    if (merged.size() == size_) return;  // every key was there: the blocks stay shared
    assign(std::move(merged));
}

// Expects entries sorted and free of duplicates. The old blocks are released, not altered, so maps
// sharing them keep their contents. Empty input leaves no block, and kBlockSize + 1 entries make a
// full block and one of a single entry.
void PingMap::assign(Block entries) {
    blocks_.clear();
    size_ = entries.size();
    for (std::size_t first = 0; first < entries.size(); first += kBlockSize) {
        const std::size_t last = std::min(entries.size(), first + kBlockSize);
        blocks_.push_back(std::make_shared<Block>(
            std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)),
            std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(last))));
    }
}

bool PingMap::operator==(const PingMap& other) const {
    if (size_ != other.size_) return false;
    // Maps of one lineage have the same block bounds and share every block but the changed
    // ones: compare block by block, skipping shared blocks, instead of entry by entry.
    const bool sameBounds =
        blocks_.size() == other.blocks_.size() &&
        std::equal(blocks_.begin(), blocks_.end(), other.blocks_.begin(),
                   [](const std::shared_ptr<Block>& a, const std::shared_ptr<Block>& b) {
                       return a->size() == b->size();
                   });
    // Equal maps can be cut differently, depending on how their keys were added. The size test
    // above keeps this walk from running past the end of `other`.
    if (!sameBounds) return std::equal(begin(), end(), other.begin());
    return std::equal(blocks_.begin(), blocks_.end(), other.blocks_.begin(),
                      [](const std::shared_ptr<Block>& a, const std::shared_ptr<Block>& b) {
                          return a == b || *a == *b;
                      });
}

}  // namespace zorv::servers
