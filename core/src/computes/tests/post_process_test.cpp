/*
 * Tests process_node and process_nodes, which finish result documents in place against a parsed
 * selection. They fill the defaults the selection asks for, run the synchronous compute functions,
 * drop every key that the selection or the reading context does not allow, and apply related
 * documents' own selections to them. The fixture registers the shop schemas and fake compute
 * functions that record each call. run() puts one document through process_node, and the batch
 * test requires process_nodes to give each document exactly what run() gives it alone.
 */
#include <gtest/gtest.h>

#include "computes/post_process.hpp"
#include "computes_fixture.hpp"
#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

using namespace testing;

class ProcessNode : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_shop(reg);
    // Documents that are not objects reach the functions too, so each one guards its reads.
    fns.on("display", [](const Json& d) -> Result<Json> {
         if (!d.is_object()) return Json("n/a");
         // Joins name and nick with a slash, using ? for a missing one; nick's default is filled
         // before the call, so Ann becomes Ann/anon.
         return d.value("name", "?") + "/" + d.value("nick", "?");
       })
        .on("levelFn", [](const Json& d) -> Result<Json> {
          // Doubles a numeric age and gives null otherwise, so the rule that a null result becomes
          // the computed field's type default is exercised: level comes back 0.
          if (!d.is_object() || !d.contains("age") || !d.at("age").is_number()) return Json(nullptr);
          return d.at("age").get<int>() * 2;
        })
        .on("label", [](const Json& d) -> Result<Json> { return d.is_object() ? Json("L" + d.value("status", "?")) : Json("n/a"); });
  }

  // Parses the selection and finishes one document, returning it or the failure unchanged; ctx is
  // JSON text turned into a context by ctx_of, and null means no context.
  Result<Json> run(const char* gql, const char* doc, const char* ctx = nullptr) {
    auto ast = parse_gql(gql);
    EXPECT_TRUE(ast.has_value()) << gql;
    Json value = J(doc);
    const MaybeContext context = ctx ? ctx_of(ctx) : std::nullopt;
    auto schema = reg.get(ast->model);
    // value is rewritten in place; a null fns pointer means no synchronous implementations, as the
    // failure test shows.
    auto done = process_node(value, ast->fields, ast->relations, **schema, context, reg, &fns);
    if (!done) return failure_of(done);
    return value;
  }

  Registry reg;
  FakeFns fns;
};

struct Case {
  const char* name;
  const char* gql;
  const char* doc;
  const char* want;
  // Defaults to null, so most cases run with no reading context.
  const char* ctx = nullptr;
};


TEST_F(ProcessNode, CompletesAndTrimsToTheSelection) {
  // Reading the first case: nick is missing and gets its default anon, age is present as null and
  // stays null, and name (unselected) and extra (unknown) are removed while _id stays. In the
  // sub-field cases a default is written only into an address object that already exists.
  const Case cases[] = {
      {"a selected default is filled, unselected ones are not, extra keys go", "User { nick, age }",
       R"({"_id": 1, "age": null, "extra": 1, "name": "A"})", R"({"_id":1,"age":null,"nick":"anon"})"},
      {"as many keys as are kept, but others", "Team { title }", R"({"_id": "t", "extra": 2})", R"({"_id":"t"})"},
      {"a dependency gets its default for the function, then goes with it", "User { display }",
       R"({"_id": 1, "name": "Ann"})", R"({"_id":1,"display":"Ann/anon"})"},
      {"a null result becomes the computed field's type default", "User { level }",
       R"({"_id": 1, "age": null})", R"({"_id":1,"level":0})"},
      {"a sub-field default needs an existing head object", "User { address.city, address.zip }",
       R"({"_id": 1, "address": {"other": 1}})", R"({"_id":1,"address":{"city":"","zip":"000"}})"},
      {"no head object is created for a sub-field", "User { address.city }", R"({"_id": 1})", R"({"_id":1})"},
      {"an object sub-selection is read as dotted fields", "User { address { zip } }",
       R"({"_id": 1, "address": {"city": "c"}})", R"({"_id":1,"address":{"zip":"000"}})"},
      {"a field selected whole beside its own sub-path comes back whole", "User { address, address.city }",
       R"({"_id": 1, "address": {"city": "c", "zip": "z"}})", R"({"_id":1,"address":{"city":"c","zip":"z"}})"},
      {"missing relations become null for one and [] for many", "User { name, orders { total }, team { title } }",
       R"({"_id": 1, "name": "A", "orders": null})", R"({"_id":1,"name":"A","orders":[],"team":null})"},
      {"related documents follow their own selection and lose _id", "User { age, orders { status, label } }",
       R"({"_id": 1, "orders": [{"_id": "o1", "total": 5}, 7, {"status": "paid"}]})",
       R"({"_id":1,"orders":[{"label":"Lnew","status":"new"},7,{"label":"Lpaid","status":"paid"}]})"},
      {"a relation selecting _id keeps it", "User { age, team { _id } }", R"({"_id": 1, "team": {"_id": "t", "title": "T"}})",
       R"({"_id":1,"team":{"_id":"t"}})"},
      {"an empty field list leaves only _id and the selected relation", "User { orders { } }",
       R"({"_id": 1, "name": "A", "age": 3, "raw": true, "orders": [{"_id": "o1", "total": 5}]})",
       R"({"_id":1,"orders":[{}]})"},
      {"a string document is passed to every function and left as it is", "User { name }", R"("text")", R"("text")"},
      {"a null document is left alone", "User { display }", "null", "null"},
  };
  for (const auto& c : cases) {
    auto got = run(c.gql, c.doc, c.ctx);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->dump(), J(c.want).dump()) << c.name;
  }
}

TEST_F(ProcessNode, FunctionsSeeTheCompletedDocumentAndNullCallsNothing) {
  // display receives the document with nick already defaulted, and levelFn runs too although level
  // is not selected. A null document triggers no call, while a string document still reaches both
  // functions.
  ASSERT_TRUE(run("User { display }", R"({"_id": 1, "name": "Ann"})").has_value());
  ASSERT_EQ(fns.calls.size(), 2u);
  EXPECT_EQ(fns.calls[0].first, "display");
  EXPECT_EQ(fns.calls[0].second.dump(), R"({"_id":1,"name":"Ann","nick":"anon"})");
  EXPECT_EQ(fns.calls[1].first, "levelFn");
  fns.calls.clear();
  ASSERT_TRUE(run("User { display }", "null").has_value());
  EXPECT_TRUE(fns.calls.empty());
  ASSERT_TRUE(run("User { name }", R"("text")").has_value());
  EXPECT_EQ(fns.calls.size(), 2u);
}

TEST_F(ProcessNode, TrimsToWhatTheContextMayRead) {
  const char* doc = R"({"_id": 1, "name": "A", "salary": {"grade": "g", "base": 1}, "note": "n",
                        "createdBy": "u1", "team": {"_id": "t", "title": "T"}})";
  const char* gql = "User { name, salary.grade, note, team { title } }";
  // doc is created by u1. Judging by the expected rows, note and team are readable by the creator
  // and by admin, salary.grade only by admin, and name by every reader.
  const Case cases[] = {
      {"no context reads everything selected", gql, doc,
       R"({"_id":1,"name":"A","note":"n","salary":{"grade":"g"},"team":{"title":"T"}})"},
      {"the creator reads creator-only fields and relations but not another role's object, dotted or not",
       gql, doc, R"({"_id":1,"name":"A","note":"n","team":{"title":"T"}})", R"({"userId": "u1", "roles": ["user"]})"},
      {"another user loses the creator-only parts", gql, doc, R"({"_id":1,"name":"A"})",
       R"({"userId": "u2", "roles": ["user"]})"},
      {"an admin reads all", gql, doc, R"({"_id":1,"name":"A","note":"n","salary":{"grade":"g"},"team":{"title":"T"}})",
       R"({"userId": "u2", "roles": ["admin"]})"},
      {"a guest is never the creator", gql, doc, R"({"_id":1,"name":"A"})", R"({"roles": ["guest"]})"},
      {"an empty selection keeps only _id for a reader too", "User { }",
       R"({"_id": 1, "name": "A", "salary": {"base": 1}, "note": "n", "createdBy": "u1"})", R"({"_id":1})",
       R"({"userId": "u2", "roles": ["user"]})"},
  };
  for (const auto& c : cases) {
    auto got = run(c.gql, c.doc, c.ctx);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->dump(), J(c.want).dump()) << c.name;
  }
}

// What a selection asks is derived once per call and the read rules that hold for every document
// are settled then; each document must still come out as it would alone: its own creator, its own
// missing values, its own null results.
TEST_F(ProcessNode, EveryDocumentOfACallComesOutAsItWouldAlone) {
  // The documents differ on purpose: a null nick and age, an empty or string address, a null team,
  // orders given as one object rather than a list, plus a string and a null. So each document's
  // result must come from its own values and creator, not from another document's.
  const std::vector<const char*> docs = {
      R"({"_id": 1, "name": "A", "age": 4, "note": "n1", "createdBy": "u1", "salary": {"grade": "g"},
          "address": {"city": "c"}, "team": {"title": "T"}, "orders": [{"total": 1}, {"status": "paid"}]})",
      R"({"_id": 2, "nick": null, "age": null, "note": "n2", "createdBy": "u2", "address": {},
          "team": null, "orders": [{"_id": "o", "total": 2}]})",
      R"("text")",
      "null",
      R"({"_id": 3, "name": "C", "createdBy": "u1", "address": "flat", "orders": {"status": "one"}})",
  };
  const std::pair<const char*, const char*> selections[] = {
      {"User { name, nick, level, display, address.zip, address.city }", nullptr},
      {"User { name, note, salary.grade, team { title }, orders { status, label } }", R"({"userId": "u1", "roles": ["user"]})"},
      {"User { name, note, salary.grade, team { title }, orders { status, label } }", R"({"userId": "u2", "roles": ["admin"]})"},
      {"User { name, salary, address { zip }, orders { } }", R"({"userId": "u1", "roles": ["user"]})"},
      {"User { name, level }", R"({"roles": ["guest"]})"},
  };
  for (const auto& [gql, ctx] : selections) {
    const MaybeContext context = ctx ? ctx_of(ctx) : std::nullopt;
    auto ast = parse_gql(gql);
    ASSERT_TRUE(ast.has_value()) << gql;
    auto schema = reg.get(ast->model);
    std::vector<Json> together;
    for (const char* doc : docs) together.push_back(J(doc));
    // together is rebuilt for each selection because processing mutates the documents; afterwards
    // each index is compared with the same document processed alone.
    ASSERT_TRUE(process_nodes(together, ast->fields, ast->relations, **schema, context, reg, &fns).has_value()) << gql;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      auto alone = run(gql, docs[i], ctx);
      ASSERT_TRUE(alone.has_value()) << gql << ": " << alone.error();
      EXPECT_EQ(together[i].dump(), alone->dump()) << gql << " (" << (ctx ? ctx : "no context") << "), document " << i;
    }
  }
}

TEST_F(ProcessNode, FailuresEndTheCall) {
  // ghost leads to a model that is not registered, and the call fails even though the document is
  // a string.
  auto ghost = run("User { ghost { x } }", R"("not an object")");
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error(), "Schema 未注册: Nobody");

  // Replacing label makes processing of the nested orders fail, even though label is not selected,
  // and that error reaches the caller unchanged.
  fns.on("label", [](const Json&) -> Result<Json> { return fail("ValueError: nested"); });
  auto nested = run("User { orders { total } }", R"({"_id": 1, "orders": [{"total": 1}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "ValueError: nested");

  auto schema = reg.get("User");
  Json doc = J(R"({"_id": 1})");
  std::vector<std::string> fields{"name"};
  RelList relations;
  // With no function table the call fails over display, although only name is selected, because
  // the synchronous computes run whatever the selection.
  auto missing = process_node(doc, fields, relations, **schema, std::nullopt, reg, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "计算列 display 未注册同步实现");
}

}  // namespace
}  // namespace quarnel
