#include "dialect/statement.hpp"

#include "dialect/messages.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

bool flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

Result<RowShape> read_shape(const Json& value, int depth);

Result<RowCol> read_col(const Json& value, int depth) {
  if (!value.is_object()) return fail(std::string(msg::kColumnAlias));
  auto alias = value.find("alias");
  if (alias == value.end() || !alias->is_string()) return fail(std::string(msg::kColumnAlias));
  RowCol col = RowCol::scalar(alias->get<std::string>(), {});
  if (auto path = value.find("path"); path != value.end() && path->is_array()) {
    for (const auto& seg : *path) {
      if (seg.is_string()) col.path.push_back(seg.get<std::string>());
    }
  }
  col.is_array = flag(value, "isArray");
  col.one = flag(value, "one");
  col.always = flag(value, "always");
  col.bool_ = flag(value, "bool");
  col.json = flag(value, "json");
  col.present_list = flag(value, "presentList");
  if (auto by = value.find("presentBy"); by != value.end() && by->is_string()) col.present_by = by->get<std::string>();
  if (auto keep = value.find("keep"); keep != value.end() && keep->is_array()) {
    for (const auto& seg : *keep) {
      if (seg.is_string()) col.keep.push_back(seg.get<std::string>());
    }
  }
  if (auto ones = value.find("ones"); ones != value.end() && ones->is_array()) {
    for (const auto& f : *ones) col.ones.push_back(f.is_boolean() && f.get<bool>());
  } else if (col.is_array) {
    col.ones.push_back(col.one);
  }
  if (auto sub = value.find("subShape"); sub != value.end() && !sub->is_null()) {
    if (depth >= kMaxDepth) return fail(std::string(msg::kShapeColumns));
    auto shape = read_shape(*sub, depth + 1);
    if (!shape) return failure_of(shape);
    col.sub_shape.push_back(std::move(*shape));
  }
  return col;
}

Result<RowShape> read_shape(const Json& value, int depth) {
  const Json* columns = member(value, "columns");
  if (!columns || !columns->is_array()) {
    return fail(std::string(msg::kShapeColumns));
  }
  RowShape shape;
  shape.columns.reserve(columns->size());
  for (const auto& c : *columns) {
    auto col = read_col(c, depth);
    if (!col) return failure_of(col);
    shape.columns.push_back(std::move(*col));
  }
  if (auto present = value.find("present");
      present != value.end() && present->is_string() && !present->get_ref<const std::string&>().empty()) {
    shape.present = present->get<std::string>();
  }
  return shape;
}

}  // namespace

Json to_value(const RowCol& col) {
  Json ones = Json::array();
  for (bool f : col.ones) ones.push_back(f);
  Json out = make_object("alias", col.alias, "path", col.path, "isArray", col.is_array, "one", col.one, "ones",
                          std::move(ones), "subShape", col.sub_shape.empty() ? Json() : col.sub_shape.front().to_value(),
                          "always", col.always, "bool", col.bool_, "json", col.json);
  // Written only where set: shapes without them read as before.
  if (col.present_list) out["presentList"] = true;
  if (!col.present_by.empty()) out["presentBy"] = col.present_by;
  if (!col.keep.empty()) out["keep"] = col.keep;
  return out;
}

Json RowShape::to_value() const {
  Json cols = Json::array();
  cols.get_ref<Json::array_t&>().reserve(columns.size());
  for (const auto& c : columns) cols.push_back(sql::to_value(c));
  return make_object("columns", std::move(cols), "present", present.value_or(""));
}

Result<RowShape> RowShape::from_value(const Json& value) { return read_shape(value, 0); }

Json SqlStmt::to_value() const& { return SqlStmt(*this).to_value(); }

Json SqlStmt::to_value() && {
  return make_object("text", std::move(text), "params", std::move(params), "isWrite", is_write, "rowShape",
                     row_shape ? row_shape->to_value() : Json(), "returning", std::move(returning));
}

}  // namespace quarnel::sql
