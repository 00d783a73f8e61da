#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::servers {

// Latency key -> latency, ordered by key, with the interface of an ordered map that its readers
// use (find, at, iteration, ==). A sweep publishes a new map for every node it measures, and
// each publication is copied several times on its way to the listeners, so copies share the
// entries: the keys live in sorted blocks held by shared pointers, a copy takes only the block
// pointers, and a change copies the one block it touches (copy on write). A change or a copy
// thus costs a block, not the whole map, whatever the size of the catalog.
class PingMap {
public:
    using key_type = std::string;
    using mapped_type = std::optional<std::int64_t>;
    using value_type = std::pair<std::string, std::optional<std::int64_t>>;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PingMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return (*(*blocks_)[block_])[entry_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return block_ == other.block_ && entry_ == other.entry_;
        }

    private:
        friend class PingMap;
        using Blocks = std::vector<std::shared_ptr<std::vector<value_type>>>;
        const_iterator(const Blocks* blocks, std::size_t block, std::size_t entry)
            : blocks_(blocks), block_(block), entry_(entry) {}
        const Blocks* blocks_ = nullptr;
        std::size_t block_ = 0;
        std::size_t entry_ = 0;
    };
    using iterator = const_iterator;

    PingMap() = default;
    PingMap(std::initializer_list<value_type> entries);

    const_iterator begin() const { return {&blocks_, 0, 0}; }
    const_iterator end() const { return {&blocks_, blocks_.size(), 0}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    const_iterator find(const std::string& key) const;
    bool contains(const std::string& key) const { return find(key) != end(); }
    std::size_t count(const std::string& key) const { return contains(key) ? 1 : 0; }
    // Throws std::out_of_range for a key that is not present.
    const mapped_type& at(const std::string& key) const;

    // The value under `key`, added without a value when missing.
    mapped_type& operator[](const std::string& key);
    // Adds every key that is not present yet, without a value; present keys keep theirs. One
    // merge for a whole node list instead of one insertion per key.
    void addMissing(std::vector<std::string> keys);

    bool operator==(const PingMap& other) const;

private:
    using Block = std::vector<value_type>;
    // Entries per block: a change copies at most twice this many.
    static constexpr std::size_t kBlockSize = 64;

    // The block that holds `key` or would hold it (blocks_.size() only when the map is empty).
    std::size_t blockFor(const std::string& key) const;
    // Rebuilds the blocks from one sorted list of entries.
    void assign(Block entries);

    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace zorv::servers
