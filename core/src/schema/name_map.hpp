// NameMap: the ordered map by name that holds a schema's fields and relations. Its entries sit in
// one block, ascending by name, so a map is one allocation however many entries it has: registration
// builds the maps of every model, and a tree would allocate (and the registry's end free) one node per
// entry. Lookups search by views; an entry that arrives in name order, as the members of a definition
// do, goes in at the end without a search.
//
// Copies share the block, and a map may also be joined from another map's block and a few entries
// kept elsewhere (an archive's fields are its model's and three more): registering a model then
// allocates and writes its fields once. A map copies what it shares into a block of its own only
// when it changes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_allocator.hpp"
#include "text.hpp"

namespace quarnel {

template <class Value>
class NameMap {
 public:
  using value_type = std::pair<std::string, Value>;

 private:
  using Entries = std::vector<value_type, JsonAllocator<value_type>>;
  using Run = std::span<const value_type>;

 public:
  // Walks the block and the joined entries together, in name order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NameMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *next(); }
    pointer operator->() const { return next(); }
    const_iterator& operator++() {
      if (next() == block_) {
        ++block_;
      } else {
        ++joined_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.block_ == b.block_ && a.joined_ == b.joined_;
    }

   private:
    friend class NameMap;
    const_iterator(Run block, Run joined, const value_type* block_at, const value_type* joined_at)
        : block_(block_at), block_end_(block.data() + block.size()), joined_(joined_at),
          joined_end_(joined.data() + joined.size()) {}
    const value_type* next() const {
      if (joined_ == joined_end_) return block_;
      if (block_ == block_end_ || joined_->first < block_->first) return joined_;
      return block_;
    }

    const value_type* block_ = nullptr;
    const value_type* block_end_ = nullptr;
    const value_type* joined_ = nullptr;
    const value_type* joined_end_ = nullptr;
  };
  // Changing entries in place makes the map's block its own first.
  using iterator = typename Entries::iterator;

  NameMap() = default;

  // A map of `base`'s entries and of `entries`: ascending by name, none of their names in `base`, and
  // kept alive elsewhere for as long as the map (static entries). Neither is copied unless `base` is
  // itself joined.
  static NameMap joined(const NameMap& base, std::span<const value_type> entries) {
    NameMap out = base;
    if (base.joined_.empty()) {
      out.joined_ = entries;
    } else {
      for (const value_type& entry : entries) out.try_emplace(entry.first, entry.second);
    }
    return out;
  }

  const_iterator begin() const { return at(block().data(), joined_.data()); }
  const_iterator end() const { return at(block().data() + block().size(), joined_.data() + joined_.size()); }
  iterator begin() { return own().begin(); }
  iterator end() { return own().end(); }
  std::size_t size() const { return block().size() + joined_.size(); }
  bool empty() const { return size() == 0; }
  void reserve(std::size_t count) { own().reserve(count); }

  const_iterator find(std::string_view name) const {
    const Run in_block = block();
    if (const value_type* found = holding(in_block, name)) return at(found, joined_.data() + offset(joined_, name));
    if (const value_type* found = holding(joined_, name)) return at(in_block.data() + offset(in_block, name), found);
    return end();
  }
  iterator find(std::string_view name) {
    Entries& entries = own();
    auto at = position(entries, name);
    return at != entries.end() && at->first == name ? at : entries.end();
  }
  bool contains(std::string_view name) const { return holding(block(), name) || holding(joined_, name); }
  // The value under `name`; nullptr when there is none. Unlike find, makes no iterator, whose place in
  // the other run would cost a second search.
  const Value* get(std::string_view name) const {
    const value_type* found = holding(block(), name);
    if (!found) found = holding(joined_, name);
    return found ? &found->second : nullptr;
  }

  // The first entry whose name is not less than `name`.
  const_iterator lower_bound(std::string_view name) const {
    return at(block().data() + offset(block(), name), joined_.data() + offset(joined_, name));
  }
  iterator lower_bound(std::string_view name) { return position(own(), name); }

  // Places a value made from `args` under `name` unless the name is already there.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(std::string_view name, Args&&... args) {
    Entries& entries = own();
    auto at = position(entries, name);
    if (at != entries.end() && at->first == name) return {at, false};
    return {entries.emplace(at, std::piecewise_construct, std::forward_as_tuple(name),
                            std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
  }

  // Places `value` under `name`, replacing the value already there.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view name, V&& value) {
    auto [at, placed] = try_emplace(name, std::forward<V>(value));
    if (!placed) at->second = std::forward<V>(value);
    return {at, placed};
  }

  std::size_t erase(std::string_view name) {
    iterator at = find(name);
    if (at == own().end()) return 0;
    own().erase(at);
    return 1;
  }

 private:
  Run block() const { return block_ ? Run(*block_) : Run(); }

  const_iterator at(const value_type* block_at, const value_type* joined_at) const {
    return const_iterator(block(), joined_, block_at, joined_at);
  }

  // The block, made this map's own and holding every entry: copied when shared or joined.
  Entries& own() {
    if (!block_) {
      block_ = std::allocate_shared<Entries>(JsonAllocator<Entries>());
    } else if (block_.use_count() > 1) {
      block_ = std::allocate_shared<Entries>(JsonAllocator<Entries>(), *block_);
    }
    for (const value_type& entry : std::exchange(joined_, Run())) block_->insert(position(*block_, entry.first), entry);
    return *block_;
  }

  // The entry of `run` under `name`; nullptr when there is none.
  static const value_type* holding(Run run, std::string_view name) {
    auto at = position(run, name);
    return at != run.end() && same_text(at->first, name) ? &*at : nullptr;
  }
  static std::size_t offset(Run run, std::string_view name) {
    return static_cast<std::size_t>(position(run, name) - run.begin());
  }

  // Where `name` is or would go in `entries` (ascending by name): the end at once when it sorts after
  // every name there.
  template <class Sorted>
  static auto position(Sorted& entries, std::string_view name) {
    if (entries.empty() || before_in_byte_order(entries.back().first, name)) return entries.end();
    return std::lower_bound(entries.begin(), entries.end(), name, [](const value_type& entry, std::string_view wanted) {
      return before_in_byte_order(entry.first, wanted);
    });
  }

  std::shared_ptr<Entries> block_;  // null while empty
  Run joined_;
};

}  // namespace quarnel
