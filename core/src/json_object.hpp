// The object type of quarnel::Json: a map that iterates, compares and prints its keys in sorted order,
// as every output and test of the core expects. An object at a sort position (a sort order:
// the first key is the primary order) also holds the order its keys were given in, which only the
// readers that see that order record (the host converter and the JSON text reader, at sort positions)
// and only the one builder of sort orders reads.
//
// That order is held by the map's comparator: a pointer to an immutable record of the keys in their
// given order, shared by the copies of the object through an atomic count (values are read by several
// threads at once). The comparator orders keys exactly as std::less<> does and travels with the map
// through every copy, move and swap; a map stores it in a slot that would otherwise be padding, so an
// object that holds no order (every object but those at sort positions) is no larger than a plain map.
// A record names keys, not positions, so that it is the same for every copy; a member added to an
// object that holds a record comes after the recorded ones, in key order, and an erased member is
// passed over.
#pragma once
#include <algorithm>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <ranges>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarnel {

// The order an object's keys were given in, and whether the host should see the object in it. Never
// changed once made: a new order is a new record.
template <class Key>
struct GivenOrderRecord {
  std::vector<Key> keys;  // in the order given, each once
  bool shown = false;
  mutable std::atomic<std::size_t> holders{1};
};

// Compares keys as `Less` does and holds the object's record of its given order, if any.
template <class Less, class Key>
class GivenOrderLess {
 public:
  using is_transparent = typename Less::is_transparent;
  using Record = GivenOrderRecord<Key>;

  GivenOrderLess() noexcept = default;
  // Takes over the one hold a new record starts with.
  explicit GivenOrderLess(const Record* record) noexcept : record_(record) {}
  GivenOrderLess(const GivenOrderLess& other) noexcept : record_(other.record_) { hold(); }
  GivenOrderLess(GivenOrderLess&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  GivenOrderLess& operator=(const GivenOrderLess& other) noexcept {
    if (record_ != other.record_) {
      other.hold();
      release();
      record_ = other.record_;
    }
    return *this;
  }
  GivenOrderLess& operator=(GivenOrderLess&& other) noexcept {
    if (this != &other) {
      release();
      record_ = std::exchange(other.record_, nullptr);
    }
    return *this;
  }
  ~GivenOrderLess() { release(); }

  // Callable for what `Less` compares only, so that callers that ask which keys it takes get its answer.
  template <class A, class B>
    requires std::invocable<const Less&, const A&, const B&>
  bool operator()(const A& a, const B& b) const {
    return Less{}(a, b);
  }

  const Record* record() const noexcept { return record_; }

 private:
  void hold() const noexcept {
    if (record_) record_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (record_ && record_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record_;
    record_ = nullptr;
  }

  const Record* record_ = nullptr;  // none: the keys hold no order but their own
};

template <class Key, class Value, class Compare = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, Value>>>
class GivenOrderMap : private std::map<Key, Value, GivenOrderLess<Compare, Key>, Allocator> {
  using Less = GivenOrderLess<Compare, Key>;
  using Base = std::map<Key, Value, Less, Allocator>;
  using Record = GivenOrderRecord<Key>;

 public:
  using key_type = typename Base::key_type;
  using mapped_type = typename Base::mapped_type;
  using value_type = typename Base::value_type;
  using size_type = typename Base::size_type;
  using difference_type = typename Base::difference_type;
  using key_compare = typename Base::key_compare;
  using allocator_type = typename Base::allocator_type;
  using reference = typename Base::reference;
  using const_reference = typename Base::const_reference;
  using pointer = typename Base::pointer;
  using const_pointer = typename Base::const_pointer;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;
  using reverse_iterator = typename Base::reverse_iterator;
  using const_reverse_iterator = typename Base::const_reverse_iterator;

  using Base::Base;
  GivenOrderMap() = default;

  using Base::at;
  using Base::begin;
  using Base::cbegin;
  using Base::cend;
  using Base::contains;
  using Base::count;
  using Base::crbegin;
  using Base::crend;
  using Base::emplace;
  using Base::emplace_hint;
  using Base::empty;
  using Base::end;
  using Base::equal_range;
  using Base::erase;
  using Base::find;
  using Base::get_allocator;
  using Base::insert;
  using Base::key_comp;
  using Base::lower_bound;
  using Base::max_size;
  using Base::operator[];
  using Base::rbegin;
  using Base::rend;
  using Base::size;
  using Base::try_emplace;
  using Base::upper_bound;

  // An emptied object holds what is built in it next, not what was given before.
  void clear() noexcept {
    if (record()) {
      Base::operator=(Base(get_allocator()));
    } else {
      Base::clear();
    }
  }
  void swap(GivenOrderMap& other) noexcept { Base::swap(other); }

  // The members in the order their keys were given, where an order is held; else in key order.
  class GivenOrder {
   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = typename GivenOrderMap::value_type;
      using difference_type = std::ptrdiff_t;
      using pointer = const value_type*;
      using reference = const value_type&;

      Iterator() = default;
      reference operator*() const { return listed_ ? **listed_ : *sorted_; }
      pointer operator->() const { return &**this; }
      Iterator& operator++() {
        if (listed_) {
          ++listed_;
        } else {
          ++sorted_;
        }
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) {
        return a.listed_ == b.listed_ && a.sorted_ == b.sorted_;
      }

     private:
      friend class GivenOrder;
      explicit Iterator(const_iterator sorted) : sorted_(sorted) {}
      explicit Iterator(const const_iterator* listed) : listed_(listed) {}
      const_iterator sorted_{};
      const const_iterator* listed_ = nullptr;
    };

    explicit GivenOrder(const GivenOrderMap& map) : map_(map) {
      if (const Record* record = map.record()) list(*record);
    }
    // A move keeps the listed positions where they are, so iterators taken before stay valid.
    GivenOrder(GivenOrder&&) noexcept = default;
    GivenOrder(const GivenOrder&) = delete;
    GivenOrder& operator=(const GivenOrder&) = delete;

    Iterator begin() const { return listed_.empty() ? Iterator(map_.cbegin()) : Iterator(listed_.data()); }
    Iterator end() const {
      return listed_.empty() ? Iterator(map_.cend()) : Iterator(listed_.data() + listed_.size());
    }
    std::size_t size() const { return map_.size(); }

   private:
    // The recorded keys still present, in their order, then the members added since, in key order.
    void list(const Record& record) {
      listed_.reserve(map_.size());
      for (const Key& key : record.keys) {
        auto member = map_.find(key);
        if (member != map_.cend()) listed_.push_back(member);
      }
      if (listed_.size() == map_.size()) return;
      std::vector<const_iterator> named(listed_.begin(), listed_.end());
      std::ranges::sort(named, [](const_iterator a, const_iterator b) { return Compare{}(a->first, b->first); });
      auto next_named = named.begin();
      for (auto member = map_.cbegin(); member != map_.cend(); ++member) {
        if (next_named != named.end() && *next_named == member) {
          ++next_named;
        } else {
          listed_.push_back(member);
        }
      }
    }

    const GivenOrderMap& map_;
    std::vector<const_iterator> listed_;  // empty: key order
  };

  GivenOrder given_order() const { return GivenOrder(*this); }

  // For the object at a sort position, filled by a reader that saw its keys' order: `positions` lists
  // every member once, in the order given. An order that is the sorted one is recorded only where a
  // record is held already (it may be shown).
  void set_given_order(std::span<const const_iterator> positions) {
    const Record* held = record();
    if (!held && std::ranges::equal(positions, std::views::iota(cbegin(), cend()))) return;
    auto fresh = std::make_unique<Record>();
    fresh->keys.reserve(positions.size());
    for (const_iterator member : positions) fresh->keys.push_back(member->first);
    fresh->shown = held && held->shown;
    adopt(fresh.release());
  }

  // Whether the host should see this object's keys in their given order (a sort order) rather
  // than sorted. Copies keep the mark.
  bool shows_given_order() const {
    const Record* held = record();
    return held && held->shown;
  }
  void show_given_order() {
    if (shows_given_order()) return;
    auto fresh = std::make_unique<Record>();
    fresh->keys.reserve(size());
    for (const auto& [key, value] : given_order()) fresh->keys.push_back(key);
    fresh->shown = true;
    adopt(fresh.release());
  }

  friend bool operator==(const GivenOrderMap& a, const GivenOrderMap& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend auto operator<=>(const GivenOrderMap& a, const GivenOrderMap& b) {
    return static_cast<const Base&>(a) <=> static_cast<const Base&>(b);
  }

 private:
  // The map hands its comparator out only as a copy; an object that holds no record copies a null
  // pointer and touches no count.
  const Record* record() const noexcept { return Base::key_comp().record(); }

  // The members moved, without allocating, into a map whose comparator holds `fresh`.
  void adopt(const Record* fresh) {
    Base held(Less(fresh), get_allocator());
    while (!empty()) held.insert(held.end(), Base::extract(cbegin()));
    Base::operator=(std::move(held));
  }
};

}  // namespace quarnel
