// Reads whose documents hold nulls and missing keys, run on real SQLite, PostgreSQL and MariaDB and
// compared with what the document store gives for the same command on the same documents (the mingo
// evaluator): related documents, grouped keys, a raw `$group` without keys, names without a column,
// paths inside JSON fields.
#include <gtest/gtest.h>

#include <set>

#include "../blog_fixture.hpp"
#include "against_reference.hpp"

namespace quarnel::sql {
namespace {

using namespace nlohmann::literals;
using blog::registry;

// Null and missing side by side at every level: an author's age, a post's score and flag, a
// comment's body and rating, a related "one" document's fields; paths inside a post's JSON fields
// through objects, arrays, nulls and values of other types.
const reference::Tables& tables() {
  static const reference::Tables docs{
      {"Author",
       {R"({"_id": "a1", "name": "Ann", "age": 30, "mentorId": "a2", "meta": {"level": null}})"_json,
        R"({"_id": "a2", "name": "Bob", "age": null, "active": null})"_json,
        R"({"_id": "a3", "name": "Cid", "mentorId": "a9"})"_json,
        R"({"_id": "a4", "name": null, "mentorId": "a3", "active": true})"_json}},
      {"Post",
       {R"({"_id": "p1", "title": "One", "authorId": "a1", "score": null, "published": true, "tags": ["a", "b"],
            "meta": {"color": "red", "n": null}})"_json,
        R"({"_id": "p2", "title": "Two", "authorId": "a1", "score": 2.5, "tags": [{"0": "z"}, {"x": 1}, {"x": null}, 7],
            "meta": {"size": 3}})"_json,
        R"({"_id": "p3", "title": "Three", "authorId": "a3", "published": null, "tags": [["n", "m"], "q"], "meta": null})"_json,
        R"({"_id": "p4", "title": "Four", "authorId": "nobody", "published": false})"_json,
        R"({"_id": "p5", "title": null, "published": true, "tags": [],
            "meta": {"color": null, "list": ["x", {"deep": 2}, [{"deep": 3}, 4]]}})"_json,
        R"({"_id": "p6", "title": "Six", "tags": null, "meta": {"color": {"deep": 1}, "0": "zero"}})"_json}},
      {"Comment",
       {R"({"_id": "c1", "postId": "p1", "body": "first", "rating": null})"_json,
        R"({"_id": "c2", "postId": "p1", "body": "second", "rating": 3})"_json,
        R"({"_id": "c3", "postId": "p1", "body": "third"})"_json,
        R"({"_id": "c4", "postId": "p3", "body": null, "rating": 1})"_json,
        R"({"_id": "c5", "postId": "p3"})"_json}},
  };
  return docs;
}

using AgainstDocumentStore = AgainstReference<registry, tables>;

Json query(std::string_view collection, std::string_view gql, const char* params) {
  return blog::aggregate(collection, blog::stages(gql, Json::parse(params)));
}

TEST_P(AgainstDocumentStore, RelatedDocumentsKeepTheirNulls) {
  struct Case {
    const char* collection;
    const char* gql;
    const char* params;
  };
  for (const auto& c : std::vector<Case>{
           // "many": a comment's null rating and null body stay, a missing one stays missing.
           {"posts", "Post(sort: @s) { title comments(sort: @cs) { body rating } }", R"({"s": {"_id": 1}, "cs": {"_id": 1}})"},
           // "one": the author's null age and null name; an unknown author is null.
           {"posts", "Post(sort: @s) { title score published author { name age active } }", R"({"s": {"_id": 1}})"},
           // Nested, and a "one" relation inside a "many" one.
           {"authors", "Author(sort: @s) { name posts(sort: @ps) { title score comments(sort: @cs) { rating } author { age } } }",
            R"({"s": {"_id": 1}, "ps": {"_id": 1}, "cs": {"_id": 1}})"},
           // A paged relation reads its rows through a window: the present list comes along.
           {"posts", "Post(sort: @s) { title comments(sort: @cs, limit: @cl) { body rating } }",
            R"({"s": {"_id": 1}, "cs": {"_id": -1}, "cl": 2})"},
           // A relation that selects every field: whole related documents, nulls included.
           {"authors", "Author(sort: @s) { name mentor }", R"({"s": {"_id": 1}})"},
       }) {
    expect_same(query(c.collection, c.gql, c.params), true);
  }
}

TEST_P(AgainstDocumentStore, JoinsSelectOnlyWhatTheRelationKeeps) {
  auto out = expect_same(query("posts", "Post(sort: @s) { title author { name } }", R"({"s": {"_id": 1}})"), true);
  ASSERT_FALSE(out.rows.empty());
  std::set<std::string> related;
  for (const auto& [key, value] : out.rows.front().items()) {
    if (key.starts_with("author_")) related.insert(key);
  }
  // The related "_id" and present list for restoration, the selected name: no age, meta, mentorId...
  EXPECT_EQ(Json(related).dump(), R"(["author_0__id","author_0__present","author_0_name"])");
}

TEST_P(AgainstDocumentStore, GroupKeysLeaveOutMissingFields) {
  for (const auto& [gql, params] : std::vector<std::pair<const char*, const char*>>{
           {"Post(group: @g, sort: @s) { authorId published n }",
            R"({"g": {"by": ["authorId", "published"], "agg": {"n": {"$count": "*"}}}, "s": {"authorId": 1, "published": 1}})"},
           {"Post(group: @g, sort: @s) { published n }",
            R"({"g": {"by": ["published"], "agg": {"n": {"$count": "*"}}}, "s": {"published": 1}})"},
       }) {
    expect_same(query("posts", gql, params), true);
  }
  // A raw $group over two keys: null and missing make two groups, the missing key left out of "_id".
  expect_same(blog::aggregate("posts", R"([{"$group": {"_id": {"a": "$authorId", "p": "$published"}, "n": {"$sum": 1}}}])"_json),
              false);
}

TEST_P(AgainstDocumentStore, GroupWithoutKeysKeepsItsNullId) {
  for (const char* pipeline : {
           R"([{"$group": {"_id": null, "n": {"$sum": 1}, "best": {"$max": "$score"}}}])",
           R"([{"$match": {"published": true}}, {"$group": {"_id": null, "n": {"$sum": 1}}}, {"$project": {"n": 1}}])",
           R"([{"$group": {"_id": null, "n": {"$sum": 1}}}, {"$project": {"_id": 0, "n": 1}}])",
           // No input, no group: a $group alone gives no document.
           R"([{"$match": {"title": "none"}}, {"$group": {"_id": null, "n": {"$sum": 1}}}])",
       }) {
    expect_same(blog::aggregate("posts", Json::parse(pipeline)), false);
  }
  // The builder's grouped query without keys still gives its row for no input.
  expect_same(query("posts", "Post(group: @g, condition: @c) { n }", R"({"g": {"agg": {"n": {"$count": "*"}}}, "c": {"title": "none"}})"),
              false);
}

TEST_P(AgainstDocumentStore, NamesWithoutAColumnAreLeftOut) {
  struct Case {
    const char* kind;
    const char* extra;
  };
  for (const auto& c : std::vector<Case>{
           // An undeclared dependency, a path below a scalar field, a path through a relation.
           {"find", R"({"filter": {}, "projection": {"title": 1, "nosuch": 1, "score.x": 1, "author.name": 1}})"},
           {"aggregate", R"({"pipeline": [{"$sort": {"nosuch": 1, "_id": -1}}, {"$project": {"title": 1, "nosuch": 1}}]})"},
           {"aggregate", R"({"pipeline": [{"$lookup": {"as": "comments", "from": "comments", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                              "pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$rel__id"]}}}, {"$sort": {"nosuch": 1, "_id": 1}},
                                           {"$project": {"_id": 1, "body": 1, "nosuch": 1, "post.title": 1}}]}},
                            {"$sort": {"_id": 1}}, {"$project": {"_id": 1, "comments": 1, "author.name": 1}}]})"},
       }) {
    Json command = blog::aggregate("posts", Json::array());
    command["kind"] = c.kind;
    command.erase("pipeline");
    const Json extra = Json::parse(c.extra);
    for (const auto& [key, value] : extra.items()) command[key] = value;
    auto out = expect_same(command, std::string(c.kind) == "aggregate");
    EXPECT_EQ(out.warnings.dump(), "[]") << c.extra;
  }
}

// A find or aggregate over the posts, written as its kind and arguments.
Json posts(const char* text) {
  Json command = blog::aggregate("posts", Json::array());
  command.erase("pipeline");
  const Json given = Json::parse(text);
  for (const auto& [key, value] : given.items()) command[key] = value;
  return command;
}

TEST_P(AgainstDocumentStore, ProjectedPathsKeepWhatTheDocumentStoreKeeps) {
  for (const char* text : {
           // No "meta" and a null "meta" give no key; an object without the key an empty one.
           R"({"kind": "find", "filter": {}, "projection": {"meta.color": 1}})",
           // Two paths of one column, a null that is there, a path below a value that is no object.
           R"({"kind": "find", "filter": {}, "projection": {"title": 1, "meta.color": 1, "meta.n": 1, "meta.size.x": 1}})",
           // Along arrays: each object element keeps its key, other elements are dropped.
           R"({"kind": "find", "filter": {}, "projection": {"tags.x": 1}})",
           R"({"kind": "find", "filter": {}, "projection": {"meta.list.deep": 1, "meta.color.deep": 1}})",
           // A digit key of an object column is its key.
           R"({"kind": "find", "filter": {}, "projection": {"meta.0": 1}})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"_id": 1}}, {"$project": {"meta.color": 1, "tags.x": 1}}]})",
       }) {
    expect_same(posts(text), std::string(text).find("aggregate") != std::string::npos);
  }
}

TEST_P(AgainstDocumentStore, DigitSegmentsReadAsTheDocumentStoreReadsThem) {
  for (const char* text : {
           // A first digit segment of an array column is a position.
           R"({"kind": "find", "filter": {"tags.0": "a"}, "projection": {"title": 1}})",
           R"({"kind": "find", "filter": {"tags.0": "z"}, "projection": {"title": 1}})",
           R"({"kind": "find", "filter": {"tags.1": {"$exists": false}}, "projection": {"title": 1}})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"tags.0": -1, "_id": 1}}, {"$project": {"title": 1}}]})",
           // A first digit segment of an object column is a key.
           R"({"kind": "find", "filter": {"meta.0": "zero"}, "projection": {"title": 1}})",
       }) {
    expect_same(posts(text), std::string(text).find("aggregate") != std::string::npos);
  }
  // Below the first level the level above may be an array (a position there) or an object (a key):
  // PostgreSQL reads either; the "$" paths of SQLite and MariaDB only one, so they refuse.
  for (const char* text : {
           R"({"kind": "find", "filter": {"meta.list.0": "x"}, "projection": {"title": 1}})",
           R"({"kind": "aggregate", "pipeline": [{"$sort": {"meta.list.0": 1, "_id": 1}}, {"$project": {"title": 1}}]})",
       }) {
    if (GetParam() == std::string("postgres")) {
      expect_same(posts(text), std::string(text).find("aggregate") != std::string::npos);
      continue;
    }
    auto out = harness::run(*conn_, registry(), posts(text));
    ASSERT_FALSE(out) << text;
    EXPECT_NE(out.error().find("\"meta.list.0\" 的 JSON 路径段 \"0\" 是数字"), std::string::npos) << out.error();
  }
}

TEST_P(AgainstDocumentStore, PathsTheServersCannotReadAsTheDocumentStoreAreRefused) {
  struct Case {
    const char* command;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           // Positions in a projection: the document store keeps them unlike any key.
           {R"({"kind": "find", "filter": {}, "projection": {"tags.0": 1}})", "投影字段 \"tags.0\" 的 JSON 路径段 \"0\""},
           {R"({"kind": "find", "filter": {}, "projection": {"meta.list.0": 1}})", "投影字段 \"meta.list.0\""},
           // A key of an array column's elements: the document store walks every element.
           {R"({"kind": "find", "filter": {"tags.x": 1}, "projection": {"title": 1}})", "非数字段 \"x\" 进入数组字段的元素"},
           {R"({"kind": "aggregate", "pipeline": [{"$sort": {"tags.x": 1}}]})", "非数字段 \"x\""},
       }) {
    auto out = harness::run(*conn_, registry(), posts(c.command));
    ASSERT_FALSE(out) << c.command;
    EXPECT_NE(out.error().find(c.message), std::string::npos) << out.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AgainstDocumentStore, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param == std::string("mysql") ? "mariadb" : info.param); });

}  // namespace
}  // namespace quarnel::sql
