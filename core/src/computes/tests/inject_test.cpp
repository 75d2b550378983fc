/*
 * Tests the helpers that read the depends lists of asynchronous computed fields against small
 * schemas. collect_rel_deps and collect_field_deps split those lists into relation needs and
 * plain-field needs. merge_depends_into_ast adds the relation needs a parsed query lacks and
 * returns an InjectInfo recording what it added. strip_dep_injected later removes exactly the
 * recorded additions from result documents. The InjectInfo JSON produced by merging has the shape
 * that from_value reads and stripping consumes. Results are compared as dumped JSON text, so the
 * order of arrays is checked as well as their content.
 */
#include <gtest/gtest.h>

#include "computes/inject.hpp"
#include "computes_fixture.hpp"
#include "pipeline/gql.hpp"

namespace quarnel {
namespace {

using namespace testing;

// Builds model U with asynchronous computes a and b, whose depends lists are spliced in as raw
// JSON array text, and a synchronous compute s that depends on orders; team is declared type one,
// and orders has no type.
Schema model_with(const char* depends_a, const char* depends_b = "[]") {
  std::string def = R"({"name": "U", "timestamps": false, "fields": {"name": "string", "address": "object"},
      "relations": {"orders": {"model": "Order"}, "team": {"model": "Team", "type": "one"}},
      "computes": {"a": {"asyncFn": true, "depends": )" + std::string(depends_a) +
                    R"(}, "b": {"asyncFn": true, "depends": )" + depends_b +
                    R"(}, "s": {"fn": true, "depends": ["orders { ignored }"]}}})";
  return schema_of(def);
}

// Serialises the collected dependencies in the order they were returned, so the comparisons also
// check the order of relations.
Json deps_json(const std::vector<RelDep>& deps) {
  Json out = Json::array();
  for (const auto& d : deps) out.push_back(d.to_value());
  return out;
}

// Worked example for the first case: a names orders before team, so orders comes first; b repeats
// total and adds status and _id, and only status is new, since the repeat and _id add nothing,
// giving orders [total, status].
TEST(CollectRelDeps, ReadsFragmentsAndRelationNames) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"fragments merge per relation in first-mention order",
       R"(["orders { total }", "team { title }"])", R"(["orders { total, status, _id, total }"])",
       R"([{"fields":["total","status"],"name":"orders"},{"fields":["title"],"name":"team"}])"},
      {"a bare relation name needs the relation itself", R"([" orders ", "_id", "", "name", "address.city"])", "[]",
       R"([{"fields":[],"name":"orders"}])"},
      {"fragments on a name that is no relation are paths, not relations", R"(["address { city }", "Nothing { x }"])", "[]",
       "[]"},
      {"a path through a relation needs that related field", R"(["orders.total", "team.title.sub", "address.city"])",
       R"(["orders { status }"])", R"([{"fields":["total","status"],"name":"orders"},{"fields":["title.sub"],"name":"team"}])"},
      {"synchronous dependencies play no part", "[]", "[]", "[]"},
  };
  for (const auto& c : cases) {
    // Each case puts a's list and b's list on one model, which tests merging across two computes;
    // s's orders fragment is present in every case yet never appears, and the last case, with both
    // lists empty, shows that on its own.
    auto deps = collect_rel_deps(model_with(c.a, c.b));
    ASSERT_TRUE(deps.has_value()) << c.name << ": " << deps.error();
    EXPECT_EQ(deps_json(*deps).dump(), J(c.want).dump()) << c.name;
  }
}

// Only the asynchronous fields the host runs for the context have their dependencies fetched: one
// its read rule keeps from the context needs nothing.
TEST(CollectRelDeps, FollowTheContext) {
  // Compute a is readable only by admin and b only by the creator; sec is listed before orders
  // because a precedes b in the computes object.
  const Schema schema = schema_of(R"({"name": "U", "timestamps": false, "fields": {"name": "string"},
      "relations": {"orders": {"model": "Order"}, "sec": {"model": "Sec", "read": ["admin"]}},
      "computes": {"a": {"asyncFn": true, "read": ["admin"], "depends": ["sec { amt }", "secret"]},
                   "b": {"asyncFn": true, "read": ["creator"], "depends": ["orders.total", "name"]}}})");
  struct Case {
    const char* name;
    const char* ctx;
    const char* rels;
    std::vector<std::string> fields;
  } cases[] = {
      {"no context: every field", nullptr, R"([{"fields":["amt"],"name":"sec"},{"fields":["total"],"name":"orders"}])",
       {"secret", "name"}},
      {"an admin", R"({"userId": "a", "roles": ["admin"]})",
       R"([{"fields":["amt"],"name":"sec"},{"fields":["total"],"name":"orders"}])", {"secret", "name"}},
      {"a creator-admitted member", R"({"userId": "u", "roles": ["member"]})",
       R"([{"fields":["total"],"name":"orders"}])", {"name"}},
      {"a guest", R"({"roles": ["guest"]})", "[]", {}},
  };
  for (const auto& c : cases) {
    // A null case string means no context at all, which admits every compute; a context with no
    // userId, like the guest, admits none of these.
    const MaybeContext ctx = c.ctx ? context_from_value(J(c.ctx)) : std::nullopt;
    auto deps = collect_rel_deps(schema, ctx);
    ASSERT_TRUE(deps.has_value()) << c.name << ": " << deps.error();
    EXPECT_EQ(deps_json(*deps).dump(), J(c.rels).dump()) << c.name;
    std::vector<std::string> fields;
    // Called with an empty selection, collect_field_deps returns exactly the plain dependencies
    // kept for that context, in compute order.
    EXPECT_EQ(collect_field_deps(fields, schema, ctx), c.fields) << c.name;
  }
}

TEST(CollectRelDeps, AFragmentThatDoesNotParseFails) {
  // A fragment must start with a name; this one opens with a brace, so the parser's message is
  // returned as the error and no partial list comes back.
  auto deps = collect_rel_deps(model_with(R"(["{ total }"])"));
  ASSERT_FALSE(deps.has_value());
  EXPECT_EQ(deps.error(), "期望 id(undefined) 实际 p({) 位置 0");
}

struct InjectCase {
  const char* name;
  const char* query;
  const char* a;
  const char* want_relations;  // JSON form of the relation list after injection
  // JSON of the returned InjectInfo, always wrapped under inject, and an empty object when nothing
  // was added.
  const char* want_info;
};

TEST(MergeDependsIntoAst, AddsWhatTheQueryLacksAndRecordsIt) {
  const InjectCase cases[] = {
      {"relation not selected is appended whole", "U { name }", R"(["orders { total }"])",
       R"({"orders":{"fields":["total"],"params":{},"relations":{}}})",
       R"({"inject":{"relations":{"orders":"__all__"}}})"},
      {"selected relation gets the missing field after its own", "U { orders(limit: @l) { status } }",
       R"(["orders { total }"])",
       R"({"orders":{"fields":["status","total"],"params":{"limit":"@l"},"relations":{}}})",
       R"({"inject":{"relations":{"orders":["total"]}}})"},
      {"selected relation already holding the field records nothing", "U { orders { total } }",
       R"(["orders { total }"])", R"({"orders":{"fields":["total"],"params":{},"relations":{}}})",
       R"({"inject":{}})"},
      {"bare relation not selected is appended with no field", "U { name }", R"(["orders"])",
       R"({"orders":{"fields":[],"params":{},"relations":{}}})",
       R"({"inject":{"relations":{"orders":"__all__"}}})"},
      {"bare relation already selected changes nothing", "U { orders { status } }", R"(["orders"])",
       R"({"orders":{"fields":["status"],"params":{},"relations":{}}})", R"({"inject":{}})"},
      {"a relation selected with no field still gets the fields it needs", "U { orders { } }",
       R"(["orders { total }"])", R"({"orders":{"fields":["total"],"params":{},"relations":{}}})",
       R"({"inject":{"relations":{"orders":["total"]}}})"},
      {"no asynchronous dependency on a relation", "U { name }", R"(["name"])", "{}", R"({"inject":{}})"},
  };
  for (const auto& c : cases) {
    auto ast = parse_gql(c.query);
    ASSERT_TRUE(ast.has_value()) << c.name;
    // merge_depends_into_ast edits ast->relations in place and returns only the record of its
    // changes: a relation appended whole is recorded as __all__, and one extended in place is
    // recorded as the list of fields it gained. Example: orders(limit: @l) { status } keeps its
    // params, gains total after status, and records just [total].
    auto info = merge_depends_into_ast(ast->relations, model_with(c.a));
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error();
    EXPECT_EQ(relations_to_value(ast->relations).dump(), J(c.want_relations).dump()) << c.name;
    EXPECT_EQ(info->to_value().dump(), J(c.want_info).dump()) << c.name;
  }
}

TEST(MergeDependsIntoAst, OnlyTheFirstEntryOfARepeatedRelationIsExtended) {
  auto ast = parse_gql("U { orders { a }, orders { b } }");
  ASSERT_TRUE(ast.has_value());
  // With two orders entries, the missing total goes only into the first, and the second stays as
  // the query wrote it.
  auto info = merge_depends_into_ast(ast->relations, model_with(R"(["orders { total }"])"));
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(ast->relations.size(), 2u);
  EXPECT_EQ(ast->relations[0].second.fields, (std::vector<std::string>{"a", "total"}));
  EXPECT_EQ(ast->relations[1].second.fields, (std::vector<std::string>{"b"}));
}

TEST(CollectFieldDeps, AppendsPlainDependenciesTheSelectionDoesNotCover) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    const char* a;
    std::vector<std::string> want_fields;
    std::vector<std::string> want_added;
  } cases[] = {
      {"names appended once, relations, fragments on them and paths through them skipped",
       {"name"}, R"(["score", "orders", "team { title }", "orders.total", "_id", "", "score", "undeclared.path"])",
       {"name", "score", "undeclared.path"}, {"score", "undeclared.path"}},
      {"a fragment on an object field gives its paths", {"name"}, R"(["address { city, zip }", "nothing { }"])",
       {"name", "address.city", "address.zip", "nothing"}, {"address.city", "address.zip", "nothing"}},
      {"already selected", {"score", "name"}, R"(["score"])", {"score", "name"}, {}},
      {"a dotted dependency under a field selected whole is covered", {"address"}, R"(["address.city"])",
       {"address"}, {}},
      {"an empty field list selects just the dependencies", {}, R"(["score", "address.city"])",
       {"score", "address.city"}, {"score", "address.city"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> fields = c.fields;
    // collect_field_deps appends to the given selection in place and returns only what it
    // appended. In the first case score is added once, and orders, team { title } and orders.total
    // are skipped as relation needs. address is an object field, so address { city, zip } becomes
    // address.city and address.zip, while nothing { } becomes the bare name nothing.
    auto added = collect_field_deps(fields, model_with(c.a));
    EXPECT_EQ(fields, c.want_fields) << c.name;
    EXPECT_EQ(added, c.want_added) << c.name;
  }
}

TEST(InjectInfoJson, ReadsBothFormsLeniently) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"relations": {"orders": "__all__"}})", R"({"inject":{"relations":{"orders":"__all__"}}})"},
      {R"({"inject": {"relations": {"orders": "__all__"}}})", R"({"inject":{"relations":{"orders":"__all__"}}})"},
      {R"({"relations": {"a": "all", "b": ["x", 1], "c": 5}, "fields": ["f", 2, "g"]})",
       R"({"inject":{"fields":["f","g"],"relations":{"b":["x",""]}}})"},
      {R"({"inject": null})", R"({"inject":{}})"},
      {R"([1])", R"({"inject":{}})"},
      {R"({"relations": [], "fields": {}})", R"({"inject":{}})"},
  };
  for (const auto& c : cases) {
    // from_value accepts the record bare or under inject and drops what it cannot read. A relation
    // value that is neither __all__ nor an array is dropped, and so are "all" and 5. Non-string
    // items in a relation list become empty strings, while non-string fields are dropped. A
    // non-object input, or wrongly typed members, give an empty record.
    EXPECT_EQ(InjectInfo::from_value(J(c.input)).to_value().dump(), J(c.want).dump()) << c.input;
  }
}

TEST(StripDepInjected, RemovesWhatWasRecorded) {
  // Recorded fields come off each object document, with dotted ones removed inside their head
  // object. A relation recorded as __all__ is removed whole; one recorded with fields loses only
  // those fields in each related object.
  const InjectInfo info = InjectInfo::from_value(J(
      R"({"fields": ["score", "address.city"], "relations": {"orders": ["total"], "team": ["title"], "extra": "__all__"}})"));
  std::vector<Json> items = {
      J(R"({"_id": 1, "score": 2, "address": {"city": "c"}, "extra": [], "orders": [{"total": 1, "status": "s"}, 7], "team": {"title": "t", "x": 1}})"),
      J(R"({"_id": 2, "address": {"city": "c", "zip": "z"}, "orders": null, "team": "odd"})"),
      J(R"("not a document")"),
  };
  strip_dep_injected(items, info);
  // In the first document address held only the injected city, so the emptied head goes too; in
  // the second, zip remains and address stays. The related items 7, null and odd, and the string
  // document, are left untouched.
  EXPECT_EQ(items[0].dump(), R"({"_id":1,"orders":[{"status":"s"},7],"team":{"x":1}})");
  EXPECT_EQ(items[1].dump(), R"({"_id":2,"address":{"zip":"z"},"orders":null,"team":"odd"})");
  EXPECT_EQ(items[2].dump(), R"("not a document")");
}

TEST(StripDepInjected, KnowingTheSelectionRestoresTheCallersShape) {
  // The caller selected address.zip; injection added address.city and the whole address elsewhere.
  struct Case {
    const char* name;
    std::vector<std::string> planned;
    const char* fields;
    const char* doc;
    const char* want;
  } cases[] = {
      {"head selected only through injection goes whole", {"name", "address.city"}, R"(["address.city"])",
       R"({"_id": 1, "name": "n", "address": {"city": "c"}})", R"({"_id":1,"name":"n"})"},
      {"head the caller selected sub-paths of is trimmed back", {"address.zip", "address.city"},
       R"(["address.city"])", R"({"_id": 1, "address": {"zip": null}})", R"({"_id":1,"address":{"zip":null}})"},
      {"a whole dependency over a selected sub-path keeps the sub-path", {"address.zip", "address"},
       R"(["address"])", R"({"_id": 1, "address": {"zip": "z", "city": "c"}})", R"({"_id":1,"address":{"zip":"z"}})"},
  };
  for (const auto& c : cases) {
    InjectInfo info;
    info.fields = J(c.fields).get<std::vector<std::string>>();
    std::vector<Json> items = {J(c.doc)};
    Ast planned;
    planned.fields = c.planned;
    // planned is the selection after injection, so the caller's own selection is planned minus
    // info.fields. In the first case the caller kept no address path, so address goes whole. In
    // the third the whole address was injected over the caller's address.zip, so only zip
    // survives.
    strip_dep_injected(items, info, planned);
    EXPECT_EQ(items[0].dump(), J(c.want).dump()) << c.name;
  }
}

}  // namespace
}  // namespace quarnel
