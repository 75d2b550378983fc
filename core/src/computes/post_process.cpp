#include "computes/post_process.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "computes/cache.hpp"
#include "computes/compute_run.hpp"
#include "computes/defaults.hpp"
#include "pipeline/builder.hpp"

namespace quarnel {

namespace {

using KeySet = std::set<std::string, std::less<>>;
// A selected dotted field cut at its first ".": the head and the sub-keys selected under it.
using DottedSelections = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

DottedSelections dotted_selections(const std::vector<std::string>& fields) {
  DottedSelections out;
  for (const auto& field : fields) {
    std::size_t dot = field.find('.');
    if (dot == std::string::npos) continue;
    std::string head = field.substr(0, dot);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& d) { return d.first == head; });
    if (it == out.end()) it = out.insert(out.end(), {std::move(head), {}});
    it->second.push_back(field.substr(dot + 1));
  }
  return out;
}

// The dependencies of synchronous computed fields that the selection does not name, each once.
std::vector<std::string_view> unselected_sync_deps(const std::vector<std::string>& fields, const Cache& cache) {
  std::vector<std::string_view> deps;
  for (const auto& entry : cache.sync_computes) {
    for (const auto& dep : entry.depends) {
      if (!contains(fields, dep) && std::find(deps.begin(), deps.end(), dep) == deps.end()) deps.push_back(dep);
    }
  }
  return deps;
}

void fill_declared_default(Json& doc, std::string_view name, const Cache& cache) {
  if (!lacks_value(doc, name)) return;
  auto def = cache.field_defaults.find(name);
  if (def != cache.field_defaults.end()) doc[std::string(name)] = def->second;
}

// The default of a sub-field under an existing head object whose declared type is "object".
void fill_sub_default(Json& doc, std::string_view path, const Schema& schema) {
  std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return;
  const std::string_view head = path.substr(0, dot);
  const std::string_view sub = path.substr(dot + 1);
  const FieldDef* field = schema.field(head);
  if (field == nullptr || field->type != "object" || !field->fields || !field->fields->is_object()) return;
  auto definition = field->fields->find(sub);
  if (definition == field->fields->end()) return;
  auto slot = doc.find(head);
  if (slot == doc.end() || !slot->is_object() || !lacks_value(*slot, sub)) return;
  if (auto value = raw_field_default(*definition)) (*slot)[std::string(sub)] = std::move(*value);
}

// "_id", the selected fields, the heads of dotted selections and the selected relations (declared or
// not, readable or not: the read rules come after). Unselected dependencies and computed fields go.
KeySet allowed_keys(const std::vector<std::string>& fields, const DottedSelections& dotted,
                    const RelList& relations) {
  KeySet allowed(fields.begin(), fields.end());
  for (const auto& [head, _] : dotted) allowed.insert(head);
  for (const auto& [name, _] : relations) allowed.insert(name);
  allowed.insert("_id");
  return allowed;
}

// The names the read rules take out of the allowed keys of one document.
using Removed = std::vector<std::string>;

bool kept(const KeySet& allowed, const Removed& removed, std::string_view name) {
  return allowed.contains(name) && !contains(removed, name);
}

void keep_only(Json& doc, const KeySet& allowed, const Removed& removed) {
  for (auto it = doc.begin(); it != doc.end();) {
    it = kept(allowed, removed, it.key()) ? std::next(it) : doc.erase(it);
  }
}

// What one selection asks of every document. Derived once per call: from the second document on the
// selection lists no longer change (flattening is idempotent).
struct SelectionView {
  DottedSelections dotted;
  std::vector<std::string_view> deps;  // unselected dependencies of synchronous computed fields
  KeySet allowed;                      // before the read rules
};

// What the context may read of one model; the same for every document of a call.
struct Readable {
  NameSet fields;
  NameSet computes;
  NameSet relations;
};

class NodeProcessor {
 public:
  NodeProcessor(const MaybeContext& ctx, const Registry& registry, FnRegistry* fns)
      : ctx_(ctx), registry_(registry), fns_(fns) {}

  // `whole` names relations of this level whose related documents stay whole (see process_whole).
  Status process(Json& doc, std::vector<std::string>& fields, RelList& relations, const Schema& schema,
                 std::span<const std::string> whole = {});

 private:
  const Cache& cache_for(const Schema& schema);
  const Readable& readable_for(const Schema& schema);
  const SelectionView& view_for(const std::vector<std::string>& fields, const RelList& relations,
                               const Cache& cache);
  void fill_defaults(Json& doc, const std::vector<std::string>& fields, const SelectionView& view,
                     const Schema& schema, const Cache& cache);
  Status process_whole(Json& doc, const Schema& schema);
  Status process_relations(Json& doc, RelList& relations, const Schema& schema, std::span<const std::string> whole);
  Status process_related(Json& value, RelAst& rel, const Schema& target, bool whole);
  Removed trim_for_context(const Json& doc, const std::vector<std::string>& judged, const RelList& relations,
                           const Schema& schema, const KeySet& allowed);

  const MaybeContext& ctx_;
  const Registry& registry_;
  FnRegistry* fns_;
  std::map<const Schema*, Cache> caches_;
  std::map<const Schema*, Readable> readable_;
  std::map<const std::vector<std::string>*, SelectionView> views_;  // by the selection's field list
};

const Cache& NodeProcessor::cache_for(const Schema& schema) {
  auto it = caches_.find(&schema);
  if (it == caches_.end()) it = caches_.emplace(&schema, ensure_cache(schema)).first;
  return it->second;
}

const Readable& NodeProcessor::readable_for(const Schema& schema) {
  auto it = readable_.find(&schema);
  if (it == readable_.end()) {
    Readable sets{get_readable_fields(schema, ctx_), get_readable_computes(schema, ctx_),
                  get_readable_relations(schema, ctx_)};
    it = readable_.emplace(&schema, std::move(sets)).first;
  }
  return it->second;
}

const SelectionView& NodeProcessor::view_for(const std::vector<std::string>& fields, const RelList& relations,
                                             const Cache& cache) {
  auto it = views_.find(&fields);
  if (it == views_.end()) {
    DottedSelections dotted = dotted_selections(fields);
    KeySet allowed = allowed_keys(fields, dotted, relations);
    SelectionView view{std::move(dotted), unselected_sync_deps(fields, cache), std::move(allowed)};
    it = views_.emplace(&fields, std::move(view)).first;
  }
  return it->second;
}

void NodeProcessor::fill_defaults(Json& doc, const std::vector<std::string>& fields, const SelectionView& view,
                                  const Schema& schema, const Cache& cache) {
  for (const auto& name : fields) fill_declared_default(doc, name, cache);
  for (const auto& name : view.deps) fill_declared_default(doc, name, cache);
  for (const auto& [head, _] : view.dotted) fill_declared_default(doc, head, cache);
  for (const auto& name : fields) fill_sub_default(doc, name, schema);
  for (const auto& name : view.deps) fill_sub_default(doc, name, schema);
}

// A related document that dependency injection fetched whole for the host's asynchronous functions:
// an empty selection would leave them nothing to work on, so it is completed like any other and
// trimmed only by the read rules, "_id" included. strip_query removes the relation afterwards.
Status NodeProcessor::process_whole(Json& doc, const Schema& schema) {
  if (doc.is_null()) return {};
  const Cache& cache = cache_for(schema);
  if (doc.is_object()) {
    for (const auto& [name, value] : cache.field_defaults) {
      if (lacks_value(doc, name)) doc[name] = value;
    }
  }
  if (auto ran = run_computes(doc, cache, fns_); !ran) return ran;
  if (!doc.is_object() || !ctx_) return {};
  std::vector<std::string> keys;
  RelList related;  // keys naming relations of the model are judged as selected relations would be
  keys.reserve(doc.size());
  for (const auto& [key, _] : doc.items()) {
    keys.push_back(key);
    if (schema.relation(key) != nullptr) related.emplace_back(key, RelAst{});
  }
  const KeySet allowed(keys.begin(), keys.end());
  keep_only(doc, allowed, trim_for_context(doc, keys, related, schema, allowed));
  return {};
}

Status NodeProcessor::process_related(Json& value, RelAst& rel, const Schema& target, bool whole) {
  auto process_one = [&](Json& element) -> Status {
    if (whole) return process_whole(element, target);
    if (auto done = process(element, rel.fields, rel.relations, target); !done) return done;
    // Related documents keep their "_id" only when the relation's selection asks for it.
    if (element.is_object() && !contains(rel.fields, "_id")) element.erase("_id");
    return {};
  };
  if (value.is_array()) {
    for (auto& element : value) {
      if (auto done = process_one(element); !done) return done;
    }
    return {};
  }
  if (value.is_object()) return process_one(value);
  return {};
}

Status NodeProcessor::process_relations(Json& doc, RelList& relations, const Schema& schema,
                                        std::span<const std::string> whole) {
  const NameSet* readable = ctx_ ? &readable_for(schema).relations : nullptr;
  for (auto& [name, rel] : relations) {
    if (readable && *readable && !(*readable)->contains(name)) continue;
    const RelationDef* def = schema.relation(name);
    if (def == nullptr) continue;
    auto target = registry_.get(def->model);
    if (!target) return failure_of(target);
    if (!doc.is_object()) continue;
    auto slot = doc.find(name);
    if (slot == doc.end() || slot->is_null()) {
      doc[name] = def->type == "one" ? Json(nullptr) : Json::array();
      continue;
    }
    const bool keep_whole = rel.fields.empty() && rel.relations.empty() &&
                            std::find(whole.begin(), whole.end(), name) != whole.end();
    if (auto done = process_related(*slot, rel, **target, keep_whole); !done) return done;
  }
  return {};
}

// Read rules are judged on the root field of a dotted selection: a reader who may not read "salary"
// gets nothing of "salary.grade" either, and the head object goes with it.
Removed NodeProcessor::trim_for_context(const Json& doc, const std::vector<std::string>& judged,
                                        const RelList& relations, const Schema& schema, const KeySet& allowed) {
  const Readable& readable = readable_for(schema);
  const NameSet& fields = readable.fields;
  const NameSet& computes = readable.computes;
  const NameSet& rels = readable.relations;
  Removed removed;
  auto remove = [&](std::string_view name) {
    if (!contains(removed, name)) removed.emplace_back(name);
  };
  auto drop = [&](const std::string& name) {
    remove(name);
    remove(path_root(name));
  };
  for (const auto& name : judged) {
    if (name == "_id") continue;
    std::string_view root = path_root(name);
    bool hidden = (schema.field(root) != nullptr && !fields->contains(root)) ||
                  (schema.compute(root) != nullptr && !computes->contains(root));
    if (hidden) drop(name);
  }
  for (const auto& [name, _] : relations) {
    if (!rels->contains(name)) remove(name);
  }
  const CreatorMode check = CreatorMode::CheckDoc(doc);
  for (const auto& name : judged) {
    if (name == "_id" || !kept(allowed, removed, name)) continue;
    const FieldDef* field = schema.field(path_root(name));
    if (field != nullptr && field->read && !evaluate(ctx_, field->read, check)) drop(name);
  }
  for (const auto& [name, def] : schema.computes) {
    if (def.read && kept(allowed, removed, name) && !evaluate(ctx_, def.read, check)) remove(name);
  }
  for (const auto& [name, _] : relations) {
    const RelationDef* def = schema.relation(name);
    if (def != nullptr && def->read && kept(allowed, removed, name) && !evaluate(ctx_, def->read, check)) {
      remove(name);
    }
  }
  return removed;
}

Status NodeProcessor::process(Json& doc, std::vector<std::string>& fields, RelList& relations,
                              const Schema& schema, std::span<const std::string> whole) {
  if (doc.is_null()) return {};
  const Cache& cache = cache_for(schema);
  flatten_object_fields_impl(fields, relations, schema);
  const SelectionView& view = view_for(fields, relations, cache);
  if (doc.is_object()) fill_defaults(doc, fields, view, schema, cache);
  if (auto ran = run_computes(doc, cache, fns_); !ran) return ran;
  if (auto done = process_relations(doc, relations, schema, whole); !done) return done;
  if (!doc.is_object()) return {};

  keep_only(doc, view.allowed, ctx_ ? trim_for_context(doc, fields, relations, schema, view.allowed) : Removed{});
  for (const auto& [head, subs] : view.dotted) {
    // A field selected whole beside its own sub-paths comes back whole.
    if (contains(fields, head)) continue;
    auto slot = doc.find(head);
    if (slot == doc.end() || !slot->is_object()) continue;
    for (auto it = slot->begin(); it != slot->end();) {
      it = contains(subs, it.key()) ? std::next(it) : slot->erase(it);
    }
  }
  return {};
}

}  // namespace

Status process_node(Json& doc, std::vector<std::string>& fields, RelList& relations,
                    const Schema& schema, const MaybeContext& ctx, const Registry& registry,
                    FnRegistry* fns) {
  return NodeProcessor(ctx, registry, fns).process(doc, fields, relations, schema);
}

Status process_nodes(std::vector<Json>& docs, std::vector<std::string>& fields, RelList& relations,
                     const Schema& schema, const MaybeContext& ctx, const Registry& registry,
                     FnRegistry* fns, std::span<const std::string> injected_whole) {
  NodeProcessor processor(ctx, registry, fns);
  for (auto& doc : docs) {
    if (auto done = processor.process(doc, fields, relations, schema, injected_whole); !done) return done;
  }
  return {};
}

}  // namespace quarnel
