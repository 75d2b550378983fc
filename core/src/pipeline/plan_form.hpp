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
//   sized_object(key, members, fill, ranks)
//                                      the same for an object of about `members` members (a host reads
//                                      the keys of a large one in step with the large one before it);
//                                      ranks() gives the place each member was given in, in the order
//                                      written, which the Json object remembers as its given order
//   objects(key, range, fill)          a list of objects, fill(element, Form&) writing each
//   list(key, fill)                    a list whose elements fill(List&) writes in turn, each with
//                                      List::value(Json&&) or List::object(fill)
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
  Filter,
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
  Pipeline,
  Postprocess,
  Projection,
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
    "ast",     "cardinality", "collection", "commands", "degraded", "edges",  "fields",  "filter",
    "foreign", "inject",      "join",       "key",      "kind",     "local",  "maxRowsPerSource",
    "mode",    "model",       "namespace",  "params",   "parent",   "path",   "pipeline", "postprocess",
    "projection", "rel",      "relations",  "root",     "sort",     "source", "sources",  "type",
    "v",
};

// Each name in its key's place: the keys, like the names, go in byte order.
static_assert(std::ranges::is_sorted(kPlanKeyNames));

constexpr std::string_view name_of(PlanKey key) { return kPlanKeyNames[static_cast<std::size_t>(key)]; }

// The Json value a form or list of `Built` gives once `fill` has written it.
template <typename Built, typename Fill>
Json filled(Fill&& fill) {
  Built built;
  fill(built);
  return std::move(built).take();
}

class JsonForm;

// A list of the form written as a Json array.
class JsonList {
 public:
  JsonList() : value_(Json::value_t::array) {}

  Json take() && { return std::move(value_); }

  void value(Json&& value) { value_.get_ref<Json::array_t&>().push_back(std::move(value)); }
  template <typename Fill>
  void object(Fill fill);

 private:
  Json value_;
};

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
    put(key, filled<JsonForm>(fill));
  }
  template <typename K, typename Fill, typename Ranks>
  void sized_object(const K& key, std::size_t /*members*/, Fill fill, Ranks ranks) {
    Json value = filled<JsonForm>(fill);
    remember_given_order(value.get_ref<Json::object_t&>(), ranks());
    put(key, std::move(value));
  }
  template <typename K, typename Fill>
  void list(const K& key, Fill fill) {
    put(key, filled<JsonList>(fill));
  }
  template <typename K, typename Range, typename Fill>
  void objects(const K& key, Range& items, Fill fill) {
    Json list(Json::value_t::array);
    auto& elements = list.get_ref<Json::array_t&>();
    elements.reserve(std::size(items));
    for (auto& item : items) elements.push_back(filled<JsonForm>([&](JsonForm& member) { fill(item, member); }));
    put(key, std::move(list));
  }

 private:
  static std::string_view key_text(PlanKey key) { return name_of(key); }
  static std::string_view key_text(std::string_view key) { return key; }

  // Members written in key order, `ranks` listing the place each was given in.
  static void remember_given_order(Json::object_t& members, const std::vector<std::uint32_t>& ranks) {
    if (ranks.size() != members.size()) return;
    std::vector<Json::object_t::const_iterator> positions(ranks.size());
    auto rank = ranks.begin();
    for (auto member = members.cbegin(); member != members.cend(); ++member) positions[*rank++] = member;
    members.set_given_order(positions);
  }

  // Hinted at the end: members come in key order, so none is searched for.
  template <typename K>
  void put(const K& key, Json&& value) {
    auto& members = value_.get_ref<Json::object_t&>();
    members.emplace_hint(members.end(), std::string(key_text(key)), std::move(value));
  }

  Json value_;
};

template <typename Fill>
void JsonList::object(Fill fill) {
  value(filled<JsonForm>(fill));
}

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
