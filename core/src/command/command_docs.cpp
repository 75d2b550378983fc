/*
 * Builds the command documents a plan hands to the store and reads loose values as numbers for
 * paging arithmetic. The write commands start from a {"kind", "collection"} object, add their
 * filter and payload, and pass through with_loc for "source" and "namespace". Finds and aggregates
 * go through the write_find and write_aggregate templates into a JsonForm, and ReadCommand keeps
 * the same location so the command can be written later. to_number reads booleans, integers,
 * floats and texts; read_text reads plain integers in 64 bits and hands everything else to
 * read_decimal's strict grammar.
 */
#include "command/command_docs.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "double_text.hpp"
#include "pipeline/pipeline_utils.hpp"

namespace quarnel {
namespace {

Json command(std::string_view kind, const Schema& schema) {
  Json doc = Json::object();
  doc["kind"] = kind;
  doc["collection"] = schema.collection;
  return doc;
}

Json filtered(std::string_view kind, const Schema& schema, Json filter) {
  Json doc = command(kind, schema);
  doc["filter"] = std::move(filter);
  return doc;
}

// A schema without a namespace gives JSON null rather than leaving the key out.
Json namespace_of(const Schema& schema) { return schema.namespace_ ? Json(*schema.namespace_) : Json(nullptr); }

Json projected(std::string_view kind, const Schema& schema, Json filter, std::optional<Json> projection) {
  JsonForm out;
  write_find(kind, schema.collection, schema.namespace_, schema.source_name(), std::move(filter),
             std::move(projection), out);
  return std::move(out).take();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty text is not all digits, so callers refuse a bare sign and an empty exponent.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// `lower` must already be lower case, because only ASCII capitals of `text` are folded: "INF"
// matches "inf".
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Where a decimal text's first significant digit sits, as a power of ten (1 for "5", 0 for ".5",
// -2 for "0.005"), counting the exponent; decides between an infinity and a zero once the value is
// out of the double range.
long long magnitude(std::string_view digits_and_point, long long exponent) {
  // Zeros before the first other digit are skipped. For "0.005" the two zeros after the point give
  // -2. "120" has three digits before the point and gives 3. "1" with exponent 400 gives 401.
  long long before_point = 0;
  long long leading_zeros_after = 0;
  bool seen_point = false, seen_nonzero = false;
  for (char c : digits_and_point) {
    if (c == '.') {
      seen_point = true;
    } else if (!seen_nonzero && c == '0') {
      if (seen_point) ++leading_zeros_after;
    } else {
      seen_nonzero = true;
      if (!seen_point) ++before_point;
    }
  }
  return (before_point > 0 ? before_point : -leading_zeros_after) + exponent;
}

// An optional sign, digits with at most one point and at least one digit, an optional exponent; or
// inf / infinity / nan in any case after an optional sign. Anything else is no number (0).
double read_decimal(std::string_view text) {
  // The sign is stripped for the word and digit checks: "-Infinity" gives negative infinity and
  // "+nan" gives 0.
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view body = (!text.empty() && (text.front() == '+' || text.front() == '-')) ? text.substr(1) : text;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return 0;
  std::size_t at = 0, digits = 0, points = 0;
  // The mantissa runs up to the first character that is neither a digit nor a point, and what
  // follows must be an exponent. So "1.5e3" reads on and "1.5x" gives 0, while the counts refuse
  // "1.2.3" and ".".
  while (at < body.size() && (is_digit(body[at]) || body[at] == '.')) {
    (body[at] == '.' ? points : digits) += 1;
    ++at;
  }
  if (digits == 0 || points > 1) return 0;
  const std::string_view mantissa = body.substr(0, at);
  long long exponent = 0;
  if (at < body.size()) {
    if (body[at] != 'e' && body[at] != 'E') return 0;
    std::string_view exp = body.substr(at + 1);
    const bool exp_negative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
    if (!all_digits(exp)) return 0;
    // Only the order of magnitude matters beyond this, and it keeps the sum below overflow.
    for (char c : exp) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  // A '+' is dropped before double_from_chars is called, while a '-' is kept.
  const std::string_view unsigned_text = text.substr(text.size() - body.size());
  const std::string_view parse_text = negative ? text : unsigned_text;
  double value = 0;
  auto [end, error] = double_from_chars(parse_text.data(), parse_text.data() + parse_text.size(), value);
  // Out of range, the power of the first significant digit decides the result. "1e400" has
  // magnitude 401 and becomes infinity, and "1e-400" has magnitude -399 and becomes 0, each with
  // the text's sign.
  if (error == std::errc::result_out_of_range) {
    const double huge = std::numeric_limits<double>::infinity();
    value = magnitude(mantissa, exponent) > 0 ? huge : 0.0;
    return negative ? -value : value;
  }
  if (error != std::errc() || end != parse_text.data() + parse_text.size()) return 0;
  return value;
}

double read_text(std::string_view raw) {
  const std::string_view text = trim_unicode_space(raw);
  if (text.empty()) return 0;
  // A bare sign leaves an empty part, which is not all digits; it falls through to read_decimal
  // and gives 0.
  const std::string_view unsigned_part = (text.front() == '+' || text.front() == '-') ? text.substr(1) : text;
  if (all_digits(unsigned_part)) {
    // An all-digit text is an integer or nothing: outside the 64-bit range it gives 0, not a
    // floating-point approximation.
    const std::string_view parse_text = text.front() == '+' ? unsigned_part : text;
    // std::from_chars takes no leading '+', so only a '-' is passed on: "+42" gives 42 and
    // "-9223372036854775808" reaches the 64-bit minimum.
    std::int64_t n = 0;
    auto [end, error] = std::from_chars(parse_text.data(), parse_text.data() + parse_text.size(), n);
    if (error != std::errc() || end != parse_text.data() + parse_text.size()) return 0;
    return static_cast<double>(n);
  }
  return read_decimal(text);
}

}  // namespace

Json with_loc(Json doc, const Schema& schema) {
  doc["source"] = std::string(schema.source_name());
  doc["namespace"] = namespace_of(schema);
  return doc;
}

Json cmd_find(const Schema& schema, Json filter, std::optional<Json> projection) {
  return projected("find", schema, std::move(filter), std::move(projection));
}

Json cmd_find_one(const Schema& schema, Json filter, std::optional<Json> projection) {
  return projected("findOne", schema, std::move(filter), std::move(projection));
}

Json cmd_aggregate(const Schema& schema, Json stages) {
  JsonForm out;
  write_aggregate(schema.collection, schema.namespace_, schema.source_name(), out,
                  [&stages](JsonForm& command) { command.value(PlanKey::Pipeline, std::move(stages)); });
  return std::move(out).take();
}

ReadCommand read_find(const Schema& schema, Json filter, std::optional<Json> projection) {
  return ReadCommand{ReadCommand::Kind::Find, schema.collection, schema.namespace_, std::string(schema.source_name()),
                     std::move(filter), std::move(projection)};
}

ReadCommand read_aggregate(const Schema& schema, Json stages) {
  // An aggregate keeps no projection; its `body` holds the stages.
  return ReadCommand{ReadCommand::Kind::Aggregate, schema.collection, schema.namespace_,
                     std::string(schema.source_name()), std::move(stages), std::nullopt};
}

Json cmd_insert_one(const Schema& schema, Json doc_value) {
  Json doc = command("insertOne", schema);
  doc["doc"] = std::move(doc_value);
  return with_loc(std::move(doc), schema);
}

Json cmd_insert_many(const Schema& schema, Json docs) {
  Json doc = command("insertMany", schema);
  doc["docs"] = std::move(docs);
  return with_loc(std::move(doc), schema);
}

Json cmd_update_many(const Schema& schema, Json filter, Json update) {
  Json doc = filtered("updateMany", schema, std::move(filter));
  doc["update"] = std::move(update);
  return with_loc(std::move(doc), schema);
}

Json cmd_delete_many(const Schema& schema, Json filter) {
  return with_loc(filtered("deleteMany", schema, std::move(filter)), schema);
}

Json cmd_count_documents(const Schema& schema, Json filter) {
  return with_loc(filtered("countDocuments", schema, std::move(filter)), schema);
}

Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options) {
  Json doc = filtered("findOneAndUpdate", schema, std::move(filter));
  doc["update"] = std::move(update);
  doc["options"] = std::move(options);
  return with_loc(std::move(doc), schema);
}

double to_number(const Json* value) {
  if (!value) return 0;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  // Unsigned is tested first because nlohmann's is_number_integer also holds for unsigned values.
  // Reading a value above the int64 range as int64 would misread it.
  if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
  if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // NaN gives 0, and other floats are cut toward zero: 2.9 gives 2 and -2.9 gives -2, while an
    // infinity stays infinite.
    return std::isnan(d) ? 0 : std::trunc(d);
  }
  if (value->is_string()) {
    // Texts are not cut toward zero: "2.5" gives 2.5, "1e400" gives infinity, and "nan" and
    // "12abc" give 0.
    const double d = read_text(value->get_ref<const std::string&>());
    return std::isnan(d) ? 0 : d;
  }
  // Null, objects and arrays give 0.
  return 0;
}

}  // namespace quarnel
