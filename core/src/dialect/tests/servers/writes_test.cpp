// Inserts, updates, upserts and deletes run on real SQLite, PostgreSQL and MariaDB: the rows written,
// the present lists kept exact, the documents handed back, and no other row touched.
#include <gtest/gtest.h>

#include "dialect/dialect.hpp"
#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "server_fixture.hpp"

namespace quarnel::sql {
namespace {

// The error each database gives for a second row with the same unique key.
::testing::AssertionResult is_duplicate_key(const std::string& outcome) {
  for (const char* text : {"UNIQUE constraint failed", "duplicate key value", "Duplicate entry"}) {
    if (outcome.find(text) != std::string::npos) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not a duplicate-key error: " << outcome;
}

class ServerWrites : public OnServer {
 protected:
  void SetUp() override { open({{"User", {}}, {"Hostile", {}}, {"Account", accounts()}}); }

  // Runs a write; the documents it hands back, or the error.
  std::string write(const char* kind, const char* collection, const Json& extra) {
    auto out = run(command(kind, collection, extra));
    return out ? out->docs.dump() : out.error();
  }

  // Every document of the collection, as a find rebuilds them.
  std::string all(const char* collection) {
    auto out = run(command("find", collection, {{"filter", nullptr}}));
    return out ? out->docs.dump() : out.error();
  }

  // The stored present lists, "_id=list" in id order.
  std::string present_lists(const char* model) {
    const Schema& schema = **registry().get(model);
    const Dialect& d = dialect_of(conn_->backend());
    auto rows = conn_->query("SELECT " + d.quote_ident("_id") + ", __present FROM " +
                                 d.qualified_table(schema.namespace_, schema.collection) + " ORDER BY 1",
                             {});
    if (!rows) return rows.error();
    std::string out;
    for (const auto& row : *rows) out += row.at("_id").get<std::string>() + "=" + row.at("__present").dump() + " ";
    return out;
  }
};

TEST_P(ServerWrites, InsertedDocumentsReadBackAsTheHandSeededOnes) {
  Json docs = Json::array();
  for (Json doc : users()) {
    doc.erase("undeclared");  // a key without a column is refused, never left out
    docs.push_back(std::move(doc));
  }
  ASSERT_EQ(write("insertMany", "users", {{"docs", docs}}), "[]");
  std::string expected = "[";
  for (const auto& [id, doc] : restored_users()) expected += (expected.size() > 1 ? "," : "") + doc;
  EXPECT_EQ(all("users"), expected + "]");
  EXPECT_EQ(write("insertOne", "users", {{"doc", users()[3]}}),
            "字段 \"undeclared\" 在表 users 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃");
}

TEST_P(ServerWrites, UpdatesKeepThePresentListExact) {
  Json by_id = {{"_id", "a2"}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write("updateMany", "accounts", {{"filter", by_id}, {"update", {{"$set", {{"name", "B" + std::to_string(i)}}}}}}), "[]");
  }
  EXPECT_EQ(present_lists("Account"), R"(a1=",_id,active,age,email,name,tags," a2=",_id,age,email,name," )");
  ASSERT_EQ(write("updateMany", "accounts",
                  {{"filter", by_id}, {"update", R"({"$set": {"tags": [1, {"x": null}]}, "$unset": {"age": 1}})"_json}}),
            "[]");
  EXPECT_EQ(present_lists("Account"), R"(a1=",_id,active,age,email,name,tags," a2=",_id,email,name,tags," )");
  ASSERT_EQ(write("updateMany", "accounts", {{"filter", by_id}, {"update", R"({"$inc": {"age": 5}})"_json}}), "[]");
  ASSERT_EQ(write("updateMany", "accounts", {{"filter", by_id}, {"update", R"({"$inc": {"age": 5}})"_json}}), "[]");
  EXPECT_EQ(present_lists("Account"), R"(a1=",_id,active,age,email,name,tags," a2=",_id,email,name,tags,age," )");
  EXPECT_EQ(all("accounts"),
            R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"Ann","tags":["a"]},)"
            R"({"_id":"a2","age":10,"email":"bob@x","name":"B2","tags":[1,{"x":null}]}])");
  ASSERT_EQ(write("updateMany", "accounts", {{"filter", by_id}, {"update", R"({"$unset": {"age": 1, "tags": 1}})"_json}}),
            "[]");
  EXPECT_EQ(all("accounts"),
            R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"Ann","tags":["a"]},)"
            R"({"_id":"a2","email":"bob@x","name":"B2"}])");
  auto exists = run(command("find", "accounts", {{"filter", R"({"age": {"$exists": false}})"_json}}));
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_EQ(harness::ids(exists->docs), std::vector<std::string>{"a2"});
}

TEST_P(ServerWrites, FindOneAndUpdateHandsBackEveryMatchedRow) {
  EXPECT_EQ(write("findOneAndUpdate", "accounts",
                  {{"filter", R"({"age": {"$gte": 20}})"_json}, {"update", R"({"$set": {"active": false}})"_json},
                   {"options", {{"returnDocument", "after"}}}}),
            R"([{"_id":"a1","active":false,"age":30,"email":"ann@x","name":"Ann","tags":["a"]},)"
            R"({"_id":"a2","active":false,"age":20,"email":"bob@x","name":"Bob"}])");
  // A filter on the field the update changes: the changed row comes back on every backend, the read
  // after the write on MySQL and MariaDB included, and a row that already holds the written value does not.
  EXPECT_EQ(write("findOneAndUpdate", "accounts",
                  {{"filter", R"({"name": "Bob"})"_json}, {"update", R"({"$set": {"name": "Rob"}})"_json}}),
            R"([{"_id":"a2","active":false,"age":20,"email":"bob@x","name":"Rob"}])");
  EXPECT_EQ(write("findOneAndUpdate", "accounts",
                  {{"filter", R"({"name": "Ann"})"_json}, {"update", R"({"$set": {"name": "Rob"}})"_json}}),
            R"([{"_id":"a1","active":false,"age":30,"email":"ann@x","name":"Rob","tags":["a"]}])");
}

TEST_P(ServerWrites, UpsertTouchesOnlyTheKeyedRow) {
  auto upsert = [&](const char* filter, const char* update) {
    return write("findOneAndUpdate", "accounts",
                 {{"filter", Json::parse(filter)}, {"update", Json::parse(update)}, {"options", {{"upsert", true}}}});
  };
  EXPECT_EQ(upsert(R"({"$or": [{"_id": "a3"}, {"email": "cy@x"}]})",
                   R"({"$set": {"name": "Cy"}, "$setOnInsert": {"email": "cy@x"}})"),
            R"([{"_id":"a3","email":"cy@x","name":"Cy"}])");
  EXPECT_EQ(upsert(R"({"_id": "a1"})", R"({"$set": {"name": "Ann2"}, "$setOnInsert": {"age": 99}})"),
            R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"Ann2","tags":["a"]}])");
  EXPECT_EQ(upsert(R"({"email": "bob@x"})", R"({"$set": {"age": 21}, "$setOnInsert": {"_id": "a9"}})"),
            R"([{"_id":"a2","age":21,"email":"bob@x","name":"Bob"}])");
  // A new key whose other unique value belongs to another row: the database refuses, nothing changes.
  EXPECT_TRUE(is_duplicate_key(upsert(R"({"_id": "a4"})", R"({"$set": {"name": "D"}, "$setOnInsert": {"email": "bob@x"}})")));
  EXPECT_EQ(all("accounts"),
            R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"Ann2","tags":["a"]},)"
            R"({"_id":"a2","age":21,"email":"bob@x","name":"Bob"},)"
            R"({"_id":"a3","email":"cy@x","name":"Cy"}])");
  EXPECT_EQ(present_lists("Account"),
            R"(a1=",_id,active,age,email,tags,name," a2=",_id,email,name,age," a3=",_id,email,name," )");
}

// A document written by id replaces the row with that id whole, as the document store replaces the
// document: no column keeps a value of the old row. (The archive of a removal writes this way.)
// An upsert changes the keyed row only where its whole condition holds; where the row is there and
// the condition does not hold (a value differs, or the column is NULL), the document store finds no
// document, inserts one and meets the unique key: here too the database's duplicate-key error comes
// back and nothing changes.
TEST_P(ServerWrites, UpsertNeverChangesARowItsConditionDoesNotMatch) {
  QUARNEL_REQUIRE_MINGO();
  // The document store's side: which seeded documents each condition selects.
  auto selected = [&](const char* filter) {
    auto docs = ::quarnel::testing::mingo::aggregate({{"accounts", accounts()}}, "accounts", Json::array({{{"$match", Json::parse(filter)}}}));
    return docs ? harness::ids(*docs) : std::vector<std::string>{docs.error()};
  };
  auto upsert = [&](const char* filter, const char* update) {
    return write("findOneAndUpdate", "accounts",
                 {{"filter", Json::parse(filter)}, {"update", Json::parse(update)}, {"options", {{"upsert", true}}}});
  };
  const char* set_age = R"({"$set": {"age": 99}, "$setOnInsert": {"_id": "a9"}})";
  for (const char* filter : {R"({"email": "ann@x", "name": "Zed"})", R"({"email": "bob@x", "active": true})",
                             R"({"$and": [{"email": "ann@x"}, {"age": 31}]})",
                             R"({"email": "ann@x", "$or": [{"name": "Zed"}, {"age": {"$gt": 50}}]})"}) {
    EXPECT_EQ(selected(filter), std::vector<std::string>{}) << filter;
    EXPECT_TRUE(is_duplicate_key(upsert(filter, set_age))) << filter;
  }
  EXPECT_EQ(all("accounts"), R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"Ann","tags":["a"]},)"
                             R"({"_id":"a2","age":20,"email":"bob@x","name":"Bob"}])");
  // Where the whole condition holds the keyed row is updated, even when the update changes what the
  // condition tests; a key that is not there yet inserts.
  EXPECT_EQ(selected(R"({"email": "ann@x", "$or": [{"name": "Zed"}, {"age": {"$lt": 50}}]})"), std::vector<std::string>{"a1"});
  EXPECT_EQ(selected(R"({"email": "bob@x", "name": "Bob"})"), std::vector<std::string>{"a2"});
  EXPECT_EQ(upsert(R"({"email": "ann@x", "$or": [{"name": "Zed"}, {"age": {"$lt": 50}}]})",
                   R"({"$set": {"age": 99}, "$setOnInsert": {"_id": "a9"}})"),
            R"([{"_id":"a1","active":true,"age":99,"email":"ann@x","name":"Ann","tags":["a"]}])");
  EXPECT_EQ(upsert(R"({"email": "bob@x", "name": "Bob"})", R"({"$set": {"name": "Rob"}, "$setOnInsert": {"_id": "a9"}})"),
            R"([{"_id":"a2","age":20,"email":"bob@x","name":"Rob"}])");
  EXPECT_EQ(upsert(R"({"email": "cy@x", "name": "Cy"})", R"({"$set": {"age": 1}, "$setOnInsert": {"_id": "a3"}})"),
            R"([{"_id":"a3","age":1,"email":"cy@x","name":"Cy"}])");
  EXPECT_EQ(present_lists("Account"),
            R"(a1=",_id,active,email,name,tags,age," a2=",_id,age,email,name," a3=",_id,age,email,name," )");
}

// Keys compare byte for byte, as the document store compares them: "k ", "K" and "k" are three
// documents to every upsert, by id or by another unique key, and each is found again by its own key.
TEST_P(ServerWrites, UpsertKeysCompareExactly) {
  QUARNEL_REQUIRE_MINGO();
  auto upsert = [&](const char* filter, const char* update) {
    return write("findOneAndUpdate", "accounts",
                 {{"filter", Json::parse(filter)}, {"update", Json::parse(update)}, {"options", {{"upsert", true}}}});
  };
  ASSERT_EQ(write("insertMany", "accounts", {{"docs", R"([{"_id": "k", "name": "plain"}])"_json}}), "[]");
  EXPECT_EQ(write("insertMany", "accounts",
                  {{"docs", R"([{"_id": "k ", "name": "spaced"}, {"_id": "K", "name": "upper"}])"_json}, {"upsertById", true}}),
            "[]");
  EXPECT_EQ(upsert(R"({"_id": "k  "})", R"({"$set": {"name": "two spaces"}})"), R"([{"_id":"k  ","name":"two spaces"}])");
  EXPECT_EQ(upsert(R"({"_id": "K"})", R"({"$set": {"age": 1}})"), R"([{"_id":"K","age":1,"name":"upper"}])");
  EXPECT_EQ(upsert(R"({"email": "bob@x "})", R"({"$set": {"age": 2}, "$setOnInsert": {"_id": "b2"}})"),
            R"([{"_id":"b2","age":2,"email":"bob@x "}])");
  EXPECT_EQ(upsert(R"({"email": "BOB@x"})", R"({"$set": {"age": 3}, "$setOnInsert": {"_id": "b3"}})"),
            R"([{"_id":"b3","age":3,"email":"BOB@x"}])");
  EXPECT_EQ(upsert(R"({"email": "bob@x"})", R"({"$set": {"age": 21}, "$setOnInsert": {"_id": "b4"}})"),
            R"([{"_id":"a2","age":21,"email":"bob@x","name":"Bob"}])");
  // In the order the harness lists documents.
  std::vector<Json> expected{
      R"({"_id": "K", "age": 1, "name": "upper"})"_json,
      R"({"_id": "a1", "active": true, "age": 30, "email": "ann@x", "name": "Ann", "tags": ["a"]})"_json,
      R"({"_id": "a2", "age": 21, "email": "bob@x", "name": "Bob"})"_json,
      R"({"_id": "b2", "age": 2, "email": "bob@x "})"_json,
      R"({"_id": "b3", "age": 3, "email": "BOB@x"})"_json,
      R"({"_id": "k", "name": "plain"})"_json,
      R"({"_id": "k ", "name": "spaced"})"_json,
      R"({"_id": "k  ", "name": "two spaces"})"_json,
  };
  EXPECT_EQ(all("accounts"), Json(expected).dump());
  // Each key finds its own row alone, as on the document store.
  for (const char* filter : {R"({"_id": "k"})", R"({"_id": "k "})", R"({"_id": {"$in": ["K", "k  "]}})",
                             R"({"email": "bob@x"})", R"({"email": {"$gt": "bob@x"}})"}) {
    auto docs = ::quarnel::testing::mingo::aggregate({{"accounts", expected}}, "accounts", Json::array({{{"$match", Json::parse(filter)}}}));
    ASSERT_TRUE(docs) << docs.error();
    auto found = run(command("find", "accounts", {{"filter", Json::parse(filter)}}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(harness::join(harness::ids(found->docs)), harness::join(harness::ids(*docs))) << filter;
  }
}

// The columns a write hands back follow the projection the planner writes for a context: what the
// writer may not read never leaves the database, whether RETURNING or the read-back carries the row.
TEST_P(ServerWrites, WritesHandBackOnlyTheProjectedColumns) {
  auto find_one_and_update = [&](const char* filter, const char* update, const char* options) {
    return write("findOneAndUpdate", "accounts",
                 {{"filter", Json::parse(filter)}, {"update", Json::parse(update)}, {"options", Json::parse(options)}});
  };
  EXPECT_EQ(find_one_and_update(R"({"_id": "a1"})", R"({"$set": {"name": "A"}})", R"({"projection": {"age": 0, "email": 0}})"),
            R"([{"_id":"a1","active":true,"name":"A","tags":["a"]}])");
  EXPECT_EQ(find_one_and_update(R"({"_id": "a2"})", R"({"$set": {"name": "B"}})",
                                R"({"upsert": true, "projection": {"_id": 1}})"),
            R"([{"_id":"a2"}])");
  EXPECT_EQ(find_one_and_update(R"({"_id": "a3"})", R"({"$set": {"name": "C", "age": 3}})",
                                R"({"upsert": true, "projection": {"name": 1}})"),
            R"([{"_id":"a3","name":"C"}])");
  EXPECT_EQ(all("accounts"), R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"A","tags":["a"]},)"
                             R"({"_id":"a2","age":20,"email":"bob@x","name":"B"},)"
                             R"({"_id":"a3","age":3,"name":"C"}])");
}

// A key that no statement could write: refused before any statement, whatever the backend.
TEST_P(ServerWrites, KeyedUpsertWithoutAnIdIsRefusedBeforeAnyStatement) {
  EXPECT_EQ(write("findOneAndUpdate", "accounts",
                  {{"filter", R"({"email": "bob@x"})"_json}, {"update", R"({"$set": {"age": 5}})"_json},
                   {"options", {{"upsert", true}}}}),
            "upsert 插入的新行没有 _id：条件与 $setOnInsert 都没有给出 _id，SQL 表不会生成它。请由 Host 提供 _id"
            "（在 upsert 数据中给出 \"_id\"，或为模型设置 idPrefix 并传入 new_id）");
  // The row is handed back alone, never the other rows an "$or" of the condition names.
  EXPECT_EQ(write("findOneAndUpdate", "accounts",
                  {{"filter", R"({"$or": [{"_id": "a1"}, {"email": "bob@x"}]})"_json},
                   {"update", R"({"$set": {"age": 31}})"_json}, {"options", {{"upsert", true}}}}),
            R"([{"_id":"a1","active":true,"age":31,"email":"ann@x","name":"Ann","tags":["a"]}])");
  EXPECT_EQ(all("accounts"), R"([{"_id":"a1","active":true,"age":31,"email":"ann@x","name":"Ann","tags":["a"]},)"
                             R"({"_id":"a2","age":20,"email":"bob@x","name":"Bob"}])");
}

// The owner-narrowed condition of a writer admitted only as creator: its own row is updated, a new
// key is inserted as its own, and another user's row (or one without an owner) is never touched.
TEST_P(ServerWrites, CreatorOnlyUpsertTouchesOnlyItsOwnRow) {
  ASSERT_EQ(write("insertMany", "users", {{"docs", R"([{"_id": "u1", "name": "Ann", "createdBy": "sys"},
                                                      {"_id": "u7", "name": "Name", "createdBy": null},
                                                      {"_id": "m1", "name": "Mine", "createdBy": "me"}])"_json}}),
            "[]");
  auto upsert = [&](const char* id, const char* name) {
    Json filter = {{"$and", Json::array({{{"_id", id}}, {{"createdBy", "me"}}})}};
    Json update = {{"$set", {{"name", name}}}, {"$setOnInsert", {{"createdBy", "me"}, {"createdAt", 2.5}}}};
    return write("findOneAndUpdate", "users", {{"filter", filter}, {"update", update}, {"options", {{"upsert", true}}}});
  };
  EXPECT_EQ(upsert("m1", "Mine2"), R"([{"_id":"m1","createdBy":"me","name":"Mine2"}])");
  EXPECT_EQ(upsert("n1", "New"), R"([{"_id":"n1","createdAt":2.5,"createdBy":"me","name":"New"}])");
  for (const char* other : {"u1", "u7"}) {
    EXPECT_TRUE(is_duplicate_key(upsert(other, "Stolen"))) << other;
  }
  EXPECT_EQ(all("users"), R"([{"_id":"m1","createdBy":"me","name":"Mine2"},)"
                          R"({"_id":"n1","createdAt":2.5,"createdBy":"me","name":"New"},)"
                          R"({"_id":"u1","createdBy":"sys","name":"Ann"},)"
                          R"({"_id":"u7","createdBy":null,"name":"Name"}])");
}

TEST_P(ServerWrites, InsertManyByIdReplacesOnlyRowsWithTheSameId) {
  ASSERT_EQ(write("insertMany", "accounts",
                  {{"docs", R"([{"_id": "x", "name": "old", "age": 7, "tags": [1], "meta": {"k": 1}, "active": true}])"_json}}),
            "[]");
  EXPECT_EQ(write("insertMany", "accounts",
                  {{"docs", R"([{"_id": "a1", "name": "A1", "age": null}, {"_id": "a5", "name": "E", "email": "e@x"},
                               {"_id": "x", "name": "new"}])"_json},
                   {"upsertById", true}}),
            "[]");
  EXPECT_EQ(all("accounts"),
            R"([{"_id":"a1","age":null,"name":"A1"},)"
            R"({"_id":"a2","age":20,"email":"bob@x","name":"Bob"},)"
            R"({"_id":"a5","email":"e@x","name":"E"},)"
            R"({"_id":"x","name":"new"}])");
  // Every column of a replaced row is rewritten: nothing of the old row answers a condition either.
  auto old_values = run(command("find", "accounts", {{"filter", R"({"$or": [{"age": 7}, {"tags": 1}, {"active": true}, {"email": "ann@x"}]})"_json}}));
  ASSERT_TRUE(old_values) << old_values.error();
  EXPECT_EQ(old_values->docs.dump(), "[]");
  EXPECT_TRUE(is_duplicate_key(
      write("insertMany", "accounts", {{"docs", R"([{"_id": "a6", "email": "bob@x"}])"_json}, {"upsertById", true}})));
  EXPECT_EQ(present_lists("Account"),
            R"(a1=",_id,age,name," a2=",_id,age,email,name," a5=",_id,email,name," x=",_id,name," )");
}

TEST_P(ServerWrites, DeleteRemovesExactlyWhatTheFilterSelects) {
  EXPECT_EQ(write("deleteMany", "accounts", {{"filter", R"({"$nor": [{}, {"age": 20}]})"_json}}), "[]");
  EXPECT_EQ(write("deleteMany", "accounts", {{"filter", R"({"name": {}})"_json}}),
            "字段 t." + dialect_of(conn_->backend()).quote_ident("name") +
                " 的条件是空的操作符对象：文档存储按「等于空对象」比较，SQL 侧无法如实翻译，该条件未生效");
  EXPECT_EQ(write("deleteMany", "accounts", {{"filter", R"({"tags": {"$ne": "a"}})"_json}}), "[]");
  EXPECT_EQ(all("accounts"), R"([{"_id":"a1","active":true,"age":30,"email":"ann@x","name":"Ann","tags":["a"]}])");
  EXPECT_EQ(write("deleteMany", "accounts", {{"filter", nullptr}}), "[]");
  EXPECT_EQ(all("accounts"), "[]");
}

TEST_P(ServerWrites, HostileKeysInWrites) {
  ASSERT_EQ(write("insertOne", "hostile",
                  {{"doc", R"({"_id": "h1", "it's": "q", "per%cent": null, "back\\slash": "b", "we\"ird": "w", "obj": {"a'b": 1}})"_json}}),
            "[]");
  ASSERT_EQ(write("insertOne", "hostile", {{"doc", R"({"_id": "h2", "perXcent": "x", "underXscore": "y"})"_json}}), "[]");
  ASSERT_EQ(write("updateMany", "hostile",
                  {{"filter", R"({"it's": "q"})"_json},
                   {"update", R"({"$set": {"under_score": "u", "back\\slash": "b2"}, "$unset": {"per%cent": 1}})"_json}}),
            "[]");
  EXPECT_EQ(present_lists("Hostile"),
            R"(h1=",_id,it's,obj,we\"ird,back\\slash,under_score," h2=",_id,perXcent,underXscore," )");
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{{R"({"under_score": {"$exists": true}})", {"h1"}},
                                         {R"({"underXscore": {"$exists": true}})", {"h2"}},
                                         {R"({"per%cent": {"$exists": true}})", {}},
                                         {R"({"perXcent": {"$exists": true}})", {"h2"}},
                                         {R"({"back\\slash": "b2"})", {"h1"}},
                                         {R"({"obj.a'b": 1})", {"h1"}}}) {
    auto found = run(command("find", "hostile", {{"filter", Json::parse(c.filter)}}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(harness::ids(found->docs), c.ids) << c.filter;
  }
  EXPECT_EQ(write("updateMany", "hostile", {{"update", R"({"$set": {"a,b": 1}})"_json}}),
            "字段 \"a,b\" 在表 hostile 中没有对应的列（既不是 _id 也不是已声明字段），拒绝静默丢弃");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerWrites, ::testing::Values("sqlite", "postgres", "mysql"), backend_test_name);

}  // namespace
}  // namespace quarnel::sql
