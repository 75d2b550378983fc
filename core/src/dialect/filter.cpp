#include "dialect/filter.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "dialect/conditions.hpp"
#include "dialect/kept_buffers.hpp"
#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

Status append_clauses(FilterScope& scope, const Json& filter, std::vector<WhereClause>& out);

// A whole "array" or "object" column: "$eq", "$ne" and "$exists" only.
struct JsonCondition {
  const Json* compare = nullptr;
  bool negated = false;
  std::optional<bool> exists;
};

Result<JsonCondition> read_json_condition(std::string_view key, const Json& value) {
  JsonCondition cond{&value, false, std::nullopt};
  if (!value.is_object() || value.empty()) return cond;
  std::size_t operators = 0;
  for (const auto& [name, arg] : value.items()) operators += name.starts_with('$') ? 1 : 0;
  if (operators == 0) return cond;
  if (operators != value.size()) return fail(fill(msg::kJsonMixedKeys, {key}));
  cond.compare = nullptr;
  for (const auto& [name, arg] : value.items()) {
    if (name == "$eq" || name == "$ne") {
      cond.compare = &arg;
      cond.negated = name == "$ne";
    } else if (name == "$exists") {
      cond.exists = exists_wanted(arg);
    } else {
      return fail(fill(msg::kJsonOperator, {key, name}));
    }
  }
  return cond;
}

Result<WhereClause> json_comparison(FilterScope& scope, std::string_view key, const ColumnRef& column,
                                    const std::string& expr, const Json& value, bool negated) {
  const Dialect& d = scope.dialect();
  // The column holds JSON text, which has no NaN or infinity (written as JSON, they would be null).
  if (auto path = non_finite_path(value)) return fail(fill(msg::kNonFiniteInJson, {key, *path}));
  auto kind = json_kind(value);
  if (column.is_array && kind) {
    if (!d.json_member_exact(value)) return fail(fill(msg::kInexactMember, {key, compact(value), d.name}));
    std::string ph = scope.binder.bind(d.json_member_param(value));
    WhereClause member{d.json_member(expr, ph, *kind), true};
    return negated ? negate(std::move(member)) : member;
  }
  bool whole = column.is_array ? value.is_array() : value.is_object();
  if (!whole) return fail(fill(msg::kJsonValue, {key}));
  if (!column.is_array) {
    auto noted = scope.caveat(fill(msg::kObjectEquality, {key, d.name}));
    if (!noted) return failure_of(noted);
  }
  auto text = json_text(value);
  if (!text) return failure_of(text);
  std::string ph = scope.binder.bind(Json(std::move(*text)));
  WhereClause eq{d.json_value_eq(expr, ph, negated), true};
  return negated ? or_missing(std::move(eq), expr) : eq;
}

Result<WhereClause> json_cond(FilterScope& scope, std::string_view key, const ScopedColumn& column,
                              const Json& value) {
  auto cond = read_json_condition(key, value);
  if (!cond) return failure_of(cond);
  std::vector<WhereClause> parts;
  if (cond->compare) {
    auto cmp = json_comparison(scope, key, column.ref, column.ident, *cond->compare, cond->negated);
    if (!cmp) return cmp;
    parts.push_back(std::move(*cmp));
  }
  if (cond->exists) {
    auto test = scope.dialect().present_test(scope.alias, key);
    if (!test) return failure_of(test);
    parts.push_back(WhereClause{*cond->exists ? *test : "NOT (" + *test + ")", false});
  }
  return and_group(parts, "AND");
}

// Appends the condition of one field key to the clause being written; nothing when it constrains nothing.
Status append_field(FilterScope& scope, std::string_view key, const Json& value, WhereClause& out) {
  if (scope.rel) {
    auto resolved = scope.rel->resolve(key, value, scope.binder, scope.warnings);
    if (!resolved) return failure_of(resolved);
    if (*resolved) {
      out.append(**resolved);
      return {};
    }
  }
  const ScopedColumn* column = scope.column_of(key);
  if (!column) return fail(fill(msg::kUnmappedField, {key}));
  const ColumnRef& ref = column->ref;
  switch (ref.kind) {
    case ColumnRef::JsonWhole: {
      auto clause = json_cond(scope, key, *column, value);
      if (!clause) return failure_of(clause);
      out.append(*clause);
      return {};
    }
    case ColumnRef::JsonPath: {
      auto at = scope.dialect().json_at(column->ident, ref.segments, ref.is_array, key);
      if (!at) return failure_of(at);
      std::string scalar = scope.dialect().json_scalar(*at);
      return append_cond(scope, Operand{scalar, key, &*at, std::nullopt}, value, out);
    }
    case ColumnRef::Absent:
      return append_missing(scope, key, value, out);
    case ColumnRef::Plain:
      break;
  }
  return append_cond(scope, Operand{column->ident, key, nullptr, ref.holds}, value, out);
}

// At most this many clauses side by side in one pair of parentheses; more are split into as many
// nearly equal parts, each written the same way. Servers parse a flat list without nesting, but
// SQLite counts each operator of a list towards its expression depth (1000 at most) and nesting one
// parenthesis per clause overflows the parsers of SQLite and PostgreSQL: this keeps both the depth
// and the nesting logarithmic, and every clause's text is copied once.
constexpr std::size_t kGroupWidth = 64;

// Writes the clauses `begin` to `end` of a group side by side, `write_clause(i)` appending clause i:
// one clause stands alone, more in one pair of parentheses joined by `separator` (the joiner with a
// space on each side), a list longer than kGroupWidth split into as many nearly equal parts.
template <typename WriteClause>
Status write_group(std::string& out, std::size_t begin, std::size_t end, std::string_view separator,
                   WriteClause& write_clause) {
  const std::size_t count = end - begin;
  if (count == 1) return write_clause(begin);
  const std::size_t parts = std::min(count, kGroupWidth);
  out += '(';
  for (std::size_t i = 0; i < parts; ++i) {
    if (i) out += separator;
    const std::size_t first = begin + i * count / parts, last = begin + (i + 1) * count / parts;
    auto ok = last - first == 1 ? write_clause(first) : write_group(out, first, last, separator, write_clause);
    if (!ok) return ok;
  }
  out += ')';
  return {};
}

// The clauses of one element of a group, gathered at the end of `clauses`, stand as one there: alone,
// (a AND b), or an empty one when there are none.
Status append_element(FilterScope& scope, const Json& element, std::vector<WhereClause>& clauses) {
  const std::size_t first = clauses.size();
  if (auto ok = append_clauses(scope, element, clauses); !ok) return ok;
  if (clauses.size() - first != 1) {
    WhereClause all = and_group(std::span(clauses).subspan(first), "AND");
    clauses.resize(first);
    clauses.push_back(std::move(all));
  }
  return {};
}

// Room in `text` for a group of `count` elements whose first wrote `first` bytes: most elements of
// a long group write about as much as the first, and the text then grows once rather than being
// copied into a buffer twice as large again and again (a long one into a buffer kept from an earlier
// statement).
void reserve_group_text(std::string& text, std::size_t first, std::size_t count) {
  const std::size_t per_element = first + 4 + 1;  // the text, " OR ", a parenthesis now and then
  reserve_text(text, text.size() + per_element * count + kStatementHeadRoom);
}

// The condition of one field (a member of a filter, an element of a group of one field), written
// into the clause's text straight away. `taken` is the field's value when it was handed over: it is
// then moved into the bound values rather than copied, a list of compared values element by element
// (unless a relation resolver may read it); or its `stand_in`, when it has one, is moved there instead.
Status write_field_element(FilterScope& scope, std::string_view field, const Json& value, Json* taken,
                           WhereClause& any, Json* stand_in = nullptr) {
  if (taken && !scope.rel) scope.binder.offer(*taken, stand_in);
  auto ok = append_field(scope, field, value, any);
  scope.binder.withdraw();
  return ok;
}

// The condition of one element of a group written into the group's text, an element of one field
// straight away, any other through its clauses (`element_clauses`, reused from one element to the
// next). `taken` is the element when it was handed over: its compared value is moved into the bound
// values and its members are freed once it is translated, while still in the cache; the emptied
// object goes with whatever holds it.
Status write_group_element(FilterScope& scope, const Json& element, Json* taken,
                           std::vector<WhereClause>& element_clauses, WhereClause& any) {
  const auto& members = element.get_ref<const Json::object_t&>();
  if (members.size() == 1 && !members.begin()->first.starts_with('$')) {
    Json* taken_value = taken ? &taken->get_ref<Json::object_t&>().begin()->second : nullptr;
    if (auto ok = write_field_element(scope, members.begin()->first, members.begin()->second, taken_value, any);
        !ok) {
      return ok;
    }
  } else {
    element_clauses.clear();
    if (auto ok = append_element(scope, element, element_clauses); !ok) return ok;
    any.append(element_clauses.front());
  }
  if (taken) taken->get_ref<Json::object_t&>().clear();
  return {};
}

// The elements of an "$or" or "$nor" joined by OR, `write_one(i, any)` writing element i into the
// group's text. Each element stands as one clause, so the shape of the group is known from the number
// of elements and each is written into the group's text as it is translated. `unconstrained` tells
// that an element constrains nothing; the others are translated all the same, for the same errors and
// caveats.
template <typename WriteOne>
Result<WhereClause> any_group(FilterScope& scope, std::size_t count, WriteOne write_one, bool& unconstrained) {
  WhereClause any;
  // Most elements compare one value: room for as many, so that the values are not moved as they come.
  scope.binder.make_room(count);
  auto write_element = [&](std::size_t i) -> Status {
    const std::size_t begin = any.sql.size();
    if (auto ok = write_one(i, any); !ok) return ok;
    unconstrained = unconstrained || any.sql.size() == begin;
    if (i == 0) reserve_group_text(any.sql, any.sql.size() - begin, count);
    return {};
  };
  if (auto ok = write_group(any.sql, 0, count, " OR ", write_element); !ok) return failure_of(ok);
  return any;
}

// The elements of a group as the filter holds them; `taken` is the same elements when they were
// handed over (write_group_element).
Result<WhereClause> held_group(FilterScope& scope, const Json& elements, Json::array_t* taken, bool& unconstrained) {
  std::vector<WhereClause> element_clauses;
  auto write_one = [&](std::size_t i, WhereClause& any) {
    return write_group_element(scope, elements[i], taken ? &(*taken)[i] : nullptr, element_clauses, any);
  };
  return any_group(scope, elements.size(), write_one, unconstrained);
}

// Whether `elements` are the group the scope's reader reads one at a time.
bool read_by_reader(const FilterScope& scope, const Json& elements) {
  return scope.reader && &elements == &scope.reader->in_place_of();
}

// The elements of a group read one at a time (ElementReader), each the reader's own.
Result<WhereClause> read_group(FilterScope& scope, ElementReader& reader, bool& unconstrained) {
  std::vector<WhereClause> element_clauses;
  auto write_one = [&](std::size_t i, WhereClause& any) -> Status {
    auto element = reader.read(i);
    if (!element) return failure_of(element);
    if (element->value) {
      return write_field_element(scope, element->field, *element->value, element->value, any, element->stand_in);
    }
    return write_group_element(scope, *element->whole, element->whole, element_clauses, any);
  };
  return any_group(scope, reader.size(), write_one, unconstrained);
}

// The elements of an "$or" or "$nor" joined by OR: read one at a time when the scope's reader stands
// for them, else as the filter holds them.
Result<WhereClause> or_group(FilterScope& scope, const Json& elements, bool& unconstrained) {
  if (read_by_reader(scope, elements)) return read_group(scope, *scope.reader, unconstrained);
  Json* taken = scope.taken_member(elements);
  return held_group(scope, elements, taken ? &taken->get_ref<Json::array_t&>() : nullptr, unconstrained);
}

// A group needs a non-empty array of condition objects.
Status check_group_elements(std::string_view op, const Json& elements) {
  if (!elements.is_array()) return fail(fill(msg::kNeedsArray, {op}));
  if (elements.empty()) return fail(fill(msg::kNeedsNonEmpty, {op}));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!elements[i].is_object()) {
      return fail(fill(msg::kGroupElement, {op, std::to_string(i + 1), json_type_name(elements[i])}));
    }
  }
  return {};
}

// "$and", "$or" and "$nor" in this fixed order, whatever the key order. Each needs a non-empty array
// of condition objects, as the document store does: an empty group or a null element dropped would
// widen the statement (a delete would reach the whole table). An element that constrains nothing ({})
// makes an "$or" always true and a "$nor" always false.
Result<WhereClause> logical_clause(FilterScope& scope, std::string_view op, const Json& elements) {
  // Elements read one at a time are checked by their reader, as each is read.
  if (!read_by_reader(scope, elements)) {
    if (auto ok = check_group_elements(op, elements); !ok) return failure_of(ok);
  }
  if (op == "$and") {
    std::vector<WhereClause> clauses;
    clauses.reserve(elements.size());
    for (const auto& element : elements) {
      if (auto ok = append_element(scope, element, clauses); !ok) return failure_of(ok);
    }
    return and_group(clauses, "AND");
  }
  const std::size_t mark = scope.binder.mark();
  bool unconstrained = false;
  auto any = or_group(scope, elements, unconstrained);
  if (!any) return any;
  if (unconstrained) {
    // The group's values are dropped with it, so its placeholder numbers are free again.
    scope.binder.rollback(mark);
    if (op == "$or") return WhereClause{};
    return WhereClause{std::string(scope.dialect().false_cond), false};
  }
  // Returned apart: a conditional between the two would copy the group's whole text.
  if (op == "$nor") return negate(std::move(*any));
  return any;
}

// The clauses of one condition document, in the order they are joined: "$and", "$or" and "$nor",
// then each field in key order.
Status append_clauses(FilterScope& scope, const Json& filter, std::vector<WhereClause>& out) {
  if (!filter.is_object()) return fail(fill(msg::kFilterType, {json_type_name(filter)}));
  const auto& members = filter.get_ref<const Json::object_t&>();
  // Keys are sorted by their bytes: when the first key sorts after every "$" key, none is one.
  const bool operators_possible = !members.empty() && members.begin()->first < "%";
  if (operators_possible &&
      std::ranges::any_of(members, [](const auto& member) { return member.first.starts_with('$'); })) {
    for (std::string_view op : std::array<std::string_view, 3>{"$and", "$or", "$nor"}) {
      auto it = members.find(op);
      if (it == members.end()) continue;
      auto clause = logical_clause(scope, op, it->second);
      if (!clause) return failure_of(clause);
      out.push_back(std::move(*clause));
    }
  }
  // The filter handed over is these very members: each field's value is then taken as it is
  // translated (write_field_element).
  Json::object_t* taken = &filter == scope.taken ? &scope.taken->get_ref<Json::object_t&>() : nullptr;
  auto taken_member = taken ? taken->begin() : Json::object_t::iterator();
  for (const auto& [key, value] : members) {
    Json* taken_value = taken ? &(taken_member++)->second : nullptr;
    if (key.starts_with('$')) {
      if (key == "$and" || key == "$or" || key == "$nor") continue;
      return fail(fill(msg::kTopOperator, {key}));
    }
    WhereClause clause;
    if (auto ok = write_field_element(scope, key, value, taken_value, clause); !ok) return ok;
    out.push_back(std::move(clause));
  }
  return {};
}

}  // namespace

std::string FilterScope::ident_of(std::string_view column) const {
  if (alias.empty()) return std::string(column);
  std::string out;
  out.reserve(alias.size() + column.size() + 3);
  out += alias;
  out += '.';
  dialect().append_quoted_ident(out, column);
  return out;
}

const ScopedColumn* ColumnsMet::remember(std::string_view key, const ScopedColumn& column) {
  recent_[slot_of(key)] = Recent{key, &column};
  return &column;
}

const ScopedColumn* ColumnsMet::find_in_all(std::string_view key) {
  auto met = all_.find(key);
  if (met == all_.end()) return nullptr;
  return remember(met->first, met->second);
}

const ScopedColumn* ColumnsMet::add(std::string_view key, ScopedColumn column) {
  auto placed = all_.emplace(std::string(key), std::move(column));
  return remember(placed.first->first, placed.first->second);
}

const ScopedColumn* FilterScope::first_column_of(std::string_view key) {
  auto ref = col ? col(key) : std::nullopt;
  if (!ref) return nullptr;
  std::string ident = ref->kind == ColumnRef::Absent ? std::string() : ident_of(ref->column);
  return columns_met.add(key, ScopedColumn{std::move(*ref), std::move(ident)});
}

Json* FilterScope::taken_member(const Json& value) {
  if (!taken || !taken->is_object()) return nullptr;
  for (auto& [key, member] : taken->get_ref<Json::object_t&>()) {
    if (&member == &value) return &member;
  }
  return nullptr;
}

Status FilterScope::caveat(std::string text) {
  if (!warnings) return fail(std::move(text));
  warnings->push_back(std::move(text));
  return {};
}

Result<WhereClause> FilterScope::root(const Json& filter) {
  if (filter.is_null()) return WhereClause{};
  std::vector<WhereClause> clauses;
  if (auto ok = append_clauses(*this, filter, clauses); !ok) return failure_of(ok);
  return and_group(clauses, "AND");
}

std::string with_where(std::string head, WhereClause&& where) {
  if (where.empty()) return head;
  constexpr std::string_view kWhere = " WHERE ";
  std::string& text = where.sql;
  if (text.capacity() - text.size() >= head.size() + kWhere.size()) {
    head += kWhere;
    text.insert(0, head);  // the long condition moves once
    return std::move(text);
  }
  head.reserve(head.size() + kWhere.size() + text.size());
  head += kWhere;
  head += text;
  return head;
}

WhereClause and_group(std::span<WhereClause> clauses, std::string_view joiner) {
  if (clauses.size() == 1 && !clauses.front().empty()) return std::move(clauses.front());
  auto dropped = std::ranges::remove_if(clauses, &WhereClause::empty);
  clauses = clauses.first(clauses.size() - dropped.size());
  if (clauses.empty()) return {};
  if (clauses.size() == 1) return std::move(clauses.front());
  std::string separator = " " + std::string(joiner) + " ";
  WhereClause out;
  std::size_t length = 0;
  for (const auto& clause : clauses) {
    length += clause.sql.size() + separator.size() + 2;
    out.nullable = out.nullable || clause.nullable;
  }
  out.sql.reserve(length);
  auto write_clause = [&out, clauses](std::size_t i) -> Status {
    out.sql += clauses[i].sql;
    return {};
  };
  (void)write_group(out.sql, 0, clauses.size(), separator, write_clause);
  return out;
}

std::string_view json_type_name(const Json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

WhereClause or_missing(WhereClause clause, std::string_view x) {
  clause.sql = "(" + clause.sql + " OR " + std::string(x) + " IS NULL)";
  clause.nullable = false;
  return clause;
}

WhereClause negate(WhereClause clause) {
  clause.sql = clause.nullable ? "(" + clause.sql + ") IS NOT TRUE" : "NOT (" + clause.sql + ")";
  clause.nullable = false;
  return clause;
}

Result<std::string> json_text(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return fail(fill(msg::kJsonSerialize, {e.what()}));
  }
}

}  // namespace quarnel::sql
