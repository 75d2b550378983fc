// The single entry of SQL translation: one command document in, the statements the host runs (in
// order) out, as {"backend", "stmts", "unsupported", "warnings"}. Chooses the read or the write half
// by the command's kind; nothing remains from one call to the next.
#pragma once

#include <string>
#include <vector>

#include "datasource.hpp"
#include "dialect/statement_form.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::sql {

class ElementReader;  // filter.hpp

// What a translation gives, before it takes its JSON form.
struct Translation {
  Backend backend;
  std::vector<SqlStmt> stmts;
  std::vector<std::string> warnings;
  std::vector<Json> unsupported;
};

Result<Translation> translate_statements(Backend backend, const Json& command, const Registry& registry);
// The same from a command handed over: the elements of its filter's long groups are taken apart as
// they are translated, so that little of it is left to free. The command is left valid, its taken
// elements empty objects. `reader`, when given, reads a long "$or" or "$nor" of a find's filter one
// element at a time (ElementReader); a command of any other kind must not be given one.
Result<Translation> translate_statements(Backend backend, Json&& command, const Registry& registry,
                                         ElementReader* reader = nullptr);

// Hands the buffers of the translation's statements back, once the host has read them, for the next
// translation on this thread (kept_buffers.hpp).
void keep_buffers(Translation& translation);

// translate_statements in its JSON form.
Result<Json> translate(Backend backend, const Json& command, const Registry& registry);

// The members of the JSON form for a builder of its own (statement_form.hpp); the statements and the
// unsupported values are handed over to it.
template <typename Form>
void write_translation(Translation&& translation, Form& out) {
  out.text(FormKey::Backend, translation.backend.name());
  out.objects(FormKey::Stmts, translation.stmts, [](SqlStmt& stmt, Form& member) {
    write_statement(std::move(stmt), member);
  });
  out.values(FormKey::Unsupported, std::move(translation.unsupported));
  out.texts(FormKey::Warnings, translation.warnings);
}

}  // namespace quarnel::sql
