/*
 * Translates read commands into SQL. It finds the command's table in the registry, hands find and
 * findOne to translate_find and aggregate to translate_aggregate, and builds countDocuments
 * itself. The SELECT builders share three helpers defined here: the paging clause, the detection
 * of the counting $cond pattern, and the schema column mapper. AliasSet keeps the aliases of one
 * statement distinct by their case-folded form, trimming each one at a UTF-8 boundary and
 * numbering repeats.
 */
#include "dialect/select.hpp"

#include <algorithm>
#include <limits>

#include "dialect/aggregate.hpp"
#include "dialect/find.hpp"
#include "dialect/join.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// take() trims every alias to this many bytes, so the server never shortens a result-column name.
constexpr std::size_t kMaxAlias = 63;

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> as_int64(const Json& value) {
  // The unsigned case comes first: 2^63 does not fit, so it gives nullopt. A float such as 1.0
  // passes neither test, so it is refused too.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 character.
std::string_view clip_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

Result<std::vector<SqlStmt>> translate_count(Backend backend, const Table& table, const Json& command,
                                             std::vector<std::string>& warnings) {
  // A command with no filter is translated as the filter {}.
  static const Json kEmptyFilter = Json::object();
  const Json* filter = member(command, "filter");
  // The binder starts empty, and its params move into the statement only after the WHERE clause is
  // built, so they follow the order of the placeholders.
  Binder binder{backend, {}};
  FilterScope scope{.alias = "t", .col = col_fn(table.schema), .binder = binder, .warnings = &warnings};
  auto where = scope.root(filter ? *filter : kEmptyFilter);
  if (!where) return failure_of(where);
  SqlStmt stmt;
  stmt.text = with_where("SELECT COUNT(*) FROM " + table.qualified(dialect_of(backend)) + " t", std::move(*where));
  stmt.params = std::move(binder.params);
  stmt.row_shape = RowShape{};
  return statements(std::move(stmt));
}

}  // namespace

Result<Table> locate_table(const Json& command, const Registry& registry) {
  std::string_view collection = text_member(command, "collection", "");
  std::string_view source = text_member(command, "source", "default");
  const Json* ns_value = member(command, "namespace");
  std::optional<std::string_view> ns;
  // A namespace that is not text is ignored, so the schema's own namespace qualifies the table.
  if (ns_value && ns_value->is_string()) ns = ns_value->get_ref<const std::string&>();
  auto schema = registry.get_for_command(source, ns, collection);
  if (!schema) return failure_of(schema);
  return Table{**schema, ns ? std::optional<std::string>(*ns) : (*schema)->namespace_};
}

Result<std::vector<SqlStmt>> translate_select(Backend backend, const Json& command, const Registry& registry,
                                              std::vector<std::string>& warnings, std::vector<Json>& unsupported,
                                              Json* taken, ElementReader* reader) {
  auto located = locate_table(command, registry);
  if (!located) return failure_of(located);
  const Table& table = *located;
  std::string_view kind = text_member(command, "kind", "");
  if (kind == "find" || kind == "findOne") {
    const Json* filter = member(command, "filter");
    // `taken` is the same command, so it holds the filter member found in `command`. Passing a
    // pointer into it lets translate_find take that filter apart in place.
    Json* taken_filter = filter && taken ? &taken->get_ref<Json::object_t&>().find("filter")->second : nullptr;
    return translate_find(backend, table, kind, command, warnings, unsupported, taken_filter, reader);
  }
  if (kind == "countDocuments") return translate_count(backend, table, command, warnings);
  if (kind == "aggregate") return translate_aggregate(backend, table, command, registry, warnings, unsupported);
  return fail(fill(msg::kUnknownReadKind, {kind}));
}

Result<std::string> limit_offset_sql(Binder& binder, std::optional<std::int64_t> limit, std::int64_t skip) {
  // Both checks run before anything is bound, so a refused call leaves the binder's params
  // unchanged.
  if (limit && *limit < 0) return fail(fill(msg::kNegativeLimit, {std::to_string(*limit)}));
  if (skip < 0) return fail(fill(msg::kNegativeSkip, {std::to_string(skip)}));
  std::string out;
  if (limit) {
    out = " LIMIT " + binder.bind(*limit);
  } else if (skip > 0) {
    out = std::string(binder.dialect().no_limit);
  }
  if (skip > 0) out += " OFFSET " + binder.bind(skip);
  return out;
}

std::optional<std::string> count_field_pattern(const Json& value) {
  auto array_at = [](const Json& obj, const char* key) -> const Json::array_t* {
    const Json* array = member(obj, key);
    return array && array->is_array() ? &array->get_ref<const Json::array_t&>() : nullptr;
  };
  const Json::array_t* cond = array_at(value, "$cond");
  // The two branches must be the integers 0 then 1. A float such as 1.0 fails as_int64 and rejects
  // the match.
  if (!cond || cond->size() != 3) return std::nullopt;
  auto zero = as_int64((*cond)[1]);
  auto one = as_int64((*cond)[2]);
  if (!zero || *zero != 0 || !one || *one != 1) return std::nullopt;
  const Json::array_t* eq = array_at((*cond)[0], "$eq");
  // Only the first two operands of $eq are read, and any extra ones are ignored.
  if (!eq || eq->size() < 2 || !(*eq)[1].is_null()) return std::nullopt;
  const Json::array_t* if_null = array_at((*eq)[0], "$ifNull");
  if (!if_null || if_null->empty() || !if_null->front().is_string()) return std::nullopt;
  const auto& ref = if_null->front().get_ref<const std::string&>();
  // "$qty" yields "qty". A string without '$' is a literal rather than a field reference, so it
  // does not match.
  if (!ref.starts_with('$')) return std::nullopt;
  return ref.substr(1);
}

ColumnMapper col_fn(const Schema& schema) {
  return [&schema](std::string_view path) -> std::optional<ColumnRef> {
    ColumnRef ref = field_column_ref(schema, path);
    // A path through a relation or a computed field is missing from the table, yet a stage may bring
    // it to the document store's documents: the condition is refused rather than answered as missing.
    if (ref.kind == ColumnRef::Absent && !absent_everywhere(schema, path)) return std::nullopt;
    return ref;
  };
}

namespace {

// MySQL and MariaDB compare column names without regard to letter case, so "meta_A" and "meta_a"
// would be one column there: aliases are kept apart by their case-folded form.
std::string folded(std::string_view alias) {
  std::string out(alias);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

AliasSet::AliasSet(std::initializer_list<std::string_view> reserved, std::size_t scanned_up_to)
    : scanned_up_to_(scanned_up_to) {
  few_.reserve(std::min(scanned_up_to, kScannedUpTo));
  // Reserved names take their folded forms first, so take() never hands them out.
  for (auto name : reserved) use(folded(name));
}

bool AliasSet::use(std::string&& folded) {
  // Once the set has moved to the hash set, few_ stays empty and every later alias is checked
  // there alone.
  if (!many_.empty()) return many_.insert(std::move(folded)).second;
  if (std::ranges::find(few_, folded) != few_.end()) return false;
  if (few_.size() < scanned_up_to_) {
    few_.push_back(std::move(folded));
    return true;
  }
  // The move happens only when a new folded alias would push the list past scanned_up_to_. A
  // duplicate is still caught by the scan above first.
  many_.reserve(few_.size() * 2 + 1);
  for (std::string& used : few_) many_.insert(std::move(used));
  few_.clear();
  return many_.insert(std::move(folded)).second;
}

std::string AliasSet::take(std::string_view wanted) {
  std::string alias(clip_utf8(wanted, kMaxAlias));
  // A used alias gets numbered suffixes starting at 2: "a" becomes "a_2", then "a_3". A 63-byte
  // wanted alias is trimmed to 61 bytes plus "_2", so it stays within kMaxAlias.
  for (int n = 2; !use(folded(alias)); ++n) {
    std::string suffix = "_" + std::to_string(n);
    alias = std::string(clip_utf8(wanted, kMaxAlias - suffix.size())) + suffix;
  }
  return alias;
}

}  // namespace quarnel::sql
