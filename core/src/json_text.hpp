// JSON text from outside (cells a database hands back) read into values. Text that is not JSON, or
// that nests deeper than kMaxDepth, gives no value. Integers keep their kinds as everywhere else: a
// non-negative literal is unsigned, a negative one signed, one beyond 64 bits or with a fraction or
// exponent a double. Duplicate keys: the last value wins, at the first key's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "types.hpp"

namespace quarnel {

std::optional<Json> parse_json_text(std::string_view text);

// Takes what parse_json_text reads of a text piece by piece, depth first, instead of as a Json (a host
// builds its own values straight from the text). Integers come as parse_json_text keeps them: `whole`
// for a non-negative one, `integer` for a negative one. An object's members come in text order, a key
// given twice included (the value parse_json_text gives keeps a key's last value, in key order).
// Where the fast reader leaves the text to the reference parser, the whole value comes at once as
// `value`. Each call returns false to stop the reading.
class JsonTextReader {
 public:
  virtual ~JsonTextReader() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool whole(std::uint64_t value) = 0;
  virtual bool integer(std::int64_t value) = 0;
  virtual bool real(double value) = 0;
  virtual bool text(std::string_view value) = 0;
  virtual bool start_array(std::size_t size) = 0;
  virtual bool end_array() = 0;
  virtual bool start_object(std::size_t size) = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool end_object() = 0;
  virtual bool value(Json&& value) = 0;
};

// How a reading ended. Where parse_json_text gives no value, nothing is handed over and the text is
// either NotJson or BeyondDouble: JSON but for numbers no double holds (magnitudes past the largest
// double, such as 1e400 or 400 digits), which no reading could give back as they are written.
enum class TextRead { Read, NotJson, BeyondDouble, Stopped };

// `text` read into `reader` as parse_json_text reads it: NotJson or BeyondDouble where
// parse_json_text gives no value, Stopped where the reader stopped.
TextRead read_json_text(std::string_view text, JsonTextReader& reader);

// parse_json_text's value, or why it gives none: NotJson or BeyondDouble.
std::expected<Json, TextRead> json_text_value(std::string_view text);

}  // namespace quarnel
