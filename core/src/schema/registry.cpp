#include "schema/registry.hpp"

#include <cstring>

#include "error.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kLocationTaken =
    "定位三元组冲突: ({}, {}, {}) 已被 schema `{}`（collection = {}）占用";
constexpr std::string_view kNotRegistered = "Schema 未注册: {}";
constexpr std::string_view kNotLocated = "Schema 未定位（source = {}, namespace = {}, collection = {}）";
constexpr std::string_view kSeveralStructural =
    "命令定位 ({}, {}, {}) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）";
constexpr std::string_view kUnknownProfile = "未知 profile: {}（仅 standard / text2query）";
constexpr std::string_view kArchiveNameHeld = "schema `{}` 由宿主注册，不能被 `{}` 的归档 schema 替换";

constexpr std::string_view kArchiveSuffix = "Deleted";
constexpr std::string_view kArchiveCollectionSuffix = "_deleted";

// The archive schema of `model`, exactly what reading its archive definition would give: name and
// collection suffixed (`name` and `collection`, worked out before), no id prefix, the model's own fields
// with "deletedAt" a number, its indexes, location and read and write rules (removed documents are as
// guarded as live ones, owner conditions included); no relations or computed fields. That definition
// carries no "timestamps", so the archive always has its timestamp fields. Derived from the model read
// once, not from a second definition document read again.
Schema archive_of(const Schema& model, std::string name, std::string collection) {
  Schema archive;
  archive.name = std::move(name);
  archive.collection = std::move(collection);
  archive.indexes = model.indexes;
  archive.read = model.read;
  archive.write = model.write;
  archive.datasource = model.datasource;
  archive.namespace_ = model.namespace_;
  archive.fields = archive_fields(model.fields);
  archive.timestamps = true;
  return archive;
}

// Written at its length at once: appending checks the room each time.
std::string suffixed(std::string_view text, std::string_view suffix) {
  std::string out(text.size() + suffix.size(), '\0');
  std::memcpy(out.data(), text.data(), text.size());
  std::memcpy(out.data() + text.size(), suffix.data(), suffix.size());
  return out;
}

bool is_archive_name(std::string_view name) { return name.ends_with(kArchiveSuffix); }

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
  auto read = read_definition(defn);
  if (!read) return failure_of(read);
  return register_definition(std::move(*read));
}

// The archive's name and location are known before it is made, so that it is checked first; it is
// then made before either entry is placed.
Status Registry::register_definition(Definition&& read) {
  Schema& model = read.schema;
  auto as_made = [&model] { return std::move(model); };
  const Location model_at = Location::of(model);
  const std::size_t model_hash = LocationIndex::hash_of(model_at);
  if (read.declares_archive || is_archive_name(model.name)) {
    if (auto free = check_location(model_at, model_hash, model.name, model.name); !free) return free;
    make_room(1);
    place(model.name, as_made, false, model_hash);
    return {};
  }
  std::string archive_name = suffixed(model.name, kArchiveSuffix);
  if (const Registered* held = schemas_.find(archive_name); held && !held->derived_archive) {
    return fail(fill(kArchiveNameHeld, {archive_name, model.name}));
  }
  std::string archive_collection = suffixed(model.collection, kArchiveCollectionSuffix);
  const Location archive_at(model_at.source, model_at.ns, archive_collection);
  const std::size_t archive_hash = LocationIndex::hash_of(archive_at);
  // Each may take the place the other's earlier registration held: both are replaced together.
  if (auto free = check_location(model_at, model_hash, model.name, archive_name); !free) return free;
  if (auto free = check_location(archive_at, archive_hash, archive_name, model.name); !free) return free;
  // The archive is made before either is placed: memory running out while it is copied leaves
  // neither. Both locations name texts of the model, which is moved into its entry now.
  Schema archive = archive_of(model, std::move(archive_name), std::move(archive_collection));
  make_room(2);
  place(model.name, as_made, false, model_hash);
  place(archive.name, [&archive] { return std::move(archive); }, true, archive_hash);
  return {};
}

Registry::Registry(const Registry& other)
    : require_context(other.require_context), profile(other.profile), schemas_(other.schemas_) {
  names_.reserve(other.names_.size());
  for (std::string_view name : other.names()) names_.push_back(schemas_.find(name));
  for (const Registered& entry : schemas_) locations_.add(entry.schema);
}

Registry& Registry::operator=(const Registry& other) {
  if (this != &other) *this = Registry(other);
  return *this;
}

// The entry of a name is made once and keeps its place; a replaced schema leaves the index before
// its entry changes. `name` may be a text `make` moves from: it is read before. The caller has made
// room (`make_room`), so placing allocates nothing, and cannot leave a registration half done, unless
// a collection gets a further namespace (the location index then takes a node for it).
template <class Make>
const Schema& Registry::place(std::string_view name, Make&& make, bool derived_archive, std::size_t location_hash) {
  auto [entry, fresh] = schemas_.try_emplace(name, make, derived_archive);
  names_.push_back(entry);
  if (!fresh) {
    locations_.remove(entry->schema);
    entry->schema = make();
    entry->derived_archive = derived_archive;
  }
  locations_.add(entry->schema, location_hash);
  return entry->schema;
}

void Registry::make_room(std::size_t entries) {
  if (names_.capacity() - names_.size() < entries) {
    names_.reserve(std::max(names_.size() + entries, 2 * names_.capacity()));
  }
  schemas_.reserve(entries);
  locations_.reserve(entries);
}

// A model never conflicts with its own earlier registration (`name`), nor with `replaced_too`, which
// the same registration replaces.
Status Registry::check_location(const Location& location, std::size_t location_hash, std::string_view name,
                                std::string_view replaced_too) const {
  const Schema* other = locations_.at(location, location_hash);
  if (!other || other->name == name || other->name == replaced_too) return {};
  return fail(fill(kLocationTaken, {location.source, show_option(location.ns), location.collection, other->name,
                                    other->collection}));
}

std::vector<std::string> Registry::list() const {
  std::vector<std::string> out;
  out.reserve(names_.size());
  for (std::string_view name : names()) out.emplace_back(name);
  return out;
}

Result<const Schema*> Registry::get(std::string_view name) const {
  const Registered* found = schemas_.find(name);
  if (!found) return fail(fill(kNotRegistered, {name}));
  return &found->schema;
}

bool Registry::has(std::string_view name) const { return schemas_.find(name) != nullptr; }

Result<const Schema*> Registry::get_by_location(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
  const Location location(source, ns, collection);
  if (const Schema* schema = locations_.at(location)) return schema;
  return fail(fill(kNotLocated, {source, show_option(location.ns), collection}));
}

// Without an exact match a namespace names a tenant of the collection's one structural model; the
// model without a namespace would have matched exactly when the command gives none.
Result<const Schema*> Registry::get_for_command(std::string_view source,
                                                std::optional<std::string_view> ns,
                                                std::string_view collection) const {
  auto exact = get_by_location(source, ns, collection);
  if (exact) return exact;
  const LocationIndex::Tenants tenants = locations_.in_collection(source, collection);
  if (tenants.count == 0) return exact;
  if (tenants.count == 1) return tenants.any;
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
