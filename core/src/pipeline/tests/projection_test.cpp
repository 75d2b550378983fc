// Projection documents of the root query: kept fields, dependencies of Host-function computed fields,
// relation-aggregate names, relations, read trimming, and no path listed with its own sub-path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "pipeline/gql.hpp"
#include "pipeline/projection.hpp"

namespace quarnel {
namespace {

// A query for which the builder returns no projection is shown as "none".
std::string projection_text(const std::optional<Json>& projection) {
  return projection ? projection->dump() : "none";
}

// Expected JSON goes through parse and dump so that its spacing does not matter; the literal
// "none" is kept as it is.
std::string expected_text(const char* json) {
  return std::string_view(json) == "none" ? "none" : Json::parse(json).dump();
}

struct ProjectionCase {
  const char* name;
  const char* gql;
  const char* context;  // nullptr: no context
  const char* projection;
};

// Every User projection that keeps a field also carries the dependencies of "displayName" (name,
// email, profile) and "postDigest" (posts, address.city), selected or not.
TEST(BuildProjection, BuildsTheRootProjection) {
  // No projection is built unless at least one declared plain field is selected. Once one is, _id
  // and the dependency fields come with it. A parent key absorbs its paths: address absorbs
  // address.city. Selected sub-paths of profile keep the profile dependency out. With a context, a
  // field the reader cannot read is removed along with any path under it: members lose salary, the
  // hr role keeps salary.grade, and with no context nothing is trimmed. Post has no dependency
  // that collides.
  const std::vector<ProjectionCase> cases = {
      {"relations only", "User { posts { title } }", nullptr, "none"},
      {"no selection", "User", nullptr, "none"},
      {"only computed and undeclared names", "User { _id, displayName, postCount, nickname, foo.bar }", nullptr, "none"},
      {"field and relation", "User { email, posts { title } }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"relation names taken as given", "User { email, ghost() }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"ghost":1,"name":1,"posts":1,"profile":1})"},
      {"path then parent", "User { address.city, address }", nullptr,
       R"({"_id":1,"address":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"parent then path", "User { address, address.zip }", nullptr,
       R"({"_id":1,"address":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"selected sub-paths keep a dependency from adding their parent", "User { profile.city, profile.zip }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile.city":1,"profile.zip":1})"},
      {"dependency below a selected field goes", "User { address.zip }", nullptr,
       R"({"_id":1,"address.city":1,"address.zip":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"dependency path under a relation name goes", "User { name, address }", nullptr,
       R"({"_id":1,"address":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"undeclared dotted root skipped", "User { name, foo.bar }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"field that is also a plain computed field", "User { name, nickname }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"field that is also an aggregate", "User { name, postCount }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"postCount":1,"posts":1,"profile":1})"},
      {"path under a declared field that is also an aggregate stays a path", "User { name, postCount.x }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"postCount.x":1,"posts":1,"profile":1})"},
      {"duplicates", "User { name, name, tags }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1,"tags":1})"},
      {"unreadable field stays without context", "User { salary, salary.grade }", nullptr,
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1,"salary":1})"},
      {"unreadable field and its paths trimmed", "User { name, salary, posts() }", R"({"userId":"u1","roles":["member"]})",
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"unreadable root of a selected path trimmed", "User { salary.grade, name }", R"({"userId":"u1","roles":["member"]})",
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"readable for the right role", "User { salary.grade, name }", R"({"userId":"u2","roles":["hr"]})",
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1,"salary.grade":1})"},
      {"guest keeps only what no rule guards", "User { name, salary }", R"({"roles":["guest"]})",
       R"({"_id":1,"address.city":1,"email":1,"name":1,"posts":1,"profile":1})"},
      {"post: no Host-function dependency collides", "Post { title, meta.a, author { name } }", nullptr,
       R"({"_id":1,"author":1,"body":1,"meta.a":1,"title":1})"},
      {"post: aggregates by exact name", "Post { title, topScore, commentCount }", nullptr,
       R"({"_id":1,"body":1,"commentCount":1,"title":1,"topScore":1})"},
  };
  // The standard registry, holding the User and Post models that the cases query.
  const Registry reg = fixture::registry();
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast.has_value()) << c.name;
    const MaybeContext ctx = fixture::ctx_or_none(c.context);
    // The context reaches only build_projection, which is where read trimming happens.
    EXPECT_EQ(projection_text(build_projection(*ast, fixture::schema_of(reg, ast->model), ctx)), expected_text(c.projection))
        << c.name;
  }
}

// Every form a dependency text takes projects its own names: the names a fragment builds outlive the
// reading of the fragment, and a relation's name stands for every path through it.
TEST(BuildProjection, ProjectsEveryFormOfDependency) {
  // The dependency list of label tries each written form. A name padded with spaces still names
  // title, a fragment yields profile.city and profile.zip, "writer.name" and "writer." both reduce
  // to the relation writer, and "detail { }" yields detail. "author.x" stays a path because author
  // is a plain field, while "{ broken" adds nothing.
  const Registry reg = testing::registry_of({fixture::user_def(), testing::J(R"({
    "name": "Card", "collection": "cards",
    "fields": {"title": "string", "profile": "object", "authorId": "string", "author": "string"},
    "relations": {"writer": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"}},
    "computes": {
      "label": {"type": "string", "fn": true,
                "depends": [" title ", "profile { city, zip }", "writer.name", "writer.", "_id", "{ broken",
                            "author.x", "detail { }"]}
    }
  })")});
  const Schema& card = fixture::schema_of(reg, "Card");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Card { title }",
       R"({"_id":1,"author.x":1,"detail":1,"profile.city":1,"profile.zip":1,"title":1,"writer":1})"},
      {"Card { profile }", R"({"_id":1,"author.x":1,"detail":1,"profile":1,"title":1,"writer":1})"},
      {"Card { profile.city, author }",
       R"({"_id":1,"author":1,"detail":1,"profile.city":1,"profile.zip":1,"title":1,"writer":1})"},
  };
  // All cases run without a context, so nothing is trimmed. Selecting profile absorbs both
  // fragment paths, and selecting author absorbs author.x, while profile.zip from the fragment
  // stays next to the selected profile.city.
  for (const auto& [gql, want] : cases) {
    auto ast = parse_gql(gql);
    ASSERT_TRUE(ast.has_value()) << gql;
    EXPECT_EQ(projection_text(build_projection(*ast, card, std::nullopt)), expected_text(want)) << gql;
  }
}

// This projection keeps only the selected names that are declared fields, plus _id. Paths,
// computed fields and relations are dropped, and it is "none" when only _id or nothing is
// selected. It takes no context, so salary is kept, and nickname is kept because it is a declared
// field as well as a computed one.
TEST(BuildPipelineProjection, KeepsOnlyExactDeclaredFields) {
  const std::vector<ProjectionCase> cases = {
      {"only id", "User { _id }", nullptr, "none"},
      {"nothing selected", "User", nullptr, "none"},
      {"id and a field", "User { _id, name }", nullptr, R"({"_id":1,"name":1})"},
      {"paths, computed fields and undeclared names ignored",
       "User { name, profile.city, displayName, postCount.x, posts, salary }", nullptr, R"({"_id":1,"name":1,"salary":1})"},
      {"declared name that is also a computed field", "User { nickname }", nullptr, R"({"_id":1,"nickname":1})"},
  };
  const Registry reg = fixture::registry();
  for (const auto& c : cases) {
    auto ast = parse_gql(c.gql);
    ASSERT_TRUE(ast.has_value()) << c.name;
    EXPECT_EQ(projection_text(build_pipeline_projection(*ast, fixture::schema_of(reg, "User"))), expected_text(c.projection))
        << c.name;
  }
}

// A computed field counts as selected when a name equals it or begins with it followed by a dot.
// "displayName.first" and "postCount" match, but "nick", "postDigestX", "totals" and "x.total" do
// not.
TEST(SelectedComputes, MatchesNameOrNameAndDot) {
  const Registry reg = fixture::registry();
  const auto selected = selected_computes(fixture::schema_of(reg, "User"),
                                          {"displayName.first", "postCount", "nick", "postDigestX", "name"});
  EXPECT_EQ(std::vector<std::string>(selected.begin(), selected.end()),
            (std::vector<std::string>{"displayName", "postCount"}));
  EXPECT_TRUE(is_compute_selected("total", {"total.amount"}));
  EXPECT_FALSE(is_compute_selected("total", {"totals", "tot", "x.total"}));
}

// Names in any order, repeated, beginning alike or not, and beyond ASCII: each listed once, and a path
// under a listed name dropped.
TEST(InclusionProjection, ListsEachNameOnceWithoutCoveredPaths) {
  struct Case {
    const char* name;
    std::vector<std::string_view> names;
    const char* projection;
  };
  // Keys come out in byte order: "Z" (0x5A) comes before "_" (0x5F), which comes before "z", and
  // UTF-8 letters come after all ASCII. A path is dropped only under a listed name followed by a
  // dot, so "a" removes "a.x" but not "ab.c" or "a-b", and "b" removes both "b.c" and "b.c.d".
  const std::vector<Case> cases = {
      {"reversed, with a repeat", {"title", "price", "meta", "_id", "price"},
       R"({"_id":1,"meta":1,"price":1,"title":1})"},
      {"paths before and after their parent", {"b.c", "a", "b", "ab.c", "a-b", "b.c.d", "a.x"},
       R"({"a":1,"a-b":1,"ab.c":1,"b":1})"},
      {"beyond ASCII sorts after it", {"\u00e9.x", "Z", "\u00e9", "_id", "z", "\u00e8.y", "zz.\u00e9"},
       R"({"Z":1,"_id":1,"z":1,"zz.\u00e9":1,"\u00e8.y":1,"\u00e9":1})"},
  };
  for (const auto& c : cases) {
    // The call gets a copy, so the case's own list is left as written.
    std::vector<std::string_view> names = c.names;
    EXPECT_EQ(inclusion_projection(names).dump(), Json::parse(c.projection).dump()) << c.name;
  }
}

// drop_covered_paths, applied in place to a projection, and inclusion_projection, given the same
// keys with each one repeated, must produce the same result.
TEST(DropCoveredPaths, KeepsTheParentAlone) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"path under a kept key", R"({"a":1,"a.b":1})", R"({"a":1})"},
      {"deep path under a kept root", R"({"a":1,"a.b.c":1,"a.b":1})", R"({"a":1})"},
      {"siblings that only share a prefix stay", R"({"a":1,"a-b":1,"ab.c":1,"ab":1,"b.a":1})", R"({"a":1,"a-b":1,"ab":1,"b.a":1})"},
      {"sibling paths stay", R"({"_id":1,"a.b":1,"a.c":1})", R"({"_id":1,"a.b":1,"a.c":1})"},
  };
  for (const auto& c : cases) {
    Json projection = Json::parse(c.before);
    std::vector<std::string_view> names;
    // These views point into the projection's own keys, so they are used by inclusion_projection
    // before drop_covered_paths erases any of those keys.
    for (const auto& [key, _] : projection.items()) names.push_back(key);
    const std::vector<std::string_view> once = names;
    names.insert(names.end(), once.begin(), once.end());  // each name twice: listed once
    const Json from_names = inclusion_projection(names);
    drop_covered_paths(projection);
    EXPECT_EQ(projection.dump(), Json::parse(c.after).dump()) << c.name;
    EXPECT_EQ(from_names.dump(), Json::parse(c.after).dump()) << c.name;
  }
}

}  // namespace
}  // namespace quarnel
