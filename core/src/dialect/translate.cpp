#include "dialect/translate.hpp"

#include "dialect/messages.hpp"
#include "dialect/select.hpp"
#include "dialect/write.hpp"
#include "error.hpp"

namespace quarnel::sql {
namespace {

Json result(Backend backend, std::vector<SqlStmt> stmts, std::vector<std::string> warnings,
            std::vector<Json> unsupported) {
  Json out_stmts = Json::array();
  for (const auto& s : stmts) out_stmts.push_back(s.to_value());
  return Json{{"backend", backend.name()},
              {"stmts", std::move(out_stmts)},
              {"warnings", std::move(warnings)},
              {"unsupported", std::move(unsupported)}};
}

}  // namespace

Result<Json> translate(Backend backend, const Json& command, const Registry& registry) {
  std::string_view kind;
  if (command.is_object()) {
    auto it = command.find("kind");
    if (it != command.end() && it->is_string()) kind = it->get_ref<const std::string&>();
  }
  if (kind == "find" || kind == "findOne" || kind == "aggregate" || kind == "countDocuments") {
    std::vector<std::string> warnings;
    std::vector<Json> unsupported;
    auto stmts = translate_select(backend, command, registry, warnings, unsupported);
    if (!stmts) return fail(stmts.error());
    return result(backend, std::move(*stmts), std::move(warnings), std::move(unsupported));
  }
  if (kind == "insertOne" || kind == "insertMany" || kind == "deleteMany" || kind == "updateMany" ||
      kind == "findOneAndUpdate") {
    auto stmts = translate_write(backend, command, registry);
    if (!stmts) return fail(stmts.error());
    return result(backend, std::move(*stmts), {}, {});
  }
  return fail(fill(msg::kUnsupportedKind, {kind}));
}

}  // namespace quarnel::sql
