/*
 * Maps the backend and data-source names a host writes to fixed kinds, matching them
 * case-insensitively through a Unicode-aware lowering built on UTF-8 decode and encode helpers and
 * the C.UTF-8 locale. DataSourceConfig reads a sources object mapping names to kind strings and
 * keeps the entries in first-seen order. resolve picks an entry by name, and an unnamed lookup
 * goes to default and then to mongo.
 */
#include "datasource.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "error.hpp"

namespace quarnel {
namespace {

constexpr std::string_view kUnsupportedBackend = "不支持的后端: {}";
constexpr std::string_view kKindNotString = "数据源 {} 的 kind 必须是字符串";
constexpr std::string_view kUndeclaredSource = "schema 绑定的数据源未在配置中声明: {}";

// Decodes one UTF-8 code point at `at`; invalid bytes come back as themselves (len 1, cp < 0).
struct CodePoint {
  long cp;
  std::size_t len;
};

// Takes the sequence length from the UTF-8 lead byte and requires each later byte to be a
// continuation byte. Example: bytes C3 A9 give len 2 and cp (0x03 << 6) | 0x29 = 0xE9. A sequence
// that runs past the end also comes back as one invalid byte.
CodePoint decode(std::string_view s, std::size_t at) {
  unsigned char b = static_cast<unsigned char>(s[at]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || at + len > s.size()) return {-1, 1};
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(s[at + i]);
    if ((c >> 6) != 0x2) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Writes cp as one to four UTF-8 bytes chosen by range; the callers pass only non-negative code
// points.
void encode(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The Unicode case tables of the C.UTF-8 locale, opened once; null where the C library lacks it,
// and then only ASCII letters are lowered.
locale_t unicode_locale() {
  // As a function-local static it is opened on the first call only, even with concurrent first
  // calls, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_letter(long cp, locale_t loc) {
  if (cp < 0) return false;
  // Setting bit 0x20 folds A-Z onto a-z, so 'Q' (0x51) is tested as 0x71; a negative value, which
  // marks an invalid byte, is never a letter.
  if (cp < 0x80 || !loc) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  locale_t loc = unicode_locale();
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // The last decoded code point; -1 at the start or after an invalid byte, so a sigma right there
  // is not read as ending a word.
  long previous = -1;
  while (at < text.size()) {
    CodePoint c = decode(text, at);
    if (c.cp < 0) {
      // An invalid byte is copied through as it is, and the scan moves on by one.
      out += text[at];
    } else if (c.cp == 0x130) {
      out += "i\xCC\x87";  // capital I with dot above lowers to i + combining dot above
    } else if (c.cp == 0x3A3) {
      // Capital sigma ends a word as final sigma.
      std::size_t next_at = at + c.len;
      bool next_letter = next_at < text.size() && is_letter(decode(text, next_at).cp, loc);
      // Example: in ΟΔΟΣ the last sigma follows a letter and nothing follows it, so it becomes
      // 0x3C2; a sigma before a letter becomes 0x3C3.
      encode(out, is_letter(previous, loc) && !next_letter ? 0x3C2 : 0x3C3);
    } else if (c.cp < 0x80 || !loc) {
      out += static_cast<char>(c.cp >= 'A' && c.cp <= 'Z' ? c.cp + 0x20 : c.cp);
    } else {
      encode(out, static_cast<long>(towlower_l(static_cast<wint_t>(c.cp), loc)));
    }
    previous = c.cp;
    at += c.len;
  }
  return out;
}

namespace {

// The backend a lowercase name names, if any.
std::optional<Backend> backend_named(std::string_view lower) {
  if (lower == "mysql") return Backend(Backend::MySql);
  if (lower == "pg" || lower == "postgres" || lower == "postgresql") return Backend(Backend::Postgres);
  if (lower == "sqlite") return Backend(Backend::Sqlite);
  return std::nullopt;
}

}  // namespace

Result<Backend> Backend::parse(std::string_view name) {
  // A host names its backend on every translation, nearly always as written here: lowered first
  // only when it is not.
  if (std::optional<Backend> named = backend_named(name)) return *named;
  if (std::optional<Backend> named = backend_named(unicode_lower(name))) return *named;
  // The message keeps the name as the host passed it.
  return fail(fill(kUnsupportedBackend, {name}));
}

std::string_view Backend::name() const {
  switch (kind) {
    case MySql:
      return "mysql";
    case Postgres:
      return "postgres";
    case Sqlite:
      return "sqlite";
  }
  // Reached only when kind holds a value outside the three cases.
  return "mysql";
}

Result<DataSource> DataSource::from_kind(std::string_view kind) {
  // The kind is lowered here, so Backend::parse receives lowercase text and reports an unsupported
  // kind in lowered form.
  std::string lower = unicode_lower(kind);
  if (lower == "mongo" || lower == "mongodb") return mongo();
  auto backend = Backend::parse(lower);
  if (!backend) return failure_of(backend);
  return of(*backend);
}

std::string_view DataSource::kind_name() const {
  return sql ? sql->name() : std::string_view("mongo");
}

Result<DataSourceConfig> DataSourceConfig::from_json(const Json& config) {
  DataSourceConfig out;
  // A config that is not an object, or has no sources object, gives an empty config rather than an
  // error.
  if (!config.is_object()) return out;
  auto sources = config.find("sources");
  if (sources == config.end() || !sources->is_object()) return out;
  for (const auto& [name, kind] : sources->items()) {
    // The first entry whose kind is not a string, or is not a known kind, ends the read, and
    // entries read before it are discarded.
    if (!kind.is_string()) return fail(fill(kKindNotString, {name}));
    auto source = DataSource::from_kind(kind.get_ref<const Json::string_t&>());
    if (!source) return failure_of(source);
    out.register_(name, *source);
  }
  return out;
}

void DataSourceConfig::register_(std::string name, DataSource source) {
  // A repeated name replaces the earlier source in place and keeps its first position.
  for (auto& entry : sources) {
    if (entry.first == name) {
      entry.second = source;
      return;
    }
  }
  sources.emplace_back(std::move(name), source);
}

Result<DataSource> DataSourceConfig::resolve(std::optional<std::string_view> name) const {
  std::string_view wanted = name.value_or("default");
  for (const auto& entry : sources) {
    if (entry.first == wanted) return entry.second;
  }
  // Only an unnamed lookup falls back to mongo when no default is declared; an explicit name that
  // is missing, even an explicit default, is an error.
  if (!name) return DataSource::mongo();
  return fail(fill(kUndeclaredSource, {*name}));
}

}  // namespace quarnel
