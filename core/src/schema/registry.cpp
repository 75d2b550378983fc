#include "schema/registry.hpp"

#include "error.hpp"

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

bool same_location(const Schema& schema, std::string_view source, std::optional<std::string_view> ns,
                   std::string_view collection) {
  return schema.collection == collection && schema.source_name() == source &&
         namespace_of(schema) == normal_namespace(ns);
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
  auto marker = defn.find("_isArchive");
  bool archive_marked = marker != defn.end() && is_truthy(*marker);
  return !archive_marked && !is_archive_name(name);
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
  if (!model) return fail(std::move(model.error()));
  if (!derives_archive(defn, model->name)) {
    if (auto free = check_location(*model, model->name); !free) return free;
    place(std::move(*model), false);
    return {};
  }
  auto archive = read_definition(archive_definition(defn, *model));
  if (!archive) return fail(std::move(archive.error()));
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
  std::string name = schema.name;
  schemas_.insert_or_assign(std::move(name), std::move(schema));
}

// A model never conflicts with its own earlier registration, nor with `replaced_too`, which the same
// registration replaces.
Status Registry::check_location(const Schema& schema, std::string_view replaced_too) const {
  std::optional<std::string_view> ns = namespace_of(schema);
  for (const auto& [other_name, other] : schemas_) {
    if (other_name == schema.name || other_name == replaced_too) continue;
    if (!same_location(other, schema.source_name(), ns, schema.collection)) continue;
    return fail(fill(kLocationTaken, {schema.source_name(), show_option(ns), schema.collection,
                                      other.name, other.collection}));
  }
  return {};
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
  for (const auto& entry : schemas_) {
    if (same_location(entry.second, source, ns, collection)) return &entry.second;
  }
  return fail(fill(kNotLocated, {source, show_option(normal_namespace(ns)), collection}));
}

Result<const Schema*> Registry::get_for_command(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
  auto exact = get_by_location(source, ns, collection);
  if (exact) return exact;
  const Schema* only = nullptr;
  const Schema* structural = nullptr;
  int matches = 0;
  for (const auto& entry : schemas_) {
    const Schema& schema = entry.second;
    if (schema.collection != collection || schema.source_name() != source) continue;
    ++matches;
    only = &schema;
    if (!schema.namespace_) structural = &schema;
  }
  if (matches == 0) return exact;
  if (matches == 1) return only;
  if (structural) return structural;
  return fail(fill(kSeveralStructural, {source, show_option(ns), collection}));
}

Result<std::optional<std::string>> Registry::schema_datasource(std::string_view name) const {
  auto schema = get(name);
  if (!schema) return fail(std::move(schema.error()));
  return (*schema)->datasource;
}

Result<DataSource> Registry::resolve_datasource(std::string_view name, const Json& config) const {
  auto schema = get(name);
  if (!schema) return fail(std::move(schema.error()));
  auto sources = DataSourceConfig::from_json(config);
  if (!sources) return fail(std::move(sources.error()));
  const auto& declared = (*schema)->datasource;
  return sources->resolve(declared ? std::optional<std::string_view>(*declared) : std::nullopt);
}

}  // namespace quarnel
