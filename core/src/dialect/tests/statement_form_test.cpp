/*
 * Checks that the streaming form writers emit the same Json the value builders give. A column, a
 * row shape, a statement and a whole translation are each written through write_* into a JsonForm,
 * then compared as dumped text with to_value or translate. JsonForm gathers members into a Json
 * object and fails the running test whenever a member's name is not strictly after the previous
 * one. So the dump comparison checks the content, and the builder checks the order.
 */
#include <gtest/gtest.h>

#include "blog_fixture.hpp"
#include "dialect/statement_form.hpp"
#include "dialect/translate.hpp"
#include "fixture.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// A builder of the form as Json, which also fails when a member does not come after the one before
// it: a host builder appends each member last, so the order is what it shows.
class JsonForm {
 public:
  Json take() { return std::move(out_); }

  void text(FormKey key, std::string_view value) { put(key, std::string(value)); }
  void flag(FormKey key, bool value) { put(key, value); }
  void null(FormKey key) { put(key, Json()); }
  void texts(FormKey key, const std::vector<std::string>& values) { put(key, values); }
  void paths(FormKey key, const std::vector<std::vector<std::string>>& values) { put(key, values); }
  void flags(FormKey key, const std::vector<bool>& values) { put(key, values); }
  void values(FormKey key, std::vector<Json>&& values) { put(key, std::move(values)); }

  // A nested object gets a fresh builder, so its order check starts over inside it; its own key is
  // put only after fill returns, and is then checked against the siblings written before it.
  template <typename Fill>
  void object(FormKey key, Fill fill) {
    JsonForm member;
    fill(member);
    put(key, member.take());
  }

  // Items stay in range order as array elements, which are not order-checked among themselves; the
  // range is taken by non-const reference so fill may move from each item.
  template <typename Range, typename Fill>
  void objects(FormKey key, Range& items, Fill fill) {
    Json list = Json::array();
    for (auto& item : items) {
      JsonForm member;
      fill(item, member);
      list.push_back(member.take());
    }
    put(key, std::move(list));
  }

 private:
  // Names must strictly ascend, so a repeated key fails as well as a late one: writing "bool" then
  // "alias" reports "alias after bool".
  void put(FormKey key, Json value) {
    const std::string name(name_of(key));
    EXPECT_TRUE(last_.empty() || last_ < name) << name << " after " << last_;
    last_ = name;
    out_[name] = std::move(value);
  }

  Json out_ = Json::object();
  std::string last_;
};

template <typename Write>
Json form_of(Write write) {
  JsonForm out;
  write(out);
  return out.take();
}

// Every choice of the optional members, a nested shape and none, as the statement's Json form writes them.
TEST(StatementForm, ColumnsShapesAndStatementsAreTheJsonForm) {
  RowShape sub{{RowCol::scalar("s", {"s"})}, std::string("p")};
  std::vector<RowCol> columns;
  // Five bits pick five groups of optional members, so the 32 choices write every combination
  // once; choice 9 (bits 1 and 8), for one, sets keep plus the group with the nested shape.
  for (unsigned choice = 0; choice < 32; ++choice) {
    RowCol col = RowCol::scalar("a" + std::to_string(choice), {"a", "b"});
    if (choice & 1) col.keep = {"k", "1"};
    if (choice & 2) col.present_by = "pb";
    if (choice & 4) col.present_list = true;
    if (choice & 8) {
      col.always = col.bool_ = col.is_array = col.json = col.one = true;
      col.ones = {true, false};
      col.sub_shape = {sub};
    }
    if (choice & 16) col.cut = {{"x"}, {"y", "z"}};
    EXPECT_EQ(dump(form_of([&col](JsonForm& out) { write_column(col, out); })), dump(to_value(col))) << choice;
    columns.push_back(std::move(col));
  }
  for (const RowShape& shape : {RowShape{columns, std::string("__present")}, RowShape{}, sub}) {
    EXPECT_EQ(dump(form_of([&shape](JsonForm& out) { write_shape(shape, out); })), dump(shape.to_value()));
  }
  for (const SqlStmt& stmt : {SqlStmt{"SELECT 1", {Json(5), R"({"b": [1]})"_json}, false, sub, {}},
                              SqlStmt{"UPDATE x", {}, true, std::nullopt, {"_id", "name"}}}) {
    // write_statement consumes its statement, so the lambda moves a mutable copy and stmt stays
    // whole for to_value.
    EXPECT_EQ(dump(form_of([copy = stmt](JsonForm& out) mutable { write_statement(std::move(copy), out); })),
              dump(stmt.to_value()));
  }
}

// Translations with every kind of column the translators write, warnings and unsupported sorts, and
// writes.
TEST(StatementForm, TranslationsAreTheJsonForm) {
  Json sorted_group = blog::aggregate(
      "authors", R"([{"$lookup": {"as": "posts"}}, {"$lookup": {"as": "mentor"}}, {"$sort": {"mentor.posts": 1}},
                     {"$group": {"_id": {"y": "$age", "m": "$name"}, "n": {"$sum": 1}}}])"_json);
  struct Case {
    const char* name;
    const Registry& registry;
    Json command;
  };
  for (const auto& c : std::vector<Case>{
           {"find with a path kept", registry(),
            R"({"kind": "find", "collection": "users", "source": "default", "namespace": null,
                "projection": {"meta.a.b": 1, "name": 1}, "filter": {"age": {"$gt": 3}}})"_json},
           {"joins", blog::registry(),
            blog::aggregate("authors", R"([{"$lookup": {"as": "posts", "pipeline": [{"$lookup": {"as": "comments"}}]}},
                                           {"$lookup": {"as": "mentor"}}, {"$sort": {"mentor.posts": 1}}])"_json)},
           {"grouped", blog::registry(), sorted_group},
           {"write", registry(),
            R"({"kind": "findOneAndUpdate", "collection": "accounts", "source": "default", "namespace": null,
                "filter": {"_id": "a"}, "update": {"$set": {"age": 3}}, "options": {"upsert": true}})"_json},
       }) {
    for (const char* name : {"sqlite", "pg", "mysql"}) {
      // Each case goes through both paths on every backend: the statements streamed through
      // write_translation must dump exactly as the Json translation does.
      auto statements = translate_statements(backend(name), c.command, c.registry);
      auto json = translate(backend(name), c.command, c.registry);
      ASSERT_TRUE(statements && json) << c.name << " " << (json ? "" : json.error());
      EXPECT_EQ(dump(form_of([&statements](JsonForm& out) { write_translation(std::move(*statements), out); })),
                dump(*json))
          << c.name << " " << name;
    }
  }
}

}  // namespace
}  // namespace quarnel::sql
