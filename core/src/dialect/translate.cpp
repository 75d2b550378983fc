#include "dialect/translate.hpp"

#include <cmath>

#include "dialect/kept_buffers.hpp"
#include "dialect/messages.hpp"
#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

Json result(Translation&& translation) {
  Json out_stmts = Json::array();
  for (auto& s : translation.stmts) out_stmts.push_back(std::move(s).to_value());
  return make_object("backend", translation.backend.name(), "stmts", std::move(out_stmts), "unsupported",
                     std::move(translation.unsupported), "warnings", std::move(translation.warnings));
}

// A bound double the backend holds: ±infinity where it binds them, NaN where it stores it (a NaN a
// condition compares with is refused where the condition is written). Anything else would reach the
// server as a value it refuses or turns into NULL.
Status check_double(const Dialect& d, double value, std::size_t number) {
  const bool held = std::isnan(value) ? d.stores_nan : d.binds_infinity;
  if (held) return {};
  return fail(fill(msg::kNonFiniteParam, {std::to_string(number), non_finite_name(value), d.name}));
}

// What every statement leaving the translation holds to. Literals refuse NUL and values are bound,
// so a NUL in a statement came with a name. Quoting cannot carry it: the C client APIs end the
// statement there and the servers refuse it in identifiers. The placeholders are the bound values',
// whichever translator numbered them: a statement the host would run with its values shifted is never
// handed out.
Status check_statements(Backend backend, const std::vector<SqlStmt>& stmts) {
  const Dialect& d = dialect_of(backend);
  for (const auto& s : stmts) {
    if (s.text.find('\0') != std::string::npos) return fail(std::string(msg::kNulInName));
    if (!d.placeholders_match(s.text, s.params.size())) {
      return fail(fill(msg::kPlaceholdersParams, {std::to_string(s.params.size()), s.text}));
    }
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      const Json& param = s.params[i];
      if (!param.is_number_float()) continue;
      const double value = param.get_ref<const Json::number_float_t&>();
      if (std::isfinite(value)) continue;
      if (auto ok = check_double(d, value, i + 1); !ok) return ok;
    }
  }
  return {};
}

// `taken` is the command itself when it was handed over, `reader` a group of its filter read one
// element at a time (translate_select).
Result<Translation> translate_command(Backend backend, const Json& command, const Registry& registry, Json* taken,
                                      ElementReader* reader) {
  std::string_view kind = text_member(command, "kind");
  Translation out{backend, {}, {}, {}};
  if (kind == "find" || kind == "findOne" || kind == "aggregate" || kind == "countDocuments") {
    auto stmts = translate_select(backend, command, registry, out.warnings, out.unsupported, taken, reader);
    if (!stmts) return failure_of(stmts);
    out.stmts = std::move(*stmts);
  } else if (kind == "insertOne" || kind == "insertMany" || kind == "deleteMany" || kind == "updateMany" ||
             kind == "findOneAndUpdate") {
    auto stmts = translate_write(backend, command, registry, taken);
    if (!stmts) return failure_of(stmts);
    out.stmts = std::move(*stmts);
  } else {
    return fail(fill(msg::kUnsupportedKind, {kind}));
  }
  if (auto ok = check_statements(backend, out.stmts); !ok) return failure_of(ok);
  return out;
}

}  // namespace

Result<Translation> translate_statements(Backend backend, const Json& command, const Registry& registry) {
  return translate_command(backend, command, registry, nullptr, nullptr);
}

Result<Translation> translate_statements(Backend backend, Json&& command, const Registry& registry,
                                         ElementReader* reader) {
  return translate_command(backend, command, registry, &command, reader);
}

void keep_buffers(Translation& translation) {
  for (auto& stmt : translation.stmts) keep_buffers(std::move(stmt.text), std::move(stmt.params));
}

Result<Json> translate(Backend backend, const Json& command, const Registry& registry) {
  auto translated = translate_statements(backend, command, registry);
  if (!translated) return failure_of(translated);
  return result(std::move(*translated));
}

}  // namespace quarnel::sql
