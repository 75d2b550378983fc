#include "name_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <tuple>

namespace quarnel {
namespace {

// Below this many names a part is sorted by insertion rather than by counting.
constexpr std::size_t kCountFrom = 32;
// Names still alike this far in are compared as texts: the sort goes eight bytes deeper at each level.
constexpr std::size_t kDeepest = 64;

struct Sortable {
  std::uint64_t word;  // eight bytes of the name from the offset being sorted on
  std::uint32_t position;
};

// Eight bytes of a name from `offset` as one number, the first byte highest and missing bytes zero: two
// names equal before `offset` whose numbers differ are ordered as the numbers are.
std::uint64_t word_at(std::string_view name, std::size_t offset) {
  std::uint64_t word = 0;
  if (name.size() >= offset + 8) {
    std::memcpy(&word, name.data() + offset, 8);
    return std::endian::native == std::endian::little ? std::byteswap(word) : word;
  }
  for (std::size_t i = offset; i < name.size(); ++i) {
    word |= std::uint64_t(static_cast<unsigned char>(name[i])) << (56 - 8 * (i - offset));
  }
  return word;
}

// Sorts `part` by word, keeping the order of equal words.
void sort_by_word(std::span<Sortable> part, std::vector<Sortable>& scratch) {
  if (part.size() < kCountFrom) {
    for (std::size_t i = 1; i < part.size(); ++i) {
      const Sortable entry = part[i];
      std::size_t at = i;
      for (; at > 0 && part[at - 1].word > entry.word; --at) part[at] = part[at - 1];
      part[at] = entry;
    }
    return;
  }
  std::uint64_t any = 0;
  std::uint64_t every = ~std::uint64_t(0);
  for (const Sortable& entry : part) {
    any |= entry.word;
    every &= entry.word;
  }
  const std::uint64_t varying = any ^ every;  // the bits not the same in every word
  scratch.resize(part.size());
  Sortable* from = part.data();
  Sortable* to = scratch.data();
  for (int shift = 0; shift < 64; shift += 8) {  // one stable counting pass per byte that varies, lowest first
    if (((varying >> shift) & 0xff) == 0) continue;
    std::array<std::uint32_t, 257> start{};
    for (std::size_t i = 0; i < part.size(); ++i) ++start[((from[i].word >> shift) & 0xff) + 1];
    for (std::size_t byte = 1; byte < start.size(); ++byte) start[byte] += start[byte - 1];
    for (std::size_t i = 0; i < part.size(); ++i) to[start[(from[i].word >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != part.data()) std::copy(from, from + part.size(), part.data());
}

// Sorts `part`, whose names agree before `offset`, by the rest of their bytes; equal names keep their
// order. Names that agree on eight bytes more are sorted from there, as long as they are many and go on.
void sort_from(std::span<Sortable> part, std::size_t offset, std::span<const std::string_view> names,
               std::vector<Sortable>& scratch) {
  for (Sortable& entry : part) entry.word = word_at(names[entry.position], offset);
  sort_by_word(part, scratch);
  for (std::size_t first = 0; first < part.size();) {
    std::size_t last = first + 1;
    while (last < part.size() && part[last].word == part[first].word) ++last;
    if (last - first > 1) {
      std::span<Sortable> same = part.subspan(first, last - first);
      auto goes_on = [&](const Sortable& e) { return names[e.position].size() > offset + 8; };
      if (same.size() < kCountFrom || offset + 8 >= kDeepest || !std::ranges::any_of(same, goes_on)) {
        std::ranges::stable_sort(same, {}, [&](const Sortable& e) { return names[e.position]; });
      } else {
        sort_from(same, offset + 8, names, scratch);
      }
    }
    first = last;
  }
}

}  // namespace

std::vector<std::uint32_t> name_order(std::span<const std::string_view> names) {
  if (names.size() < kCountFrom) {  // few names: sorted by insertion, compared as texts
    std::vector<std::uint32_t> order(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::size_t at = i;
      for (; at > 0 && names[i] < names[order[at - 1]]; --at) order[at] = order[at - 1];
      order[at] = static_cast<std::uint32_t>(i);
    }
    return order;
  }
  std::vector<Sortable> sortable(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) sortable[i].position = static_cast<std::uint32_t>(i);
  std::vector<Sortable> scratch;
  sort_from(sortable, 0, names, scratch);
  std::vector<std::uint32_t> order;
  order.reserve(sortable.size());
  for (const Sortable& entry : sortable) order.push_back(entry.position);
  return order;
}

Json object_of_distinct(DistinctMembers members) { return object_in_order(std::move(members), {}); }

Json object_in_order(DistinctMembers members, std::span<const std::uint32_t> order) {
  if (members.size() < kFewNames) {
    Json out(Json::value_t::object);
    Json::object_t& object = out.get_ref<Json::object_t&>();
    for (auto& [key, value] : members) {  // hinted at the end: members given in key order are not searched for
      object.emplace_hint(object.end(), std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::move(value)));
    }
    return out;
  }
  std::vector<std::uint32_t> sorted;
  if (order.empty()) {
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& member : members) keys.emplace_back(member.first);
    sorted = name_order(keys);
    order = sorted;
  }
  // Placed in key order, each at the end.
  Json out(Json::value_t::object);
  Json::object_t& object = out.get_ref<Json::object_t&>();
  for (std::uint32_t at : order) {
    auto& [key, value] = members[at];
    object.emplace_hint(object.end(), std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::move(value)));
  }
  return out;
}

}  // namespace quarnel
