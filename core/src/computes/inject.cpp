/*
 * Plans, and later undoes, the extra data that asynchronous computed fields need. Planning reads
 * each dependency text of the fields run for the context. Relation needs are gathered into RelDep
 * entries and merged into the query's relation list, and plain paths are appended to its field
 * list, with every addition recorded in an InjectInfo. That record is written with to_value and
 * read back with from_value. After the host has run, it drives strip_dep_injected, which erases
 * relations added whole and removes or trims the added fields; the planned-query overload trims
 * head objects back to the caller's own sub-paths.
 */
#include "computes/inject.hpp"

#include <algorithm>
#include <set>

#include "pipeline/depends.hpp"
#include "pipeline/pipeline_utils.hpp"

namespace quarnel {

namespace {

// The marker for a relation added whole in the written record; from_value reads any other string
// entry as nothing.
constexpr std::string_view kAll = "__all__";

// What each dependency text of the asynchronous computed fields that run for `ctx` asks for, in
// computed-field order. Read straight from the schema: planning runs this on every query, and the
// full computed-field view would copy every default for nothing.
template <typename Visit>
Status for_each_async_dep(const Schema& schema, const MaybeContext& ctx, Visit&& visit) {
  for (const auto& [_, def] : schema.computes) {
    // Synchronous fields and those the context does not run add nothing to fetch. The first
    // dependency that fails to parse ends the walk, and the visits already made stand.
    if (!def.asyncFn || !async_runs_for(def, ctx)) continue;
    for (const auto& text : def.depends) {
      auto dep = read_dependency(text, schema);
      if (!dep) return failure_of(dep);
      visit(*dep);
    }
  }
  return {};
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Selected already: the name itself, or its root field selected whole.
bool covered(const std::vector<std::string>& fields, std::string_view name) {
  // Example: with "address" selected, "address.city" is covered; with only "address.zip" selected,
  // it is not.
  return contains(fields, name) || contains(fields, path_root(name));
}

Json string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

void erase_keys(Json& value, const std::vector<std::string>& keys) {
  if (!value.is_object()) return;
  for (const auto& key : keys) value.erase(key);
}

// Calls `strip` on each related document under `name`: the elements of an array, or the one object
// of a "one" relation after its unwind. Other values are left alone.
template <typename Strip>
void for_each_related(Json& doc, const std::string& name, Strip&& strip) {
  auto slot = doc.find(name);
  if (slot == doc.end()) return;
  if (slot->is_array()) {
    for (auto& element : *slot) strip(element);
  } else if (slot->is_object()) {
    strip(*slot);
  }
}

// A dotted name is removed from its head object by the rest of its path, as post-processing keeps
// it there; a head left empty existed only for the injection.
void strip_field_by_path(Json& doc, const std::string& name) {
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) {
    doc.erase(name);
    return;
  }
  // Only the first dot splits: "a.b.c" erases the key "b.c" from the object under "a".
  auto head = doc.find(name.substr(0, dot));
  if (head == doc.end() || !head->is_object()) return;
  head->erase(name.substr(dot + 1));
  // Emptiness is checked after the erase, so a head that held only the injected key goes with it.
  if (head->empty()) doc.erase(head);
}

// How one head touched by injected fields goes back to the caller's shape.
struct HeadRule {
  std::string head;
  std::set<std::string, std::less<>> keep;  // the caller's sub-keys; empty: remove the head
};
using HeadRules = std::vector<HeadRule>;

// The rules for the fields `added` to one selection, knowing the selection after injection.
HeadRules head_rules(const std::vector<std::string>& added, const std::vector<std::string>& planned) {
  // The caller's own selection: the planned list with one occurrence of each added field taken
  // out.
  std::vector<std::string> user = planned;
  for (const auto& field : added) {
    auto it = std::find(user.begin(), user.end(), field);
    if (it != user.end()) user.erase(it);
  }
  HeadRules rules;
  for (const auto& field : added) {
    std::string head(path_root(field));
    if (contains(user, head)) continue;  // selected whole by the caller
    // One rule per head, even when several added fields share it.
    if (std::any_of(rules.begin(), rules.end(), [&](const HeadRule& r) { return r.head == head; })) continue;
    HeadRule rule{head, {}};
    for (const auto& selected : user) {
      // Example: the caller selected "addr.city" and injection added "addr.zip", so the rule for
      // "addr" keeps {"city"}. The size check passes only paths that go below the head.
      if (path_root(selected) == head && selected.size() > head.size()) rule.keep.insert(selected.substr(head.size() + 1));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

void apply_head_rules(Json& doc, const HeadRules& rules) {
  if (!doc.is_object()) return;
  for (const auto& rule : rules) {
    auto slot = doc.find(rule.head);
    if (slot == doc.end()) continue;
    // An empty keep means the caller selected nothing under this head, so the whole head goes,
    // whatever its type.
    if (rule.keep.empty()) {
      doc.erase(slot);
      continue;
    }
    // A head that is not an object has no sub-keys to trim and is left as it is.
    if (!slot->is_object()) continue;
    for (auto it = slot->begin(); it != slot->end();) {
      it = rule.keep.contains(it.key()) ? std::next(it) : slot->erase(it);
    }
  }
}

const RelAst* first_relation(const RelList& relations, std::string_view name) {
  auto it = std::find_if(relations.begin(), relations.end(), [&](const auto& r) { return r.first == name; });
  return it == relations.end() ? nullptr : &it->second;
}

}  // namespace

Json RelDep::to_value() const { return Json{{"fields", string_array(fields)}, {"name", name}}; }

Json InjectInfo::to_value() const {
  Json inner = Json::object();
  if (!relations.empty()) {
    Json rels = Json::object();
    for (const auto& [name, injected] : relations) {
      // A Fields entry is written as its list, so from_value can tell it apart from a relation
      // added whole.
      rels[name] = injected.kind == Injected::All ? Json(kAll) : string_array(injected.fields);
    }
    inner["relations"] = std::move(rels);
  }
  if (!fields.empty()) inner["fields"] = string_array(fields);
  return Json{{"inject", std::move(inner)}};
}

InjectInfo InjectInfo::from_value(const Json& value) {
  InjectInfo info;
  const Json* inner = &value;
  if (value.is_object()) {
    if (auto wrapped = value.find("inject"); wrapped != value.end()) inner = &*wrapped;
  }
  // A non-object or empty record yields an empty InjectInfo, which strip_dep_injected treats as
  // nothing to strip.
  if (!inner->is_object() || inner->empty()) return info;
  if (auto rels = inner->find("relations"); rels != inner->end() && rels->is_object()) {
    for (const auto& [name, entry] : rels->items()) {
      if (entry.is_array()) {
        Injected injected{Injected::Fields, {}};
        for (const auto& field : entry) {
          // A non-string entry is kept as an empty name here, whereas non-string top-level fields
          // below are dropped.
          injected.fields.push_back(field.is_string() ? field.get<std::string>() : std::string());
        }
        info.relations.emplace_back(name, std::move(injected));
      } else if (entry.is_string() && entry.get_ref<const std::string&>() == kAll) {
        info.relations.emplace_back(name, Injected{Injected::All, {}});
      }
    }
  }
  if (auto fields = inner->find("fields"); fields != inner->end() && fields->is_array()) {
    for (const auto& field : *fields) {
      if (field.is_string()) info.fields.push_back(field.get<std::string>());
    }
  }
  return info;
}

Result<std::vector<RelDep>> collect_rel_deps(const Schema& schema, const MaybeContext& ctx) {
  std::vector<RelDep> deps;
  auto read = for_each_async_dep(schema, ctx, [&](const Dependency& dep) {
    // Plain field paths are gathered by collect_field_deps instead.
    if (!dep.relation) return;
    RelDep& slot = dep_slot(deps, *dep.relation);
    for (const auto& field : dep.fields) {
      // Several computed fields that name the same field add it only once, in first-mention order.
      if (!contains(slot.fields, field)) slot.fields.push_back(field);
    }
  });
  if (!read) return failure_of(read);
  return deps;
}

RelDep& dep_slot(std::vector<RelDep>& deps, std::string_view name) {
  auto it = std::find_if(deps.begin(), deps.end(), [&](const RelDep& dep) { return dep.name == name; });
  if (it != deps.end()) return *it;
  // New names go at the end, so relations keep the order in which they were first mentioned.
  return deps.emplace_back(RelDep{std::string(name), {}});
}

InjectInfo inject_into_ast(RelList& relations, const std::vector<RelDep>& deps) {
  InjectInfo info;
  for (const auto& dep : deps) {
    auto it = std::find_if(relations.begin(), relations.end(), [&](const auto& r) { return r.first == dep.name; });
    // A relation the query did not select is appended with the dependency's fields as its
    // selection and recorded as All, so stripping removes it entirely.
    if (it == relations.end()) {
      relations.emplace_back(dep.name, RelAst{dep.fields, {}, {}});
      info.relations.emplace_back(dep.name, Injected{Injected::All, {}});
      continue;
    }
    std::vector<std::string>& selected = it->second.fields;
    std::vector<std::string> added;
    for (const auto& field : dep.fields) {
      // Example: the query selects ["name"] and the dependency wants ["name", "age"]: only "age"
      // is appended and recorded.
      if (covered(selected, field)) continue;
      selected.push_back(field);
      added.push_back(field);
    }
    // A relation that already covers every field records nothing, so stripping leaves it
    // untouched.
    if (!added.empty()) info.relations.emplace_back(dep.name, Injected{Injected::Fields, std::move(added)});
  }
  return info;
}

Result<InjectInfo> merge_depends_into_ast(RelList& relations, const Schema& schema, const MaybeContext& ctx) {
  // With no asynchronous computed field, no dependency text is parsed at all, so no parse failure
  // can arise.
  if (std::none_of(schema.computes.begin(), schema.computes.end(), [](const auto& c) { return c.second.asyncFn; })) {
    return InjectInfo{};
  }
  auto deps = collect_rel_deps(schema, ctx);
  if (!deps) return failure_of(deps);
  if (deps->empty()) return InjectInfo{};
  return inject_into_ast(relations, *deps);
}

std::vector<std::string> collect_field_deps(std::vector<std::string>& fields, const Schema& schema,
                                            const MaybeContext& ctx) {
  std::vector<std::string> added;
  // A fragment that does not parse was refused by collect_rel_deps already; here it adds nothing.
  (void)for_each_async_dep(schema, ctx, [&](const Dependency& dep) {
    if (dep.relation) return;
    for (const auto& field : dep.fields) {
      if (covered(fields, field)) continue;
      fields.push_back(field);
      added.push_back(field);
    }
  });
  return added;
}

void strip_dep_injected(std::vector<Json>& items, const InjectInfo& info) {
  if (info.empty()) return;
  for (auto& doc : items) {
    if (!doc.is_object()) continue;
    for (const auto& name : info.fields) strip_field_by_path(doc, name);
    for (const auto& [name, injected] : info.relations) {
      if (injected.kind == Injected::All) {
        doc.erase(name);
      } else {
        for_each_related(doc, name, [&](Json& related) { erase_keys(related, injected.fields); });
      }
    }
  }
}

void strip_dep_injected(std::vector<Json>& items, const InjectInfo& info, const Ast& planned) {
  if (info.empty()) return;
  // The rules are derived once for all documents; only applying them is done per document.
  const HeadRules root = head_rules(info.fields, planned.fields);
  std::vector<HeadRules> related(info.relations.size());
  for (std::size_t i = 0; i < info.relations.size(); ++i) {
    const auto& [name, injected] = info.relations[i];
    const RelAst* rel = first_relation(planned.relations, name);
    // When the plan lacks the relation, the added fields stand in as the planned list, which
    // leaves the caller nothing, so each head is removed whole. All entries keep an empty rule
    // list.
    if (injected.kind == Injected::Fields) related[i] = head_rules(injected.fields, rel ? rel->fields : injected.fields);
  }
  for (auto& doc : items) {
    if (!doc.is_object()) continue;
    apply_head_rules(doc, root);
    for (std::size_t i = 0; i < info.relations.size(); ++i) {
      const auto& [name, injected] = info.relations[i];
      if (injected.kind == Injected::All) {
        doc.erase(name);
      } else {
        for_each_related(doc, name, [&](Json& element) { apply_head_rules(element, related[i]); });
      }
    }
  }
}

}  // namespace quarnel
