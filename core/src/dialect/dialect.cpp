#include "dialect/dialect.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dialect/messages.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

constexpr Dialect kMySql{
    .kind = Backend::MySql,
    .name = "mysql",
    .quote = '`',
    .numbered = false,
    .backslash_escapes = true,
    .backslash_literal_prefix = "",
    .true_cond = "1",
    .false_cond = "0",
    .double_param = "",
    // DOUBLE holds neither ±infinity nor NaN (the server refuses to store one: "Out of range value").
    // A condition with one is refused too: no statement binds a value its column cannot hold.
    .binds_infinity = false,
    .stores_nan = false,
    .json_scalar_tpl = "JSON_UNQUOTE(JSON_EXTRACT({}, {}))",
    .json_value_tpl = "JSON_EXTRACT({}, {})",
    .json_type_tpl = "JSON_TYPE(JSON_EXTRACT({}, {}))",
    .json_null_tpl = "JSON_TYPE(JSON_EXTRACT({}, {})) = 'NULL'",
    .json_exists_tpl = "JSON_EXTRACT({}, {}) IS NOT NULL",
    .type_test = {"IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')", "= 'STRING'", "= 'BOOLEAN'"},
    // JSON_UNQUOTE keeps the binary collation of JSON text, so string comparisons stay case-sensitive.
    .typed_value = {"(JSON_UNQUOTE(JSON_EXTRACT({}, {})) + 0)", "JSON_UNQUOTE(JSON_EXTRACT({}, {}))",
                    "(JSON_UNQUOTE(JSON_EXTRACT({}, {})) = 'true')"},
    // That collation (utf8mb4_bin) pads: 'Ann ' = 'Ann' and 'Ann\t' < 'Ann'. Bytes compare and sort
    // as the document store does, and every MySQL and MariaDB version knows BINARY.
    .exact_text_tpl = "CAST({} AS BINARY)",
    .path_dollar = true,
    .raw_path_keys = false,
    // "+ 0" makes a DOUBLE, in which 9007199254740992 equals 9007199254740993. A DECIMAL keeps every
    // 64-bit integer exact and orders a larger JSON number (clipped to the DECIMAL's range) beyond it.
    .exact_integer_tpl = "CAST(JSON_UNQUOTE(JSON_EXTRACT({}, {})) AS DECIMAL(65,30))",
    // MariaDB's path parser refuses a quoted key that begins with "-" ('$."-1"' is NULL with a
    // warning), and no escape of the key helps. The key is found instead among JSON_KEYS, whose
    // order is that of the values '$.*' lists, on MariaDB and MySQL alike. JSON_SEARCH matches with
    // LIKE (the pattern escapes "%", "_" and "\") in the collation of its first argument: binary, so
    // case counts, and LIKE never pads.
    .dash_key_tpl = "JSON_EXTRACT(JSON_EXTRACT({}, '$.*'), JSON_UNQUOTE(JSON_SEARCH(CONVERT(JSON_KEYS({}) USING "
                    "utf8mb4) COLLATE utf8mb4_bin, 'one', {} COLLATE utf8mb4_bin)))",
    // Forms that MySQL 8 and MariaDB both accept: MariaDB has no CAST(... AS JSON), and
    // JSON_CONTAINS would look into nested arrays where membership means the top level only.
    .json_equal_tpl = "JSON_EXTRACT({}, '$') {} JSON_EXTRACT({}, '$')",
    .json_member_tpl = "JSON_OVERLAPS({}, {})",
    .member_param_is_array = false,
    .member_param_is_json = true,
    // MariaDB's JSON_OVERLAPS compares integers as doubles: [9007199254740993] overlaps
    // 9007199254740992.
    .member_exact_beyond_double = false,
    .present_tpl = "INSTR(CAST(COALESCE({}.__present, ',') AS BINARY), {}) > 0",
    // The inline flag decides the case, whatever the collation of the column says.
    .regex_tpl = "{} REGEXP CONCAT('(?-i)', {})",
    .regex_ci_tpl = "{} REGEXP CONCAT('(?i)', {})",
    .no_limit = " LIMIT 18446744073709551615",
    .nulls_first = "",
    .nulls_last = "",
    .average_type = "DOUBLE",
    // MySQL widens a sum of integers to an exact decimal, which host drivers hand over as a decimal
    // object rather than a number.
    .integer_sum_tpl = "CAST({} AS SIGNED)",
    .bool_min_tpl = "",
    .bool_max_tpl = "",
    .array_has_tpl = "JSON_OVERLAPS({array}, JSON_ARRAY({key}))",
    // MariaDB has no alias in a single-table DELETE; the multi-table form works on both.
    .delete_tpl = "DELETE t FROM {} AS t",
    .concat_tpl = "CONCAT({}, {})",
    .json_cast = "",
    .native_upsert = false,
    // MariaDB types a bound string CHAR in a derived table of several rows and drops its trailing
    // spaces when it stores them ("k " is inserted as "k"). CONCAT makes it VARCHAR and keeps the
    // placeholder's weak collation, so the anti-join on the key still uses the key's index.
    .selected_text_tpl = "CONCAT({})",
};

constexpr Dialect kPostgres{
    .kind = Backend::Postgres,
    .name = "postgres",
    .quote = '"',
    .numbered = true,
    .backslash_escapes = false,
    // PostgreSQL reads a backslash literally only under standard_conforming_strings; the E'' form reads
    // it the same way under either setting.
    .backslash_literal_prefix = "E",
    .true_cond = "TRUE",
    .false_cond = "FALSE",
    .double_param = "CAST({} AS double precision)",
    // double precision holds 'Infinity', '-Infinity' and 'NaN', and orders the infinities beyond
    // every number.
    .binds_infinity = true,
    .stores_nan = true,
    .json_scalar_tpl = "({} #>> {})",
    .json_value_tpl = "({} #> {})",
    .json_type_tpl = "jsonb_typeof({} #> {})",
    .json_null_tpl = "jsonb_typeof({} #> {}) = 'null'",
    .json_exists_tpl = "({} #> {}) IS NOT NULL",
    .type_test = {"= 'number'", "= 'string'", "= 'boolean'"},
    .typed_value = {"({} #>> {})::numeric", "({} #>> {})", "({} #>> {})::boolean"},
    .exact_text_tpl = "",
    .path_dollar = false,
    .raw_path_keys = false,
    .exact_integer_tpl = "",
    .dash_key_tpl = "",
    .json_equal_tpl = "{} {} {}::jsonb",
    .json_member_tpl = "{} @> {}::jsonb",
    .member_param_is_array = true,
    .member_param_is_json = true,
    .member_exact_beyond_double = true,
    .present_tpl = "strpos(COALESCE({}.__present, ','), {}) > 0",
    .regex_tpl = "{} ~ {}",
    .regex_ci_tpl = "{} ~* {}",
    .no_limit = "",
    // PostgreSQL sorts null highest; the document store sorts it lowest.
    .nulls_first = " NULLS FIRST",
    .nulls_last = " NULLS LAST",
    .average_type = "DOUBLE PRECISION",
    // PostgreSQL widens a sum of integers to numeric, which host drivers hand over as a decimal.
    .integer_sum_tpl = "CAST({} AS BIGINT)",
    // MIN and MAX take no boolean on PostgreSQL.
    .bool_min_tpl = "BOOL_AND({})",
    .bool_max_tpl = "BOOL_OR({})",
    .array_has_tpl = "{array} @> jsonb_build_array({key})",
    .delete_tpl = "DELETE FROM {} AS t",
    .concat_tpl = "{} || {}",
    .json_cast = "::jsonb",
    .native_upsert = true,
    .selected_text_tpl = "",
};

constexpr Dialect kSqlite{
    .kind = Backend::Sqlite,
    .name = "sqlite",
    .quote = '"',
    .numbered = false,
    .backslash_escapes = false,
    .backslash_literal_prefix = "",
    .true_cond = "1",
    .false_cond = "0",
    .double_param = "",
    // REAL holds ±Inf and orders them beyond every number; a NaN bound to a statement is stored, and
    // compared, as NULL.
    .binds_infinity = true,
    .stores_nan = false,
    .json_scalar_tpl = "json_extract({}, {})",
    .json_value_tpl = "({} -> {})",
    .json_type_tpl = "json_type({}, {})",
    .json_null_tpl = "json_type({}, {}) = 'null'",
    .json_exists_tpl = "json_type({}, {}) IS NOT NULL",
    .type_test = {"IN ('integer', 'real')", "= 'text'", "IN ('true', 'false')"},
    .typed_value = {"json_extract({}, {})", "json_extract({}, {})", "json_extract({}, {})"},
    .exact_text_tpl = "",
    .path_dollar = true,
    // SQLite compares a quoted path key with the key's raw text, escapes and all, and ends the key at
    // the next double quote.
    .raw_path_keys = true,
    .exact_integer_tpl = "",
    .dash_key_tpl = "",
    .json_equal_tpl = "json({}) {} json({})",
    .json_member_tpl = "EXISTS (SELECT 1 FROM json_each({}) WHERE json_each.value = {} AND json_each.type {})",
    .member_param_is_array = false,
    .member_param_is_json = false,
    .member_exact_beyond_double = true,
    .present_tpl = "instr(COALESCE({}.__present, ','), {}) > 0",
    .regex_tpl = "{} REGEXP {}",
    .regex_ci_tpl = "",
    .no_limit = " LIMIT -1",
    .nulls_first = "",
    .nulls_last = "",
    .average_type = "REAL",
    .integer_sum_tpl = "",
    .bool_min_tpl = "",
    .bool_max_tpl = "",
    .array_has_tpl = "{key} IN (SELECT value FROM json_each({array}))",
    .delete_tpl = "DELETE FROM {} AS t",
    .concat_tpl = "{} || {}",
    .json_cast = "",
    .native_upsert = true,
    .selected_text_tpl = "",
};

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A key of a "$.a.b" path between double quotes, with JSON string escapes (MySQL reads them).
std::string json_quoted_key(std::string_view key) {
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// `text` as a LIKE pattern that matches it alone, "\" the escape character.
std::string like_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The key's JSON text holds no escape (double quote, backslash, control character): the only keys a
// raw quoted path key, or a search of the raw key list, can address.
bool written_without_escapes(std::string_view key) {
  return std::ranges::none_of(key, [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

// PostgreSQL reads a path element that parses as a whole integer as an array index on an array, a
// negative one counted from the end, while the document store reads "-1", "+1" or " 1" as a key.
bool pg_reads_as_index(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0d))) ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  return is_digits(s.substr(i));
}

// One element of a PostgreSQL text-array literal, double-quoted only when the bare form would be read
// differently.
std::string pg_array_element(std::string_view s) {
  bool bare = !s.empty();
  if (s.size() == 4) {
    std::string lower(s);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "null") bare = false;
  }
  for (unsigned char c : s) {
    if (c == '{' || c == '}' || c == ',' || c == '"' || c == '\\' || c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      bare = false;
    }
  }
  if (bare) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<JsonKind> json_kind(const Json& value) {
  if (value.is_number()) return JsonKind::Number;
  if (value.is_string()) return JsonKind::String;
  if (value.is_boolean()) return JsonKind::Boolean;
  return std::nullopt;
}

const Dialect& dialect_of(Backend backend) {
  switch (backend.kind) {
    case Backend::Postgres:
      return kPostgres;
    case Backend::Sqlite:
      return kSqlite;
    case Backend::MySql:
      break;
  }
  return kMySql;
}

std::string Dialect::quote_ident(std::string_view ident) const {
  std::string out;
  out.reserve(ident.size() + 2);
  append_quoted_ident(out, ident);
  return out;
}

void Dialect::append_quoted_ident(std::string& out, std::string_view ident) const {
  out += quote;
  for (std::size_t at = 0; at <= ident.size();) {
    std::size_t next = ident.find(quote, at);
    if (next == std::string_view::npos) {
      out.append(ident.substr(at));
      break;
    }
    out.append(ident.substr(at, next + 1 - at));
    out += quote;
    at = next + 1;
  }
  out += quote;
}

void Dialect::append_aliased(std::string& out, std::string_view expr, std::string_view alias) const {
  out.append(expr).append(" AS ");
  append_quoted_ident(out, alias);
}

std::string Dialect::qualified_table(const std::optional<std::string>& ns, std::string_view table) const {
  if (ns && !ns->empty()) return quote_ident(*ns) + "." + quote_ident(table);
  return quote_ident(table);
}

Result<std::string> Dialect::literal(std::string_view text) const {
  std::string out;
  if (auto ok = append_literal(out, text); !ok) return failure_of(ok);
  return out;
}

Status Dialect::append_literal(std::string& out, std::string_view text) const {
  if (text.find('\0') != std::string_view::npos) return fail(fill(msg::kNulInText, {quarnel::quoted(text)}));
  bool has_backslash = text.find('\\') != std::string_view::npos;
  bool prefixed = has_backslash && !backslash_literal_prefix.empty();
  bool escape_backslash = backslash_escapes || prefixed;
  if (prefixed) out += backslash_literal_prefix;
  out += '\'';
  for (char c : text) {
    if (c == '\'' || (c == '\\' && escape_backslash)) out += c;
    out += c;
  }
  out += '\'';
  return {};
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The end of the literal or quoted identifier that opens at `at` (the quote), past its closing quote:
// the first quote not doubled, and not escaped by a backslash where backslashes escape.
std::size_t past_quoted(std::string_view text, std::size_t at, bool backslash_escapes) {
  const char quote = text[at];
  if (!backslash_escapes) {
    for (std::size_t i = text.find(quote, at + 1); i != std::string_view::npos; i = text.find(quote, i + 2)) {
      if (i + 1 == text.size() || text[i + 1] != quote) return i + 1;
    }
    return text.size();
  }
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return text.size();
}

// The characters the placeholder scan looks at: quotes that open a literal or an identifier, and the
// placeholder marks. Every other character is passed over.
constexpr std::array<bool, 256> kScanStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : std::string_view("'\"`?$")) stops[c] = true;
  return stops;
}();

// The first position from `at` on that the placeholder scan looks at, or the end of the text.
std::size_t next_stop(std::string_view text, std::size_t at) {
  while (at < text.size() && !kScanStops[static_cast<unsigned char>(text[at])]) ++at;
  return at;
}

#if defined(__SSE2__)
// Calls `at_mark(position)` for each `mark` outside quoted names, when the only quotes in the text are
// the names' own `quote` (the statements of a long filter on plain columns), and answers whether
// every call did (it stops at the first that does not); none when another quote opens a literal or a
// name of another kind, which the scan one stop at a time then reads. Sixteen bytes are looked at in
// one step: a byte is inside a name when an odd number of quotes precede it (a doubled quote inside a
// name counts twice), so the names' extent is the running parity of the quote bits.
template <typename AtMark>
std::optional<bool> each_mark_outside_names(std::string_view text, char quote, char mark, AtMark at_mark) {
  if (quote != '"' && quote != '`') return std::nullopt;  // only the quotes the scan stop by stop knows
  constexpr std::size_t kBlock = 16;
  const __m128i name_quote = _mm_set1_epi8(quote);
  const __m128i marks = _mm_set1_epi8(mark);
  __m128i other_quotes[2] = {};
  std::size_t others = 0;
  for (char q : std::string_view("'\"`")) {
    if (q != quote) other_quotes[others++] = _mm_set1_epi8(q);
  }
  std::uint32_t inside = 0;  // all ones when the block begins inside a name
  for (std::size_t at = 0; at < text.size(); at += kBlock) {
    alignas(16) char tail[kBlock] = {};
    const char* block = text.data() + at;
    if (text.size() - at < kBlock) {
      std::memcpy(tail, block, text.size() - at);
      block = tail;
    }
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(bytes, other_quotes[0]), _mm_cmpeq_epi8(bytes, other_quotes[1]));
    if (_mm_movemask_epi8(other) != 0) return std::nullopt;
    std::uint32_t parity = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, name_quote)));
    parity ^= parity << 1;
    parity ^= parity << 2;
    parity ^= parity << 4;
    parity ^= parity << 8;
    parity = (parity ^ inside) & 0xFFFF;
    auto marks_here = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, marks))) & ~parity;
    for (; marks_here != 0; marks_here &= marks_here - 1) {
      if (!at_mark(at + static_cast<std::size_t>(std::countr_zero(marks_here)))) return false;
    }
    inside = (parity & 0x8000) != 0 ? 0xFFFF : 0;
  }
  return true;
}

// The "?" marks outside quoted names (each_mark_outside_names); none where another quote is met.
std::optional<std::size_t> marks_outside_names(std::string_view text, char quote) {
  std::size_t count = 0;
  if (!each_mark_outside_names(text, quote, '?', [&count](std::size_t) { return ++count, true; })) return std::nullopt;
  return count;
}
#endif

}  // namespace

bool Dialect::placeholders_match(std::string_view text, std::size_t params) const {
#if defined(__SSE2__)
  if (!numbered) {
    if (std::optional<std::size_t> marks = marks_outside_names(text, quote)) return *marks == params;
  } else {
    // Every "$<n>" outside the names names a value, and every value is named.
    std::vector<unsigned char> seen(params, 0);
    std::size_t named = 0;
    auto name_value = [&](std::size_t at) {
      const char* const digits = text.data() + at + 1;
      std::size_t n = 0;
      const auto [end, error] = std::from_chars(digits, text.data() + text.size(), n);
      if (end == digits) return true;  // a "$" without a number names nothing
      if (error != std::errc() || n == 0 || n > params) return false;
      named += 1 - seen[n - 1];
      seen[n - 1] = 1;
      return true;
    };
    if (std::optional<bool> read = each_mark_outside_names(text, quote, '$', name_value)) return *read && named == params;
  }
#endif
  std::size_t marks = 0;
  std::vector<bool> seen(params, false);
  for (std::size_t i = next_stop(text, 0); i < text.size(); i = next_stop(text, i)) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      bool prefixed = c == '\'' && !backslash_literal_prefix.empty() && text.substr(0, i).ends_with(backslash_literal_prefix);
      i = past_quoted(text, i, c == '\'' && (backslash_escapes || prefixed));
      continue;
    }
    ++i;
    if (!numbered && c == '?') ++marks;
    auto digit_at = [&text](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    if (!numbered || c != '$' || !digit_at(i)) continue;
    std::size_t n = 0;
    for (; digit_at(i); ++i) n = std::min<std::size_t>(n * 10 + (text[i] - '0'), params + 1);
    if (n == 0 || n > params) return false;
    seen[n - 1] = true;
  }
  if (!numbered) return marks == params;
  return std::ranges::all_of(seen, [](bool b) { return b; });
}

Result<JsonAt> Dialect::json_at(std::string doc, std::span<const std::string> segments, bool array_root,
                                std::string_view field) const {
  if (segments.empty()) return fail(fill(msg::kEmptyPathSegment, {quarnel::quoted(field)}));
  // The document store walks the elements of an array for a key (no path here does), and reads a
  // digit segment on an array as a position, on an object as a key: PostgreSQL's "#>" reads it either
  // way, the "$" paths only one way, so a digit segment where an array may be is refused there.
  if (array_root && !segments.front().empty() && !is_digits(segments.front())) {
    return fail(fill(msg::kPathIntoArrayElements, {quarnel::quoted(field), quarnel::quoted(segments.front())}));
  }
  if (path_dollar) {
    for (std::size_t i = 1; i < segments.size(); ++i) {
      if (is_digits(segments[i])) {
        return fail(fill(msg::kPositionAsKey, {quarnel::quoted(field), quarnel::quoted(segments[i]), name}));
      }
    }
  }
  std::string path;
  if (path_dollar) {
    path = "$";
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& seg = segments[i];
      if (seg.empty()) return fail(fill(msg::kEmptyPathSegment, {quarnel::quoted(field)}));
      if (i == 0 && array_root && is_digits(seg)) {
        path += "[" + seg + "]";
      } else if (is_identifier(seg)) {
        path += "." + seg;
      } else if (!dash_key_tpl.empty() && seg.starts_with('-')) {
        // JSON_KEYS lists a key with escapes where JSON writes them: the search would not find it.
        if (!written_without_escapes(seg)) {
          return fail(fill(msg::kDashPathSegment, {quarnel::quoted(field), quarnel::quoted(seg), name}));
        }
        auto pattern = literal(like_escaped(seg));
        if (!pattern) return failure_of(pattern);
        std::string object = doc;
        if (path != "$") {
          auto prefix = literal(path);
          if (!prefix) return failure_of(prefix);
          object = fill(json_value_tpl, {doc, *prefix});
        }
        doc = fill(dash_key_tpl, {object, object, *pattern});
        path = "$";
      } else if (raw_path_keys && !written_without_escapes(seg)) {
        return fail(fill(msg::kSqlitePathSegment, {quarnel::quoted(field), quarnel::quoted(seg)}));
      } else {
        path += "." + (raw_path_keys ? "\"" + seg + "\"" : json_quoted_key(seg));
      }
    }
  } else {
    std::string elements;
    for (const auto& seg : segments) {
      if (seg.empty()) return fail(fill(msg::kEmptyPathSegment, {quarnel::quoted(field)}));
      if (is_digits(seg) || !pg_reads_as_index(seg)) {
        elements += (elements.empty() ? "" : ",") + pg_array_element(seg);
        continue;
      }
      // Only a key: "->" with a text operand never indexes an array.
      auto key = literal(seg);
      if (!key) return failure_of(key);
      auto prefix = literal("{" + elements + "}");
      if (!prefix) return failure_of(prefix);
      doc = "((" + doc + " #> " + *prefix + ") -> " + *key + ")";
      elements.clear();
    }
    path = "{" + elements + "}";
  }
  auto lit = literal(path);
  if (!lit) return failure_of(lit);
  return JsonAt{std::move(doc), std::move(*lit)};
}

std::string Dialect::json_scalar(const JsonAt& at) const { return fill(json_scalar_tpl, {at.doc, at.path}); }
std::string Dialect::json_value(const JsonAt& at) const { return fill(json_value_tpl, {at.doc, at.path}); }
std::string Dialect::json_null(const JsonAt& at) const { return fill(json_null_tpl, {at.doc, at.path}); }
std::string Dialect::json_exists(const JsonAt& at) const { return fill(json_exists_tpl, {at.doc, at.path}); }

std::string Dialect::json_of_kind(const JsonAt& at, JsonKind kind, std::string_view value) const {
  return "CASE WHEN " + fill(json_type_tpl, {at.doc, at.path}) + " " + std::string(type_test[static_cast<int>(kind)]) +
         " THEN " + std::string(value) + " END";
}

std::string Dialect::json_typed(const JsonAt& at, JsonKind kind) const {
  std::string value = fill(typed_value[static_cast<int>(kind)], {at.doc, at.path});
  if (kind == JsonKind::String && !exact_text_tpl.empty()) value = fill(exact_text_tpl, {value});
  return json_of_kind(at, kind, value);
}

std::string Dialect::json_text(const JsonAt& at) const {
  return json_of_kind(at, JsonKind::String, fill(typed_value[static_cast<int>(JsonKind::String)], {at.doc, at.path}));
}

std::string Dialect::json_compared(const JsonAt& at, const Json& value) const {
  auto kind = json_kind(value);
  if (!kind) return "NULL";
  if (!value.is_number_integer() || exact_integer_tpl.empty()) return json_typed(at, *kind);
  return json_of_kind(at, JsonKind::Number, fill(exact_integer_tpl, {at.doc, at.path}));
}

std::string Dialect::json_value_eq(std::string_view column, std::string_view ph, bool negated) const {
  return fill(json_equal_tpl, {column, std::string_view(negated ? "<>" : "="), ph});
}

std::string Dialect::json_member(std::string_view column, std::string_view ph, JsonKind kind) const {
  return fill(json_member_tpl, {column, ph, type_test[static_cast<int>(kind)]});
}

Json Dialect::json_member_param(const Json& value) const {
  if (member_param_is_array) return Json("[" + compact(value) + "]");
  if (member_param_is_json) return Json(compact(value));
  return value;
}

std::string Dialect::array_has(std::string_view array, std::string_view key) const {
  std::string out;
  std::size_t at = 0;
  while (at < array_has_tpl.size()) {
    std::size_t hole = array_has_tpl.find('{', at);
    if (hole == std::string_view::npos) break;
    out.append(array_has_tpl, at, hole - at);
    bool is_array = array_has_tpl.substr(hole).starts_with("{array}");
    out.append(is_array ? array : key);
    at = hole + (is_array ? 7 : 5);  // "{array}" or "{key}"
  }
  out.append(array_has_tpl.substr(at));
  return out;
}

std::string Dialect::order_item(std::string_view expr, bool descending) const {
  std::string item;
  item.reserve(expr.size() + 5 + (descending ? nulls_last : nulls_first).size());
  item += expr;
  append_order_direction(item, descending);
  return item;
}

void Dialect::append_order_direction(std::string& item, bool descending) const {
  item.append(descending ? " DESC" : " ASC").append(descending ? nulls_last : nulls_first);
}

bool Dialect::json_member_exact(const Json& value) const {
  if (member_exact_beyond_double || !value.is_number_integer()) return true;
  // 2^53 itself is the double that 2^53 + 1 rounds to.
  constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() < kExactInDouble;
  std::int64_t v = value.get<std::int64_t>();
  return v > -static_cast<std::int64_t>(kExactInDouble) && v < static_cast<std::int64_t>(kExactInDouble);
}

Result<std::string> Dialect::present_test(std::string_view alias, std::string_view key) const {
  if (key.find(',') != std::string_view::npos) return fail(fill(msg::kCommaInKey, {quarnel::quoted(key)}));
  auto needle = literal("," + std::string(key) + ",");
  if (!needle) return failure_of(needle);
  return fill(present_tpl, {alias, *needle});
}

}  // namespace quarnel::sql
