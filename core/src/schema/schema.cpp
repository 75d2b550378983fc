#include "schema/schema.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <span>

#include "error.hpp"
#include "json_read.hpp"
#include "text.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kNotObject = "schema 定义必须是对象";
constexpr std::string_view kNoName = "schema 缺少 name";
constexpr std::string_view kBadTimestamps = "timestamps 仅支持 true/false/'ms'/'s'，实际 {}";
constexpr std::string_view kBadFieldDef = "字段 {} 定义类型非法（须为类型字符串或对象）";
constexpr std::string_view kAggWithFn = "计算列 \"{}\" 不能同时声明 agg 与 fn/asyncFn（二选一）";
constexpr std::string_view kAggNotObject = "计算列 \"{}\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}";
constexpr std::string_view kAggKeyCount = "计算列 \"{}\" 的 agg 必须且只能声明一个算子键";
constexpr std::string_view kAggOperator =
    "计算列 \"{}\" 的 agg 算子 {} 不在白名单（$count/$sum/$avg/$min/$max）";
constexpr std::string_view kAggPathType =
    "计算列 \"{}\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）";
constexpr std::string_view kAggRelation = "计算列 \"{}\" 的 agg 引用的关系 \"{}\" 未在 schema 中定义";
constexpr std::string_view kAggPathDepth =
    "计算列 \"{}\" 的 agg 关系路径 \"{}\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）";
constexpr std::string_view kAggCountField =
    "计算列 \"{}\" 的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5";
constexpr std::string_view kAggNeedsField =
    "计算列 \"{}\" 的 agg 算子 {} 必须引用关系字段（如 \"lessons.duration\"）";
// The aggregate's stage writes its result under "_<name>"; "_id" would overwrite the document id.
constexpr std::string_view kAggAliasId =
    "计算列 \"{}\" 的 agg 结果别名为 \"_id\"，会覆盖文档主键：请改用其他计算列名";

// The members of a definition document, found in one walk over it rather than one search each.
struct DefinitionMembers {
  const Json* name = nullptr;
  const Json* collection = nullptr;
  const Json* isArchive = nullptr;
  const Json* timestamps = nullptr;
  const Json* fields = nullptr;
  const Json* relations = nullptr;
  const Json* computes = nullptr;
  const Json* idPrefix = nullptr;
  const Json* indexes = nullptr;
  const Json* read = nullptr;
  const Json* write = nullptr;
  const Json* datasource = nullptr;
  const Json* namespace_ = nullptr;

  explicit DefinitionMembers(const Json& defn) {
    if (!defn.is_object()) return;
    for (const auto& [key, value] : defn.get_ref<const Json::object_t&>()) {
      if (const Json** slot = slot_of(key)) *slot = &value;
    }
  }

 private:
  const Json** slot_of(std::string_view key) {
    switch (definition_member(key)) {
      using enum DefinitionMember;
      case Name: return &name;
      case Collection: return &collection;
      case IsArchive: return &isArchive;
      case Timestamps: return &timestamps;
      case Fields: return &fields;
      case Relations: return &relations;
      case Computes: return &computes;
      case IdPrefix: return &idPrefix;
      case Indexes: return &indexes;
      case Read: return &read;
      case Write: return &write;
      case Datasource: return &datasource;
      case Namespace: return &namespace_;
      case Other: return nullptr;
    }
    return nullptr;
  }
};

// The text of a non-empty string value; nullptr for anything else.
const std::string* non_empty_text(const Json* value) {
  const std::string* text = text_of(value);
  return text && !text->empty() ? text : nullptr;
}

std::string string_or(const Json& object, std::string_view key, std::string fallback) {
  const std::string* text = text_of(member(object, key));
  return text ? *text : std::move(fallback);
}

std::string non_empty_string_or(const Json& object, std::string_view key, std::string fallback) {
  const std::string* text = non_empty_text(member(object, key));
  return text ? *text : std::move(fallback);
}

std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  for (const Json& element : array) {
    if (element.is_string()) out.push_back(element.get_ref<const Json::string_t&>());
  }
  return out;
}

RuleList rule_list(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  return string_elements(*value);
}

RuleList rule_list(const Json& object, std::string_view key) { return rule_list(member(object, key)); }

Result<bool> read_timestamps(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) {
    const auto& unit = value->get_ref<const Json::string_t&>();
    if (unit == "s" || unit == "ms") return true;
  }
  return fail(fill(kBadTimestamps, {compact(*value)}));
}

// Kept out of line, as are the readers of relations and computed fields: many definitions have none,
// and the reading of the common ones stays short (it runs between the host's own code on every call).
[[gnu::noinline]] void read_field_object(const Json& def, FieldDef& field) {
  field.type = string_or(def, "type", "");
  const Json* required = member(def, "required");
  field.required = required && required->is_boolean() && required->get<bool>();
  const Json* default_value = member(def, "default");
  if (default_value && !default_value->is_null()) field.default_ = *default_value;
  field.read = rule_list(def, "read");
  field.write = rule_list(def, "write");
  const Json* nested = member(def, "fields");
  if (nested && is_truthy(*nested)) field.fields = *nested;
}

const FieldDef& number_field() {
  static const FieldDef number{.type = "number"};
  return number;
}

// Fields a schema adds to the declared ones, all numbers: a model's timestamp fields never replace a
// declared field of their name, an archive's "deletedAt" does. Each list ascends by name.
struct AddedField {
  std::string_view name;
  bool replaces_declared;
};
constexpr AddedField kTimestampFields[] = {{"createdAt", false}, {"updatedAt", false}};
constexpr AddedField kArchiveAddedFields[] = {{"createdAt", false}, {"deletedAt", true}, {"updatedAt", false}};

// Fills a field map from declared fields given in name order, placing the added fields among them as
// it goes: every entry goes in at the end and none moves once placed.
class FieldsInOrder {
 public:
  FieldsInOrder(FieldMap& out, std::span<const AddedField> added) : out_(out), added_(added) {}

  // Places the added fields that sort before the declared field `name`. False when `name` is itself an
  // added field that replaces the declared one, which is then not placed.
  bool admits(std::string_view name) {
    while (!added_.empty() && added_.front().name < name) place_next_added();
    if (added_.empty() || added_.front().name != name) return true;
    if (added_.front().replaces_declared) {
      place_next_added();
      return false;
    }
    added_ = added_.subspan(1);
    return true;
  }

  // Places the added fields that sort after every declared one.
  void finish() {
    while (!added_.empty()) place_next_added();
  }

 private:
  void place_next_added() {
    out_.try_emplace(added_.front().name, number_field());
    added_ = added_.subspan(1);
  }

  FieldMap& out_;
  std::span<const AddedField> added_;
};

std::span<const AddedField> timestamp_fields(bool timestamps) {
  return timestamps ? std::span<const AddedField>(kTimestampFields) : std::span<const AddedField>();
}

// A field's definition in a document is a type word or an object; a plain definition's is a type word.
Status check_field(std::string_view name, const Json& def) {
  if (!def.is_string() && !def.is_object()) return fail(fill(kBadFieldDef, {name}));
  return {};
}
Status check_field(std::string_view, std::string_view) { return {}; }

void fill_field(const Json& def, FieldDef& field) {
  if (def.is_string()) {
    field.type = def.get_ref<const Json::string_t&>();
  } else {
    read_field_object(def, field);
  }
}
void fill_field(std::string_view type, FieldDef& field) { field.type = type; }

// Reads `declared`, (name, definition) pairs in name order, into `out` with the `added` fields among
// them.
template <class Declared>
Status read_fields(const Declared& declared, FieldMap& out, std::span<const AddedField> added) {
  FieldsInOrder in_order(out, added);
  out.reserve(std::size(declared) + added.size());
  for (const auto& [name, def] : declared) {
    if (auto ok = check_field(name, def); !ok) return ok;
    if (!in_order.admits(name)) continue;
    fill_field(def, out.try_emplace(name).first->second);
  }
  in_order.finish();
  return {};
}

// Reads the "fields" value (nullptr when absent; anything but an object declares none).
Status read_fields(const Json* fields, FieldMap& out, std::span<const AddedField> added) {
  if (fields && fields->is_object()) return read_fields(fields->get_ref<const Json::object_t&>(), out, added);
  return read_fields(std::span<const PlainDefinition::Field>(), out, added);
}

std::optional<std::string_view> text_view(const Json* value) {
  const std::string* text = text_of(value);
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The text members both readers share, each absent where the definition holds no text. What the
// definition leaves out (or gives empty, where empty means none) keeps the value a Schema starts with.
void read_texts(Schema& schema, std::optional<std::string_view> idPrefix, std::optional<std::string_view> datasource,
                std::optional<std::string_view> namespace_) {
  if (idPrefix) schema.idPrefix = *idPrefix;
  if (datasource && !datasource->empty()) schema.datasource.emplace(*datasource);
  if (namespace_ && !namespace_->empty()) schema.namespace_.emplace(*namespace_);
}

// The collection is the name unless a non-empty text is given.
void name_schema(Schema& schema, std::string_view name, std::optional<std::string_view> collection) {
  schema.name = name;
  schema.collection = collection && !collection->empty() ? *collection : name;
}

[[gnu::noinline]] void read_relations(const Json* value, RelationMap& relations) {
  if (!value || !value->is_object()) return;
  static const Json kNoMembers = Json::object();
  relations.reserve(value->size());
  for (const auto& [name, def] : value->items()) {
    const Json& source = def.is_object() ? def : kNoMembers;
    RelationDef relation;
    relation.model = string_or(source, "model", "");
    relation.type = non_empty_string_or(source, "type", "many");
    relation.localField = non_empty_string_or(source, "localField", "_id");
    relation.foreignField = non_empty_string_or(source, "foreignField", name);
    relation.read = rule_list(source, "read");
    relations.try_emplace(name, std::move(relation));
  }
}

bool is_agg_operator(std::string_view op) {
  return op == "$count" || op == "$sum" || op == "$avg" || op == "$min" || op == "$max";
}

// Tests a truthy "agg" value; the first failing rule refuses the whole definition.
Status check_agg(const std::string& name, const ComputeDef& def, const Json& agg,
                 const RelationMap& relations) {
  if (def.fn || def.asyncFn) return fail(fill(kAggWithFn, {name}));
  if (!agg.is_object()) return fail(fill(kAggNotObject, {name}));
  if (agg.size() != 1) return fail(fill(kAggKeyCount, {name}));
  const std::string& op = agg.begin().key();
  if (!is_agg_operator(op)) return fail(fill(kAggOperator, {name, op}));
  const Json& path_value = agg.begin().value();
  if (!path_value.is_string()) return fail(fill(kAggPathType, {name}));
  std::string_view path = path_value.get_ref<const Json::string_t&>();
  if (path.empty() || path == "*") return fail(fill(kAggPathType, {name}));
  std::size_t dot = path.find('.');
  std::string_view relation = path.substr(0, dot);
  if (!relations.contains(relation)) return fail(fill(kAggRelation, {name, relation}));
  bool has_field = dot != std::string_view::npos;
  if (has_field) {
    std::string_view field = path.substr(dot + 1);
    if (field.empty() || field.find('.') != std::string_view::npos) {
      return fail(fill(kAggPathDepth, {name, path}));
    }
  }
  if (op == "$count" && has_field) return fail(fill(kAggCountField, {name}));
  if (op != "$count" && !has_field) return fail(fill(kAggNeedsField, {name, op}));
  if (name == "id") return fail(fill(kAggAliasId, {name}));
  return {};
}

// Dependency texts are read once, here: every later reader (projection, injection, relation lookups)
// takes them as names, and " name " would be fetched as a field called " name ".
std::vector<std::string> trimmed_dependencies(const Json& array) {
  std::vector<std::string> texts = string_elements(array);
  for (std::string& text : texts) text = std::string(trim_unicode_space(text));
  return texts;
}

Result<ComputeDef> read_compute(const std::string& name, const Json& def,
                                const RelationMap& relations) {
  static const Json kNoMembers = Json::object();
  const Json& source = def.is_object() ? def : kNoMembers;
  ComputeDef compute;
  compute.fn = truthy_member(source, "fn");
  compute.asyncFn = truthy_member(source, "asyncFn");
  const Json* agg = member(source, "agg");
  if (agg && is_truthy(*agg)) {
    if (auto ok = check_agg(name, compute, *agg, relations); !ok) return failure_of(ok);
    compute.agg = *agg;
  }
  compute.type = non_empty_string_or(source, "type", "any");
  if (const std::string* ref = non_empty_text(member(source, "fnRef"))) compute.fnRef = *ref;
  const Json* depends = member(source, "depends");
  if (depends && depends->is_array()) compute.depends = trimmed_dependencies(*depends);
  compute.read = rule_list(source, "read");
  return compute;
}

[[gnu::noinline]] Status read_computes(const Json* value, const RelationMap& relations, ComputeList& computes) {
  if (!value || !value->is_object()) return {};
  computes.reserve(value->size());
  for (const auto& [name, def] : value->items()) {
    auto compute = read_compute(name, def, relations);
    if (!compute) return failure_of(compute);
    computes.emplace_back(name, std::move(*compute));
  }
  return {};
}

// Fills `schema` from the definition's members; the first failure leaves it half made.
Status read_schema(const DefinitionMembers& given, Schema& schema) {
  auto timestamps = read_timestamps(given.timestamps);
  if (!timestamps) return failure_of(timestamps);
  schema.timestamps = *timestamps;
  if (auto read = read_fields(given.fields, schema.fields, timestamp_fields(*timestamps)); !read) return read;
  read_relations(given.relations, schema.relations);
  if (auto read = read_computes(given.computes, schema.relations, schema.computes); !read) return read;
  if (given.indexes && given.indexes->is_array()) schema.indexes.assign(given.indexes->begin(), given.indexes->end());
  schema.read = rule_list(given.read);
  schema.write = rule_list(given.write);
  read_texts(schema, text_view(given.idPrefix), text_view(given.datasource), text_view(given.namespace_));
  return {};
}

}  // namespace

const FieldDef* Schema::field(std::string_view field_name) const { return fields.get(field_name); }

const RelationDef* Schema::relation(std::string_view relation_name) const { return relations.get(relation_name); }

const ComputeDef* Schema::compute(std::string_view compute_name) const {
  auto it = std::lower_bound(computes.begin(), computes.end(), compute_name, [](const auto& entry, std::string_view wanted) {
    return before_in_byte_order(entry.first, wanted);
  });
  return it != computes.end() && same_text(it->first, compute_name) ? &it->second : nullptr;
}

bool Schema::any_field_read_rule() const {
  return std::ranges::any_of(fields, [](const auto& entry) { return entry.second.read.has_value(); });
}

bool Schema::any_compute_read_rule() const {
  return std::ranges::any_of(computes, [](const auto& entry) { return entry.second.read.has_value(); });
}

std::string_view Schema::source_name() const {
  return datasource ? std::string_view(*datasource) : std::string_view("default");
}

bool Schema::same_source_and_namespace(const Schema& other) const {
  return source_name() == other.source_name() && namespace_ == other.namespace_;
}

namespace {

// Which of the archive's added fields the model declares itself, in one walk over its fields (most
// models have a few) rather than a search for each.
std::array<bool, std::size(kArchiveAddedFields)> declared_added(const FieldMap& model_fields) {
  std::array<bool, std::size(kArchiveAddedFields)> declared{};
  for (const auto& entry : model_fields) {
    for (std::size_t at = 0; at < declared.size(); ++at) {
      declared[at] = declared[at] || entry.first == kArchiveAddedFields[at].name;
    }
  }
  return declared;
}

}  // namespace

FieldMap archive_fields(const FieldMap& model_fields) {
  const auto [createdAt, deletedAt, updatedAt] = declared_added(model_fields);
  if (deletedAt) {
    FieldMap out;
    out.reserve(model_fields.size() + std::size(kArchiveAddedFields));
    FieldsInOrder in_order(out, kArchiveAddedFields);
    for (const auto& [name, field] : model_fields) {
      if (in_order.admits(name)) out.try_emplace(name, field);
    }
    in_order.finish();
    return out;
  }
  // Without a "deletedAt" of its own, the model's fields are the archive's too, shared rather than
  // copied: the archive adds the entries below that the model does not declare.
  static const auto* const added = new std::array<FieldMap::value_type, 3>{
      {{"createdAt", number_field()}, {"deletedAt", number_field()}, {"updatedAt", number_field()}}};
  std::span<const FieldMap::value_type> own = *added;
  if (createdAt) own = own.subspan(1);
  if (updatedAt) own = own.first(own.size() - 1);
  return FieldMap::joined(model_fields, own);
}

Result<FieldMap> normalize_fields(const Json* fields) {
  FieldMap out;
  if (auto read = read_fields(fields, out, {}); !read) return failure_of(read);
  return out;
}

Result<Schema> build_schema(const Json& defn, std::string name, std::string collection) {
  Schema schema;
  if (auto read = read_schema(DefinitionMembers(defn), schema); !read) return failure_of(read);
  schema.name = std::move(name);
  schema.collection = std::move(collection);
  return schema;
}

Result<Definition> read_definition(const Json& defn) {
  if (!defn.is_object()) return fail(std::string(kNotObject));
  const DefinitionMembers given(defn);
  if (!given.name || !given.name->is_string()) return fail(std::string(kNoName));
  Result<Definition> out(std::in_place);
  Schema& schema = out->schema;
  if (auto read = read_schema(given, schema); !read) return failure_of(read);
  name_schema(schema, given.name->get_ref<const Json::string_t&>(), text_view(given.collection));
  out->declares_archive = given.isArchive && is_truthy(*given.isArchive);
  return out;
}

void read_definition(const PlainDefinition& given, Definition& out) {
  Schema& schema = out.schema;
  schema.timestamps = given.timestamps;
  // A field given as a type word is never refused.
  (void)read_fields(given.fields, schema.fields, timestamp_fields(given.timestamps));
  read_texts(schema, given.idPrefix, given.datasource, given.namespace_);
  name_schema(schema, given.name, given.collection);
  out.declares_archive = given.declares_archive;
}

namespace {

// Whether `key`, already known to be as long as `word`, spells it: a compare of its few bytes, made
// inline, rather than a call to compare texts of any length.
template <std::size_t N>
bool spells(std::string_view key, const char (&word)[N]) {
  return std::memcmp(key.data(), word, N - 1) == 0;
}

}  // namespace

// Sorted by the length of the key first: a key is compared with at most four of the names.
DefinitionMember definition_member(std::string_view key) {
  using enum DefinitionMember;
  switch (key.size()) {
    case 4:
      return spells(key, "name") ? Name : spells(key, "read") ? Read : Other;
    case 5:
      return spells(key, "write") ? Write : Other;
    case 6:
      return spells(key, "fields") ? Fields : Other;
    case 7:
      return spells(key, "indexes") ? Indexes : Other;
    case 8:
      return spells(key, "computes") ? Computes : spells(key, "idPrefix") ? IdPrefix : Other;
    case 9:
      return spells(key, "relations") ? Relations : spells(key, "namespace") ? Namespace : Other;
    case 10:
      return spells(key, "collection")   ? Collection
             : spells(key, "timestamps") ? Timestamps
             : spells(key, "datasource") ? Datasource
             : spells(key, "_isArchive") ? IsArchive
                                         : Other;
    default:
      return Other;
  }
}

}  // namespace quarnel
