// How a row shape is read from its JSON form, written once for any value that can be asked about its
// members: the core reads it from Json, the host module straight from the host's own objects. A
// `Source` has a cheap handle `Value` (null for an absent member) and answers:
//   member(object, FormKey)   the member, or a null handle when absent or `object` is no object
//   is_object, is_array, is_string, is_null(value)                   is_true(value): a boolean true
//   text(string) -> std::string_view      size(array)
//   each(array, visit)                    visit(element) for every element, in order
// Lenient about flags, strict about "columns" ("rowShape 缺少 columns"), each column's string "alias"
// ("列缺 alias") and "cut"; a nested "subShape" error fails the whole shape.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialect/messages.hpp"
#include "dialect/statement.hpp"
#include "dialect/statement_form.hpp"
#include "types.hpp"

namespace quarnel::sql {

template <typename Source>
Result<RowShape> read_row_shape(const Source& source, typename Source::Value value, int depth = 0);

namespace shape_read {

template <typename Source>
bool flag(const Source& source, typename Source::Value column, FormKey key) {
  return source.is_true(source.member(column, key));
}

// The string elements of an array member, the others left out; none when it is no array.
template <typename Source>
std::vector<std::string> texts(const Source& source, typename Source::Value list) {
  std::vector<std::string> out;
  if (!list || !source.is_array(list)) return out;
  out.reserve(source.size(list));
  source.each(list, [&](typename Source::Value element) {
    if (source.is_string(element)) out.emplace_back(source.text(element));
  });
  return out;
}

// Reads a column's cut paths into `col`; false where they cannot be read.
template <typename Source>
bool read_cut(const Source& source, typename Source::Value cut, RowCol& col) {
  if (!cut || source.is_null(cut)) return true;
  if (!source.is_array(cut)) return false;
  bool readable = true;
  source.each(cut, [&](typename Source::Value path) {
    if (!readable) return;
    bool segments_read = source.is_array(path);
    std::vector<std::string> segments;
    if (segments_read) {
      source.each(path, [&](typename Source::Value seg) {
        if (!source.is_string(seg)) segments_read = false;
        if (segments_read) segments.emplace_back(source.text(seg));
      });
    }
    readable = segments_read && !segments.empty();
    if (readable) col.cut.push_back(std::move(segments));
  });
  return readable;
}

template <typename Source>
Result<RowCol> read_column(const Source& source, typename Source::Value value, int depth) {
  if (!source.is_object(value)) return fail(std::string(msg::kColumnAlias));
  const auto alias = source.member(value, FormKey::Alias);
  if (!alias || !source.is_string(alias)) return fail(std::string(msg::kColumnAlias));
  RowCol col = RowCol::scalar(std::string(source.text(alias)), texts(source, source.member(value, FormKey::Path)));
  col.is_array = flag(source, value, FormKey::IsArray);
  col.one = flag(source, value, FormKey::One);
  col.always = flag(source, value, FormKey::Always);
  col.bool_ = flag(source, value, FormKey::Bool);
  col.json = flag(source, value, FormKey::Json);
  col.present_list = flag(source, value, FormKey::PresentList);
  if (const auto by = source.member(value, FormKey::PresentBy); by && source.is_string(by)) {
    col.present_by = std::string(source.text(by));
  }
  col.keep = texts(source, source.member(value, FormKey::Keep));
  // A cut that cannot be read would hand back what the projection excluded: it fails the shape.
  if (!read_cut(source, source.member(value, FormKey::Cut), col)) return fail(std::string(msg::kColumnCut));
  if (const auto ones = source.member(value, FormKey::Ones); ones && source.is_array(ones)) {
    source.each(ones, [&](typename Source::Value one) { col.ones.push_back(source.is_true(one)); });
  } else if (col.is_array) {
    col.ones.push_back(col.one);
  }
  if (const auto sub = source.member(value, FormKey::SubShape); sub && !source.is_null(sub)) {
    if (depth >= kMaxDepth) return fail(std::string(msg::kShapeColumns));
    Result<RowShape> shape = read_row_shape(source, sub, depth + 1);
    if (!shape) return failure_of(std::move(shape));
    col.sub_shape.push_back(std::move(*shape));
  }
  return col;
}

}  // namespace shape_read

template <typename Source>
Result<RowShape> read_row_shape(const Source& source, typename Source::Value value, int depth) {
  const auto columns = source.member(value, FormKey::Columns);
  if (!columns || !source.is_array(columns)) return fail(std::string(msg::kShapeColumns));
  RowShape shape;
  shape.columns.reserve(source.size(columns));
  std::optional<std::string> failed;
  source.each(columns, [&](typename Source::Value column) {
    if (failed) return;
    Result<RowCol> col = shape_read::read_column(source, column, depth);
    if (!col) {
      failed = std::move(col.error());
      return;
    }
    shape.columns.push_back(std::move(*col));
  });
  if (failed) return fail(std::move(*failed));
  if (const auto present = source.member(value, FormKey::Present);
      present && source.is_string(present) && !source.text(present).empty()) {
    shape.present = std::string(source.text(present));
  }
  return shape;
}

}  // namespace quarnel::sql
