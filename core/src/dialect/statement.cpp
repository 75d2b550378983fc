#include "dialect/statement.hpp"

#include <array>

#include "dialect/messages.hpp"
#include "dialect/shape_read.hpp"
#include "json_read.hpp"

namespace quarnel::sql {
namespace {

// The shape's JSON form as Json values.
struct JsonSource {
  using Value = const Json*;
  static Value member(Value object, FormKey key) { return quarnel::member(*object, name_of(key)); }
  static bool is_object(Value value) { return value->is_object(); }
  static bool is_array(Value value) { return value->is_array(); }
  static bool is_string(Value value) { return value->is_string(); }
  static bool is_null(Value value) { return value->is_null(); }
  static bool is_true(Value value) { return value && value->is_boolean() && value->get<bool>(); }
  static std::string_view text(Value value) { return value->get_ref<const std::string&>(); }
  static std::size_t size(Value array) { return array->size(); }
  template <typename Visit>
  static void each(Value array, Visit visit) {
    for (const Json& element : *array) visit(&element);
  }
};

// An object whose members are added in sorted key order: each lands last, in constant time, and the
// object keeps no given order of its own.
class SortedObject {
 public:
  void add(std::string_view key, Json value) { members_.emplace_hint(members_.end(), key, std::move(value)); }
  Json take() { return std::move(out_); }

 private:
  Json out_ = Json::object();
  Json::object_t& members_ = out_.get_ref<Json::object_t&>();
};

// An object whose members are all there and are written in key order: each write walks forward
// from the member written last, so writing every member costs one walk over the object.
class MemberWriter {
 public:
  explicit MemberWriter(Json& object)
      : at_(object.get_ref<Json::object_t&>().begin()), end_(object.get_ref<Json::object_t&>().end()) {}
  void set(std::string_view key, Json value) {
    while (at_ != end_ && at_->first != key) ++at_;
    if (at_ != end_) at_->second = std::move(value);
  }

 private:
  Json::object_t::iterator at_;
  Json::object_t::iterator end_;
};

// The members a column's object carries, every flag false and "subShape" null; "alias", "ones" and
// "path", written for every column, are left null. "cut", "keep", "presentBy" and "presentList" are
// there only as asked: they are written only where set, so that shapes without them read as before.
Json unset_column(bool keep, bool present_by, bool present_list, bool cut) {
  SortedObject out;
  out.add("alias", Json());
  out.add("always", false);
  out.add("bool", false);
  if (cut) out.add("cut", Json());
  out.add("isArray", false);
  out.add("json", false);
  if (keep) out.add("keep", Json());
  out.add("one", false);
  out.add("ones", Json());
  out.add("path", Json());
  if (present_by) out.add("presentBy", Json());
  if (present_list) out.add("presentList", true);
  out.add("subShape", Json());
  return out.take();
}

// The unset object with the members `col` carries. A column's object is a copy of it with the set
// values written over: copying clones the members as they stand, where adding them one by one
// compares each key and rebalances the tree.
const Json& unset_column_for(const RowCol& col) {
  static const std::array<Json, 16> unset = [] {
    std::array<Json, 16> out;
    for (unsigned carried = 0; carried < out.size(); ++carried) {
      out[carried] = unset_column((carried & 1) != 0, (carried & 2) != 0, (carried & 4) != 0, (carried & 8) != 0);
    }
    return out;
  }();
  return unset[(col.keep.empty() ? 0 : 1) | (col.present_by.empty() ? 0 : 2) | (col.present_list ? 4 : 0) |
               (col.cut.empty() ? 0 : 8)];
}

}  // namespace

Json to_value(const RowCol& col) {
  Json out = unset_column_for(col);
  MemberWriter members(out);
  members.set("alias", col.alias);
  if (col.always) members.set("always", true);
  if (col.bool_) members.set("bool", true);
  if (!col.cut.empty()) members.set("cut", col.cut);
  if (col.is_array) members.set("isArray", true);
  if (col.json) members.set("json", true);
  if (!col.keep.empty()) members.set("keep", col.keep);
  if (col.one) members.set("one", true);
  Json ones = Json::array();
  for (bool f : col.ones) ones.push_back(f);
  members.set("ones", std::move(ones));
  members.set("path", col.path);
  if (!col.present_by.empty()) members.set("presentBy", col.present_by);
  if (!col.sub_shape.empty()) members.set("subShape", col.sub_shape.front().to_value());
  return out;
}

Json RowShape::to_value() const {
  Json cols = Json::array();
  cols.get_ref<Json::array_t&>().reserve(columns.size());
  for (const auto& c : columns) cols.push_back(sql::to_value(c));
  return make_object("columns", std::move(cols), "present", present.value_or(""));
}

Result<RowShape> RowShape::from_value(const Json& value) { return read_row_shape(JsonSource(), &value); }

Json SqlStmt::to_value() const& { return SqlStmt(*this).to_value(); }

Json SqlStmt::to_value() && {
  // The keys in sorted order: see SortedObject.
  return make_object("isWrite", is_write, "params", std::move(params), "returning", std::move(returning), "rowShape",
                     row_shape ? row_shape->to_value() : Json(), "text", std::move(text));
}

}  // namespace quarnel::sql
