/*
 * Tests the permission rules: reading a context leniently from JSON, judging a rule list against a
 * context and a creator mode, and the per-schema questions built on that judgment. Those questions
 * cover schema read and write, the sets of readable and writable fields, relations and computed
 * fields, filtering written data, and the owner condition merged into queries. Every test is a
 * table whose cases are short JSON texts. Helpers turn them into a MaybeContext, a RuleList or a
 * Schema, and answers are compared as dumped JSON or printed name lists. The words "none" and
 * "absent" stand for no context and no rule list, kept apart from an empty object and an empty
 * list.
 */
#include <gtest/gtest.h>

#include "permission.hpp"
#include "tests/registry_fixtures.hpp"

namespace quarnel {
namespace {

using testing::J;

// A context from its document text; "none" stands for no context at all.
MaybeContext ctx(std::string_view document) {
  // "none" is caught before parsing because the JSON text null also reads as no context, and the
  // EXPECT below would flag it as a broken case.
  if (document == "none") return std::nullopt;
  // Any other text must read as a context, so a mistyped table entry fails loudly here instead of
  // quietly becoming the no-context case.
  MaybeContext read = context_from_value(J(document));
  EXPECT_TRUE(read.has_value()) << document;
  return read;
}

// "absent" gives a RuleList without a value, which the tables treat differently from "[]". In
// CanWriteSchema an absent rule admits an editor while an empty one refuses it.
RuleList rules(std::string_view list) {
  if (list == "absent") return std::nullopt;
  return J(list).get<std::vector<std::string>>();
}

// A NameSet without a value means no restriction and prints as "all". Otherwise the names print in
// the set's own iteration order, and the expected arrays in the tables are written alphabetically
// to match it.
std::string names(const NameSet& set) {
  if (!set) return "all";
  Json out = Json::array();
  for (const auto& name : *set) out.push_back(name);
  return out.dump();
}

// Every key is written, with missing optionals as null, so a comparison can tell a missing roles
// list from an empty one. No context becomes the string "none", which is what LenientReading
// expects for non-object input.
Json context_json(const MaybeContext& c) {
  if (!c) return "none";
  return {{"userId", testing::optional_json(c->userId)},
          {"roles", c->roles ? Json(*c->roles) : Json()},
          {"role", testing::optional_json(c->role)},
          {"internal", c->internal}};
}

// The cases pin the lenient reading. Anything but an object gives no context. Inside an object, a
// value of the wrong type is dropped rather than failing the read, and non-strings in roles are
// skipped (["a",1,null,"b"] gives ["a","b"]). Unknown keys are ignored, and internal goes by
// truthiness: 1, "false" and [] give true, while 0 and "" give false.
TEST(ContextFromValue, LenientReading) {
  struct Case {
    const char* document;
    const char* context;
  };
  const Case cases[] = {
      {"null", R"("none")"},
      {"5", R"("none")"},
      {R"(["admin"])", R"("none")"},
      {R"("u1")", R"("none")"},
      {"{}", R"({"internal":false,"role":null,"roles":null,"userId":null})"},
      {R"({"userId":"u1","roles":["a",1,null,"b"],"role":"r","internal":1,"x":2})",
       R"({"internal":true,"role":"r","roles":["a","b"],"userId":"u1"})"},
      {R"({"userId":7,"roles":"admin","role":["r"],"internal":"false"})",
       R"({"internal":true,"role":null,"roles":null,"userId":null})"},
      {R"({"roles":[],"internal":0})", R"({"internal":false,"role":null,"roles":[],"userId":null})"},
      {R"({"internal":[]})", R"({"internal":true,"role":null,"roles":null,"userId":null})"},
      {R"({"internal":""})", R"({"internal":false,"role":null,"roles":null,"userId":null})"},
  };
  // The expected text goes through J and dump as well, so both sides are compared in one printed
  // form.
  for (const auto& c : cases) {
    EXPECT_EQ(context_json(context_from_value(J(c.document))).dump(), J(c.context).dump()) << c.document;
  }
}

// Three documents for CheckDoc: one created by u1, one by u2, and one whose createdBy is a number,
// which never matches even the string "1".
TEST(Evaluate, RuleLists) {
  const Json mine = J(R"({"createdBy":"u1"})");
  const Json theirs = J(R"({"createdBy":"u2"})");
  const Json numeric = J(R"({"createdBy":1})");
  struct Case {
    const char* label;
    const char* rules;
    const char* context;
    CreatorMode mode;
    bool admitted;
  };
  // The cases show how evaluate decides. With no context every list admits. Absent or empty rules
  // refuse a guest unless it is internal. A rule naming a role admits that role. A roles array is
  // the effective role list and beats role, which counts only when roles is missing or not an
  // array. An admin or super_admin in roles bypasses any list, but role "admin" does not. The rule
  // "creator" depends on the mode: Pass needs a non-empty string userId, Deny refuses, and
  // CheckDoc needs the document's createdBy to equal userId. Rules are tried in turn, so "editor"
  // after "creator" still admits under Deny.
  const Case cases[] = {
      {"no context, absent rules", "absent", "none", CreatorMode::Pass, true},
      {"no context, empty rules", "[]", "none", CreatorMode::Pass, true},
      {"no context, rules", R"(["editor"])", "none", CreatorMode::Deny, true},
      {"absent rules admit a member", "absent", R"({"roles":["editor"]})", CreatorMode::Pass, true},
      {"absent rules refuse a guest", "absent", R"({"roles":["guest"]})", CreatorMode::Pass, false},
      {"empty rules refuse a guest", "[]", R"({"roles":["editor","guest"]})", CreatorMode::Pass, false},
      {"internal guest passes", "absent", R"({"roles":["guest"],"internal":true})", CreatorMode::Pass, true},
      {"rule names the guest", R"(["guest"])", R"({"roles":["guest"]})", CreatorMode::Pass, true},
      {"single role guest is a guest", "absent", R"({"role":"guest"})", CreatorMode::Pass, false},
      {"single role guest, empty roles", "[]", R"({"role":"guest","roles":[]})", CreatorMode::Pass, false},
      {"roles decide over role", "absent", R"({"role":"guest","roles":["editor"]})", CreatorMode::Pass, true},
      {"role is not tested for admin", R"(["editor"])", R"({"role":"admin"})", CreatorMode::Pass, false},
      {"role matches as effective role", R"(["admin"])", R"({"role":"admin"})", CreatorMode::Pass, true},
      {"admin bypass", R"(["editor"])", R"({"roles":["viewer","admin"]})", CreatorMode::Deny, true},
      {"super_admin bypass", R"(["editor"])", R"({"roles":["super_admin"]})", CreatorMode::Deny, true},
      {"roles as a string are absent", R"(["admin"])", R"({"roles":"admin"})", CreatorMode::Pass, false},
      {"empty effective role", R"([""])", R"({"roles":"admin"})", CreatorMode::Pass, true},
      {"roles beat role", R"(["r"])", R"({"roles":["x"],"role":"r"})", CreatorMode::Pass, false},
      {"internal text is truthy", R"(["editor"])", R"({"internal":"false"})", CreatorMode::Deny, true},
      {"internal zero is not", R"(["editor"])", R"({"internal":0})", CreatorMode::Pass, false},
      {"creator passes a user", R"(["creator"])", R"({"userId":"u1","roles":["editor"]})", CreatorMode::Pass, true},
      {"creator denied", R"(["creator"])", R"({"userId":"u1"})", CreatorMode::Deny, false},
      {"creator owns the document", R"(["creator"])", R"({"userId":"u1"})", CreatorMode::CheckDoc(mine), true},
      {"creator of another document", R"(["creator"])", R"({"userId":"u1"})", CreatorMode::CheckDoc(theirs), false},
      {"createdBy must be a string", R"(["creator"])", R"({"userId":"1"})", CreatorMode::CheckDoc(numeric), false},
      {"no userId, checked document", R"(["creator"])", R"({"roles":["x"]})", CreatorMode::CheckDoc(mine), false},
      {"creator without userId", R"(["creator"])", R"({"roles":["editor"]})", CreatorMode::Pass, false},
      {"creator with empty userId", R"(["creator"])", R"({"userId":""})", CreatorMode::Pass, false},
      {"creator with numeric userId", R"(["creator"])", R"({"userId":7})", CreatorMode::Pass, false},
      {"role spelled creator, no user", R"(["creator"])", R"({"role":"creator"})", CreatorMode::Pass, false},
      {"role spelled creator is probed", R"(["creator"])", R"({"role":"creator","userId":"u1"})", CreatorMode::Deny,
       false},
      {"another rule matches before creator", R"(["creator","editor"])", R"({"roles":["editor"]})", CreatorMode::Deny,
       true},
      {"no rule matches", R"(["editor"])", R"({"userId":"u1","roles":["viewer"]})", CreatorMode::Pass, false},
  };
  // ctx and rules turn the case texts into arguments. A label is printed with each failure so the
  // failing row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate(ctx(c.context), rules(c.rules), c.mode), c.admitted) << c.label;
  }
}

// With no context even an empty write rule admits. An absent rule admits any non-guest, including
// a context with no roles. An empty rule admits only roles admin or super_admin and internal
// contexts, not role "admin". A guest is refused whatever the rule, even when internal or named by
// the rule.
TEST(CanWriteSchema, Rules) {
  struct Case {
    const char* label;
    const char* write;
    const char* context;
    bool admitted;
  };
  const Case cases[] = {
      {"no context", "[]", "none", true},
      {"absent rule admits members", "absent", R"({"roles":["editor"]})", true},
      {"absent rule admits no roles", "absent", "{}", true},
      {"guest never writes", R"(["guest"])", R"({"roles":["guest"]})", false},
      {"internal guest never writes", "absent", R"({"roles":["guest"],"internal":true})", false},
      {"single role guest never writes", R"(["guest"])", R"({"role":"guest"})", false},
      {"empty rule, admin", "[]", R"({"roles":["admin"]})", true},
      {"empty rule, super_admin", "[]", R"({"roles":["super_admin"]})", true},
      {"empty rule, member", "[]", R"({"roles":["editor"]})", false},
      {"empty rule, role admin", "[]", R"({"role":"admin"})", false},
      {"empty rule, internal", "[]", R"({"internal":true})", true},
      {"matching rule", R"(["editor"])", R"({"roles":["editor"]})", true},
      {"other rule", R"(["editor"])", R"({"roles":["viewer"]})", false},
      {"creator with a user", R"(["creator"])", R"({"userId":"u1"})", true},
      {"creator without a user", R"(["creator"])", "{}", false},
  };
  // Only the write rule is set, so the test isolates can_write_schema from every other part of the
  // schema.
  for (const auto& c : cases) {
    Schema schema;
    schema.write = rules(c.write);
    EXPECT_EQ(can_write_schema(schema, ctx(c.context)), c.admitted) << c.label;
  }
}

// A model-level read rule of "creator" admits a reader with a userId and refuses one without. A
// schema with no read rule refuses a guest and admits no context.
TEST(CanReadSchema, ModelRule) {
  Schema guarded;
  guarded.read = rules(R"(["creator"])");
  EXPECT_TRUE(can_read_schema(guarded, ctx(R"({"userId":"u1","roles":["editor"]})")));
  EXPECT_FALSE(can_read_schema(guarded, ctx(R"({"roles":["editor"]})")));
  Schema open;
  EXPECT_FALSE(can_read_schema(open, ctx(R"({"roles":["guest"]})")));
  EXPECT_TRUE(can_read_schema(open, ctx("none")));
}

// Fields, relations and computed fields with every kind of rule.
Schema rules_schema(const char* model_write) {
  // Fields cover each rule shape: none, read by admin, read [], write by owner, write [], read by
  // creator. The relation notes and the computed field hidden carry their own read rules.
  // Timestamps are off so no extra fields join the sets.
  std::string defn = R"({"name":"Doc","timestamps":false,
    "fields":{"title":"string","secret":{"type":"string","read":["admin"]},"open":{"type":"string","read":[]},
              "owner":{"type":"string","write":["owner"]},"locked":{"type":"string","write":[]},
              "mine":{"type":"string","read":["creator"]},"profile":"object"},
    "relations":{"author":{"model":"User"},"notes":{"model":"Note","read":["editor"]}},
    "computes":{"score":{"fn":true},"hidden":{"fn":true,"read":["admin"]}})";
  // The model write rule is appended only when the case gives one, so "absent" leaves the schema
  // without it.
  if (std::string_view(model_write) != "absent") defn += std::string(R"(,"write":)") + model_write;
  return testing::schema_of(defn + "}");
}

// The rows pin the set semantics. With no context every set is "all". A field's own write rule
// replaces the model's: with the model writable by admins only, an editor keeps only locked (write
// []) and an owner keeps locked and owner. Read [] hides a field from a guest but not from an
// editor. A creator-only field needs a userId to be readable, yet appears among an editor's
// writable fields. Internal and admin contexts see everything.
TEST(NameSets, ByContext) {
  struct Case {
    const char* label;
    const char* model_write;
    const char* context;
    const char* readable_fields;
    const char* writable_fields;
    const char* relations;
    const char* computes;
  };
  const Case cases[] = {
      {"no context", "absent", "none", "all", "all", "all", "all"},
      {"editor", "absent", R"({"roles":["editor"]})",
       R"(["locked","open","owner","profile","title"])", R"(["locked","mine","open","profile","secret","title"])",
       R"(["author","notes"])", R"(["score"])"},
      {"editor with a user", "absent", R"({"roles":["editor"],"userId":"u1"})",
       R"(["locked","mine","open","owner","profile","title"])", R"(["locked","mine","open","profile","secret","title"])",
       R"(["author","notes"])", R"(["score"])"},
      {"owner", "absent", R"({"role":"owner"})", R"(["locked","open","owner","profile","title"])",
       R"(["locked","mine","open","owner","profile","secret","title"])", R"(["author"])", R"(["score"])"},
      {"guest", "absent", R"({"roles":["guest"]})", R"(["locked","owner","profile","title"])", R"([])",
       R"(["author"])", R"(["score"])"},
      {"admin", "absent", R"({"roles":["admin"]})", R"(["locked","mine","open","owner","profile","secret","title"])",
       R"(["locked","mine","open","owner","profile","secret","title"])", R"(["author","notes"])",
       R"(["hidden","score"])"},
      {"model writable by admins only, editor", R"(["admin"])", R"({"roles":["editor"]})",
       R"(["locked","open","owner","profile","title"])", R"(["locked"])", R"(["author","notes"])", R"(["score"])"},
      {"model writable by admins only, owner", R"(["admin"])", R"({"role":"owner"})",
       R"(["locked","open","owner","profile","title"])", R"(["locked","owner"])", R"(["author"])", R"(["score"])"},
      {"internal", "[]", R"({"internal":true})", R"(["locked","mine","open","owner","profile","secret","title"])",
       R"(["locked","mine","open","owner","profile","secret","title"])", R"(["author","notes"])",
       R"(["hidden","score"])"},
  };
  // SCOPED_TRACE tags all four checks of a row with its label, since the four EXPECTs share one
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Schema schema = rules_schema(c.model_write);
    MaybeContext context = ctx(c.context);
    EXPECT_EQ(names(get_readable_fields(schema, context)), c.readable_fields);
    EXPECT_EQ(names(get_writable_fields(schema, context)), c.writable_fields);
    EXPECT_EQ(names(get_readable_relations(schema, context)), c.relations);
    EXPECT_EQ(names(get_readable_computes(schema, context)), c.computes);
  }
}

// Single questions must agree with the sets. is_field_readable judges a dotted name by its root
// ("secret.x" follows secret) and allows undeclared names. is_relation_readable holds only for the
// exact name of a readable relation, so "author.name" and "title" are false.
TEST(NameSets, SingleQuestionsAgreeWithTheSets) {
  struct Case {
    const char* context;
    const char* name;
    bool field;
    bool relation;
  };
  const Case cases[] = {
      {R"({"roles":["viewer"]})", "secret", false, false},
      {R"({"roles":["viewer"]})", "secret.x", false, false},
      {R"({"roles":["viewer"]})", "title", true, false},
      {R"({"roles":["viewer"]})", "x.y", true, false},
      {R"({"roles":["viewer"]})", "author", true, true},
      {R"({"roles":["viewer"]})", "author.name", true, false},
      {R"({"roles":["viewer"]})", "notes", true, false},
      {R"({"roles":["editor"]})", "notes", true, true},
      {R"({"roles":["admin"]})", "secret.x", true, false},
      {"none", "secret", true, true},
      {"none", "nothing", true, true},
  };
  Schema schema = rules_schema("absent");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + c.name);
    EXPECT_EQ(is_field_readable(schema, ctx(c.context), c.name), c.field);
    EXPECT_EQ(is_relation_readable(schema, ctx(c.context), c.name), c.relation);
  }
  // A schema with no declared fields lets any name be read, even by a guest.
  Schema no_fields;
  EXPECT_TRUE(is_field_readable(no_fields, ctx(R"({"roles":["guest"]})"), "anything"));
}

// The data has a dotted key whose root is the writable field profile, an undeclared createdBy, and
// fields with different write rules. Only _id and keys whose root is writable survive, while no
// context or non-object data comes back unchanged.
TEST(FilterWritableData, KeepsIdAndWritableRoots) {
  const char* data = R"({"_id":1,"profile.city":"x","createdBy":"u","title":"t","owner":"o","secret":"s"})";
  struct Case {
    const char* context;
    const char* data;
    const char* kept;
  };
  const Case cases[] = {
      {"none", data, data},
      {R"({"roles":["editor"]})", data, R"({"_id":1,"profile.city":"x","secret":"s","title":"t"})"},
      {R"({"role":"owner"})", data, R"({"_id":1,"owner":"o","profile.city":"x","secret":"s","title":"t"})"},
      {R"({"roles":["guest"]})", data, R"({"_id":1})"},
      {R"({"roles":["editor"]})", R"([{"createdBy":"u"}])", R"([{"createdBy":"u"}])"},
      {R"({"roles":["editor"]})", R"("text")", R"("text")"},
  };
  // One schema serves every row, and only the context and the data vary.
  Schema schema = rules_schema("absent");
  for (const auto& c : cases) {
    EXPECT_EQ(filter_writable_data(schema, ctx(c.context), J(c.data)).dump(), J(c.kept).dump())
        << c.context << " " << c.data;
  }
}

// The rows show when an owner condition is added. The read rules must contain "creator", the
// context must have a non-empty string userId, and nothing else in the list may admit. Roles admin
// or super_admin and internal admit on their own. So do another matching rule like editor and the
// rule "" for a context without roles. A single role "admin" or "creator" still gets the
// condition.
TEST(OwnerCondition, WhenInjected) {
  struct Case {
    const char* read;
    const char* context;
    bool inject;
  };
  const Case cases[] = {
      {R"(["creator"])", R"({"userId":"u1","roles":["editor"]})", true},
      {R"(["creator"])", R"({"userId":"u1","role":"admin"})", true},
      {R"(["creator"])", R"({"userId":"u1","role":"creator"})", true},
      {R"(["creator","editor"])", R"({"userId":"u1","roles":["editor"]})", false},
      {R"(["creator",""])", R"({"userId":"u1"})", false},
      {R"(["creator"])", R"({"userId":"u1","roles":["admin"]})", false},
      {R"(["creator"])", R"({"userId":"u1","roles":["super_admin"]})", false},
      {R"(["creator"])", R"({"userId":"u1","internal":true})", false},
      {R"(["creator"])", R"({"userId":""})", false},
      {R"(["creator"])", R"({"userId":7})", false},
      {R"(["creator"])", "none", false},
      {"absent", R"({"userId":"u1"})", false},
      {"[]", R"({"userId":"u1"})", false},
      {R"(["editor"])", R"({"userId":"u1","roles":["viewer"]})", false},
  };
  // Only the read rule is set, so the answer depends on nothing else in the schema.
  for (const auto& c : cases) {
    Schema schema;
    schema.read = rules(c.read);
    EXPECT_EQ(should_inject_owner_condition(schema, ctx(c.context)), c.inject) << c.read << " " << c.context;
  }
}

// With a user, a truthy condition, even {} or [] or an existing $and, is wrapped with the owner
// match in a new $and rather than merged into it. A falsy or missing condition gives the owner
// match alone. Without a context, or for an admin, the condition comes back as given, and nothing
// given gives nothing.
TEST(OwnerCondition, Merge) {
  struct Case {
    const char* context;
    const char* condition;  // nullptr: none given
    const char* merged;     // "none" when nothing comes back
  };
  const char* user = R"({"userId":"u1","roles":["editor"]})";
  const Case cases[] = {
      {user, R"({"a":1})", R"({"$and":[{"a":1},{"createdBy":"u1"}]})"},
      {user, "{}", R"({"$and":[{},{"createdBy":"u1"}]})"},
      {user, "[]", R"({"$and":[[],{"createdBy":"u1"}]})"},
      {user, R"({"$and":[{"x":1}]})", R"({"$and":[{"$and":[{"x":1}]},{"createdBy":"u1"}]})"},
      {user, "null", R"({"createdBy":"u1"})"},
      {user, "false", R"({"createdBy":"u1"})"},
      {user, "0", R"({"createdBy":"u1"})"},
      {user, R"("")", R"({"createdBy":"u1"})"},
      {user, nullptr, R"({"createdBy":"u1"})"},
      {"none", R"({"a":1.0})", R"({"a":1.0})"},
      {"none", nullptr, "none"},
      {"none", "null", "null"},
      {R"({"roles":["admin"],"userId":"u1"})", R"({"a":1})", R"({"a":1})"},
  };
  Schema schema;
  schema.read = rules(R"(["creator"])");
  for (const auto& c : cases) {
    // An optional Json holds the parsed condition so its address can be passed, with a null
    // pointer standing for no condition at all.
    std::optional<Json> condition;
    if (c.condition) condition = J(c.condition);
    auto merged = merge_owner_condition(schema, ctx(c.context), condition ? &*condition : nullptr);
    // "none" in the table must meet an empty result. Any other expected text is parsed and dumped
    // so number forms like 1.0 compare in one printed form.
    EXPECT_EQ(merged ? merged->dump() : "none", std::string(c.merged) == "none" ? "none" : J(c.merged).dump())
        << c.context << " " << (c.condition ? c.condition : "(none)");
  }
}

}  // namespace
}  // namespace quarnel
