#include "schema/registry.hpp"

#include "error.hpp"
#include "json_read.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kNotObject = "schema 定义必须是对象";
constexpr std::string_view kNoName = "schema 缺少 name";
constexpr std::string_view kLocationTaken =
    "定位三元组冲突: ({}, {}, {}) 已被 schema `{}`（collection = {}）占用";
constexpr std::string_view kNotRegistered = "Schema 未注册: {}";
constexpr std::string_view kNotLocated = "Schema 未定位（source = {}, namespace = {}, collection = {}）";
constexpr std::string_view kSeveralStructural =
    "命令定位 ({}, {}, {}) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）";
constexpr std::string_view kUnknownProfile = "未知 profile: {}（仅 standard / text2query）";
constexpr std::string_view kArchiveNameHeld = "schema `{}` 由宿主注册，不能被 `{}` 的归档 schema 替换";

constexpr std::string_view kArchiveSuffix = "Deleted";

// An absent and an empty namespace are the same location.
std::optional<std::string_view> normal_namespace(std::optional<std::string_view> ns) {
  if (ns && ns->empty()) return std::nullopt;
  return ns;
}

std::optional<std::string_view> namespace_of(const Schema& schema) {
  if (!schema.namespace_) return std::nullopt;
  return std::string_view(*schema.namespace_);
}

// Each part after its length, so that no two different locations give the same key whatever their
// names hold. An absent namespace is written apart from every present one.
void append_part(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string collection_key(std::string_view source, std::string_view collection) {
  std::string key;
  append_part(key, source);
  append_part(key, collection);
  return key;
}

std::string location_key(std::string_view source, std::optional<std::string_view> ns, std::string_view collection) {
  std::string key = collection_key(source, collection);
  ns = normal_namespace(ns);
  if (ns) append_part(key, *ns);
  return key;
}

std::string location_key(const Schema& schema) {
  return location_key(schema.source_name(), namespace_of(schema), schema.collection);
}

// The archive definition: name and resolved collection suffixed, the definition's own fields with
// "deletedAt" forced to a number, indexes, location keys and the model's read and write rules copied
// raw (removed documents are as guarded as live ones, owner conditions included); nothing else
// carries over.
Json archive_definition(const Json& defn, const Schema& model) {
  Json archive = Json::object();
  archive["name"] = model.name + std::string(kArchiveSuffix);
  archive["collection"] = model.collection + "_deleted";
  archive["idPrefix"] = "";
  archive["_isArchive"] = true;
  auto fields = defn.find("fields");
  archive["fields"] = fields != defn.end() && fields->is_object() ? *fields : Json::object();
  archive["fields"]["deletedAt"] = Json{{"type", "number"}};
  auto indexes = defn.find("indexes");
  archive["indexes"] = indexes != defn.end() ? *indexes : Json::array();
  for (const char* key : {"datasource", "namespace", "read", "write"}) {
    auto value = defn.find(key);
    if (value != defn.end()) archive[key] = *value;
  }
  return archive;
}

bool is_archive_name(std::string_view name) { return name.ends_with(kArchiveSuffix); }

bool derives_archive(const Json& defn, std::string_view name) {
  return !truthy_member(defn, "_isArchive") && !is_archive_name(name);
}

// The definition read into a Schema: "name" checked, the collection resolved, `build_schema` run.
Result<Schema> read_definition(const Json& defn) {
  if (!defn.is_object()) return fail(std::string(kNotObject));
  auto name_value = defn.find("name");
  if (name_value == defn.end() || !name_value->is_string()) return fail(std::string(kNoName));
  const std::string& name = name_value->get_ref<const Json::string_t&>();
  auto collection_value = defn.find("collection");
  std::string collection = name;
  if (collection_value != defn.end() && collection_value->is_string() &&
      !collection_value->get_ref<const Json::string_t&>().empty()) {
    collection = collection_value->get_ref<const Json::string_t&>();
  }
  return build_schema(defn, name, std::move(collection));
}

}  // namespace

Result<Profile> Profile::from_str_or_err(std::string_view text) {
  if (text == "standard") return Profile(Standard);
  if (text == "text2query") return Profile(Text2Query);
  return fail(fill(kUnknownProfile, {text}));
}

std::string_view Profile::name() const { return kind == Text2Query ? "text2query" : "standard"; }

// Everything is checked before anything is placed: a model never stands without its archive (its
// removals would delete without archiving), and a model the host registered itself under an archive
// name is never displaced by a derived archive.
Status Registry::register_(const Json& defn) {
  auto model = read_definition(defn);
  if (!model) return failure_of(model);
  if (!derives_archive(defn, model->name)) {
    if (auto free = check_location(*model, model->name); !free) return free;
    place(std::move(*model), false);
    return {};
  }
  auto archive = read_definition(archive_definition(defn, *model));
  if (!archive) return failure_of(archive);
  if (has(archive->name) && !derived_archives_.contains(archive->name)) {
    return fail(fill(kArchiveNameHeld, {archive->name, model->name}));
  }
  // Each may take the place the other's earlier registration held: both are replaced together.
  if (auto free = check_location(*model, archive->name); !free) return free;
  if (auto free = check_location(*archive, model->name); !free) return free;
  place(std::move(*model), false);
  place(std::move(*archive), true);
  return {};
}

void Registry::place(Schema schema, bool derived_archive) {
  if (derived_archive) {
    derived_archives_.insert(schema.name);
  } else if (auto held = derived_archives_.find(schema.name); held != derived_archives_.end()) {
    derived_archives_.erase(held);
  }
  names_.push_back(schema.name);
  if (auto replaced = schemas_.find(schema.name); replaced != schemas_.end()) unindex_location(replaced->second);
  index_location(schema);
  std::string name = schema.name;
  schemas_.insert_or_assign(std::move(name), std::move(schema));
}

// A model and its archive are placed one after the other, and the model may take the location its
// own earlier archive held: the index entry then already names the model and stays.
void Registry::unindex_location(const Schema& schema) {
  if (auto at = by_location_.find(location_key(schema)); at != by_location_.end() && at->second == schema.name) {
    by_location_.erase(at);
  }
  if (auto names = by_collection_.find(collection_key(schema.source_name(), schema.collection));
      names != by_collection_.end()) {
    names->second.erase(schema.name);
    if (names->second.empty()) by_collection_.erase(names);
  }
}

void Registry::index_location(const Schema& schema) {
  by_location_.insert_or_assign(location_key(schema), schema.name);
  by_collection_[collection_key(schema.source_name(), schema.collection)].insert(schema.name);
}

// A model never conflicts with its own earlier registration, nor with `replaced_too`, which the same
// registration replaces.
Status Registry::check_location(const Schema& schema, std::string_view replaced_too) const {
  auto at = by_location_.find(location_key(schema));
  if (at == by_location_.end() || at->second == schema.name || at->second == replaced_too) return {};
  const Schema& other = schemas_.find(at->second)->second;
  return fail(fill(kLocationTaken, {schema.source_name(), show_option(namespace_of(schema)), schema.collection,
                                    other.name, other.collection}));
}

Result<const Schema*> Registry::get(std::string_view name) const {
  auto it = schemas_.find(name);
  if (it == schemas_.end()) return fail(fill(kNotRegistered, {name}));
  return &it->second;
}

bool Registry::has(std::string_view name) const { return schemas_.contains(name); }

Result<const Schema*> Registry::get_by_location(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
  auto at = by_location_.find(location_key(source, ns, collection));
  if (at != by_location_.end()) return &schemas_.find(at->second)->second;
  return fail(fill(kNotLocated, {source, show_option(normal_namespace(ns)), collection}));
}

// Without an exact match a namespace names a tenant of the collection's one structural model; the
// model without a namespace would have matched exactly when the command gives none.
Result<const Schema*> Registry::get_for_command(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
  auto exact = get_by_location(source, ns, collection);
  if (exact) return exact;
  auto names = by_collection_.find(collection_key(source, collection));
  if (names == by_collection_.end()) return exact;
  if (names->second.size() == 1) return &schemas_.find(*names->second.begin())->second;
  if (auto structural = get_by_location(source, std::nullopt, collection)) return structural;
  return fail(fill(kSeveralStructural, {source, show_option(ns), collection}));
}

Result<std::optional<std::string>> Registry::schema_datasource(std::string_view name) const {
  auto schema = get(name);
  if (!schema) return failure_of(schema);
  return (*schema)->datasource;
}

Result<DataSource> Registry::resolve_datasource(std::string_view name, const Json& config) const {
  auto schema = get(name);
  if (!schema) return failure_of(schema);
  auto sources = DataSourceConfig::from_json(config);
  if (!sources) return failure_of(sources);
  const auto& declared = (*schema)->datasource;
  return sources->resolve(declared ? std::optional<std::string_view>(*declared) : std::nullopt);
}

}  // namespace quarnel
