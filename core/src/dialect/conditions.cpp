#include "dialect/conditions.hpp"

#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

// The expression a non-null value is compared with: the column, or the JSON value when it has the
// value's JSON type.
Result<std::string> compared(const Ctx& ctx, const Operand& op, const Json& value) {
  if (!op.json) return op.expr;
  auto kind = json_kind(value);
  if (!kind) return fail(fill(msg::kJsonPathValue, {op.expr, json_type_name(value)}));
  return ctx.dialect().json_compared(*op.json, value);
}

// A plain column of a declared type holds values of one JSON type only. The document store compares
// within a type: a value of another type is never equal, greater or less, whereas the servers would
// coerce it ("30" = 30 on SQLite and MariaDB, 'true' = 0 on MariaDB) or refuse the statement
// (PostgreSQL). Such a comparison is decided here, without the server.
bool never_meets(const Operand& op, const Json& value) { return op.holds && json_kind(value) != op.holds; }

WhereClause constant(const Ctx& ctx, bool holds) {
  const Dialect& d = ctx.dialect();
  return WhereClause{std::string(holds ? d.true_cond : d.false_cond), {}, false};
}

Result<WhereClause> binop(Ctx& ctx, const Operand& op, std::string_view oper, const Json& value) {
  if (never_meets(op, value)) return constant(ctx, false);
  auto x = compared(ctx, op, value);
  if (!x) return fail(x.error());
  std::string ph = ctx.dialect().param(ctx.param_counter, value);
  return WhereClause{*x + " " + std::string(oper) + " " + ph, {value}, true};
}

// Equality with null matches a key that is present with a null value, never a missing key.
Result<WhereClause> null_test(const Ctx& ctx, const Operand& op) {
  if (op.json) return WhereClause{ctx.dialect().json_null(*op.json), {}, true};
  std::string present = "TRUE";
  if (!ctx.alias.empty()) {
    auto test = ctx.dialect().present_test(ctx.alias, op.key);
    if (!test) return fail(test.error());
    present = std::move(*test);
  }
  return WhereClause{"(" + op.expr + " IS NULL AND " + present + ")", {}, false};
}

Result<WhereClause> null_eq(Ctx& ctx, const Operand& op, const Json& value) {
  if (value.is_null()) return null_test(ctx, op);
  return binop(ctx, op, "=", value);
}

Result<WhereClause> not_equal(Ctx& ctx, const Operand& op, const Json& value) {
  if (value.is_null()) {
    if (op.json) return WhereClause{"NOT (" + ctx.dialect().json_null(*op.json) + ")", {}, true};
    return WhereClause{op.expr + " IS NOT NULL", {}, false};
  }
  if (never_meets(op, value)) return constant(ctx, true);
  auto x = compared(ctx, op, value);
  if (!x) return fail(x.error());
  auto clause = binop(ctx, op, "<>", value);
  if (!clause) return clause;
  return or_missing(std::move(*clause), *x);
}

// One "IN (...)" per compared expression (a JSON path compares numbers, strings and booleans
// apart), plus the null test when the list holds null.
Result<WhereClause> in_list(Ctx& ctx, const Operand& op, const Json& value, bool negated) {
  if (!value.is_array()) return fail(fill(msg::kInNeedsArray, {op.expr}));
  const Dialect& d = ctx.dialect();
  if (value.empty()) return constant(ctx, negated);
  std::vector<std::pair<std::string, std::vector<const Json*>>> groups;
  bool has_null = false;
  for (const auto& element : value) {
    if (element.is_null()) {
      has_null = true;
      continue;
    }
    if (never_meets(op, element)) continue;
    auto x = compared(ctx, op, element);
    if (!x) return fail(x.error());
    auto it = std::ranges::find_if(groups, [&](const auto& g) { return g.first == *x; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::move(*x), {}});
    it->second.push_back(&element);
  }
  if (groups.empty() && !has_null) return constant(ctx, negated);
  std::vector<WhereClause> parts;
  bool single = groups.size() == 1 && !has_null;
  for (const auto& [x, elements] : groups) {
    WhereClause part{x + (single && negated ? " NOT IN (" : " IN ("), {}, true};
    for (std::size_t i = 0; i < elements.size(); ++i) {
      part.sql += (i ? ", " : "") + d.param(ctx.param_counter, *elements[i]);
      part.params.push_back(*elements[i]);
    }
    part.sql += ")";
    if (single && negated) return or_missing(std::move(part), x);
    parts.push_back(std::move(part));
  }
  if (has_null) {
    auto null_clause = null_test(ctx, op);
    if (!null_clause) return null_clause;
    parts.push_back(std::move(*null_clause));
  }
  WhereClause any = and_group(std::move(parts), "OR");
  return negated ? negate(std::move(any)) : any;
}

Result<WhereClause> exists(const Ctx& ctx, const Operand& op, bool present) {
  if (ctx.alias.empty()) return WhereClause{op.expr + (present ? " IS NOT NULL" : " IS NULL"), {}, false};
  std::string test;
  if (op.json) {
    test = ctx.dialect().json_exists(*op.json);
  } else {
    auto listed = ctx.dialect().present_test(ctx.alias, op.key);
    if (!listed) return fail(listed.error());
    test = std::move(*listed);
  }
  return WhereClause{present ? test : "NOT (" + test + ")", {}, false};
}

Result<WhereClause> regex(Ctx& ctx, const Operand& op, const Json& pattern, const Json* options) {
  if (!pattern.is_string()) return fail(fill(msg::kRegexPattern, {op.expr}));
  if (op.holds && *op.holds != JsonKind::String) return constant(ctx, false);
  const Dialect& d = ctx.dialect();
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
    auto noted = ctx.caveat(fill(msg::kRegexFlags, {d.name, unsupported, op.expr}));
    if (!noted) return fail(noted.error());
  }
  std::string x = op.json ? d.json_text(*op.json) : op.expr;
  std::string ph = d.placeholder(ctx.param_counter);
  return WhereClause{fill(ignore_case ? d.regex_ci_tpl : d.regex_tpl, {x, ph}), {pattern}, true};
}

Result<WhereClause> operator_clause(Ctx& ctx, const Operand& op, const Json& ops, const std::string& name,
                                    const Json& operand) {
  if (name == "$eq") return null_eq(ctx, op, operand);
  if (name == "$ne") return not_equal(ctx, op, operand);
  if (name == "$gt") return binop(ctx, op, ">", operand);
  if (name == "$gte") return binop(ctx, op, ">=", operand);
  if (name == "$lt") return binop(ctx, op, "<", operand);
  if (name == "$lte") return binop(ctx, op, "<=", operand);
  if (name == "$in") return in_list(ctx, op, operand, false);
  if (name == "$nin") return in_list(ctx, op, operand, true);
  if (name == "$exists") return exists(ctx, op, !operand.is_boolean() || operand.get<bool>());
  if (name == "$not") {
    auto inner = cond_clause(ctx, op, operand);
    if (!inner || inner->empty()) return inner;
    return negate(std::move(*inner));
  }
  if (name == "$regex") {
    auto options = ops.find("$options");
    return regex(ctx, op, operand, options == ops.end() ? nullptr : &*options);
  }
  if (name == "$options") {
    if (ops.contains("$regex")) return WhereClause{};
    auto noted = ctx.caveat(fill(msg::kOptionsWithoutRegex, {op.expr}));
    if (!noted) return fail(noted.error());
    return WhereClause{};
  }
  return fail(fill(msg::kFieldOperator, {name, op.expr}));
}

}  // namespace

Result<WhereClause> cond_clause(Ctx& ctx, const Operand& operand, const Json& value) {
  if (!value.is_object()) return null_eq(ctx, operand, value);
  if (value.empty()) {
    // The document store compares with an empty object; no SQL condition says that. Dropping it
    // silently would widen a write to the whole table.
    auto noted = ctx.caveat(fill(msg::kEmptyOperators, {operand.expr}));
    if (!noted) return fail(noted.error());
    return WhereClause{};
  }
  std::vector<WhereClause> clauses;
  for (const auto& [name, arg] : value.items()) {
    auto clause = operator_clause(ctx, operand, value, name, arg);
    if (!clause) return clause;
    clauses.push_back(std::move(*clause));
  }
  return and_group(std::move(clauses), "AND");
}

}  // namespace quarnel::sql
