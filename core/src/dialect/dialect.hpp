// The SQL dialects: one `Dialect` description per backend (quoting, literals, placeholders, boolean
// conditions, JSON access, the present-list test, regular expressions, paging words), consulted by the
// shared translation code. Names reach SQL text only through `quote_ident` and `literal`; values only
// as bound parameters. Which statement to build is the translators' business, not this module's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "datasource.hpp"
#include "types.hpp"

namespace quarnel::sql {

// The JSON type a condition on a JSON path compares by: a number compares numerically, a string as
// text, a boolean as a boolean, whatever the database's own extraction would have made of them.
enum class JsonKind { Number, String, Boolean };

// The kind of a scalar condition value; none for null, arrays and objects.
std::optional<JsonKind> json_kind(const Json& value);

// A value inside a JSON column: the column expression and the path written as the backend's literal.
struct JsonAt {
  std::string doc;
  std::string path;
};

struct Dialect {
  Backend::Kind kind;
  std::string_view name;  // "mysql", "postgres", "sqlite"
  char quote;             // identifier quote
  bool numbered;          // "$1", "$2" ... instead of "?"
  bool backslash_escapes; // string literals read the backslash as an escape
  // Written before the opening quote of a literal that holds a backslash, which is then escaped; ""
  // when such a literal needs no prefix.
  std::string_view backslash_literal_prefix;
  std::string_view true_cond, false_cond;
  std::string_view double_param;  // wraps a placeholder bound to a double; "" when not needed
  // Doubles that are no number (±infinity, NaN) as bound values. `binds_infinity`: ±infinity is stored
  // in a double column and compared as the document store compares it (beyond every number).
  // `stores_nan`: a NaN written into a double column is kept. A NaN is never compared in a condition,
  // on any backend: the servers order it above every number, the document store below.
  bool binds_infinity;
  bool stores_nan;

  // JSON access: each template is filled with (document, path) as often as it names them.
  std::string_view json_scalar_tpl;  // the scalar as text
  std::string_view json_value_tpl;   // the value as JSON text (keeps 5, true, objects)
  std::string_view json_type_tpl;    // the backend's name of the value's JSON type
  std::string_view json_null_tpl;    // the value is JSON null (SQL NULL when the path is missing)
  std::string_view json_exists_tpl;  // the path exists, whatever its value
  std::string_view type_test[3];     // per JsonKind, the test on the type name
  std::string_view typed_value[3];   // per JsonKind, the value comparable with a bound parameter
  // Wraps the typed string so that it compares and sorts byte for byte, without padding; "" when it
  // does already.
  std::string_view exact_text_tpl;
  bool path_dollar;                  // "$.a.b" paths; otherwise text-array paths '{a,b}'
  // A quoted "$" path key is written as its raw text between double quotes (else with JSON escapes).
  // The backend then compares it raw, so a key JSON writes with escapes cannot be addressed.
  bool raw_path_keys;
  // Compares a JSON integer with a bound integer exactly, where `typed_value` would go through a
  // double; "" when `typed_value` is exact already.
  std::string_view exact_integer_tpl;
  // (object, object, LIKE pattern literal) the value under a key that begins with "-", where the
  // path syntax cannot address it; "" when it can.
  std::string_view dash_key_tpl;

  // Whole JSON columns.
  std::string_view json_equal_tpl;     // (column, operator, placeholder)
  std::string_view json_member_tpl;    // (column, placeholder) or, on SQLite, (column, type test, placeholder)
  bool member_param_is_array;          // the member is bound as the JSON text of a one-element array
  bool member_param_is_json;           // the member is bound as its JSON text (else as the value itself)
  bool member_exact_beyond_double;     // membership tells integers apart beyond 2^53

  std::string_view present_tpl;  // (alias, needle literal)
  std::string_view regex_tpl;    // (expression, placeholder)
  std::string_view regex_ci_tpl; // "" when the backend cannot match ignoring case
  std::string_view no_limit;     // the LIMIT text of a skip without limit; "" when OFFSET stands alone

  // Orders and aggregates.
  std::string_view nulls_first;  // appended to an ascending ORDER BY item so that null sorts lowest
  std::string_view nulls_last;   // appended to a descending one
  std::string_view average_type; // the type a value is cast to before AVG
  std::string_view integer_sum_tpl;  // (sum) a sum over integers as an integer; "" when it is one already
  std::string_view bool_min_tpl;     // (column) $min over booleans; "" for MIN
  std::string_view bool_max_tpl;     // (column) $max over booleans; "" for MAX
  // (array, key) `key` is a top-level element of the JSON array `array`; the holes are "{array}" and
  // "{key}", as the backends name them in different orders.
  std::string_view array_has_tpl;

  // Writes.
  std::string_view delete_tpl;   // (table): the DELETE head whose rows the alias t names
  std::string_view concat_tpl;   // (text, text)
  std::string_view json_cast;    // appended to a placeholder that fills a JSON column
  // INSERT ... ON CONFLICT (key) DO UPDATE and RETURNING. Without them (MySQL, MariaDB) an upsert is an
  // UPDATE of the keyed row followed by an INSERT of the rows whose key is not there yet: the one
  // form that touches no row but the keyed one and lets a conflict on another unique key fail.
  bool native_upsert;
  // (placeholder) A bound text among the rows of a derived table (SELECT ... UNION ALL SELECT ...);
  // "" when the placeholder stands as it is.
  std::string_view selected_text_tpl;

  // `value` when the JSON type at `at` is `kind`, else NULL.
  std::string json_of_kind(const JsonAt& at, JsonKind kind, std::string_view value) const;

  // `name` between the backend's identifier quotes, every quote character inside doubled.
  std::string quote_ident(std::string_view name) const;
  // The same, appended to `out`.
  void append_quoted_ident(std::string& out, std::string_view name) const;
  // "expr AS `alias`" appended to `out`: a result column under its quoted alias.
  void append_aliased(std::string& out, std::string_view expr, std::string_view alias) const;
  // The quoted table, after the quoted namespace and "." when the namespace is given and not empty.
  std::string qualified_table(const std::optional<std::string>& ns, std::string_view table) const;
  // A string literal that reads back as exactly `text`; refuses a NUL character.
  Result<std::string> literal(std::string_view text) const;
  // The same, appended to `out` (nothing appended when refused).
  Status append_literal(std::string& out, std::string_view text) const;
  // The statement text's placeholders are those of `params` values: as many "?" as values, or each of
  // "$1" ... "$<params>" and no other number. Literals and quoted identifiers are passed over.
  bool placeholders_match(std::string_view text, std::size_t params) const;

  // The value at `segments` below the column expression `doc`. `array_root` says the column holds an
  // array, so a first segment of digits is an index. `field` names the condition in messages.
  // Refuses empty segments and segments the backend's path syntax cannot address.
  Result<JsonAt> json_at(std::string doc, std::span<const std::string> segments, bool array_root,
                         std::string_view field) const;
  std::string json_scalar(const JsonAt& at) const;
  std::string json_value(const JsonAt& at) const;
  std::string json_null(const JsonAt& at) const;
  std::string json_exists(const JsonAt& at) const;
  // The value when its JSON type is `kind`, else NULL: comparing it with a bound value of that kind
  // never mixes types. Strings compare and sort byte for byte.
  std::string json_typed(const JsonAt& at, JsonKind kind) const;
  // The string when the value is one, else NULL, as text in its own character set: what a regular
  // expression reads (characters, not bytes).
  std::string json_text(const JsonAt& at) const;

  // The value at `at` as it is compared with the bound `value`: `json_typed` of the value's kind,
  // integers compared exactly.
  std::string json_compared(const JsonAt& at, const Json& value) const;

  // `key` is a top-level element of the JSON array `array` (both SQL expressions).
  std::string array_has(std::string_view array, std::string_view key) const;
  // `expr` as an ORDER BY item, null lowest as in the document store.
  std::string order_item(std::string_view expr, bool descending) const;
  // The direction of an order item, after its expression already in `item`.
  void append_order_direction(std::string& item, bool descending) const;

  // Whole-value comparison of a JSON column with a bound JSON text.
  std::string json_value_eq(std::string_view column, std::string_view placeholder, bool negated) const;
  // Top-level membership of a scalar in an array column.
  std::string json_member(std::string_view column, std::string_view placeholder, JsonKind kind) const;
  // The value to bind for `json_member`.
  Json json_member_param(const Json& value) const;
  // `json_member` decides membership of `value` exactly: false for an integer of 2^53 or more where the
  // backend compares array members as doubles.
  bool json_member_exact(const Json& value) const;

  // The key is listed in the row's present list: an exact, case-sensitive substring test of ",key,".
  // Refuses a key holding "," (the separator cannot be told apart).
  Result<std::string> present_test(std::string_view alias, std::string_view key) const;
};

const Dialect& dialect_of(Backend backend);

// A path segment of ASCII digits only: a position when the level above is an array.
bool is_digits(std::string_view s);

}  // namespace quarnel::sql
