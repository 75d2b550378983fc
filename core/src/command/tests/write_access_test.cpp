// Access rules of the write planners as a hostile caller meets them: numbers that are not numbers in
// a write's condition, fields writable only as creator, the creator of a document, and the fields an
// upsert's condition would write.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "command/bulk.hpp"
#include "command/count_exists_insert.hpp"
#include "command/mutation.hpp"
#include "command/update_remove.hpp"
#include "command/upsert.hpp"
#include "pipeline/tests/mingo_runner.hpp"
#include "write_fixture.hpp"

namespace quarnel {
namespace {

using namespace writes_test;

// Every planner that writes on a condition, with data that would otherwise be planned.
using ConditionalWrite = std::function<Result<Json>(const Registry&, const MaybeContext&, const Json&)>;

// Four planners on Open, each with fixed data and timestamp 1, so a test over this table varies
// only the condition and the context. update and remove get ProbeState::NotProbed with no probe
// document.
const std::pair<const char*, ConditionalWrite> kConditionalWrites[] = {
    {"update",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_update("Open", reg, ctx, condition, J(R"({"b": "x"})"), Json(), 1, ProbeState::NotProbed, nullptr);
     }},
    {"update_many",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_update_many("Open", reg, ctx, condition, J(R"({"b": "x"})"), 1);
     }},
    {"upsert",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       // The new id o9 lets the upsert reach its condition checks instead of stopping for lack of
       // an id.
       return plan_upsert("Open", reg, ctx, condition, J(R"({"b": "x"})"), Json(), 1, "o9");
     }},
    {"remove",
     [](const Registry& reg, const MaybeContext& ctx, const Json& condition) {
       return plan_remove("Open", reg, ctx, condition, ProbeState::NotProbed, nullptr);
     }},
};

TEST(WriteConditions, NumbersThatAreNotNumbersAreRefused) {
  const Registry reg = make_registry();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Json condition;
    const char* refusal;  // nullptr: planned
  };
  // Each refusal names the path to the bad number, with array positions as plain segments: a.$in.1
  // is the second element of $in, and $or.1.a is the second branch. 1.5e308 is large but finite,
  // so it must be planned.
  const Case cases[] = {
      {"infinity", Json{{"a", inf}}, "写操作条件 a 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"minus infinity under an operator", Json{{"a", {{"$gt", -inf}}}},
       "写操作条件 a.$gt 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"NaN inside $in", Json{{"a", {{"$in", {1, nan}}}}}, "写操作条件 a.$in.1 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"NaN inside $or", Json{{"$or", {Json{{"b", "x"}}, Json{{"a", nan}}}}},
       "写操作条件 $or.1.a 处的数值为 NaN 或 ±Infinity，不能作为条件"},
      {"finite numbers", Json{{"a", {{"$lt", 1.5e308}}}}, nullptr},
  };
  // A member, an admin, an internal caller and no context all meet the same refusals, for every
  // planner.
  for (const char* who : {writes_test::kMember, writes_test::kAdmin, writes_test::kInternal,
                          static_cast<const char*>(nullptr)}) {
    const MaybeContext ctx = ctx_or_none(who);
    for (const auto& [planner, plan] : kConditionalWrites) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(planner) + " / " + c.name + " / " + (who ? who : "no context"));
        auto got = plan(reg, ctx, c.condition);
        if (c.refusal) {
          // ASSERT_FALSE ends this iteration before error() could be read from a success. The
          // streamed dump is evaluated only when the assertion fails.
          ASSERT_FALSE(got.has_value()) << got->dump();
          EXPECT_EQ(got.error(), c.refusal);
        } else {
          EXPECT_TRUE(got.has_value()) << got.error();
        }
      }
    }
  }
}

// Post: editors write every document, creators their own; "secret" only its creator may write.
// Cover: a "one" child creators read back. User: "salary" is for admins only.
Registry access_registry() {
  // Post lets editors and creators write, but secret only its creator. Cover is read by creators
  // only. salary on User is read and written by admins only.
  Registry reg;
  register_all(reg, {
      R"({"name": "Post", "idPrefix": "p", "timestamps": false, "read": ["editor", "creator"],
          "write": ["editor", "creator"],
          "fields": {"title": "string", "secret": {"type": "string", "write": ["creator"]}, "createdBy": "string"},
          "relations": {"cover": {"model": "Cover", "type": "one", "foreignField": "postId"}}})",
      R"({"name": "Cover", "idPrefix": "cv", "timestamps": false, "read": ["creator"], "write": ["editor", "creator"],
          "fields": {"url": "string", "postId": "string"}})",
      R"({"name": "User", "timestamps": false,
          "fields": {"name": "string", "salary": {"type": "number", "read": ["admin"], "write": ["admin"]}}})",
  });
  return reg;
}

// These contexts hide the writes_test ones of the same names for unqualified use below, which is
// why the earlier test qualifies its contexts. Unlike writes_test::kInternal, kInternal here
// carries a userId, so it can appear as a creator.
const char* const kEditor = R"({"userId": "e1", "roles": ["editor"]})";
const char* const kAlice = R"({"userId": "u-alice", "roles": ["member"]})";
const char* const kMember = R"({"userId": "u1", "roles": ["member"]})";
const char* const kAdmin = R"({"userId": "a1", "roles": ["admin"]})";
const char* const kInternal = R"({"userId": "sys", "internal": true})";
// The refusal expected whenever a write would make someone other than the writer the creator,
// whether through data, an operator, a condition or a nested child.
const char* const kForeign = "ERR_PERMISSION:createdBy 只能是当前用户的 userId，不能代他人写入或改变文档的创建者";

// The posts of the documents touched by a write filter, as the document store selects them.
std::vector<std::string> touched(const Json& filter) {
  // p1 and p3 belong to e1 and p2 to u9. The tests' condition title $ne "zz" excludes p3, so an
  // unnarrowed plan touches p1 and p2, and a plan narrowed to e1 touches p1 alone.
  const Json posts = J(R"([{"_id": "p1", "title": "a", "createdBy": "e1"},
                           {"_id": "p2", "title": "b", "createdBy": "u9"},
                           {"_id": "p3", "title": "zz", "createdBy": "e1"}])");
  // Runs the filter as a $match through the mingo runner, so the tests judge which documents a
  // plan touches rather than how its filter is spelled.
  auto docs = testing::mingo::aggregate(Json{{"posts", posts}}, "posts", Json::array({Json{{"$match", filter}}}));
  // A failed aggregation is reported and returns an empty list, so the caller's comparison fails
  // too instead of reading missing documents.
  EXPECT_TRUE(docs.has_value()) << (docs ? "" : docs.error());
  std::vector<std::string> ids;
  if (docs)
    for (const Json& doc : *docs) ids.push_back(doc["_id"]);
  return ids;
}

TEST(CreatorOnlyFields, AnEditorWritesThemOnlyOnItsOwnDocuments) {
  QUARNEL_REQUIRE_MINGO();
  const Registry reg = access_registry();
  const Json mine = J(R"({"_id": "p1", "createdBy": "e1"})");
  const Json theirs = J(R"({"_id": "p2", "createdBy": "u9"})");
  struct Case {
    const char* name;
    const char* ctx;
    const char* data;
    ProbeState probe;
    const Json* probe_doc;
    std::string want;  // the plan's kind and touched posts, or the refusal
  };
  // Without a probe, an editor writing secret gets needsProbe. Once probed, the probed document's
  // creator decides: u9's document is refused, even through $unset, and e1's is planned touching
  // only p1. Fields other than secret, an admin and no context need no probe and touch p1 and p2.
  const Case cases[] = {
      {"editor, creator-only field: probe first", kEditor, R"({"secret": "x"})", ProbeState::NotProbed, nullptr,
       "needsProbe"},
      {"editor, another's document", kEditor, R"({"secret": "x"})", ProbeState::ProbedFound, &theirs,
       "ERR_PERMISSION:无写入权限"},
      {"editor, through an operator", kEditor, R"({"$unset": {"secret": ""}})", ProbeState::ProbedFound, &theirs,
       "ERR_PERMISSION:无写入权限"},
      {"editor, its own document", kEditor, R"({"secret": "x", "title": "t"})", ProbeState::ProbedFound, &mine,
       "command p1"},
      {"editor, other fields need no probe", kEditor, R"({"title": "t"})", ProbeState::NotProbed, nullptr,
       "command p1 p2"},
      {"admin writes every document", kAdmin, R"({"secret": "x"})", ProbeState::NotProbed, nullptr,
       "command p1 p2"},
      {"no context", nullptr, R"({"secret": "x"})", ProbeState::NotProbed, nullptr, "command p1 p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = plan_update("Post", reg, ctx_or_none(c.ctx), J(R"({"title": {"$ne": "zz"}})"), J(c.data), Json(), 1,
                           c.probe, c.probe_doc);
    // Folds the three outcomes into one string: the error text, the word needsProbe, or "command"
    // followed by the ids its filter touches.
    std::string seen;
    if (!got) {
      seen = got.error();
    } else if (got->contains("needsProbe")) {
      seen = "needsProbe";
    } else {
      seen = "command";
      for (const std::string& id : touched((*got)["command"]["filter"])) seen += " " + id;
    }
    EXPECT_EQ(seen, c.want);
  }
}

// plan_update_many takes no probe. An editor reaching secret, whether by $set, plain data or
// $rename onto it, gets its filter narrowed to its own posts (p1) instead of a refusal.
TEST(CreatorOnlyFields, BulkUpdatesAreNarrowedToTheWritersDocuments) {
  QUARNEL_REQUIRE_MINGO();
  const Registry reg = access_registry();
  struct Case {
    const char* name;
    const char* ctx;
    const char* data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"editor, $set of a creator-only field", kEditor, R"({"$set": {"secret": "x"}})", {"p1"}},
      {"editor, plain data", kEditor, R"({"secret": "x", "title": "t"})", {"p1"}},
      {"editor, $rename onto it", kEditor, R"({"$rename": {"title": "secret"}})", {"p1"}},
      {"editor, other fields", kEditor, R"({"$set": {"title": "x"}})", {"p1", "p2"}},
      {"admin", kAdmin, R"({"$set": {"secret": "x"}})", {"p1", "p2"}},
      {"internal", kInternal, R"({"$set": {"secret": "x"}})", {"p1", "p2"}},
      {"no context", nullptr, R"({"$set": {"secret": "x"}})", {"p1", "p2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = plan_update_many("Post", reg, ctx_or_none(c.ctx), J(R"({"title": {"$ne": "zz"}})"), J(c.data), 1);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(touched((*got)["command"]["filter"]), c.want);
  }
}

TEST(CreatorOnlyFields, UpsertsAndNestedWritesAreNarrowedToo) {
  const Registry reg = access_registry();
  const MaybeContext editor = ctx_or_none(kEditor);
  // The editor's upsert of secret gains createdBy e1 both in the filter and in $setOnInsert, so a
  // match can only be one of its own posts.
  auto upsert = plan_upsert("Post", reg, editor, J(R"({"title": "T"})"), J(R"({"secret": "s"})"), Json(), 1, "p9");
  expect_outcome(upsert,
                 R"({"command":{"collection":"Post","filter":{"$and":[{"title":"T"},{"createdBy":"e1"}]},
                     "kind":"findOneAndUpdate","namespace":null,"options":{"returnDocument":"after","upsert":true},
                     "source":"default",
                     "update":{"$set":{"secret":"s"},"$setOnInsert":{"_id":"p9","createdBy":"e1"}}}})",
                 "upsert");
  const std::vector<std::string> ids = {"cv1"};
  auto mutation = plan_mutation("Post", reg, editor, J(R"({"_id": "p2", "secret": "s"})"), 1, ids);
  ASSERT_TRUE(mutation.has_value()) << mutation.error();
  // The root step addressing p2 is ANDed with createdBy e1, so it cannot reach u9's post.
  EXPECT_EQ((*mutation)["steps"][0]["command"]["filter"].dump(),
            J(R"({"$and": [{"$or": [{"_id": "p2"}]}, {"createdBy": "e1"}]})").dump());
}

// The creator of a document is always the context that writes it.
TEST(DocumentCreator, NeverSomeoneElse) {
  const Registry reg = access_registry();
  struct Case {
    const char* name;
    const char* ctx;
    std::function<Result<Json>(const Registry&, const MaybeContext&)> plan;
    std::string want;  // JSON of the part of the plan shown, or the refusal
    // An empty part marks a refusal row, and want is then the error text. Otherwise part is a JSON
    // pointer into the plan, and want is the JSON expected there.
    const char* part;  // pointer into the plan
  };
  // Each factory captures only its data string and fixes everything else, so a row reads as writer
  // plus data.
  auto insert = [](const char* data) {
    return [data](const Registry& reg, const MaybeContext& ctx) {
      return plan_insert("Post", reg, ctx, J(data), 5, "post-9", nullptr);
    };
  };
  auto update = [](const char* data) {
    return [data](const Registry& reg, const MaybeContext& ctx) {
      return plan_update("Post", reg, ctx, J(R"({"_id": "p1"})"), J(data), Json(), 1, ProbeState::NotProbed, nullptr);
    };
  };
  auto upsert = [](const char* data) {
    return [data](const Registry& reg, const MaybeContext& ctx) {
      return plan_upsert("Post", reg, ctx, J(R"({"title": "x"})"), J(data), Json(), 1, "p9");
    };
  };
  // An admin is held like any other user; only internal callers and no context may name another
  // creator. A falsy createdBy is replaced by the writer. An update naming oneself still asks for
  // a findOne probe of the document first.
  const Case cases[] = {
      {"insert as another user", kAlice, insert(R"({"title": "x", "createdBy": "u-bob"})"), kForeign, ""},
      {"insert stamps the writer", kAlice, insert(R"({"title": "x"})"), R"("u-alice")", "/command/doc/createdBy"},
      {"insert with its own id", kAlice, insert(R"({"createdBy": "u-alice"})"), R"("u-alice")",
       "/command/doc/createdBy"},
      {"insert: a falsy one is replaced", kAlice, insert(R"({"createdBy": ""})"), R"("u-alice")",
       "/command/doc/createdBy"},
      {"an admin is held too", kAdmin, insert(R"({"createdBy": "u-bob"})"), kForeign, ""},
      {"internal callers write for anyone", kInternal, insert(R"({"createdBy": "u-bob"})"), R"("u-bob")",
       "/command/doc/createdBy"},
      {"no context writes for anyone", nullptr, insert(R"({"createdBy": "u-bob"})"), R"("u-bob")",
       "/command/doc/createdBy"},
      {"update hands a document over", kEditor, update(R"({"createdBy": "u-bob"})"), kForeign, ""},
      {"update empties it", kEditor, update(R"({"$set": {"createdBy": ""}})"), kForeign, ""},
      {"update unsets it", kEditor, update(R"({"$unset": {"createdBy": 1}})"), kForeign, ""},
      {"update renames onto it", kEditor, update(R"({"$rename": {"title": "createdBy"}})"), kForeign, ""},
      {"update to oneself still needs one's own document", kEditor, update(R"({"createdBy": "e1"})"),
       R"("findOne")", "/needsProbe/kind"},
      {"internal update", kInternal, update(R"({"createdBy": "u-bob"})"), R"({"createdBy":"u-bob"})",
       "/command/update/$set"},
      {"upsert as another user", kEditor, upsert(R"({"createdBy": "u-bob"})"), kForeign, ""},
      {"upsert: creator on insert only", kEditor, upsert(R"({"title": "x", "createdBy": "e1"})"),
       R"({"$set":{"title":"x"},"$setOnInsert":{"_id":"p9","createdBy":"e1"}})", "/command/update"},
      {"upsert condition naming another", kEditor,
       [](const Registry& reg, const MaybeContext& ctx) {
         // Here the condition, not the data, names u-bob. The store copies equality conditions
         // into an inserted document, so this would set another creator and is refused.
         return plan_upsert("Post", reg, ctx, J(R"({"createdBy": "u-bob"})"), J(R"({"title": "x"})"), Json(), 1, "p9");
       },
       kForeign, ""},
      {"nested root as another user", kAlice,
       [](const Registry& reg, const MaybeContext& ctx) {
         static const std::vector<std::string> ids = {"p1"};
         return plan_mutation("Post", reg, ctx, J(R"({"title": "t", "createdBy": "u-bob"})"), 1, ids);
       },
       kForeign, ""},
      {"nested one child as another user", kAlice,
       [](const Registry& reg, const MaybeContext& ctx) {
         static const std::vector<std::string> ids = {"p1", "cv1"};
         return plan_mutation("Post", reg, ctx, J(R"({"title": "t", "cover": {"url": "u", "createdBy": "u-bob"}})"), 1,
                              ids);
       },
       kForeign, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.plan(reg, ctx_or_none(c.ctx));
    // An empty part string selects the refusal branch.
    if (*c.part == '\0') {
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      // Both sides are parsed and dumped again, so whitespace in the expected text does not
      // matter.
      EXPECT_EQ(got->at(Json::json_pointer(c.part)).dump(), J(c.want).dump());
    }
  }
}

// A "one" child inserted through its upsert belongs to the context that wrote it, as the root does.
TEST(DocumentCreator, NestedOneChildrenGetTheirCreator) {
  const Registry reg = access_registry();
  // p1 is taken by the root and cv1 by the cover, which the expected $setOnInsert shows as the
  // child's _id.
  const std::vector<std::string> ids = {"p1", "cv1"};
  struct Case {
    const char* ctx;
    const char* want;  // the child's "$setOnInsert"
  };
  const Case cases[] = {
      {kAlice, R"({"_id":"cv1","createdBy":"u-alice"})"},
      {kEditor, R"({"_id":"cv1","createdBy":"e1"})"},
      {kInternal, R"({"_id":"cv1","createdBy":"sys"})"},
      {nullptr, R"({"_id":"cv1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctx ? c.ctx : "no context");
    auto got = plan_mutation("Post", reg, ctx_or_none(c.ctx), J(R"({"title": "t", "cover": {"url": "u"}})"), 1, ids);
    ASSERT_TRUE(got.has_value()) << got.error();
    // steps[1] is the cover's upsert. Only its insert-only part is compared.
    EXPECT_EQ((*got)["steps"][1]["command"]["update"]["$setOnInsert"].dump(), J(c.want).dump());
  }
}

// The document store copies an upsert's equality conditions into the document it inserts.
TEST(UpsertConditions, NameOnlyFieldsTheContextMayWrite) {
  const Registry reg = access_registry();
  struct Case {
    const char* name;
    const char* ctx;
    const char* condition;
    const char* refusal;  // nullptr: planned
  };
  // The member rows show both checks: salary fails the read check first, and the undeclared nick
  // fails the upsert-specific write check. _id and the writable name pass. An admin, an internal
  // caller and no context may name salary.
  const Case cases[] = {
      // salary is not readable by a member either: the condition's read check, shared by every
      // conditional write, refuses it first.
      {"a member names salary", kMember, R"({"name": "Zed", "salary": 7777})", "ERR_PERMISSION:无访问权限"},
      {"inside $and", kMember, R"({"$and": [{"name": "Zed"}, {"salary": {"$gt": 1}}]})", "ERR_PERMISSION:无访问权限"},
      {"a dotted path", kMember, R"({"salary.x": 1})", "ERR_PERMISSION:无访问权限"},
      {"an undeclared field", kMember, R"({"nick": "z"})",
       "ERR_PERMISSION:upsert 条件字段 nick 不可写（新文档会写入条件中的字段）"},
      {"writable fields and _id", kMember, R"({"_id": "u9", "name": "Zed"})", nullptr},
      {"an admin", kAdmin, R"({"name": "Zed", "salary": 7777})", nullptr},
      {"internal", kInternal, R"({"name": "Zed", "salary": 7777})", nullptr},
      {"no context", nullptr, R"({"name": "Zed", "salary": 7777})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Data is fixed to a writable name and the new id is given, so only the condition decides each
    // row.
    auto got = plan_upsert("User", reg, ctx_or_none(c.ctx), J(c.condition), J(R"({"name": "Zed"})"), Json(), 1, "u9");
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << got->dump();
      EXPECT_EQ(got.error(), c.refusal);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

}  // namespace
}  // namespace quarnel
