// The object type of quarnel::Json: a map that iterates, compares and prints its keys in sorted order,
// as every output and test of the core expects. An object at a sort position (a sort specification:
// the first key is the primary order) also holds the order its keys were given in, which only the
// readers that see that order record (the host converter and the JSON text reader, at sort positions)
// and only the one builder of sort specifications reads; every other object holds no order and pays
// one empty pointer for the possibility. Members added to an object that holds an order arrive last.
#pragma once
#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quarnel {

template <class Key, class Value, class Compare = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, Value>>>
class GivenOrderMap : private std::map<Key, Value, Compare, Allocator> {
  using Base = std::map<Key, Value, Compare, Allocator>;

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

  using Base::at;
  using Base::begin;
  using Base::cbegin;
  using Base::cend;
  using Base::contains;
  using Base::count;
  using Base::crbegin;
  using Base::crend;
  using Base::empty;
  using Base::end;
  using Base::equal_range;
  using Base::find;
  using Base::get_allocator;
  using Base::key_comp;
  using Base::lower_bound;
  using Base::max_size;
  using Base::rbegin;
  using Base::rend;
  using Base::size;
  using Base::upper_bound;

  GivenOrderMap() = default;
  explicit GivenOrderMap(const allocator_type& allocator) : Base(allocator) {}
  template <class InputIt>
  GivenOrderMap(InputIt first, InputIt last) {
    insert(first, last);
  }
  GivenOrderMap(std::initializer_list<value_type> members) { insert(members.begin(), members.end()); }
  GivenOrderMap(const GivenOrderMap& other) : Base(other) { copy_given_order(other); }
  // Moving hands the nodes over, so the held positions stay valid.
  GivenOrderMap(GivenOrderMap&& other) noexcept = default;
  GivenOrderMap& operator=(const GivenOrderMap& other) {
    if (this == &other) return *this;
    Base::operator=(other);
    given_.reset();
    copy_given_order(other);
    return *this;
  }
  GivenOrderMap& operator=(GivenOrderMap&& other) noexcept = default;
  ~GivenOrderMap() = default;

  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto placed = Base::emplace(std::forward<Args>(args)...);
    if (placed.second && given_) arrived(placed.first);
    return placed;
  }
  template <class... Args>
  iterator emplace_hint(const_iterator hint, Args&&... args) {
    if (!given_) return Base::emplace_hint(hint, std::forward<Args>(args)...);
    const size_type before = size();
    iterator placed = Base::emplace_hint(hint, std::forward<Args>(args)...);
    if (size() != before) arrived(placed);
    return placed;
  }
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    auto placed = Base::try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
    if (placed.second && given_) arrived(placed.first);
    return placed;
  }
  std::pair<iterator, bool> insert(const value_type& member) { return emplace(member); }
  std::pair<iterator, bool> insert(value_type&& member) { return emplace(std::move(member)); }
  iterator insert(const_iterator hint, const value_type& member) { return emplace_hint(hint, member); }
  iterator insert(const_iterator hint, value_type&& member) { return emplace_hint(hint, std::move(member)); }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(*first);
  }
  mapped_type& operator[](const key_type& key) { return try_emplace(key).first->second; }
  mapped_type& operator[](key_type&& key) { return try_emplace(std::move(key)).first->second; }

  iterator erase(iterator position) { return erase(const_iterator(position)); }
  iterator erase(const_iterator position) {
    if (given_) forget(position);
    return Base::erase(position);
  }
  iterator erase(const_iterator first, const_iterator last) {
    if (!given_) return Base::erase(first, last);
    while (first != last) first = erase(first);
    return Base::erase(last, last);
  }
  size_type erase(const key_type& key) { return erase_key(key); }
  template <class K>
    requires(!std::is_convertible_v<K, const_iterator> && !std::is_convertible_v<K, iterator>)
  size_type erase(const K& key) {
    return erase_key(key);
  }
  void clear() noexcept {
    Base::clear();
    given_.reset();
  }
  void swap(GivenOrderMap& other) noexcept {
    Base::swap(other);
    given_.swap(other.given_);
  }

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

    explicit GivenOrder(const GivenOrderMap& map) : map_(map) {}
    Iterator begin() const { return listed() ? Iterator(map_.given_->positions.data()) : Iterator(map_.cbegin()); }
    Iterator end() const {
      return listed() ? Iterator(map_.given_->positions.data() + map_.given_->positions.size()) : Iterator(map_.cend());
    }
    std::size_t size() const { return map_.size(); }

   private:
    bool listed() const { return map_.given_ && !map_.given_->positions.empty(); }
    const GivenOrderMap& map_;
  };

  GivenOrder given_order() const { return GivenOrder(*this); }

  // For the object at a sort position, filled by a reader that saw its keys' order: `positions` lists
  // every member once, in the order given. An order that is the sorted one is not held.
  void set_given_order(std::span<const const_iterator> positions) {
    auto sorted = cbegin();
    auto listed = positions.begin();
    while (listed != positions.end() && *listed == sorted) {
      ++listed;
      ++sorted;
    }
    if (listed == positions.end()) {
      if (given_) given_->positions.clear();
      return;
    }
    held().positions.assign(positions.begin(), positions.end());
  }

  // Whether the host should see this object's keys in their given order (a sort specification) rather
  // than sorted. Copies keep the mark.
  bool shows_given_order() const { return given_ && given_->shown; }
  void show_given_order() { held().shown = true; }

  friend bool operator==(const GivenOrderMap& a, const GivenOrderMap& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend auto operator<=>(const GivenOrderMap& a, const GivenOrderMap& b) {
    return static_cast<const Base&>(a) <=> static_cast<const Base&>(b);
  }

 private:
  // The positions come from the map's own allocator, like its nodes.
  using PositionAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<const_iterator>;

  // What an object at a sort position holds beside its members.
  struct Given {
    std::vector<const_iterator, PositionAllocator> positions;  // empty: the given order is the sorted order
    bool shown = false;
  };

  Given& held() {
    if (!given_) given_ = std::make_unique<Given>();
    return *given_;
  }

  // A member added to an object that holds an order arrives last; while that order is the sorted one
  // and the member's key is the last, nothing needs listing.
  void arrived(const_iterator position) {
    std::vector<const_iterator, PositionAllocator>& listed = given_->positions;
    if (listed.empty()) {
      if (position == std::prev(cend())) return;
      listed.reserve(size());
      for (auto it = cbegin(); it != cend(); ++it) {
        if (it != position) listed.push_back(it);
      }
    }
    listed.push_back(position);
  }

  void forget(const_iterator position) {
    std::vector<const_iterator, PositionAllocator>& listed = given_->positions;
    if (listed.empty()) return;
    listed.erase(std::find(listed.begin(), listed.end(), position));
  }

  template <class K>
  size_type erase_key(const K& key) {
    auto found = find(key);
    if (found == end()) return 0;
    erase(const_iterator(found));
    return 1;
  }

  // The positions of a copy are this map's own nodes with the same keys.
  void copy_given_order(const GivenOrderMap& other) {
    if (!other.given_) return;
    Given& given = held();
    given.shown = other.given_->shown;
    given.positions.reserve(other.given_->positions.size());
    for (const_iterator it : other.given_->positions) given.positions.push_back(find(it->first));
  }

  std::unique_ptr<Given> given_;  // none: an object at no sort position, or one given in sorted order
};

}  // namespace quarnel
