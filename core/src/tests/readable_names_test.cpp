/*
 * Tests which names a context may use when reading a model. It covers single paths that can cross
 * relations, a checker bound to one model, names inside query conditions and caller-given pipeline
 * stages, the projection that hides what may not be named, and the context used for counting.
 * Every test runs against one registry of three models built on first use. Checks returning a
 * Status are compared to the exact refusal text through expect_status, with an empty expected text
 * meaning success. Scope tells whether a read covers any documents or only the reader's own, which
 * changes how creator-only rules judge a name.
 */
#include <gtest/gtest.h>

#include "readable_names.hpp"
#include "tests/registry_fixtures.hpp"

namespace quarnel {
namespace {

using testing::J;

// Compared whole against Status::error(), so any change to the message text must be made here as
// well.
constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";

// User.password is for admins; Note is read by its creator or an editor, its salary by hr and its
// draft by its creator only; a note's owner is a User.
const Registry& registry() {
  // Built once on first use and shared by all tests. A definition that fails to register shows up
  // as a test failure carrying its error. Note.audit leads to Vault, readable only by admins, so
  // paths through it test a relation into a model the caller may not read.
  static const Registry reg = [] {
    Registry r;
    for (const char* defn : {
             R"({"name": "User", "fields": {"name": "string", "password": {"type": "string", "read": ["admin"]}},
                 "relations": {"notes": {"model": "Note", "type": "many", "foreignField": "ownerId"}}})",
             R"({"name": "Note", "read": ["creator", "editor"], "write": ["creator"],
                 "fields": {"title": "string", "ownerId": "string", "salary": {"type": "number", "read": ["hr"]},
                            "draft": {"type": "string", "read": ["creator"]}},
                 "relations": {"owner": {"model": "User", "type": "one", "localField": "ownerId", "foreignField": "_id"},
                               "audit": {"model": "Vault", "type": "one", "localField": "ownerId", "foreignField": "_id"}},
                 "computes": {"bonus": {"type": "number", "read": ["hr"], "agg": {"$count": "owner"}}}})",
             R"({"name": "Vault", "read": ["admin"], "fields": {"secret": "string"}})"}) {
      auto ok = r.register_(J(defn));
      EXPECT_TRUE(ok) << ok.error();
    }
    return r;
  }();
  return reg;
}

// get's result is dereferenced twice to reach the Schema, and only the three model names
// registered above are passed.
const Schema& model(std::string_view name) { return **registry().get(name); }

// An empty expected error means the status must succeed. Otherwise ASSERT_FALSE returns from this
// helper when the status succeeded, so got.error() is read only from a failure.
void expect_status(const Status& got, std::string_view error, const char* name) {
  if (error.empty()) {
    EXPECT_TRUE(got) << name << ": " << got.error();
  } else {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), error) << name;
  }
}

// Each helper builds a context with one role and a user id, except guest, which has no userId, and
// internal, which has no roles.
MaybeContext member() { return context_from_value(J(R"({"userId": "u1", "roles": ["member"]})")); }
MaybeContext editor() { return context_from_value(J(R"({"userId": "e1", "roles": ["editor"]})")); }
MaybeContext admin() { return context_from_value(J(R"({"userId": "a1", "roles": ["admin"]})")); }
MaybeContext guest() { return context_from_value(J(R"({"roles": ["guest"]})")); }
MaybeContext internal() { return context_from_value(J(R"({"internal": true})")); }

// The rows show how a path is judged. The root is judged by its read rule in the given model, and
// after a relation the rest is judged in the target model. A model the context may not read hides
// every name, even _id, while an undeclared name on a readable model passes. A creator-only field
// passes in OwnDocuments scope but not in AnyDocuments or without a userId. In "notes.draft", Note
// is judged in its own read scope, where a member sees only their own notes.
TEST(MayName, FieldsRelationsAndComputedFieldsByTheirReadRules) {
  const Scope any = Scope::AnyDocuments, own = Scope::OwnDocuments;
  struct Case {
    const char* name;
    MaybeContext ctx;
    const char* model;
    const char* path;
    Scope scope;
    bool want;
  } cases[] = {
      {"admin-only field, member", member(), "User", "password", any, false},
      {"admin-only field, dotted", member(), "User", "password.hash", any, false},
      {"admin-only field, admin", admin(), "User", "password", any, true},
      {"admin-only field, no context", std::nullopt, "User", "password", any, true},
      {"admin-only field, internal", internal(), "User", "password", any, true},
      {"a model the context may not read: nothing of it", guest(), "User", "name", any, false},
      {"an unreadable model's id", member(), "Vault", "_id", any, false},
      {"undeclared name", member(), "User", "createdBy", any, true},
      {"creator-only field over any documents", editor(), "Note", "draft", any, false},
      {"creator-only field over own documents", member(), "Note", "draft", own, true},
      {"creator-only field, context without a user", context_from_value(J(R"({"roles": ["x"]})")), "Note", "draft",
       own, false},
      {"hr field, editor", editor(), "Note", "salary", own, false},
      {"computed field by its read rule", editor(), "Note", "bonus", any, false},
      {"through a relation to an unreadable field", editor(), "Note", "owner.password", any, false},
      {"through a relation to a readable field", editor(), "Note", "owner.name", any, true},
      {"through a relation to an unreadable model", editor(), "Note", "audit.secret", any, false},
      {"an unreadable model named whole", editor(), "Note", "audit", any, false},
      {"two relations deep", member(), "User", "notes.owner.password", any, false},
      {"into a creator-only model, judged in its own scope", member(), "User", "notes.draft", any, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_name(registry(), model(c.model), c.ctx, c.path, c.scope), c.want) << c.name;
  }
}

// A check of many names of one model, in the scope reads of the model run in: a creator-only field is
// nameable by a reader who sees only their own notes, not by an editor who sees every note. A declared
// field handed over as found is judged as its name is.
TEST(NameCheck, ManyNamesOfOneModelInItsReadScope) {
  // Each path is asked three ways that must give the same answer: by name through the checker,
  // through may_name with the model's read_scope, and, when the root is a declared field, through
  // the checker's may_field.
  struct Case {
    const char* name;
    MaybeContext ctx;
    const char* model;
    std::vector<std::pair<const char*, bool>> paths;  // in the order asked, each with the answer
  } cases[] = {
      {"member over own notes", member(), "Note", {{"title", true}, {"draft", true}, {"salary", false}, {"draft.x", true}}},
      {"editor over every note", editor(), "Note", {{"draft", false}, {"title", true}, {"owner.password", false}}},
      {"a model the context may not read", member(), "Vault", {{"secret", false}, {"_id", false}}},
      {"admin-only field", member(), "User", {{"name", true}, {"password", false}, {"notes.draft", true}}},
      {"no context", std::nullopt, "User", {{"password", true}}},
      {"internal", internal(), "Vault", {{"secret", true}}},
  };
  for (const auto& c : cases) {
    const Schema& schema = model(c.model);
    NameCheck by_name(registry(), schema, c.ctx);
    NameCheck by_field(registry(), schema, c.ctx);
    for (const auto& [path, want] : c.paths) {
      EXPECT_EQ(by_name.may(path), want) << c.name << ": " << path;
      // read_scope picks the scope reads of this model run in for this context. The table expects
      // a member's notes to be judged as their own and an editor's as any.
      EXPECT_EQ(may_name(registry(), schema, c.ctx, path, read_scope(schema, c.ctx)), want) << c.name << ": " << path;
      if (const FieldDef* field = schema.field(path_root(path))) {
        EXPECT_EQ(by_field.may_field(*field), want) << c.name << ": " << path << " as its field";
      }
    }
  }
}

// A field can be named in a plain key, under $or, $nor, $and or $not, as a "$" reference in $expr,
// through "$$ROOT", or via $getField. An operator the check cannot look into, such as $text, is
// refused. A "$password" string as a plain value or inside $literal is data, not a name. Admin, no
// context and internal skip the check, and a non-object condition passes.
TEST(ConditionNames, EveryWayAConditionCanNameAField) {
  struct Case {
    const char* name;
    MaybeContext ctx;
    const char* condition;
    std::string_view error;
  } cases[] = {
      {"plain field", member(), R"({"password": {"$regex": "^s3"}})", kNoAccess},
      {"inside $or", member(), R"({"$or": [{"name": 1}, {"password.x": 1}]})", kNoAccess},
      {"inside $nor inside $and", member(), R"({"$and": [{"$nor": [{"password": 1}]}]})", kNoAccess},
      {"inside $not", member(), R"({"$not": {"password": 1}})", kNoAccess},
      {"$expr reference", member(), R"({"$expr": {"$eq": ["$password", "x"]}})", kNoAccess},
      {"$expr whole document", member(), R"({"$expr": {"$eq": ["$$ROOT.password", "x"]}})", kNoAccess},
      {"$expr literal field name", member(), R"({"$expr": {"$eq": [{"$getField": "password"}, "x"]}})", kNoAccess},
      {"an operator the check cannot see into", member(), R"({"$text": {"$search": "x"}})", kNoAccess},
      {"readable fields and $expr", member(), R"({"name": 1, "$expr": {"$eq": ["$name", {"$literal": "$password"}]}, "$comment": "c"})", ""},
      {"a value that looks like a reference is a value", member(), R"({"name": "$password"})", ""},
      {"admin", admin(), R"({"password": 1, "$expr": {"$eq": ["$$ROOT", 1]}})", ""},
      {"no context", std::nullopt, R"({"password": 1, "$text": {"$search": "x"}})", ""},
      {"internal", internal(), R"({"password": 1})", ""},
      {"guest", guest(), R"({"password": 1})", kNoAccess},
      {"not an object", member(), "3", ""},
  };
  for (const auto& c : cases) {
    expect_status(check_condition_names(registry(), model("User"), c.ctx, J(c.condition), Scope::AnyDocuments),
                  c.error, c.name);
  }
}

TEST(StageNames, CallerStagesNameOnlyReadableFieldsAndReadNoOtherCollection) {
  // Message template for stages that read another collection. other_of fills its "{}" with the
  // stage name, so each row expects the message for its own stage.
  const std::string other = "ERR_PERMISSION:直通 pipeline 在用户上下文下不可使用读取其他集合的阶段 {}（其读取规则无法在直通中检查）";
  auto other_of = [&](std::string_view stage) {
    std::string text = other;
    return text.replace(text.find("{}"), 2, stage);
  };
  // Stages reading another collection are refused for a member even when nested in $facet. Field
  // names in $set, $project, $group, $match and $sort are checked like condition names, and admin
  // and no context pass.
  struct Case {
    const char* name;
    MaybeContext ctx;
    const char* stages;
    std::string error;
  } cases[] = {
      {"$lookup", member(), R"([{"$lookup": {"from": "notes", "as": "n"}}])", other_of("$lookup")},
      {"$unionWith", member(), R"([{"$unionWith": "notes"}])", other_of("$unionWith")},
      {"$graphLookup", member(), R"([{"$graphLookup": {"from": "users"}}])", other_of("$graphLookup")},
      {"$unionWith inside $facet", member(), R"([{"$facet": {"a": [{"$unionWith": {"coll": "notes"}}]}}])",
       other_of("$unionWith")},
      {"$set from an unreadable field", member(), R"([{"$set": {"name": "$password"}}])", std::string(kNoAccess)},
      {"$project of an unreadable field", member(), R"([{"$project": {"password": 1}}])", std::string(kNoAccess)},
      {"$group by an unreadable field", member(), R"([{"$group": {"_id": "$password"}}])", std::string(kNoAccess)},
      {"$match on an unreadable field", member(), R"([{"$match": {"password": {"$exists": true}}}])",
       std::string(kNoAccess)},
      {"$sort by an unreadable field", member(), R"([{"$sort": {"password": 1}}])", std::string(kNoAccess)},
      {"inside $facet", member(), R"([{"$facet": {"a": [{"$match": {"password": 1}}]}}])", std::string(kNoAccess)},
      {"readable stages", member(),
       R"([{"$match": {"name": {"$ne": null}}}, {"$sort": {"name": -1}}, {"$skip": 1}, {"$limit": 2}, {"$project": {"name": 1}}])",
       ""},
      {"admin reads another collection", admin(), R"([{"$lookup": {"from": "notes", "as": "n"}}, {"$set": {"x": "$password"}}])", ""},
      {"no context", std::nullopt, R"([{"$unionWith": "notes"}])", ""},
  };
  for (const auto& c : cases) {
    expect_status(check_stage_names(registry(), model("User"), c.ctx, J(c.stages), Scope::AnyDocuments), c.error,
                  c.name);
  }
}

// The projection excludes declared fields the context may not name in the given scope, and there
// is none when nothing is hidden. A member reading their own notes sees draft, while an editor
// over every note does not. The computed bonus is never listed, even where the editor may not name
// it.
TEST(HiddenFields, ExclusionOfWhatTheContextMayNotName) {
  auto hidden = [](const char* name, const MaybeContext& ctx, Scope scope) {
    auto got = hidden_fields_projection(registry(), model(name), ctx, scope);
    return got ? got->dump() : std::string("none");
  };
  EXPECT_EQ(hidden("User", member(), Scope::AnyDocuments), R"({"password":0})");
  EXPECT_EQ(hidden("Note", member(), Scope::OwnDocuments), R"({"salary":0})");
  EXPECT_EQ(hidden("Note", editor(), Scope::AnyDocuments), R"({"draft":0,"salary":0})");
  EXPECT_EQ(hidden("User", admin(), Scope::AnyDocuments), "none");
  EXPECT_EQ(hidden("User", std::nullopt, Scope::AnyDocuments), "none");
  EXPECT_EQ(hidden("User", internal(), Scope::AnyDocuments), "none");
}

TEST(CountingContext, NoContextUnderTheRequirementIsTheLeastTrustedCaller) {
  Registry reg;
  EXPECT_FALSE(counting_context(reg, std::nullopt).has_value());
  EXPECT_EQ(counting_context(reg, member())->userId, "u1");
  reg.require_context = true;
  MaybeContext anonymous = counting_context(reg, std::nullopt);
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_FALSE(may_name(registry(), model("User"), anonymous, "password", Scope::AnyDocuments));
  EXPECT_TRUE(may_name(registry(), model("User"), anonymous, "name", Scope::AnyDocuments));
  reg.require_context = false;
  reg.profile = Profile::Text2Query;
  EXPECT_TRUE(counting_context(reg, std::nullopt).has_value());
}

}  // namespace
}  // namespace quarnel
