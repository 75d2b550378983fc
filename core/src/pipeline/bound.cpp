/*
 * Resolves argument references into pointers borrowed from the params and stores them per level in
 * BoundArgs. Arguments the planner reads get fixed members; the rest go in a small list. A
 * borrowed value stays valid only while the params it came from live and stay unchanged.
 */
#include "pipeline/bound.hpp"

#include <algorithm>

#include "text.hpp"

namespace quarnel {

std::string_view param_key(std::string_view reference) {
  if (reference.empty()) return {};
  const std::size_t first = utf8_sequence_length(static_cast<unsigned char>(reference.front()));
  // `min` guards a reference shorter than its first sequence claims, which then gives an empty
  // key.
  return reference.substr(std::min(first, reference.size()));
}

const Json* resolve_reference(std::string_view reference, const Json& params) {
  if (reference.empty() || !params.is_object()) return nullptr;
  auto member = params.find(param_key(reference));
  return member == params.end() ? nullptr : &*member;
}

BoundValue::BoundValue(const BoundValue& other)
    : borrowed_(other.borrowed_), owned_(other.owned_ ? std::make_unique<Json>(*other.owned_) : nullptr) {}

BoundValue& BoundValue::operator=(const BoundValue& other) {
  // Built as a copy, then moved in.
  if (this != &other) *this = BoundValue(other);
  return *this;
}

BoundValue* BoundArgs::slot(std::string_view name) {
  return const_cast<BoundValue*>(std::as_const(*this).slot(name));
}

const BoundValue* BoundArgs::slot(std::string_view name) const {
  // Switching on the length first leaves at most two string comparisons per name.
  switch (name.size()) {
    case 4:
      if (name == "sort") return &sort;
      if (name == "skip") return &skip;
      return nullptr;
    case 5:
      if (name == "limit") return &limit;
      if (name == "group") return &group;
      return nullptr;
    case 6: return name == "having" ? &having : nullptr;
    case 8: return name == "pipeline" ? &pipeline : nullptr;
    case 9: return name == "condition" ? &condition : nullptr;
    default: return nullptr;
  }
}

const Json* BoundArgs::value(std::string_view name) const {
  if (const BoundValue* known = slot(name)) return known->get();
  // The first entry with the name wins.
  auto other = std::ranges::find(others, name, [](const auto& entry) -> std::string_view { return entry.first; });
  return other == others.end() ? nullptr : other->second;
}

void BoundArgs::adopt(std::string_view name, const BoundArgs& from) {
  if (BoundValue* known = slot(name)) {
    *known = *from.slot(name);
    // `sort_keys` is copied along with `sort` so the two stay in step.
    if (known == &sort) sort_keys = from.sort_keys;
    return;
  }
  const Json* value = from.value(name);
  auto other = std::ranges::find(others, name, [](const auto& entry) -> std::string_view { return entry.first; });
  if (other != others.end()) {
    // An existing entry is overwritten even with nullptr; a new one is added only when `from` has
    // a value.
    other->second = value;
  } else if (value != nullptr) {
    others.emplace_back(std::string(name), value);
  }
}

const BoundArgs LevelArgs::kNone;

BoundArgs bind_args(const ParamMap& args, const Json& params) {
  BoundArgs bound;
  for (const auto& [name, reference] : args) {
    const Json* value = resolve_reference(reference, params);
    if (BoundValue* known = bound.slot(name)) {
      // A named slot borrows even nullptr, which leaves it not given; other names are kept only
      // when they resolve.
      known->borrow(value);
    } else if (value != nullptr) {
      bound.others.emplace_back(name, value);
    }
  }
  // The sort's keys are read once, after every reference is resolved.
  if (const Json* sort = bound.sort.get()) bound.sort_keys = read_sort_order(*sort);
  return bound;
}

}  // namespace quarnel
