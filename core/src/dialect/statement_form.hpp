// The JSON form of statements (and, in translate.hpp, of a whole translation) member by member, for a
// builder that writes it in a value of its own rather than as Json: the host module builds its objects
// from the statements themselves, which costs a fraction of building the Json form and converting it.
// Which members each object has, their keys and their order are written here once; statement.hpp's
// Json form is the same form (a test holds the two together).
//
// Members come in sorted key order, the order a Json object iterates in. A builder `Form` takes:
//   text(key, std::string_view)           flag(key, bool)           null(key)
//   texts(key, const std::vector<std::string>&)                     flags(key, const std::vector<bool>&)
//   paths(key, const std::vector<std::vector<std::string>>&)          a list of lists of texts
//   values(key, std::vector<Json>&&)      a list of Json values, which the builder may consume
//   object(key, fill)                     fill(Form&) writes the members of a nested object
//   objects(key, range, fill)             a list of objects, fill(element, Form&) writing each
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "dialect/statement.hpp"

namespace quarnel::sql {

enum class FormKey : unsigned char {
  Alias,
  Always,
  Backend,
  Bool,
  Columns,
  Cut,
  IsArray,
  IsWrite,
  Json,
  Keep,
  One,
  Ones,
  Params,
  Path,
  Present,
  PresentBy,
  PresentList,
  Returning,
  RowShape,
  Stmts,
  SubShape,
  Text,
  Unsupported,
  Warnings,
};

inline constexpr std::size_t kFormKeys = static_cast<std::size_t>(FormKey::Warnings) + 1;

// By FormKey.
inline constexpr std::array<std::string_view, kFormKeys> kFormKeyNames = {
    "alias",     "always",      "backend",   "bool",     "columns", "cut",      "isArray",     "isWrite",
    "json",      "keep",        "one",       "ones",     "params",  "path",     "present",     "presentBy",
    "presentList", "returning", "rowShape",  "stmts",    "subShape", "text",    "unsupported", "warnings",
};

constexpr std::string_view name_of(FormKey key) { return kFormKeyNames[static_cast<std::size_t>(key)]; }

template <typename Form>
void write_shape(const RowShape& shape, Form& out);

// "cut", "keep", "presentBy" and "presentList" only where set.
template <typename Form>
void write_column(const RowCol& col, Form& out) {
  out.text(FormKey::Alias, col.alias);
  out.flag(FormKey::Always, col.always);
  out.flag(FormKey::Bool, col.bool_);
  if (!col.cut.empty()) out.paths(FormKey::Cut, col.cut);
  out.flag(FormKey::IsArray, col.is_array);
  out.flag(FormKey::Json, col.json);
  if (!col.keep.empty()) out.texts(FormKey::Keep, col.keep);
  out.flag(FormKey::One, col.one);
  out.flags(FormKey::Ones, col.ones);
  out.texts(FormKey::Path, col.path);
  if (!col.present_by.empty()) out.text(FormKey::PresentBy, col.present_by);
  if (col.present_list) out.flag(FormKey::PresentList, true);
  if (col.sub_shape.empty()) {
    out.null(FormKey::SubShape);
  } else {
    out.object(FormKey::SubShape, [&col](Form& sub) { write_shape(col.sub_shape.front(), sub); });
  }
}

template <typename Form>
void write_shape(const RowShape& shape, Form& out) {
  out.objects(FormKey::Columns, shape.columns, [](const RowCol& col, Form& member) { write_column(col, member); });
  out.text(FormKey::Present, shape.present ? std::string_view(*shape.present) : std::string_view());
}

// The bound values are handed over to the builder.
template <typename Form>
void write_statement(SqlStmt&& stmt, Form& out) {
  out.flag(FormKey::IsWrite, stmt.is_write);
  out.values(FormKey::Params, std::move(stmt.params));
  out.texts(FormKey::Returning, stmt.returning);
  if (stmt.row_shape) {
    out.object(FormKey::RowShape, [&stmt](Form& shape) { write_shape(*stmt.row_shape, shape); });
  } else {
    out.null(FormKey::RowShape);
  }
  out.text(FormKey::Text, stmt.text);
}

}  // namespace quarnel::sql
