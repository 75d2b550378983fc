#include "computes/post_process.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "computes/cache.hpp"
#include "computes/compute_run.hpp"
#include "computes/defaults.hpp"
#include "pipeline/builder.hpp"
#include "text.hpp"

namespace quarnel {

namespace {

// Names in sorted order, each once: an object's keys are walked along them without a search.
using KeySet = std::vector<std::string>;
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

// A declared default of a sub-field, filled under an existing head object whose declared type is
// "object": what fill_defaults writes at "<head>.<sub>" when that member lacks a value.
struct SubDefault {
  std::string_view head;
  std::string_view sub;
  Json value;
};

// The default of the selected path `path` under its head, when the head is a field of type "object"
// that defines the sub-field and the definition yields a default.
std::optional<SubDefault> sub_default(std::string_view path, const Schema& schema) {
  std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view head = path.substr(0, dot);
  const std::string_view sub = path.substr(dot + 1);
  const FieldDef* field = schema.field(head);
  if (field == nullptr || field->type != "object" || !field->fields || !field->fields->is_object()) return std::nullopt;
  auto definition = field->fields->find(sub);
  if (definition == field->fields->end()) return std::nullopt;
  auto value = raw_field_default(*definition);
  if (!value) return std::nullopt;
  return SubDefault{head, sub, std::move(*value)};
}

// "_id", the selected fields, the heads of dotted selections and the selected relations (declared or
// not, readable or not: the read rules come after). Unselected dependencies and computed fields go.
KeySet allowed_keys(const std::vector<std::string>& fields, const DottedSelections& dotted,
                    const RelList& relations) {
  KeySet allowed(fields.begin(), fields.end());
  for (const auto& [head, _] : dotted) allowed.push_back(head);
  for (const auto& [name, _] : relations) allowed.push_back(name);
  allowed.emplace_back("_id");
  std::ranges::sort(allowed);
  const auto [end, _] = std::ranges::unique(allowed);
  allowed.erase(end, allowed.end());
  return allowed;
}

// The names the read rules take out of the allowed keys of one document.
using Removed = std::vector<std::string>;

bool kept(const KeySet& allowed, const Removed& removed, std::string_view name) {
  return std::ranges::binary_search(allowed, name, std::less<>{}) && !contains(removed, name);
}

void remove_name(Removed& removed, std::string_view name) {
  if (!contains(removed, name)) removed.emplace_back(name);
}

// A name goes with its root: a reader who may not read "salary" gets nothing of "salary.grade", and
// the head object goes with it.
void drop_path(Removed& removed, std::string_view name) {
  remove_name(removed, name);
  remove_name(removed, path_root(name));
}

// Whether `name` is in `keep`, walked from `wanted` on and passed: names are asked in sorted order,
// each once, and most are the very next wanted key.
bool wanted_next(const KeySet& keep, KeySet::const_iterator& wanted, std::string_view name) {
  for (; wanted != keep.end(); ++wanted) {
    if (same_text(*wanted, name)) {
      ++wanted;
      return true;
    }
    if (name < *wanted) return false;
  }
  return false;
}

// Keeps the members whose key is in `keep` and not in `removed`. The object's keys and `keep` are
// sorted alike, so one walk along both finds every key.
void keep_only(Json& doc, const KeySet& keep, const Removed& removed = {}) {
  Json::object_t& members = doc.get_ref<Json::object_t&>();
  // Most documents hold just what is kept: one comparison of each key then tells it.
  if (removed.empty() && members.size() == keep.size() &&
      std::ranges::equal(members, keep, [](const auto& member, const std::string& name) { return same_text(member.first, name); })) {
    return;
  }
  auto wanted = keep.begin();
  for (auto it = members.begin(); it != members.end();) {
    const bool stays = wanted_next(keep, wanted, it->first) && (removed.empty() || !contains(removed, it->first));
    it = stays ? std::next(it) : members.erase(it);
  }
}

// A declared read rule of a selected name, judged on each document: a "creator" word makes the verdict
// depend on the document's owner.
struct ReadCheck {
  std::string_view name;
  const RuleList* rule;
};

// What the read rules of the call's context take out of one selection of one model. Most of it holds
// for every document: the names the context may not read at all. The declared rules are judged on
// each document: a failing field rule drops the path with its root, a failing computed-field or
// relation rule removes just the name.
struct ReadTrim {
  Removed always;
  std::vector<ReadCheck> fields;
  std::vector<ReadCheck> computes;
  std::vector<ReadCheck> relations;

  bool judges_documents() const { return !fields.empty() || !computes.empty() || !relations.empty(); }
};

// What the context may read of one model; the same for every document of a call.
struct Readable {
  NameSet fields;
  NameSet computes;
  NameSet relations;
};

// A selected relation the context may read and the model declares, with its target model (or the
// failure to find it, which ends the call at the first document that is no null).
struct RelationStep {
  NamedRelAst* selected;
  const RelationDef* def;
  Result<const Schema*> target;
};

// What one selection asks of every document. Derived once per call: from the second document on the
// selection lists no longer change (flattening is idempotent).
struct SelectionView {
  const Cache* cache;
  DottedSelections dotted;
  // Declared defaults in the order they are filled: the selected fields, the unselected dependencies
  // of synchronous computed fields, the heads of dotted selections. Names without one are left out.
  std::vector<std::pair<std::string_view, const Json*>> declared_defaults;
  std::vector<SubDefault> sub_defaults;  // for the selected fields, then those dependencies
  std::vector<RelationStep> relations;
  KeySet allowed;  // before the read rules
  ReadTrim reads;  // nothing without a context
  KeySet kept;     // allowed, less what the read rules take out of every document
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
  const SelectionView& view_for(std::vector<std::string>& fields, RelList& relations, const Schema& schema);
  SelectionView make_view(const std::vector<std::string>& fields, RelList& relations, const Schema& schema);
  std::vector<RelationStep> relation_steps(RelList& relations, const Schema& schema);
  static void fill_defaults(Json& doc, const SelectionView& view);
  Status process_whole(Json& doc, const Schema& schema);
  Status process_relations(Json& doc, const SelectionView& view, std::span<const std::string> whole);
  Status process_related(Json& value, RelAst& rel, const Schema& target, bool whole);
  ReadTrim read_trim(const std::vector<std::string>& judged, const RelList& relations, const Schema& schema,
                     const KeySet& allowed);
  Removed removed_from(const Json& doc, const ReadTrim& reads, const KeySet& allowed) const;
  static void trim_selected(Json& doc, const std::vector<std::string>& fields, const SelectionView& view,
                            const Removed& removed);

  const MaybeContext& ctx_;
  const Registry& registry_;
  FnRegistry* fns_;
  std::map<const Schema*, Cache> caches_;
  std::map<const Schema*, Readable> readable_;
  // By the selection's field list and the model it is read against: a view holds that model's
  // defaults and read rules, so a list met again with another model must not reuse it.
  std::map<std::pair<const std::vector<std::string>*, const Schema*>, SelectionView> views_;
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

// Object sub-selections are flattened the first time the selection is met; the view is derived from
// the flattened lists.
const SelectionView& NodeProcessor::view_for(std::vector<std::string>& fields, RelList& relations,
                                             const Schema& schema) {
  const std::pair key{&fields, &schema};
  auto it = views_.find(key);
  if (it == views_.end()) {
    flatten_object_fields_impl(fields, relations, schema);
    it = views_.emplace(key, make_view(fields, relations, schema)).first;
  }
  return it->second;
}

SelectionView NodeProcessor::make_view(const std::vector<std::string>& fields, RelList& relations,
                                       const Schema& schema) {
  const Cache& cache = cache_for(schema);
  SelectionView view{.cache = &cache, .dotted = dotted_selections(fields)};
  const std::vector<std::string_view> deps = unselected_sync_deps(fields, cache);
  auto add_declared = [&](std::string_view name) {
    auto def = cache.field_defaults.find(name);
    if (def != cache.field_defaults.end()) view.declared_defaults.emplace_back(name, &def->second);
  };
  auto add_sub = [&](std::string_view path) {
    if (auto sub = sub_default(path, schema)) view.sub_defaults.push_back(std::move(*sub));
  };
  for (const auto& name : fields) add_declared(name);
  for (const auto name : deps) add_declared(name);
  for (const auto& [head, _] : view.dotted) add_declared(head);
  for (const auto& name : fields) add_sub(name);
  for (const auto name : deps) add_sub(name);
  view.relations = relation_steps(relations, schema);
  view.allowed = allowed_keys(fields, view.dotted, relations);
  view.kept = view.allowed;
  if (ctx_) {
    view.reads = read_trim(fields, relations, schema, view.allowed);
    for (const auto& name : view.reads.always) std::erase(view.kept, name);
  }
  return view;
}

// The selected relations in order, less those the context may not read and those the model does not
// declare.
std::vector<RelationStep> NodeProcessor::relation_steps(RelList& relations, const Schema& schema) {
  const NameSet* readable = ctx_ ? &readable_for(schema).relations : nullptr;
  std::vector<RelationStep> steps;
  for (auto& selected : relations) {
    if (readable && *readable && !(*readable)->contains(selected.first)) continue;
    const RelationDef* def = schema.relation(selected.first);
    if (def == nullptr) continue;
    steps.push_back({&selected, def, registry_.get(def->model)});
  }
  return steps;
}

// Filling only where a value lacks: the declared defaults first, so that a head object filled by its
// default then takes the defaults of its selected sub-fields.
void NodeProcessor::fill_defaults(Json& doc, const SelectionView& view) {
  for (const auto& [name, value] : view.declared_defaults) {
    if (lacks_value(doc, name)) doc[std::string(name)] = *value;
  }
  for (const SubDefault& sub : view.sub_defaults) {
    auto slot = doc.find(sub.head);
    if (slot != doc.end() && slot->is_object() && lacks_value(*slot, sub.sub)) (*slot)[std::string(sub.sub)] = sub.value;
  }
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
  // The keys come sorted and each once, as an object holds them.
  keep_only(doc, keys, removed_from(doc, read_trim(keys, related, schema, keys), keys));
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

Status NodeProcessor::process_relations(Json& doc, const SelectionView& view, std::span<const std::string> whole) {
  for (const RelationStep& step : view.relations) {
    if (!step.target) return failure_of(step.target);
    if (!doc.is_object()) continue;
    auto& [name, rel] = *step.selected;
    auto slot = doc.find(name);
    if (slot == doc.end() || slot->is_null()) {
      doc[name] = step.def->type == "one" ? Json(nullptr) : Json::array();
      continue;
    }
    const bool keep_whole = rel.fields.empty() && rel.relations.empty() &&
                            std::find(whole.begin(), whole.end(), name) != whole.end();
    if (auto done = process_related(*slot, rel, **step.target, keep_whole); !done) return done;
  }
  return {};
}

// Read rules are judged on the root field of a dotted selection. What the readable sets hide is known
// without a document; a name already taken out needs no rule judged.
ReadTrim NodeProcessor::read_trim(const std::vector<std::string>& judged, const RelList& relations,
                                  const Schema& schema, const KeySet& allowed) {
  const Readable& readable = readable_for(schema);
  ReadTrim trim;
  for (const auto& name : judged) {
    if (name == "_id") continue;
    std::string_view root = path_root(name);
    bool hidden = (schema.field(root) != nullptr && !readable.fields->contains(root)) ||
                  (schema.compute(root) != nullptr && !readable.computes->contains(root));
    if (hidden) drop_path(trim.always, name);
  }
  for (const auto& [name, _] : relations) {
    if (!readable.relations->contains(name)) remove_name(trim.always, name);
  }
  for (const auto& name : judged) {
    if (name == "_id" || !kept(allowed, trim.always, name)) continue;
    const FieldDef* field = schema.field(path_root(name));
    if (field != nullptr && field->read) trim.fields.push_back({name, &field->read});
  }
  for (const auto& [name, def] : schema.computes) {
    if (def.read && kept(allowed, trim.always, name)) trim.computes.push_back({name, &def.read});
  }
  for (const auto& [name, _] : relations) {
    const RelationDef* def = schema.relation(name);
    if (def != nullptr && def->read && kept(allowed, trim.always, name)) trim.relations.push_back({name, &def->read});
  }
  return trim;
}

// The rules are judged in order, each only while its name is still kept.
Removed NodeProcessor::removed_from(const Json& doc, const ReadTrim& reads, const KeySet& allowed) const {
  Removed removed = reads.always;
  const CreatorMode check = CreatorMode::CheckDoc(doc);
  auto fails = [&](const ReadCheck& c) { return kept(allowed, removed, c.name) && !evaluate(ctx_, *c.rule, check); };
  for (const ReadCheck& c : reads.fields) {
    if (fails(c)) drop_path(removed, c.name);
  }
  for (const ReadCheck& c : reads.computes) {
    if (fails(c)) remove_name(removed, c.name);
  }
  for (const ReadCheck& c : reads.relations) {
    if (fails(c)) remove_name(removed, c.name);
  }
  return removed;
}

// To the allowed keys less `removed`; then a head object selected only through sub-paths keeps just
// those sub-keys.
void NodeProcessor::trim_selected(Json& doc, const std::vector<std::string>& fields, const SelectionView& view,
                                  const Removed& removed) {
  keep_only(doc, removed.empty() ? view.kept : view.allowed, removed);
  for (const auto& [head, subs] : view.dotted) {
    // A field selected whole beside its own sub-paths comes back whole.
    if (contains(fields, head)) continue;
    auto slot = doc.find(head);
    if (slot == doc.end() || !slot->is_object()) continue;
    for (auto it = slot->begin(); it != slot->end();) {
      it = contains(subs, it.key()) ? std::next(it) : slot->erase(it);
    }
  }
}

Status NodeProcessor::process(Json& doc, std::vector<std::string>& fields, RelList& relations,
                              const Schema& schema, std::span<const std::string> whole) {
  if (doc.is_null()) return {};
  const SelectionView& view = view_for(fields, relations, schema);
  if (doc.is_object()) fill_defaults(doc, view);
  if (auto ran = run_computes(doc, *view.cache, fns_); !ran) return ran;
  if (auto done = process_relations(doc, view, whole); !done) return done;
  if (!doc.is_object()) return {};
  const bool judged = view.reads.judges_documents();
  trim_selected(doc, fields, view, judged ? removed_from(doc, view.reads, view.allowed) : Removed{});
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
