// The JSON form of plans (query trees here; query plans in command/query_plan.hpp, federated plans in
// federation/federated_plan.hpp) member by member, for a builder that writes it in a value of its own
// rather than as Json: the host module builds its objects straight from the plan, which costs a
// fraction of building the Json form and converting it. Which members each object has, their keys
// and their order are written once, in the `write_*` functions; `JsonForm` writes them as Json, and
// every `to_value` of these plans is that form.
//
// Members come in sorted key order, the order a Json object iterates in. A key is a `PlanKey` or, for
// the names a query chooses (arguments, relations), its own text. A builder `Form` takes:
//   text(key, std::string_view)        number(key, std::uint64_t)        null(key)
//   texts(key, const std::vector<std::string>&)
//   value(key, Json&&)                 any Json value, which the builder may consume
//   object(key, fill)                  fill(Form&) writes the members of a nested object
//   objects(key, range, fill)          a list of objects, fill(element, Form&) writing each
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/ast.hpp"
#include "types.hpp"

namespace quarnel {

enum class PlanKey : unsigned char {
  Ast,
  Cardinality,
  Collection,
  Commands,
  Degraded,
  Edges,
  Fields,
  Foreign,
  Inject,
  Join,
  Key,
  Kind,
  Local,
  MaxRowsPerSource,
  Mode,
  Model,
  Namespace,
  Params,
  Parent,
  Path,
  Postprocess,
  Rel,
  Relations,
  Root,
  Sort,
  Source,
  Sources,
  Type,
  V,
};

inline constexpr std::size_t kPlanKeys = static_cast<std::size_t>(PlanKey::V) + 1;

// By PlanKey.
inline constexpr std::array<std::string_view, kPlanKeys> kPlanKeyNames = {
    "ast",     "cardinality", "collection", "commands", "degraded", "edges",  "fields",  "foreign",
    "inject",  "join",        "key",        "kind",     "local",    "maxRowsPerSource",   "mode",
    "model",   "namespace",   "params",     "parent",   "path",     "postprocess",        "rel",
    "relations", "root",      "sort",       "source",   "sources",  "type",   "v",
};

constexpr std::string_view name_of(PlanKey key) { return kPlanKeyNames[static_cast<std::size_t>(key)]; }

// The form written as a Json object.
class JsonForm {
 public:
  JsonForm() : value_(Json::value_t::object) {}

  Json take() && { return std::move(value_); }

  template <typename K>
  void text(const K& key, std::string_view value) {
    put(key, Json(std::string(value)));
  }
  template <typename K>
  void number(const K& key, std::uint64_t value) {
    put(key, Json(value));
  }
  template <typename K>
  void null(const K& key) {
    put(key, Json(nullptr));
  }
  template <typename K>
  void texts(const K& key, const std::vector<std::string>& values) {
    Json list(Json::value_t::array);
    auto& elements = list.get_ref<Json::array_t&>();
    elements.reserve(values.size());
    for (const auto& value : values) elements.emplace_back(value);
    put(key, std::move(list));
  }
  template <typename K>
  void value(const K& key, Json&& value) {
    put(key, std::move(value));
  }
  template <typename K, typename Fill>
  void object(const K& key, Fill fill) {
    JsonForm member;
    fill(member);
    put(key, std::move(member).take());
  }
  template <typename K, typename Range, typename Fill>
  void objects(const K& key, Range& items, Fill fill) {
    Json list(Json::value_t::array);
    auto& elements = list.get_ref<Json::array_t&>();
    elements.reserve(std::size(items));
    for (auto& item : items) {
      JsonForm member;
      fill(item, member);
      elements.push_back(std::move(member).take());
    }
    put(key, std::move(list));
  }

 private:
  static std::string_view key_text(PlanKey key) { return name_of(key); }
  static std::string_view key_text(const std::string& key) { return key; }

  // Hinted at the end: members come in key order, so none is searched for.
  template <typename K>
  void put(const K& key, Json&& value) {
    auto& members = value_.get_ref<Json::object_t&>();
    members.emplace_hint(members.end(), std::string(key_text(key)), std::move(value));
  }

  Json value_;
};

template <typename Form>
void write_relations(const RelList& relations, Form& out);

// {"fields", "params", "relations"}: a relation's selection.
template <typename Form>
void write_selection(const std::vector<std::string>& fields, const RelList& relations, const ParamMap& params,
                     Form& out) {
  out.texts(PlanKey::Fields, fields);
  out.object(PlanKey::Params, [&params](Form& args) {
    for (const auto& [name, reference] : params) args.text(name, reference);
  });
  out.object(PlanKey::Relations, [&relations](Form& list) { write_relations(relations, list); });
}

// {"fields", "model", "params", "relations"}: the query's whole tree.
template <typename Form>
void write_ast(const Ast& ast, Form& out) {
  out.texts(PlanKey::Fields, ast.fields);
  out.text(PlanKey::Model, ast.model);
  out.object(PlanKey::Params, [&ast](Form& args) {
    for (const auto& [name, reference] : ast.params) args.text(name, reference);
  });
  out.object(PlanKey::Relations, [&ast](Form& list) { write_relations(ast.relations, list); });
}

// One member per relation name, in name order; of two selections under one name the later is kept.
template <typename Form>
void write_relations(const RelList& relations, Form& out) {
  auto write = [&out](const NamedRelAst& relation) {
    out.object(relation.first, [&relation](Form& selection) {
      write_selection(relation.second.fields, relation.second.relations, relation.second.params, selection);
    });
  };
  const bool in_order = std::ranges::adjacent_find(relations, [](const NamedRelAst& a, const NamedRelAst& b) {
                          return a.first >= b.first;
                        }) == relations.end();
  if (in_order) {
    for (const auto& relation : relations) write(relation);
    return;
  }
  std::vector<const NamedRelAst*> sorted;
  sorted.reserve(relations.size());
  for (const auto& relation : relations) sorted.push_back(&relation);
  std::ranges::stable_sort(sorted, {}, [](const NamedRelAst* relation) -> const std::string& { return relation->first; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
    write(*sorted[i]);
  }
}

}  // namespace quarnel
