// Writes run on real SQLite, PostgreSQL and MariaDB and compared with what the document store makes of
// the same write on the same documents (the mingo evaluator): the table read back afterwards holds the
// store's documents, nulls and missing keys as the store keeps them. A write the SQL side refuses is
// refused before any statement: the table is left as it was.
#include <gtest/gtest.h>

#include <set>

#include "../fixture.hpp"
#include "harness.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "reference.hpp"

namespace quarnel::sql {
namespace {

using namespace nlohmann::literals;

const Registry& registry() {
  static const Registry reg = testing::registry_of({
      R"({"name": "Item", "collection": "items", "timestamps": false,
          "fields": {"name": "string", "n": "int", "ok": "boolean", "tags": "array", "meta": "object"}})"_json,
  });
  return reg;
}

const std::vector<Json>& seeded() {
  static const std::vector<Json> docs{
      R"({"_id": "a", "name": "Ann", "n": 1, "ok": true, "tags": ["x"], "meta": {"k": 1, "secret": "s"}})"_json,
  };
  return docs;
}

// The write as the document store is asked for it: an update by its filter ("updateMany" on every
// document it matches, "findOneAndUpdate" on one, inserting when "upsert" is set), or a batch by id as
// one replacement upsert per document, in order.
Json store_write(const Json& command) {
  const std::string kind = command.at("kind");
  if (kind == "insertMany") {
    Json writes = Json::array();
    for (const Json& doc : command.at("docs")) {
      writes.push_back({{"filter", {{"_id", doc.at("_id")}}}, {"update", doc}, {"upsert", true}});
    }
    return writes;
  }
  const Json options = command.value("options", Json::object());
  return {{"filter", command.value("filter", Json::object())},
          {"update", command.at("update")},
          {"upsert", options.value("upsert", false)},
          {"multi", kind == "updateMany"}};
}

Json command_of(Json extra) {
  Json cmd{{"collection", "items"}, {"source", "default"}, {"namespace", nullptr}};
  for (auto& [key, value] : extra.items()) cmd[key] = std::move(value);
  return cmd;
}

class ServerWriteAgreement : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_MINGO();
  }

  // A fresh table holding `docs`.
  void seed(const std::vector<Json>& docs) {
    auto conn = harness::connect(*Backend::parse(GetParam()));
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::move(*conn);
    auto done = harness::create_and_seed(*conn_, **registry().get("Item"), docs);
    ASSERT_TRUE(done) << done.error();
    docs_ = docs;
  }

  // Every document of the table, as a find rebuilds them, in "_id" order.
  std::string table() {
    auto out = harness::run(*conn_, registry(), command_of({{"kind", "find"}, {"filter", nullptr}}));
    return out ? reference::comparable(out->docs).dump() : out.error();
  }

  // The documents the store holds after the write, or its complaint.
  std::string store_after(const Json& command) {
    auto docs = reference::after_write(registry(), {{"Item", docs_}}, "Item", store_write(command));
    return docs ? reference::comparable(*docs).dump() : docs.error();
  }

  // The write's documents handed back, or its error.
  std::string write(const Json& command) {
    auto out = harness::run(*conn_, registry(), command);
    return out ? out->docs.dump() : out.error();
  }

  // Runs the write on the server and on the store over the same documents; both tables must agree.
  void expect_agreement(const std::vector<Json>& docs, const Json& command) {
    seed(docs);
    const std::string written = write(command);
    ASSERT_TRUE(written.starts_with("[")) << "the server refused: " << written << "\n" << command.dump();
    const std::string expected = store_after(command);
    ASSERT_TRUE(expected.starts_with("[")) << expected << "\n" << command.dump();
    EXPECT_EQ(table(), expected) << command.dump();
  }

  // A write the SQL side refuses with `message` before any statement: the table is left as seeded.
  void expect_refusal(const std::vector<Json>& docs, const Json& command, const std::string& message) {
    seed(docs);
    const std::string before = table();
    EXPECT_EQ(write(command), message) << command.dump();
    EXPECT_EQ(table(), before) << command.dump();
  }

  // A write the store refuses: refused here too, before any statement.
  void expect_both_refuse(const std::vector<Json>& docs, const Json& command) {
    seed(docs);
    const std::string before = table();
    EXPECT_FALSE(write(command).starts_with("[")) << command.dump();
    EXPECT_EQ(table(), before) << command.dump();
    EXPECT_FALSE(store_after(command).starts_with("[")) << command.dump();
  }

  // What a findOneAndUpdate hands back on the store's side: the documents its filter matched before
  // the write, as they are after it (the SQL side updates every matched row, so the store updates
  // every matched document), through the command's projection; in "_id" order.
  std::string store_handed_back(const Json& command) {
    auto matched = reference::answer(registry(), {{"Item", docs_}},
                                     command_of({{"kind", "find"}, {"filter", command.at("filter")}}));
    if (!matched) return matched.error();
    std::set<std::string> ids;
    for (const Json& doc : *matched) ids.insert(doc.at("_id").get<std::string>());
    Json every_match = command;
    every_match["kind"] = "updateMany";
    auto after = reference::after_write(registry(), {{"Item", docs_}}, "Item", store_write(every_match));
    if (!after) return after.error();
    std::vector<Json> updated;
    for (Json& doc : *after) {
      if (ids.contains(doc.at("_id").get<std::string>())) updated.push_back(std::move(doc));
    }
    Json shown = command_of({{"kind", "find"}, {"filter", nullptr}});
    const Json options = command.value("options", Json::object());
    if (options.contains("projection")) shown["projection"] = options.at("projection");
    auto handed = reference::answer(registry(), {{"Item", std::move(updated)}}, shown);
    return handed ? reference::by_id(reference::comparable(std::move(*handed))).dump() : handed.error();
  }

  std::unique_ptr<db::Connection> conn_;
  std::vector<Json> docs_;
};

// "$set" to null writes null: the key stays with a null value, as the store keeps it, on every road
// that writes one (an update of many, of one, both branches of an upsert).
TEST_P(ServerWriteAgreement, SetToNullWritesNull) {
  for (const char* extra : {
           R"({"kind": "updateMany", "filter": {}, "update": {"$set": {"name": null, "n": 5}}})",
           R"({"kind": "updateMany", "filter": {"_id": "a"}, "update": {"$set": {"tags": null, "meta": null, "ok": null}}})",
           R"({"kind": "updateMany", "filter": {"_id": "a"}, "update": {"$set": {"name": null}}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$set": {"name": null, "n": 2}}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$set": {"name": null}},
               "options": {"upsert": true}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "a", "n": 1}, "update": {"$set": {"name": null, "n": 7}},
               "options": {"upsert": true}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "b"}, "update": {"$set": {"name": null, "n": 2}},
               "options": {"upsert": true}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "b"}, "update": {"$set": {"n": 2}, "$setOnInsert": {"meta": null}},
               "options": {"upsert": true}})",
       }) {
    expect_agreement(seeded(), command_of(Json::parse(extra)));
  }
}

// An upsert that inserts builds its row as the store builds the document: the condition's equalities,
// then "$setOnInsert", then "$set" over them.
TEST_P(ServerWriteAgreement, UpsertAppliesItsOperatorsOverTheCondition) {
  for (const char* extra : {
           R"({"filter": {"_id": "k1", "name": "old"}, "update": {"$set": {"name": "new"}}})",
           R"({"filter": {"_id": "k1", "n": 1}, "update": {"$set": {"ok": true}, "$setOnInsert": {"n": 2}}})",
           R"({"filter": {"$and": [{"_id": "k1"}, {"name": "old"}]}, "update": {"$set": {"name": "new", "n": 3}}})",
           R"({"filter": {"_id": "k1", "name": "old"}, "update": {"$set": {"name": null}}})",
           // The same condition on a row that meets it updates that row.
           R"({"filter": {"_id": "a", "name": "Ann"}, "update": {"$set": {"name": "new"}, "$setOnInsert": {"n": 9}}})",
       }) {
    Json extra_json = Json::parse(extra);
    extra_json["kind"] = "findOneAndUpdate";
    extra_json["options"] = {{"upsert", true}};
    for (const std::vector<Json>& docs : {std::vector<Json>{}, seeded()}) expect_agreement(docs, command_of(extra_json));
  }
  // A field both operators name, and a key the operators would change, are refused by the store.
  auto upsert = [](const char* filter, const char* update) {
    return command_of({{"kind", "findOneAndUpdate"}, {"filter", Json::parse(filter)}, {"update", Json::parse(update)},
                       {"options", {{"upsert", true}}}});
  };
  for (const std::vector<Json>& docs : {std::vector<Json>{}, seeded()}) {
    expect_both_refuse(docs, upsert(R"({"_id": "a"})", R"({"$set": {"n": 1}, "$setOnInsert": {"n": 2}})"));
    expect_both_refuse(docs, upsert(R"({"_id": "a"})", R"({"$set": {"_id": "b"}})"));
  }
  // An "_id" of "$setOnInsert" other than the condition's: the store refuses the insert; the one
  // statement cannot know which branch it takes, so the row that is there is refused too.
  expect_both_refuse({}, upsert(R"({"_id": "a"})", R"({"$set": {"n": 1}, "$setOnInsert": {"_id": "b"}})"));
  expect_refusal(seeded(), upsert(R"({"_id": "a"})", R"({"$set": {"n": 1}, "$setOnInsert": {"_id": "b"}})"),
                 "upsert 的 $setOnInsert 把唯一键列 _id 改为条件之外的另一个值：按条件的唯一键定位的语句无法既查找原值又写入新值，拒绝翻译");
}

// A JSON column holds what its field declares. Arrays, objects and null are written as the store
// writes them; a value of another type is refused before any statement by every write, since reads of
// such a value would answer differently on each backend.
TEST_P(ServerWriteAgreement, JsonColumnsHoldTheirDeclaredType) {
  for (const char* extra : {
           R"({"kind": "updateMany", "filter": {}, "update": {"$set": {"tags": ["red", {"k": null}], "meta": {"a": [1]}}}})",
           R"({"kind": "updateMany", "filter": {}, "update": {"$set": {"tags": [], "meta": {}}}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "b"}, "update": {"$set": {"tags": [[1]]}, "$setOnInsert": {"meta": {"x": "y"}}},
               "options": {"upsert": true}})",
           R"({"kind": "insertMany", "docs": [{"_id": "a", "tags": ["y"], "meta": null}, {"_id": "c", "meta": {"m": []}}],
               "upsertById": true})",
       }) {
    expect_agreement(seeded(), command_of(Json::parse(extra)));
  }
  const std::string tags_text = "字段 \"tags\" 声明为 array，写入的值 \"red\"（string）不是该类型，列无法如实存放，拒绝写入";
  const std::string meta_text = "字段 \"meta\" 声明为 object，写入的值 [1]（array）不是该类型，列无法如实存放，拒绝写入";
  struct Case {
    const char* extra;
    const std::string& message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"kind": "updateMany", "filter": {}, "update": {"$set": {"tags": "red"}}})", tags_text},
           {R"({"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$set": {"tags": "red"}}})", tags_text},
           {R"({"kind": "findOneAndUpdate", "filter": {"_id": "b"}, "update": {"$set": {"n": 1}, "$setOnInsert": {"tags": "red"}},
                "options": {"upsert": true}})",
            tags_text},
           {R"({"kind": "insertOne", "doc": {"_id": "b", "tags": "red"}})", tags_text},
           {R"({"kind": "insertMany", "docs": [{"_id": "b", "meta": {}}, {"_id": "a", "meta": [1]}], "upsertById": true})", meta_text},
       }) {
    expect_refusal(seeded(), command_of(Json::parse(c.extra)), c.message);
  }
  // Why: on the store the scalar is written and a later equality on it finds the document.
  auto found = reference::answer(registry(), {{"Item", {R"({"_id": "a", "tags": "red"})"_json}}},
                                 command_of({{"kind", "find"}, {"filter", {{"tags", "red"}}}}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dump(), R"([{"_id":"a","tags":"red"}])");
}

// An upsert whose condition pins a JSON column by equality inserts that value, as the store copies
// every equality of the condition into the new document; a path into the column, which the store
// would copy as a nested member, is refused.
TEST_P(ServerWriteAgreement, UpsertCopiesJsonEqualitiesOfItsCondition) {
  auto upsert = [](const char* filter) {
    return command_of({{"kind", "findOneAndUpdate"}, {"filter", Json::parse(filter)}, {"update", {{"$set", {{"n", 4}}}}},
                       {"options", {{"upsert", true}}}});
  };
  for (const char* filter : {R"({"_id": "k", "tags": ["x"]})", R"({"$and": [{"_id": "k"}, {"tags": {"$eq": []}}]})",
                             R"({"_id": "a", "tags": ["x"]})", R"({"_id": "k", "tags": {"$exists": true}})"}) {
    for (const std::vector<Json>& docs : {std::vector<Json>{}, seeded()}) expect_agreement(docs, upsert(filter));
  }
  expect_refusal(seeded(), upsert(R"({"_id": "k", "meta.k": 1})"),
                 "upsert 条件 \"meta.k\" 是 JSON 列内的路径：文档存储会把它作为嵌套成员写进插入的新文档，SQL 无法据此构造该列，拒绝翻译");
}

// A batch written by id that names one "_id" twice: the later document replaces the earlier, as the
// store's replacements one after another leave it, whether the id is in the table already or new.
TEST_P(ServerWriteAgreement, BatchByIdKeepsTheLaterOfOneId) {
  for (const char* docs : {
           R"([{"_id": "a", "name": "A1", "n": 2}, {"_id": "a", "ok": false}])",
           R"([{"_id": "c", "name": "first", "tags": ["1"]}, {"_id": "b", "n": 3}, {"_id": "c", "name": "second"}])",
           R"([{"_id": "c", "n": 1}, {"_id": "a", "n": 2}, {"_id": "c", "n": 3}, {"_id": "a", "name": null}, {"_id": "c", "meta": {}}])",
       }) {
    expect_agreement(seeded(), command_of({{"kind", "insertMany"}, {"docs", Json::parse(docs)}, {"upsertById", true}}));
  }
}

// An update never renames a row or leaves it without a key, as the store's "_id" never changes; an
// operator whose value is not an object of fields is refused as the store refuses it, not passed over.
TEST_P(ServerWriteAgreement, UpdatesKeepTheIdAndRefuseOperatorsWithoutFields) {
  for (const char* extra : {
           R"({"kind": "updateMany", "filter": {"_id": "a"}, "update": {"$set": {"_id": "a", "n": 2}}})",
           R"({"kind": "findOneAndUpdate", "filter": {"$and": [{"_id": "a"}, {"n": 1}]}, "update": {"$set": {"_id": "a", "n": 2}}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$set": {"_id": "a", "n": 3}}, "options": {"upsert": true}})",
       }) {
    expect_agreement(seeded(), command_of(Json::parse(extra)));
  }
  for (const char* extra : {
           R"({"kind": "updateMany", "filter": {}, "update": {"$set": {"_id": "b"}}})",
           R"({"kind": "updateMany", "filter": {"name": "Ann"}, "update": {"$set": {"_id": null}}})",
           R"({"kind": "updateMany", "filter": {"_id": "a"}, "update": {"$unset": {"_id": ""}}})",
           R"({"kind": "updateMany", "filter": {"_id": "a"}, "update": {"$set": 5}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$set": {"n": 2}, "$unset": "n"}})",
           R"({"kind": "findOneAndUpdate", "filter": {"_id": "a"}, "update": {"$set": {"n": 2}, "$setOnInsert": []},
               "options": {"upsert": true}})",
       }) {
    expect_both_refuse(seeded(), command_of(Json::parse(extra)));
  }
  // The store writes each matched document's own "_id" back; a condition that does not pin it leaves
  // the rows' ids open to one UPDATE, so it is refused.
  expect_refusal(seeded(),
                 command_of(R"({"kind": "findOneAndUpdate", "filter": {"_id": {"$in": ["a"]}}, "update": {"$set": {"_id": "a"}}})"_json),
                 "更新不能改写 _id：$set 给出 _id 值 \"a\"，而条件没有把 _id 定为该值（文档存储的 _id 不可变），拒绝翻译");
}

// {"returnDocument": "before"} hands back the matched documents as they were, as the store does
// (none when an upsert inserts); the table afterwards is the store's either way.
TEST_P(ServerWriteAgreement, ReturnDocumentBeforeHandsBackTheRowsAsTheyWere) {
  for (const char* extra : {
           R"({"filter": {"_id": "a"}, "update": {"$set": {"name": "Bea", "n": 2}}, "options": {"returnDocument": "before"}})",
           R"({"filter": {"name": "Ann"}, "update": {"$set": {"name": "Bea"}, "$unset": {"meta": ""}},
               "options": {"returnDocument": "before", "projection": {"meta": 0}}})",
           R"({"filter": {"_id": "a", "n": 1}, "update": {"$set": {"n": 2}}, "options": {"returnDocument": "before", "upsert": true}})",
           R"({"filter": {"_id": "a"}, "update": {"$set": {"ok": false}}, "options": {"returnDocument": "before", "upsert": true}})",
           R"({"filter": {"_id": "k"}, "update": {"$set": {"ok": false}}, "options": {"returnDocument": "before", "upsert": true}})",
       }) {
    Json cmd = command_of(Json::parse(extra));
    cmd["kind"] = "findOneAndUpdate";
    seed(seeded());
    const std::string handed_back = write(cmd);
    Json find = command_of({{"kind", "find"}, {"filter", cmd.at("filter")}});
    if (auto projection = cmd.at("options").find("projection"); projection != cmd.at("options").end()) {
      find["projection"] = *projection;
    }
    auto was = reference::answer(registry(), {{"Item", seeded()}}, find);
    ASSERT_TRUE(was) << was.error();
    EXPECT_EQ(handed_back, reference::by_id(reference::comparable(*was)).dump()) << extra;
    EXPECT_EQ(table(), store_after(cmd)) << extra;
  }
}

// A findOneAndUpdate hands back the rows it updated, as they are after the write, also when the update
// moves them out of its own filter, and never a row the update moved into it; the table afterwards is
// the store's.
TEST_P(ServerWriteAgreement, FindOneAndUpdateHandsBackTheRowsItUpdated) {
  const std::vector<Json> docs{
      R"({"_id": "a", "name": "Ann", "n": 1, "ok": true, "tags": ["x"], "meta": {"k": 1}})"_json,
      R"({"_id": "b", "name": "Bea", "n": 2, "ok": true})"_json,
      R"({"_id": "c", "name": "Cy", "n": 7, "ok": false})"_json,
  };
  for (const char* extra : {
           R"({"filter": {"_id": "a", "name": "Ann"}, "update": {"$set": {"name": "Ada"}}})",
           R"({"filter": {"name": "Ann"}, "update": {"$set": {"name": "Bea"}}})",
           R"({"filter": {"n": {"$lt": 5}}, "update": {"$inc": {"n": 10}}})",
           R"({"filter": {"$or": [{"name": "Cy"}, {"ok": true, "n": 2}]}, "update": {"$set": {"ok": null}, "$unset": {"name": ""}}})",
           R"({"filter": {"tags": {"$exists": true}}, "update": {"$unset": {"tags": ""}}, "options": {"projection": {"meta": 0}}})",
           R"({"filter": {"ok": true}, "update": {"$set": {"ok": false}}, "options": {"returnDocument": "after", "projection": {"n": 1}}})",
           R"({"filter": {}, "update": {"$inc": {"n": 1}}})",
           R"({"filter": {"name": "nobody"}, "update": {"$set": {"name": "somebody"}}})",
           // An upsert that finds its row reads it back by its key.
           R"({"filter": {"_id": "a", "name": "Ann"}, "update": {"$set": {"name": "Ada"}}, "options": {"upsert": true}})",
           R"({"filter": {"_id": "b", "n": 2}, "update": {"$set": {"n": 9}}, "options": {"upsert": true, "projection": {"n": 1}}})",
       }) {
    Json cmd = command_of(Json::parse(extra));
    cmd["kind"] = "findOneAndUpdate";
    seed(docs);
    EXPECT_EQ(write(cmd), store_handed_back(cmd)) << extra;
    Json every_match = cmd;
    every_match["kind"] = "updateMany";
    EXPECT_EQ(table(), store_after(every_match)) << extra;
  }
}

// The ids an update matches are kept whole however many there are: more than a megabyte of them here,
// beyond the default cap of a list aggregated into one value.
TEST_P(ServerWriteAgreement, FindOneAndUpdateHandsBackEveryRowOfALargeMatch) {
  std::vector<Json> docs{R"({"_id": "left-alone", "n": 2})"_json};
  for (int i = 0; i < 20500; ++i) {
    std::string id = std::to_string(i);
    docs.push_back({{"_id", std::string(60 - id.size(), 'x') + id}, {"n", 1}});
  }
  seed({});
  ASSERT_TRUE(conn_->exec("BEGIN")) << "BEGIN";
  auto seeded_all = harness::seed(*conn_, **registry().get("Item"), docs);
  ASSERT_TRUE(seeded_all) << seeded_all.error();
  ASSERT_TRUE(conn_->exec("COMMIT")) << "COMMIT";
  docs_ = docs;
  Json cmd = command_of(R"({"kind": "findOneAndUpdate", "filter": {"n": 1}, "update": {"$inc": {"n": 1}}})"_json);
  const std::string handed_back = write(cmd);
  const std::string expected = store_handed_back(cmd);
  // Whole texts of over a megabyte: their sizes and first bytes say enough when they differ.
  EXPECT_EQ(handed_back.size(), expected.size());
  EXPECT_TRUE(handed_back == expected) << handed_back.substr(0, 200) << "\n" << expected.substr(0, 200);
  Json every_match = cmd;
  every_match["kind"] = "updateMany";
  const std::string after = table();
  EXPECT_TRUE(after == store_after(every_match)) << after.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerWriteAgreement, ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param == std::string("mysql") ? "mariadb" : info.param;
                         });

}  // namespace
}  // namespace quarnel::sql
