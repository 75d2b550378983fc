#include "dialect/catalog.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_read.hpp"

namespace quarnel::sql {
namespace {

const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

// The list under `key`, or an empty one when the rows are not an object or the member is no array.
const Json& list_of(const Json& rows, std::string_view key) {
  const Json* list = member(rows, key);
  return list != nullptr && list->is_array() ? *list : empty_array();
}

// The string member `key` of an element when it is not empty, or nullptr.
const std::string* non_empty_text_of(const Json& element, std::string_view key) {
  const std::string* text = text_of(member(element, key));
  return text && !text->empty() ? text : nullptr;
}

// "notnull" and "pk": set only by a JSON integer other than 0 within the signed 64-bit range; true,
// 1.0, "1" and null leave the flag unset.
bool flag_of(const Json& element, std::string_view key) {
  const Json* it = member(element, key);
  if (it == nullptr) return false;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return it->is_number_integer() && it->get<std::int64_t>() != 0;
}

// Characters outside ASCII whose full upper-case form holds ASCII letters, so that a type text such
// as "ınteger" reads as the database's upper-casing would read it. Every other non-ASCII character
// is kept as it is: it can never complete an ASCII keyword.
struct UpperSpecial {
  std::string_view from;
  std::string_view to;
};
constexpr std::array kUpperSpecials{
    UpperSpecial{"\u0131", "I"},       UpperSpecial{"\u017F", "S"},       UpperSpecial{"\u00DF", "SS"},
    UpperSpecial{"\u0149", "\u02BCN"}, UpperSpecial{"\u01F0", "J\u030C"}, UpperSpecial{"\u1E96", "H\u0331"},
    UpperSpecial{"\u1E97", "T\u0308"}, UpperSpecial{"\u1E98", "W\u030A"}, UpperSpecial{"\u1E99", "Y\u030A"},
    UpperSpecial{"\u1E9A", "A\u02BE"}, UpperSpecial{"\uFB00", "FF"},      UpperSpecial{"\uFB01", "FI"},
    UpperSpecial{"\uFB02", "FL"},      UpperSpecial{"\uFB03", "FFI"},     UpperSpecial{"\uFB04", "FFL"},
    UpperSpecial{"\uFB05", "ST"},      UpperSpecial{"\uFB06", "ST"},
};

std::string upper_for_keywords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
      continue;
    }
    const UpperSpecial* special = nullptr;
    for (const UpperSpecial& s : kUpperSpecials) {
      if (text.substr(i).starts_with(s.from)) special = &s;
    }
    out += special ? special->to : text.substr(i, 1);
    i += special ? special->from.size() : 1;
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// One column row into the fields object: a primary-key column is the document id "_id" whatever
// its name and type; any other column is a field of its own name.
void add_field(Json& fields, const Json& column) {
  if (flag_of(column, "pk")) {
    fields["_id"] = Json{{"required", true}, {"type", "string"}};
    return;
  }
  const std::string* name = text_of(member(column, "name"));
  const std::string* type = text_of(member(column, "type"));
  std::string_view field = name ? std::string_view(*name) : std::string_view();
  fields[std::string(field)] = Json{{"required", flag_of(column, "notnull")},
                                    {"type", column_field_type(field, type ? std::string_view(*type) : "")}};
}

// Reverse relations waiting for the documents of their referenced tables: referenced table name to
// the "many" relation back to the owning table. Kept apart from the owner's own relations, so no
// relation name, whatever table it names, can be mistaken for one.
using Pending = std::map<std::string, Json, std::less<>>;

// One foreign-key row of `table`: a "one" relation named after the referenced table, and the pending
// "many" relation the referenced table receives under this table's name.
void add_relations(Json& relations, Pending& pending, const std::string& table, const Json& fk) {
  const std::string* column = non_empty_text_of(fk, "column");
  const std::string* target = non_empty_text_of(fk, "refTable");
  if (!column || !target) return;
  const std::string* ref_text = text_of(member(fk, "refColumn"));
  std::string ref_column = ref_text ? *ref_text : "_id";
  relations[*target] = Json{{"foreignField", ref_column}, {"localField", *column}, {"model", *target}, {"type", "one"}};
  pending[*target] = Json{{"foreignField", *column}, {"localField", std::move(ref_column)}, {"model", table}, {"type", "many"}};
}

// The column and fk rows of each table name, in list order.
using RowsByTable = std::unordered_map<std::string_view, std::vector<const Json*>>;

RowsByTable group_by_table(const Json& list) {
  RowsByTable grouped;
  for (const Json& row : list) {
    if (const std::string* table = text_of(member(row, "table"))) grouped[*table].push_back(&row);
  }
  return grouped;
}

const std::vector<const Json*>& rows_of(const RowsByTable& grouped, std::string_view table) {
  static const std::vector<const Json*> none;
  auto it = grouped.find(table);
  return it == grouped.end() ? none : it->second;
}

struct Derived {
  Json definition;
  Pending pending;
};

Derived derive_table(const std::string& name, const Json& table, const RowsByTable& columns, const RowsByTable& fks) {
  Derived out{Json{{"collection", name}, {"fields", Json::object()}, {"idPrefix", ""}, {"name", name},
                   {"relations", Json::object()}, {"timestamps", false}},
              {}};
  Json& fields = out.definition["fields"];
  for (const Json* column : rows_of(columns, name)) add_field(fields, *column);
  Json& relations = out.definition["relations"];
  for (const Json* fk : rows_of(fks, name)) add_relations(relations, out.pending, name, *fk);
  if (const std::string* ns = non_empty_text_of(table, "namespace")) out.definition["namespace"] = *ns;
  return out;
}

}  // namespace

std::string_view column_field_type(std::string_view name, std::string_view sql_type) {
  std::string type = upper_for_keywords(sql_type);
  if (name.ends_with("_object") || contains_any(type, {"JSON", "OBJECT"})) return "object";
  if (name.ends_with("_list") || contains_any(type, {"ARRAY"})) return "array";
  if (contains_any(type, {"INT", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "DOUBLE"})) return "number";
  if (contains_any(type, {"BOOL"})) return "boolean";
  if (contains_any(type, {"DATE", "TIME"})) return "date";
  return "string";
}

Json schema_def_from_rows(const Json& rows, Backend) {
  const RowsByTable columns = group_by_table(list_of(rows, "columns"));
  const RowsByTable fks = group_by_table(list_of(rows, "fks"));
  // Every table element in list order; a later element of the same name replaces the earlier
  // definition, while the reverse relations of both still reach their targets.
  std::map<std::string, Json, std::less<>> by_name;
  std::vector<std::pair<std::string, Pending>> pending;
  for (const Json& table : list_of(rows, "tables")) {
    const std::string* name = non_empty_text_of(table, "name");
    if (!name) continue;
    Derived derived = derive_table(*name, table, columns, fks);
    by_name.insert_or_assign(*name, std::move(derived.definition));
    pending.emplace_back(*name, std::move(derived.pending));
  }
  for (auto& [owner, relations] : pending) {
    for (auto& [target, relation] : relations) {
      auto it = by_name.find(target);
      if (it != by_name.end()) it->second["relations"][owner] = std::move(relation);
    }
  }
  Json out = Json::array();
  for (auto& [name, definition] : by_name) out.push_back(std::move(definition));
  return out;
}

Json introspect_to_schema_json(const Json& rows, Backend backend) { return schema_def_from_rows(rows, backend); }

}  // namespace quarnel::sql
