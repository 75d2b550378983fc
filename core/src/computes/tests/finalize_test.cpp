/*
 * Tests the read-path entry points: prepare_query reads a record's "ast", processes every item
 * with the model's rules and returns the fn refs of the asynchronous computed fields the context
 * may read, and strip_query then removes what dependency injection added, reading the "inject"
 * entry in its wrapped or inner form. The fixture registers the shop models, plus Twin with two
 * fields sharing one fnRef and Book and Shelf with admin-only parts. It also gives the synchronous
 * functions constant results, so processed documents show "D", 1 and "L".
 */
#include <gtest/gtest.h>

#include "computes/finalize.hpp"
#include "computes_fixture.hpp"

namespace quarnel {
namespace {

using namespace testing;

class Finalize : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_shop(reg);
    ASSERT_TRUE(reg.register_(J(R"({"name": "Twin", "computes": {
        "b": {"asyncFn": true, "fnRef": "same"}, "a": {"asyncFn": true, "fnRef": "same"}}})")).has_value());
    // Book's "cost" and its "shelf" relation are admin-only, and Shelf's "worth" depends on the
    // whole "books" relation.
    ASSERT_TRUE(reg.register_(J(R"({"name": "Book", "timestamps": false, "fields": {"title": "string",
        "stock": {"type": "int", "default": 0}, "cost": {"type": "int", "read": ["admin"]}},
        "relations": {"shelf": {"model": "Shelf", "type": "one", "read": ["admin"]}}})")).has_value());
    ASSERT_TRUE(reg.register_(J(R"({"name": "Shelf", "timestamps": false, "fields": {"name": "string"},
        "relations": {"books": {"model": "Book", "localField": "_id", "foreignField": "shelfId"}},
        "computes": {"worth": {"asyncFn": true, "depends": ["books"]}}})")).has_value());
    fns.returns("display", "D").returns("levelFn", 1).returns("label", "L");
  }
  Registry reg;
  FakeFns fns;
};

TEST_F(Finalize, PrepareQueryRefusesRecordsItCannotRead) {
  struct Case {
    const char* record;
    const char* want;
  } cases[] = {
      {R"({"inject": null})", "postprocess 缺少 ast"},
      {R"("text")", "postprocess 缺少 ast"},
      {R"({"ast": null})", "Ast 必须是对象"},
      {R"({"ast": {"model": "Nope"}})", "Schema 未注册: Nope"},
  };
  // A record without "ast" or not an object fails first, then a non-object ast, then an
  // unregistered model, which the error names.
  for (const auto& c : cases) {
    std::vector<Json> items;
    auto refs = prepare_query(J(c.record), items, reg, &fns, std::nullopt);
    ASSERT_FALSE(refs.has_value()) << c.record;
    EXPECT_EQ(refs.error(), c.want) << c.record;
  }
}

TEST_F(Finalize, PrepareQueryProcessesEveryItemAndNamesTheReadableAsyncFunctions) {
  const Json record = J(R"({"ast": {"model": "User", "fields": ["name", "display"], "relations": {}}, "inject": null})");
  struct Case {
    const char* ctx;
    std::vector<std::string> want;
  } cases[] = {{nullptr, {"risk", "summary"}},
               {R"({"userId": "u", "roles": ["user"]})", {"summary"}},
               {R"({"roles": ["admin"]})", {"risk", "summary"}}};
  // The user context lacks admin, so "risk" is dropped; no context and the admin role keep both
  // refs.
  for (const auto& c : cases) {
    std::vector<Json> items = {J(R"({"_id": 1, "name": "A", "age": 3})"), Json(nullptr)};
    auto refs = prepare_query(record, items, reg, &fns, c.ctx ? ctx_of(c.ctx) : std::nullopt);
    ASSERT_TRUE(refs.has_value()) << refs.error();
    EXPECT_EQ(*refs, c.want);
    // Only "_id" and the selection survive, so "age" is dropped; the computed "display" is written
    // and the null item is left alone.
    EXPECT_EQ(Json(items).dump(), R"([{"_id":1,"display":"D","name":"A"},null])");
  }
  std::vector<Json> none;
  // With no selection and no items, both Twin fields are still listed in name order, and the
  // shared ref appears twice rather than once.
  auto twin = prepare_query(J(R"({"ast": {"model": "Twin"}})"), none, reg, &fns, std::nullopt);
  ASSERT_TRUE(twin.has_value());
  EXPECT_EQ(*twin, (std::vector<std::string>{"same", "same"}));
}

TEST_F(Finalize, ARelationInjectedWholeReachesTheHostWholeUntilStripped) {
  // The same tree, once as planned for a bare relation dependency and once as a caller's own empty
  // selection of that relation.
  const char* ast = R"({"model": "Shelf", "fields": ["name"],
                         "relations": {"books": {"fields": [], "params": {}, "relations": {}}}})";
  struct Case {
    const char* name;
    const char* inject;
    const char* ctx;
    const char* prepared;
    const char* stripped;
  } cases[] = {
      {"injected whole: complete documents, _id included", R"({"inject": {"relations": {"books": "__all__"}}})",
       nullptr, R"({"_id":"s1","books":[{"_id":"b1","cost":3,"shelf":{"n":1},"stock":0,"title":"T"}],"name":"Top"})",
       R"({"_id":"s1","name":"Top"})"},
      {"injected whole: still only what the reader may read", R"({"relations": {"books": "__all__"}})",
       R"({"userId": "u", "roles": ["user"]})", R"({"_id":"s1","books":[{"_id":"b1","stock":0,"title":"T"}],"name":"Top"})",
       R"({"_id":"s1","name":"Top"})"},
      {"selected by the caller with no field: nothing of the related documents", "null", nullptr,
       R"({"_id":"s1","books":[{}],"name":"Top"})", R"({"_id":"s1","books":[{}],"name":"Top"})"},
  };
  for (const auto& c : cases) {
    const Json record{{"ast", J(ast)}, {"inject", J(c.inject)}};
    std::vector<Json> items = {
        J(R"({"_id": "s1", "name": "Top", "extra": 1, "books": [{"_id": "b1", "title": "T", "cost": 3, "shelf": {"n": 1}}]})")};
    auto refs = prepare_query(record, items, reg, &fns, c.ctx ? ctx_of(c.ctx) : std::nullopt);
    ASSERT_TRUE(refs.has_value()) << c.name << ": " << refs.error();
    // "worth" is Shelf's only asynchronous field, so every case returns just its ref.
    EXPECT_EQ(*refs, std::vector<std::string>{"worth"}) << c.name;
    EXPECT_EQ(items[0].dump(), J(c.prepared).dump()) << c.name;
    // Stripping removes the injected relation entirely, while the unselected "extra" was already
    // dropped by prepare_query.
    strip_query(record, items);
    EXPECT_EQ(items[0].dump(), J(c.stripped).dump()) << c.name;
  }
}

TEST_F(Finalize, StripQueryGivesRelatedDocumentsBackTheCallersShape) {
  struct Case {
    const char* name;
    const char* selected;  // the relation's fields as planned, injected ones included
    const char* added;
    const char* want;
  } cases[] = {
      {"a dotted field under a head the caller did not select takes the head with it",
       R"(["status", "address.city"])", R"(["address.city"])", R"([{"status":"s"},7])"},
      {"a whole field over the caller's own sub-path goes back to the sub-path", R"(["address.zip", "address"])",
       R"(["address"])", R"([{"address":{"zip":"z"},"status":"s"},7])"},
      {"a plain field is removed", R"(["address", "status"])", R"(["status"])",
       R"([{"address":{"city":"c","zip":"z"}},7])"},
  };
  for (const auto& c : cases) {
    // The record uses the wrapped inject form, with the relation's planned fields and the ones
    // injection added.
    const Json record{{"ast", {{"model", "User"}, {"fields", Json::array()},
                               {"relations", {{"orders", {{"fields", J(c.selected)}}}}}}},
                      {"inject", {{"inject", {{"relations", {{"orders", J(c.added)}}}}}}}};
    std::vector<Json> items = {J(R"({"_id": 1, "orders": [{"status": "s", "address": {"city": "c", "zip": "z"}}, 7]})")};
    strip_query(record, items);
    EXPECT_EQ(items[0].at("orders").dump(), J(c.want).dump()) << c.name;
  }
}

TEST_F(Finalize, NullRecordLeavesItemsAlone) {
  std::vector<Json> items = {J(R"({"_id": 1, "x": 2})")};
  // A null record needs no function table: it returns no refs, and stripping with a null record or
  // a null inject changes nothing.
  auto refs = prepare_query(Json(nullptr), items, reg, nullptr, std::nullopt);
  ASSERT_TRUE(refs.has_value());
  EXPECT_TRUE(refs->empty());
  strip_query(Json(nullptr), items);
  strip_query(J(R"({"inject": null})"), items);
  EXPECT_EQ(Json(items).dump(), R"([{"_id":1,"x":2}])");
}

TEST_F(Finalize, StripQueryReadsTheWrappedAndTheInnerForm) {
  for (const char* record : {R"({"inject": {"inject": {"relations": {"orders": "__all__"}}}})",
                             R"({"inject": {"relations": {"orders": "__all__"}}})"}) {
    std::vector<Json> items = {J(R"({"_id": 1, "orders": []})"), J("[1]")};
    strip_query(J(record), items);
    // An "__all__" injection removes the relation key in either form, and the non-object item [1]
    // is left unchanged.
    EXPECT_EQ(Json(items).dump(), R"([{"_id":1},[1]])") << record;
  }
}

}  // namespace
}  // namespace quarnel
