#include "dialect/conditions.hpp"

#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

// The expression a non-null value is compared with: the column, or the JSON value when it has the
// value's JSON type.
Result<std::string> compared(const FilterScope& scope, const Operand& op, const Json& value) {
  if (!op.json) return std::string(op.expr);
  auto kind = json_kind(value);
  if (!kind) return fail(fill(msg::kJsonPathValue, {op.expr, json_type_name(value)}));
  return scope.dialect().json_compared(*op.json, value);
}

// A plain column of a declared type holds values of one JSON type only. The document store compares
// within a type: a value of another type is never equal, greater or less, whereas the servers would
// coerce it ("30" = 30 on SQLite and MariaDB, 'true' = 0 on MariaDB) or refuse the statement
// (PostgreSQL). Such a comparison is decided here, without the server.
bool never_meets(const Operand& op, const Json& value) { return op.holds && json_kind(value) != op.holds; }

WhereClause constant(const FilterScope& scope, bool holds) {
  const Dialect& d = scope.dialect();
  return WhereClause{std::string(holds ? d.true_cond : d.false_cond), false};
}

Status nan_refused(const Operand& op) { return fail(fill(msg::kNanCondition, {op.key})); }

// Appends the comparison to `out`. `spaced_oper` is the operator with a space on each side (" = ").
inline Status append_binop(FilterScope& scope, const Operand& op, std::string_view spaced_oper, const Json& value,
                    WhereClause& out) {
  if (never_meets(op, value)) {
    out.sql += scope.dialect().false_cond;  // constant(scope, false), a clause never NULL
    return {};
  }
  if (op.json) {
    auto x = compared(scope, op, value);
    if (!x) return failure_of(x);
    out.sql += *x;
  } else {
    // A plain column is compared as itself: its text is written straight into the clause.
    out.sql += op.expr;
  }
  out.sql += spaced_oper;
  if (!scope.binder.append_compared(out.sql, value)) return nan_refused(op);
  out.nullable = true;
  return {};
}

Result<WhereClause> binop(FilterScope& scope, const Operand& op, std::string_view spaced_oper, const Json& value) {
  WhereClause clause;
  if (auto ok = append_binop(scope, op, spaced_oper, value, clause); !ok) return failure_of(ok);
  return clause;
}

// Where there is no present list (a grouped output in HAVING): the test that the key is in the
// document, empty when it always is (ColumnRef::present).
std::string_view output_present(FilterScope& scope, const Operand& op) {
  const ScopedColumn* column = scope.column_of(op.key);
  return column ? column->ref.present : std::string_view();
}

// Equality with null matches a key that is present with a null value, never a missing key. A grouped
// output is always there, but a key inside an "_id" object only when its field was: equality with null
// matches it either way, as the document store's does; `key_there` asks for it to be there, as a range
// comparison with null does.
Result<WhereClause> null_test(FilterScope& scope, const Operand& op, bool key_there = false) {
  if (op.json) return WhereClause{scope.dialect().json_null(*op.json), true};
  std::string present = "TRUE";
  if (!scope.alias.empty()) {
    auto test = scope.dialect().present_test(scope.alias, op.key);
    if (!test) return failure_of(test);
    present = std::move(*test);
  } else if (key_there) {
    std::string_view output = output_present(scope, op);
    if (!output.empty()) present = output;
  }
  return WhereClause{"(" + std::string(op.expr) + " IS NULL AND " + present + ")", false};
}

inline Status append_null_eq(FilterScope& scope, const Operand& op, const Json& value, WhereClause& out) {
  if (!value.is_null()) return append_binop(scope, op, " = ", value, out);
  auto test = null_test(scope, op);
  if (!test) return failure_of(test);
  out.append(*test);
  return {};
}

Result<WhereClause> null_eq(FilterScope& scope, const Operand& op, const Json& value) {
  WhereClause clause;
  if (auto ok = append_null_eq(scope, op, value, clause); !ok) return failure_of(ok);
  return clause;
}

// Null is equal to null alone and neither greater nor less than anything: "$gte"/"$lte" null hold
// where the key is there holding null, "$gt"/"$lt" null never. Left to the server, a comparison with
// NULL matches no row, and so its negation every row.
Result<WhereClause> range(FilterScope& scope, const Operand& op, std::string_view spaced_oper, const Json& value) {
  if (!value.is_null()) return binop(scope, op, spaced_oper, value);
  const bool or_equal = spaced_oper.ends_with("= ");
  return or_equal ? null_test(scope, op, true) : constant(scope, false);
}

Result<WhereClause> not_equal(FilterScope& scope, const Operand& op, const Json& value) {
  if (value.is_null()) {
    if (op.json) return WhereClause{"NOT (" + scope.dialect().json_null(*op.json) + ")", true};
    return WhereClause{std::string(op.expr) + " IS NOT NULL", false};
  }
  if (never_meets(op, value)) return constant(scope, true);
  auto x = compared(scope, op, value);
  if (!x) return failure_of(x);
  auto clause = binop(scope, op, " <> ", value);
  if (!clause) return clause;
  return or_missing(std::move(*clause), *x);
}

// One "IN (...)" per compared expression (a JSON path compares numbers, strings and booleans
// apart), plus the null test when the list holds null. A list handed over (the operand of the
// operator object offered) has its values moved into the bound values rather than copied.
Result<WhereClause> in_list(FilterScope& scope, const Operand& op, const Json& value, bool negated) {
  if (!value.is_array()) return fail(fill(msg::kInNeedsArray, {op.expr}));
  if (value.empty()) return constant(scope, negated);
  const auto& given = value.get_ref<const Json::array_t&>();
  Json* const offered = scope.binder.offered_member(value);
  Json::array_t* const taken = offered ? &offered->get_ref<Json::array_t&>() : nullptr;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;  // the elements' places
  bool has_null = false;
  for (std::size_t at = 0; at < given.size(); ++at) {
    const Json& element = given[at];
    if (element.is_null()) {
      has_null = true;
      continue;
    }
    if (never_meets(op, element)) continue;
    if (!op.json && !groups.empty()) {
      // A column is compared as itself whatever the value: one group.
      groups.front().second.push_back(at);
      continue;
    }
    auto x = compared(scope, op, element);
    if (!x) return failure_of(x);
    auto it = std::ranges::find_if(groups, [&](const auto& g) { return g.first == *x; });
    if (it == groups.end()) {
      it = groups.insert(groups.end(), {std::move(*x), {}});
      if (!op.json) it->second.reserve(given.size() - at);
    }
    it->second.push_back(at);
  }
  if (groups.empty() && !has_null) return constant(scope, negated);
  std::vector<WhereClause> parts;
  bool single = groups.size() == 1 && !has_null;
  for (const auto& [x, elements] : groups) {
    WhereClause part{x + (single && negated ? " NOT IN (" : " IN ("), true};
    // A long list's text and values take buffers kept from an earlier statement, with room left for
    // the statement's head, and each grows once.
    reserve_text(part.sql, part.sql.size() + 2 * elements.size() + scope.binder.placeholders_size(elements.size()) +
                               1 + kStatementHeadRoom);
    scope.binder.make_room(elements.size());
    auto append_each = [&](auto append_one) {
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) part.sql += ", ";
        if (!append_one(elements[i])) return false;
      }
      return true;
    };
    const bool appended =
        taken ? append_each([&](std::size_t at) { return scope.binder.append_taken(part.sql, (*taken)[at]); })
              : append_each([&](std::size_t at) { return scope.binder.append_compared(part.sql, given[at]); });
    if (!appended) return failure_of(nan_refused(op));
    part.sql += ")";
    if (single && negated) return or_missing(std::move(part), x);
    parts.push_back(std::move(part));
  }
  if (has_null) {
    auto null_clause = null_test(scope, op);
    if (!null_clause) return null_clause;
    parts.push_back(std::move(*null_clause));
  }
  WhereClause any = and_group(parts, "OR");
  return negated ? negate(std::move(any)) : any;
}

Result<WhereClause> exists(FilterScope& scope, const Operand& op, bool present) {
  if (scope.alias.empty()) {
    // A grouped output is in the document whatever its value, null included; a key inside an "_id"
    // object is when its field was there.
    std::string_view output = output_present(scope, op);
    if (output.empty()) return constant(scope, present);
    return WhereClause{present ? std::string(output) : "NOT (" + std::string(output) + ")", false};
  }
  std::string test;
  if (op.json) {
    test = scope.dialect().json_exists(*op.json);
  } else {
    auto listed = scope.dialect().present_test(scope.alias, op.key);
    if (!listed) return failure_of(listed);
    test = std::move(*listed);
  }
  return WhereClause{present ? test : "NOT (" + test + ")", false};
}

Result<WhereClause> regex(FilterScope& scope, const Operand& op, const Json& pattern, const Json* options) {
  if (!pattern.is_string()) return fail(fill(msg::kRegexPattern, {op.expr}));
  if (op.holds && *op.holds != JsonKind::String) return constant(scope, false);
  const Dialect& d = scope.dialect();
  bool ignore_case = false;
  std::string unsupported;
  if (options && options->is_string()) {
    for (char flag : options->get_ref<const std::string&>()) {
      if (flag == 'i' && !d.regex_ci_tpl.empty()) {
        ignore_case = true;
      } else {
        unsupported += flag;
      }
    }
  }
  if (!unsupported.empty()) {
    auto noted = scope.caveat(fill(msg::kRegexFlags, {d.name, unsupported, op.expr}));
    if (!noted) return failure_of(noted);
  }
  std::string x = op.json ? d.json_text(*op.json) : std::string(op.expr);
  std::string ph = scope.binder.bind(pattern);
  return WhereClause{fill(ignore_case ? d.regex_ci_tpl : d.regex_tpl, {x, ph}), true};
}

Result<WhereClause> operator_clause(FilterScope& scope, const Operand& op, const Json& ops, const std::string& name,
                                    const Json& operand) {
  if (name == "$eq") return null_eq(scope, op, operand);
  if (name == "$ne") return not_equal(scope, op, operand);
  if (name == "$gt") return range(scope, op, " > ", operand);
  if (name == "$gte") return range(scope, op, " >= ", operand);
  if (name == "$lt") return range(scope, op, " < ", operand);
  if (name == "$lte") return range(scope, op, " <= ", operand);
  if (name == "$in") return in_list(scope, op, operand, false);
  if (name == "$nin") return in_list(scope, op, operand, true);
  if (name == "$exists") return exists(scope, op, exists_wanted(operand));
  if (name == "$not") {
    WhereClause inner;
    if (auto ok = append_cond(scope, op, operand, inner); !ok) return failure_of(ok);
    if (inner.empty()) return inner;
    return negate(std::move(inner));
  }
  if (name == "$regex") {
    auto options = ops.find("$options");
    return regex(scope, op, operand, options == ops.end() ? nullptr : &*options);
  }
  if (name == "$options") {
    if (ops.contains("$regex")) return WhereClause{};
    auto noted = scope.caveat(fill(msg::kOptionsWithoutRegex, {op.expr}));
    if (!noted) return failure_of(noted);
    return WhereClause{};
  }
  return fail(fill(msg::kFieldOperator, {name, op.expr}));
}

// What a condition gives a row that lacks its field, as the clauses above give it: no comparison
// holds (not even with null: equality with null asks for the key with a null value), so "$ne" a
// value, "$nin" and "$exists": false hold, and "$not" turns its condition around. None when the
// condition constrains nothing (an empty operator object, "$options").
std::optional<bool> missing_meets(const Json& value) {
  if (!value.is_object()) return false;
  std::optional<bool> all;
  for (const auto& [name, arg] : value.get_ref<const Json::object_t&>()) {
    std::optional<bool> meets = false;
    if (name == "$ne") {
      meets = !arg.is_null();
    } else if (name == "$nin") {
      meets = true;
    } else if (name == "$exists") {
      meets = !exists_wanted(arg);
    } else if (name == "$not") {
      meets = missing_meets(arg);
      if (meets) meets = !*meets;
    } else if (name == "$options") {
      meets = std::nullopt;
    }
    if (meets) all = all.value_or(true) && *meets;
  }
  return all;
}

}  // namespace

Status append_missing(FilterScope& scope, std::string_view key, const Json& value, WhereClause& out) {
  // Translated as on a column of no declared type for its refusals and caveats alone: its text and
  // values are dropped. The value stays the caller's: the answer is read from it afterwards.
  scope.binder.withdraw();
  const std::size_t mark = scope.binder.mark();
  WhereClause checked;
  const std::string named = scope.ident_of(key);  // how messages name a field
  auto ok = append_cond(scope, Operand{named, key, nullptr, std::nullopt}, value, checked);
  scope.binder.rollback(mark);
  if (!ok) return ok;
  if (auto meets = missing_meets(value)) out.sql += *meets ? scope.dialect().true_cond : scope.dialect().false_cond;
  return {};
}

Status append_cond(FilterScope& scope, const Operand& operand, const Json& value, WhereClause& out) {
  if (!value.is_object()) return append_null_eq(scope, operand, value, out);
  if (value.empty()) {
    // The document store compares with an empty object; no SQL condition says that. Dropping it
    // silently would widen a write to the whole table.
    return scope.caveat(fill(msg::kEmptyOperators, {operand.expr}));
  }
  std::vector<WhereClause> clauses;
  for (const auto& [name, arg] : value.items()) {
    auto clause = operator_clause(scope, operand, value, name, arg);
    if (!clause) return failure_of(clause);
    clauses.push_back(std::move(*clause));
  }
  out.append(and_group(clauses, "AND"));
  return {};
}

}  // namespace quarnel::sql
