/*
 * Builds and reads the internal names used in generated plans. Relation-predicate lookup aliases
 * look like "__rp<index>__<relation>" and nested lookup aliases like "__rn<index>__<relation>". A
 * predicate's proxy key is its alias plus ".0". A "$facet"/"$replaceRoot" pair turns an empty
 * table into one default row. Each parser mirrors its builder, and is_empty_table_stage recognises
 * the pair by comparing against the builders' own output.
 */
#include "pipeline/plan_names.hpp"

#include <algorithm>

#include "json_read.hpp"

namespace quarnel::plan_name {
namespace {

constexpr std::string_view kPredicatePrefix = "__rp";
constexpr std::string_view kNestedPrefix = "__rn";
constexpr std::string_view kRows = "__rows";

// For example, indexed("__rp", 3, "orders") gives "__rp3__orders". The reserve counts 2 bytes for
// the "__" separator.
std::string indexed(std::string_view prefix, std::size_t index, std::string_view relation) {
  const std::string number = std::to_string(index);
  std::string name;
  name.reserve(prefix.size() + number.size() + 2 + relation.size());
  return name.append(prefix).append(number).append("__").append(relation);
}

// What follows the first "__" after `prefix`.
std::optional<std::string_view> relation_after(std::string_view prefix, std::string_view alias) {
  // The index digits hold no "__", so the first one after the prefix is the separator.
  // "__rp3__a__b" yields "a__b", and "__rp3" yields nullopt.
  if (!alias.starts_with(prefix)) return std::nullopt;
  std::string_view rest = alias.substr(prefix.size());
  std::size_t separator = rest.find("__");
  if (separator == std::string_view::npos) return std::nullopt;
  return rest.substr(separator + 2);
}

Json first_row() { return Json{{"$arrayElemAt", Json::array({"$" + std::string(kRows), 0})}}; }

}  // namespace

std::string predicate_alias(std::size_t index, std::string_view relation) {
  return indexed(kPredicatePrefix, index, relation);
}

// Only the prefix is checked, so any name starting "__rp" counts, well formed or not.
bool is_predicate_alias(std::string_view name) { return name.starts_with(kPredicatePrefix); }

std::optional<std::string_view> predicate_relation(std::string_view alias) {
  return relation_after(kPredicatePrefix, alias);
}

std::string predicate_proxy_key(std::string_view alias) { return std::string(alias).append(".0"); }

std::string_view predicate_proxy_alias(std::string_view key) {
  // "__rp0__a.0" gives "__rp0__a". With no '.', rfind returns npos, min clamps it to the size, and
  // the whole key is returned.
  return key.substr(0, std::min(key.rfind('.'), key.size()));
}

std::string nested_alias(std::size_t index, std::string_view relation) { return indexed(kNestedPrefix, index, relation); }

std::optional<std::string_view> nested_relation(std::string_view alias) { return relation_after(kNestedPrefix, alias); }

Json empty_table_facet() {
  Json rows = Json::array({Json{{"$match", Json::object()}}});
  return Json{{std::string(kRows), std::move(rows)}};
}

Json empty_table_first_row(Json defaults) {
  Json root = Json{{"$ifNull", Json::array({first_row(), std::move(defaults)})}};
  return Json{{"newRoot", std::move(root)}};
}

bool is_empty_table_stage(std::string_view kind, const Json& value) {
  // The statics are built once by the same builders, so recognition follows any change to those
  // shapes.
  static const Json kFacet = empty_table_facet();
  static const Json kFirst = first_row();
  if (kind == "$facet") return value == kFacet;
  if (kind != "$replaceRoot") return false;
  const Json* root = member(value, "newRoot");
  const Json* either = root ? member(*root, "$ifNull") : nullptr;
  // Only the first element of $ifNull is compared; the defaults that follow may be anything.
  return either && either->is_array() && !either->empty() && either->front() == kFirst;
}

std::string param_ref(std::string_view key) { return "@" + std::string(key); }

}  // namespace quarnel::plan_name
