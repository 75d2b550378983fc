#include "dialect/translate.hpp"

#include "dialect/messages.hpp"
#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

Json result(Backend backend, std::vector<SqlStmt> stmts, std::vector<std::string> warnings,
            std::vector<Json> unsupported) {
  Json out_stmts = Json::array();
  for (auto& s : stmts) out_stmts.push_back(std::move(s).to_value());
  return make_object("backend", backend.name(), "stmts", std::move(out_stmts), "unsupported", std::move(unsupported),
                     "warnings", std::move(warnings));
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
  }
  return {};
}

}  // namespace

Result<Json> translate(Backend backend, const Json& command, const Registry& registry) {
  std::string_view kind = text_member(command, "kind");
  if (kind == "find" || kind == "findOne" || kind == "aggregate" || kind == "countDocuments") {
    std::vector<std::string> warnings;
    std::vector<Json> unsupported;
    auto stmts = translate_select(backend, command, registry, warnings, unsupported);
    if (!stmts) return failure_of(stmts);
    if (auto ok = check_statements(backend, *stmts); !ok) return failure_of(ok);
    return result(backend, std::move(*stmts), std::move(warnings), std::move(unsupported));
  }
  if (kind == "insertOne" || kind == "insertMany" || kind == "deleteMany" || kind == "updateMany" ||
      kind == "findOneAndUpdate") {
    auto stmts = translate_write(backend, command, registry);
    if (!stmts) return failure_of(stmts);
    if (auto ok = check_statements(backend, *stmts); !ok) return failure_of(ok);
    return result(backend, std::move(*stmts), {}, {});
  }
  return fail(fill(msg::kUnsupportedKind, {kind}));
}

}  // namespace quarnel::sql
