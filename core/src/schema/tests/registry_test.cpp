/*
 * Checks the schema Registry: registering JSON definitions, the archive schema "<Name>Deleted"
 * derived for ordinary models, and refusals that leave the registry unchanged. It also covers the
 * uniqueness of each (source, namespace, collection) location, lookups by exact location and for
 * commands, copying and moving a registry, data source resolution and Profile parsing.
 * `register_all` and `must_get` let each test register in order and read schemas, so a failure is
 * reported without crashing. Most tests walk a case table and use SCOPED_TRACE, so a failure names
 * its case.
 */
#include <gtest/gtest.h>

#include <memory>

#include "schema/registry.hpp"
#include "tests/registry_fixtures.hpp"

namespace quarnel {
namespace {

using testing::describe;
using testing::expect_members;
using testing::J;
using testing::text;

using Names = std::vector<std::string>;

// Registers each definition in order; every one but the last must succeed.
Status register_all(Registry& reg, std::initializer_list<const char*> defns) {
  // The check sits before each registration, so only a failure followed by another definition is
  // flagged. The last status goes back unchecked, and callers may expect it to fail.
  Status last;
  for (const char* defn : defns) {
    if (!last) ADD_FAILURE() << "earlier registration failed: " << last.error();
    last = reg.register_(J(defn));
  }
  return last;
}

// When the name is missing, this records a failure and returns a static empty Schema, so the
// caller can keep reading members instead of dereferencing an empty result.
const Schema& must_get(const Registry& reg, std::string_view name) {
  auto schema = reg.get(name);
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error());
  static const Schema kNone;
  return schema ? **schema : kNone;
}

TEST(Registry, StartsEmpty) {
  Registry reg;
  EXPECT_TRUE(reg.list().empty());
  EXPECT_FALSE(reg.require_context);
  EXPECT_EQ(reg.profile, Profile::Standard);
  EXPECT_FALSE(reg.has("User"));
  EXPECT_EQ(reg.get("User").error(), "Schema 未注册: User");
}

// `list` records every registration, repeats included, while `schemas` holds one entry per name.
// Registering User again with collection "people" replaces both the model and its archive, so the
// archive's collection follows as "people_deleted".
TEST(Registry, NamesListGrowsOnEveryRegistration) {
  Registry reg;
  ASSERT_TRUE(register_all(reg, {R"({"name":"User"})", R"({"name":"User","collection":"people"})"}));
  EXPECT_EQ(reg.list(), (Names{"User", "UserDeleted", "User", "UserDeleted"}));
  EXPECT_EQ(reg.schemas().size(), 2u);
  EXPECT_EQ(must_get(reg, "User").collection, "people");
  EXPECT_EQ(must_get(reg, "UserDeleted").collection, "people_deleted");
}

// The archive is derived as follows. The empty collection falls back to the name, giving
// "User_deleted". idPrefix is cleared and timestamps are turned on. deletedAt is forced to number,
// and updatedAt is added as number. Relations and computes are dropped, and a non-array indexes
// value reads as an empty array. read, write, datasource and namespace are carried over.
TEST(Registry, ArchiveSchemaCarriesFieldsIndexesLocationAndRules) {
  Registry reg;
  ASSERT_TRUE(reg.register_(J(R"({
    "name": "User", "collection": "", "idPrefix": "u_", "timestamps": false,
    "fields": {"name": "string", "deletedAt": "string", "createdAt": "string"},
    "relations": {"posts": {"model": "Post"}}, "computes": {"n": {"fn": true}},
    "read": ["admin"], "write": ["admin"], "indexes": {"odd": 1},
    "datasource": "reporting", "namespace": "t1"})")));
  // Field descriptions in the form `describe` gives them, with unset parts as null.
  const char* kNumber = R"({"default":null,"fields":null,"read":null,"required":false,"type":"number","write":null})";
  const char* kString = R"({"default":null,"fields":null,"read":null,"required":false,"type":"string","write":null})";
  Json fields = {{"createdAt", J(kString)},
                 {"deletedAt", J(kNumber)},
                 {"name", J(kString)},
                 {"updatedAt", J(kNumber)}};
  Json expected = {{"name", "UserDeleted"},  {"collection", "User_deleted"}, {"idPrefix", ""},
                   {"timestamps", true},      {"fields", fields},            {"relations", Json::object()},
                   {"computes", Json::array()}, {"indexes", Json::array()}, {"read", {"admin"}},
                   {"write", {"admin"}},      {"datasource", "reporting"},   {"namespace", "t1"}};
  EXPECT_EQ(describe(must_get(reg, "UserDeleted")).dump(), expected.dump());
  // The model's own timestamp fields are not carried: timestamps false left it without "updatedAt".
  EXPECT_EQ(must_get(reg, "User").field("updatedAt"), nullptr);
}

// A model with only a name still gives an archive with its array indexes, null datasource and
// namespace, and exactly three fields.
TEST(Registry, ArchiveOfMinimalModel) {
  Registry reg;
  ASSERT_TRUE(reg.register_(J(R"({"name":"User","indexes":[{"k":1}]})")));
  expect_members(describe(must_get(reg, "UserDeleted")),
                 J(R"({"collection":"User_deleted","indexes":[{"k":1}],"datasource":null,"namespace":null})"));
  EXPECT_EQ(must_get(reg, "UserDeleted").fields.size(), 3u);  // deletedAt, createdAt, updatedAt
}

// The archive is derived from the model as read, not read again from a definition of its own: it must
// be exactly the schema the host would get by registering that archive definition itself.
TEST(Registry, DerivedArchiveIsTheArchiveDefinitionRead) {
  // Each case registers a model, then builds by hand the archive definition it should imply and
  // registers that in a second registry. Both described archives must read the same. The cases
  // cover timestamps, non-object fields, odd indexes and read values, relations, computes and
  // empty strings.
  const char* models[] = {
      R"({"name":"U"})",
      R"({"name":"U","timestamps":false,"collection":"people","idPrefix":"u_"})",
      R"({"name":"U","timestamps":"ms","fields":{"deletedAt":{"type":"string","required":true},
          "createdAt":"string","tags":{"type":"array","fields":{"x":"int"},"read":["a"],"default":[]}}})",
      R"({"name":"U","fields":["not","an","object"],"indexes":[{"k":1},{"j":-1}],"read":["r",5],"write":[]})",
      R"({"name":"U","indexes":{"odd":1},"read":"admin","datasource":"sales","namespace":"t1",
          "relations":{"posts":{"model":"P"}},"computes":{"n":{"agg":{"$count":"posts"}}}})",
      R"({"name":"U","datasource":"","namespace":"","collection":""})",
  };
  for (const char* model : models) {
    SCOPED_TRACE(model);
    const Json defn = J(model);
    Registry derived;
    ASSERT_TRUE(derived.register_(defn));
    const Schema& user = must_get(derived, "U");
    // The hand-built archive uses the model's resolved collection, not its raw definition.
    // "_isArchive" is true, so registering it derives no archive of its own.
    Json archive = {{"name", "UDeleted"}, {"collection", user.collection + "_deleted"},
                    {"idPrefix", ""},     {"_isArchive", true}};
    // Fields are copied only when the model declares them as an object, and deletedAt is then
    // forced to number, as the derived archive does.
    archive["fields"] = defn.contains("fields") && defn["fields"].is_object() ? defn["fields"] : Json::object();
    archive["fields"]["deletedAt"] = {{"type", "number"}};
    archive["indexes"] = defn.contains("indexes") ? defn["indexes"] : Json::array();
    for (const char* key : {"datasource", "namespace", "read", "write"}) {
      if (defn.contains(key)) archive[key] = defn[key];
    }
    Registry written;
    ASSERT_TRUE(written.register_(archive));
    EXPECT_EQ(text(describe(must_get(derived, "UDeleted"))), text(describe(must_get(written, "UDeleted"))));
  }
}

// Lists fields in iteration order as "name:type ". It also checks that `field(name)` returns the
// very entry being iterated, and marks "(not found)" when it does not.
std::string field_types(const Schema& schema) {
  std::string out;
  for (const auto& [name, field] : schema.fields) {
    const FieldDef* found = schema.field(name);
    out += name + ":" + field.type + (found == &field ? " " : "(not found) ");
  }
  return out;
}

// An archive's own fields go among its model's in name order, whichever of them the model declares
// itself, and each is found by name.
TEST(Registry, ArchiveFieldsAmongTheModels) {
  // With timestamps off, createdAt and updatedAt come from the archive as number unless the model
  // declares them, and then the model's type wins. deletedAt is number even when the model says
  // date (fourth case).
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":"string","updatedAt":"date","z":"int"})",
       "a:string createdAt:number deletedAt:number updatedAt:date z:int "},
      {R"({"b":"string","createdAt":"date"})", "b:string createdAt:date deletedAt:number updatedAt:number "},
      {R"({"createdAt":"date","updatedAt":"date"})", "createdAt:date deletedAt:number updatedAt:date "},
      {R"({"deletedAt":"date","zz":"int"})", "createdAt:number deletedAt:number updatedAt:number zz:int "},
      {"{}", "createdAt:number deletedAt:number updatedAt:number "},
  };
  for (const auto& [fields, listed] : cases) {
    Registry reg;
    Json defn = J(R"({"name":"U","timestamps":false})");
    defn["fields"] = J(fields);
    ASSERT_TRUE(reg.register_(defn));
    EXPECT_EQ(field_types(must_get(reg, "UDeleted")), listed) << fields;
    // "c" would fall between "b"/"a" and "createdAt", so a name that is absent but sorts among the
    // fields must still miss.
    EXPECT_EQ(must_get(reg, "UDeleted").field("c"), nullptr);
  }
}

// A derived archive keeps the fields it was made with when its model is registered again without one.
TEST(Registry, ArchiveKeepsItsFieldsWhenItsModelIsReplacedAlone) {
  // The second definition is marked as an archive, so it replaces U without deriving anything.
  // UDeleted keeps the fields it got from the first U: "a" plus the three timestamp fields.
  Registry reg;
  ASSERT_TRUE(register_all(reg, {R"({"name":"U","timestamps":false,"fields":{"a":"string"}})",
                                 R"({"name":"U","timestamps":false,"_isArchive":true,"fields":{"b":"int"}})"}));
  EXPECT_EQ(field_types(must_get(reg, "U")), "b:int ");
  EXPECT_EQ(field_types(must_get(reg, "UDeleted")), "a:string createdAt:number deletedAt:number updatedAt:number ");
}

// A copied registry finds its own schemas by location, also once the original has moved its models
// elsewhere and gone.
TEST(Registry, CopiesIndexTheirOwnSchemas) {
  auto original = std::make_unique<Registry>();
  ASSERT_TRUE(register_all(*original, {R"({"name":"A","collection":"a"})", R"({"name":"T","collection":"a","namespace":"t1"})"}));
  Registry copy = *original;
  Registry assigned;
  assigned = *original;
  // After the copies are taken, the original moves A to collection "b" and is then destroyed. The
  // copies must still index A at "a" in their own schemas.
  ASSERT_TRUE(register_all(*original, {R"({"name":"A","collection":"b"})"}));
  original.reset();
  for (const Registry* reg : {&copy, &assigned}) {
    auto exact = reg->get_by_location("default", std::nullopt, "a");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(*exact, &must_get(*reg, "A"));
    EXPECT_EQ(*reg->get_by_location("default", std::nullopt, "a_deleted"), &must_get(*reg, "ADeleted"));
    // The command lookup for namespace t1 finds T, the model registered at that exact location.
    EXPECT_EQ(*reg->get_for_command("default", "t1", "a"), &must_get(*reg, "T"));
    EXPECT_FALSE(reg->get_by_location("default", std::nullopt, "b"));
  }
}

// The names listed are a registry's own: a copy and a moved registry list them once the registry
// they came from is gone.
TEST(Registry, NamesStayWithTheRegistryHoldingThem) {
  auto original = std::make_unique<Registry>();
  ASSERT_TRUE(register_all(*original, {R"({"name":"A"})", R"({"name":"B"})", R"({"name":"A","collection":"c"})"}));
  const Names listed{"A", "ADeleted", "B", "BDeleted", "A", "ADeleted"};
  Registry copy = *original;
  Registry assigned;
  assigned = *original;
  // The moved-from registry is destroyed right after, so the moved one must own its listed names.
  Registry moved = std::move(*original);
  original.reset();
  for (const Registry* reg : {&copy, &assigned, &moved}) {
    EXPECT_EQ(reg->list(), listed);
    EXPECT_EQ(must_get(*reg, "A").collection, "c");
  }
}

// In these cases, "_isArchive" values 1, "0" and [] stop the archive, while 0 and "" do not. A
// name ending in "Deleted" (case as written) derives none, "Userdeleted" still does, and the empty
// name derives "Deleted".
TEST(Registry, WhichDefinitionsDeriveAnArchive) {
  struct Case {
    const char* defn;
    Names names;
  };
  const Case cases[] = {
      {R"({"name":"User"})", {"User", "UserDeleted"}},
      {R"({"name":"User","_isArchive":1})", {"User"}},
      {R"({"name":"User","_isArchive":"0"})", {"User"}},
      {R"({"name":"User","_isArchive":0})", {"User", "UserDeleted"}},
      {R"({"name":"User","_isArchive":""})", {"User", "UserDeleted"}},
      {R"({"name":"User","_isArchive":[]})", {"User"}},
      {R"({"name":"UserDeleted"})", {"UserDeleted"}},
      {R"({"name":"Deleted"})", {"Deleted"}},
      {R"({"name":"Userdeleted"})", {"Userdeleted", "UserdeletedDeleted"}},
      {R"({"name":""})", {"", "Deleted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defn);
    Registry reg;
    ASSERT_TRUE(reg.register_(J(c.defn)));
    EXPECT_EQ(reg.list(), c.names);
  }
}

TEST(Registry, CollectionFallsBackToTheName) {
  // The collection falls back to the model's name when it is absent, empty or not a string.
  for (const char* defn : {R"({"name":"U"})", R"({"name":"U","collection":""})", R"({"name":"U","collection":7})"}) {
    Registry reg;
    ASSERT_TRUE(reg.register_(J(defn)));
    EXPECT_EQ(must_get(reg, "U").collection, "U") << defn;
  }
}

// Each case first registers A at collection "a", then tries a bad definition. After the refusal,
// the list still holds only A and its archive. The last case is refused only because its location
// collides with A's.
TEST(Registry, RefusedDefinitionsLeaveTheRegistryUnchanged) {
  struct Case {
    const char* defn;
    const char* error;
  };
  const Case cases[] = {
      {"5", "schema 定义必须是对象"},
      {"null", "schema 定义必须是对象"},
      {R"(["name"])", "schema 定义必须是对象"},
      {R"({})", "schema 缺少 name"},
      {R"({"name":5})", "schema 缺少 name"},
      {R"({"name":null})", "schema 缺少 name"},
      {R"({"name":"B","fields":{"a":1}})", "字段 a 定义类型非法（须为类型字符串或对象）"},
      {R"({"name":"B","collection":"a"})", "定位三元组冲突: (default, None, a) 已被 schema `A`（collection = a）占用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defn);
    Registry reg;
    ASSERT_TRUE(reg.register_(J(R"({"name":"A","collection":"a"})")));
    auto status = reg.register_(J(c.defn));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(reg.list(), (Names{"A", "ADeleted"}));
    EXPECT_FALSE(reg.has("B"));
  }
}

// A location is (source, namespace, collection). A missing source equals "default", an empty
// namespace equals none, and source names are case-sensitive. Re-registering the same name
// replaces it rather than colliding. The "join alike" cases check that parts which concatenate to
// the same text ("a"+"bc" and "ab"+"c"; "1:"+"1:c" and "1:1:"+"c") stay distinct locations.
TEST(Registry, LocationCheck) {
  struct Case {
    const char* label;
    const char* first;
    const char* second;
    const char* error;  // nullptr: both register
  };
  const Case cases[] = {
      {"same collection, no source or namespace", R"({"name":"A","collection":"c"})",
       R"({"name":"B","collection":"c"})", "定位三元组冲突: (default, None, c) 已被 schema `A`（collection = c）占用"},
      {"declared default equals none", R"({"name":"A","collection":"c","datasource":"default"})",
       R"({"name":"B","collection":"c"})", "定位三元组冲突: (default, None, c) 已被 schema `A`（collection = c）占用"},
      {"empty namespace equals none", R"({"name":"A","collection":"c"})",
       R"({"name":"B","collection":"c","namespace":""})",
       "定位三元组冲突: (default, None, c) 已被 schema `A`（collection = c）占用"},
      {"same namespace", R"({"name":"A","collection":"c","namespace":"t1","datasource":"r"})",
       R"({"name":"B","collection":"c","namespace":"t1","datasource":"r"})",
       "定位三元组冲突: (r, Some(\"t1\"), c) 已被 schema `A`（collection = c）占用"},
      {"collection taken by a name", R"({"name":"A"})", R"({"name":"B","collection":"A"})",
       "定位三元组冲突: (default, None, A) 已被 schema `A`（collection = A）占用"},
      {"different namespaces", R"({"name":"A","collection":"c","namespace":"t1"})",
       R"({"name":"B","collection":"c","namespace":"t2"})", nullptr},
      {"namespace and none", R"({"name":"A","collection":"c","namespace":"t1"})", R"({"name":"B","collection":"c"})",
       nullptr},
      {"different sources", R"({"name":"A","collection":"c","datasource":"x"})", R"({"name":"B","collection":"c"})",
       nullptr},
      {"source names are case-sensitive", R"({"name":"A","collection":"c","datasource":"Default"})",
       R"({"name":"B","collection":"c"})", nullptr},
      {"same name registered again", R"({"name":"A","collection":"c"})", R"({"name":"A","collection":"c"})", nullptr},
      {"source and collection that join alike", R"({"name":"A","collection":"bc","datasource":"a"})",
       R"({"name":"B","collection":"c","datasource":"ab"})", nullptr},
      {"collection and namespace that join alike", R"({"name":"A","collection":"c","namespace":"d"})",
       R"({"name":"B","collection":"cd"})", nullptr},
      {"names holding digits and colons", R"({"name":"A","collection":"1:c","datasource":"1:"})",
       R"({"name":"B","collection":"c","datasource":"1:1:"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Registry reg;
    auto status = register_all(reg, {c.first, c.second});
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), c.error);
    } else {
      EXPECT_TRUE(status.has_value()) << status.error();
    }
  }
}

// A model never stands without its archive: its removals would delete without archiving.
TEST(Registry, RegistrationIsWholeOrNothing) {
  // Each case's registration is refused because its archive cannot be placed, and the model must
  // not be added either. The list, the held model and the held archive must come out exactly as
  // they were before.
  struct Case {
    const char* label;
    std::initializer_list<const char*> before;
    const char* defn;
    const char* error;
    Names names;  // the list afterwards
  };
  const Case cases[] = {
      {"archive location taken", {R"({"name":"X","collection":"A_deleted"})"}, R"({"name":"A"})",
       "定位三元组冲突: (default, None, A_deleted) 已被 schema `X`（collection = A_deleted）占用", {"X", "XDeleted"}},
      {"archive name held by the host's own model", {R"({"name":"ADeleted","collection":"mine"})"},
       R"({"name":"A"})", "schema `ADeleted` 由宿主注册，不能被 `A` 的归档 schema 替换", {"ADeleted"}},
      {"host's own archive-marked model", {R"({"name":"ADeleted","_isArchive":true})"}, R"({"name":"A"})",
       "schema `ADeleted` 由宿主注册，不能被 `A` 的归档 schema 替换", {"ADeleted"}},
      {"derived archive replaced by the host, then the model again",
       {R"({"name":"A"})", R"({"name":"ADeleted","collection":"mine"})"}, R"({"name":"A"})",
       "schema `ADeleted` 由宿主注册，不能被 `A` 的归档 schema 替换", {"A", "ADeleted", "ADeleted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Registry reg;
    for (const char* defn : c.before) ASSERT_TRUE(reg.register_(J(defn)));
    // Snapshots before the call, with null standing for an absent schema, to compare after the
    // refusal.
    Json held_archive = reg.has("ADeleted") ? describe(must_get(reg, "ADeleted")) : Json();
    Json held_model = reg.has("A") ? describe(must_get(reg, "A")) : Json();
    auto status = reg.register_(J(c.defn));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(reg.list(), c.names);
    EXPECT_EQ(reg.has("ADeleted") ? describe(must_get(reg, "ADeleted")) : Json(), held_archive);
    EXPECT_EQ(reg.has("A") ? describe(must_get(reg, "A")) : Json(), held_model);
  }
}

// The second A moves to "a_deleted", where its own earlier archive sat. This is allowed because
// that archive moves in the same step, to "a_deleted_deleted", and takes the new read list.
TEST(Registry, ReRegistrationReplacesModelAndArchive) {
  Registry reg;
  ASSERT_TRUE(register_all(reg, {R"({"name":"A","collection":"a","read":["x"]})",
                                 R"({"name":"A","collection":"a_deleted","read":["y"]})"}));
  // The new model takes the place its own earlier archive held; both moved together.
  EXPECT_EQ(must_get(reg, "A").collection, "a_deleted");
  EXPECT_EQ(must_get(reg, "ADeleted").collection, "a_deleted_deleted");
  EXPECT_EQ(text(describe(must_get(reg, "ADeleted"))["read"]), R"(["y"])");
  // The host may still register its own model over a derived archive.
  ASSERT_TRUE(reg.register_(J(R"({"name":"ADeleted","collection":"mine"})")));
  EXPECT_EQ(must_get(reg, "ADeleted").collection, "mine");
  EXPECT_EQ(reg.list(), (Names{"A", "ADeleted", "A", "ADeleted", "ADeleted"}));
}

// A re-registration that moves a model frees the places it and its archive held, and the lookups follow
// the move, also when the model takes the place its own archive held.
TEST(Registry, MovedModelsFreeTheirLocations) {
  Registry reg;
  // Returns the name found at the default source with no namespace, or "-" when nothing is there.
  auto located = [&](const char* collection) {
    auto found = reg.get_by_location("default", std::nullopt, collection);
    return found ? (*found)->name : std::string("-");
  };
  ASSERT_TRUE(register_all(reg, {R"({"name":"A","collection":"a"})", R"({"name":"A","collection":"a_deleted"})"}));
  EXPECT_EQ(located("a"), "-");
  EXPECT_EQ(located("a_deleted"), "A");
  EXPECT_EQ(located("a_deleted_deleted"), "ADeleted");
  // The archive's old place was taken by the model itself, so another model cannot have it.
  EXPECT_EQ(reg.register_(J(R"({"name":"C","collection":"a_deleted","_isArchive":true})")).error(),
            "定位三元组冲突: (default, None, a_deleted) 已被 schema `A`（collection = a_deleted）占用");
  // Moving A to "b" frees "a_deleted" and "a_deleted_deleted". B then takes "a", and its archive
  // takes "a_deleted".
  ASSERT_TRUE(register_all(reg, {R"({"name":"A","collection":"b"})", R"({"name":"B","collection":"a"})"}));
  EXPECT_EQ(located("a"), "B");
  EXPECT_EQ(located("a_deleted"), "BDeleted");
  EXPECT_EQ(located("a_deleted_deleted"), "-");
  EXPECT_EQ(located("b"), "A");
  EXPECT_EQ(located("b_deleted"), "ADeleted");
  // A model moved into a namespace leaves the structural lookup of its collection, and a command for
  // another tenant of the collection still finds it as the collection's one model.
  ASSERT_TRUE(register_all(reg, {R"({"name":"B","collection":"a","namespace":"t1"})"}));
  // B is now only a tenant of "a", so the lookup with no namespace misses. A command for tenant t2
  // still gets B, the collection's one model.
  EXPECT_EQ(located("a"), "-");
  auto tenant = reg.get_for_command("default", "t2", "a");
  ASSERT_TRUE(tenant) << tenant.error();
  EXPECT_EQ((*tenant)->name, "B");
}

// A collection keeps its other tenants when the model placed in it first moves elsewhere: they are still
// found by location and by command, also once the moved model's own names have changed.
TEST(Registry, CollectionKeepsItsTenantsWhenItsFirstModelMoves) {
  Registry reg;
  auto located = [&](std::optional<std::string_view> ns) {
    auto found = reg.get_by_location("default", ns, "c");
    return found ? (*found)->name : std::string("-");
  };
  ASSERT_TRUE(register_all(reg, {R"({"name":"A","collection":"c"})", R"({"name":"T1","collection":"c","namespace":"t1"})",
                                 R"({"name":"T2","collection":"c","namespace":"t2"})"}));
  ASSERT_TRUE(register_all(reg, {R"({"name":"A","collection":"a collection name too long to sit inline",
                                     "datasource":"a data source name too long to sit inline"})"}));
  EXPECT_EQ(located(std::nullopt), "-");
  EXPECT_EQ(located("t1"), "T1");
  EXPECT_EQ(located("t2"), "T2");
  EXPECT_EQ(reg.get_for_command("default", "t3", "c").error(),
            "命令定位 (default, Some(\"t3\"), c) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
  ASSERT_TRUE(register_all(reg, {R"({"name":"T1","collection":"d","namespace":"t1"})"}));
  auto tenant = reg.get_for_command("default", "t3", "c");
  ASSERT_TRUE(tenant) << tenant.error();
  EXPECT_EQ((*tenant)->name, "T2");
  auto moved = reg.get_by_location("a data source name too long to sit inline", std::nullopt,
                                   "a collection name too long to sit inline");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)->name, "A");
}

// A collection whose tenants all move away is left with none, and a collection gaining tenants
// afterwards finds each of its own and none of the first collection's.
TEST(Registry, TenantsMovingAwayLeaveTheirCollectionEmpty) {
  Registry reg;
  auto located = [&](std::string_view collection, std::string_view ns) {
    auto found = reg.get_by_location("default", ns, collection);
    return found ? (*found)->name : std::string("-");
  };
  // T1 and T2 each move from c to their own collection, leaving c with no models. d has three
  // tenants, so a tenant of c (t2) is not found there, and a command for t3 at d is ambiguous.
  ASSERT_TRUE(register_all(reg, {R"({"name":"T1","collection":"c","namespace":"t1"})",
                                 R"({"name":"T2","collection":"c","namespace":"t2"})",
                                 R"({"name":"T1","collection":"e","namespace":"t1"})",
                                 R"({"name":"T2","collection":"f","namespace":"t2"})",
                                 R"({"name":"U1","collection":"d","namespace":"u1"})",
                                 R"({"name":"U2","collection":"d","namespace":"u2"})",
                                 R"({"name":"U3","collection":"d","namespace":"u3"})"}));
  const struct {
    std::string_view collection, ns, name;
  } cases[] = {{"c", "t1", "-"}, {"c", "t2", "-"}, {"e", "t1", "T1"}, {"f", "t2", "T2"},
               {"d", "u1", "U1"}, {"d", "u2", "U2"}, {"d", "u3", "U3"}, {"d", "t2", "-"}};
  for (const auto& c : cases) EXPECT_EQ(located(c.collection, c.ns), c.name) << c.collection << " " << c.ns;
  EXPECT_FALSE(reg.get_for_command("default", "t3", "c"));
  EXPECT_EQ(reg.get_for_command("default", "t3", "d").error(),
            "命令定位 (default, Some(\"t3\"), d) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
}

// Every model stays found as the registry grows, in a copy too; a name never registered is not.
TEST(Registry, ManyModelsStayFound) {
  Registry reg;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(reg.register_(J(R"({"name":"M)" + std::to_string(i) + R"(","timestamps":false})")));
  }
  const Registry copy = reg;
  for (const Registry* each : {static_cast<const Registry*>(&reg), &copy}) {
    EXPECT_EQ(each->schemas().size(), 600u);
    for (int i = 0; i < 300; ++i) {
      const std::string name = "M" + std::to_string(i);
      EXPECT_EQ(must_get(*each, name).name, name);
      EXPECT_EQ(must_get(*each, name + "Deleted").collection, name + "_deleted");
    }
    EXPECT_FALSE(each->has("M300"));
    // "MDeleted" and "" were never registered, and neither is derived from "M" or any other name.
    EXPECT_FALSE(each->has("MDeleted"));
    EXPECT_FALSE(each->has(""));
  }
  EXPECT_NE(&must_get(copy, "M7"), &must_get(reg, "M7"));
}

// Models that move out of their collections leave every other model where lookups find it.
TEST(Registry, ModelsMovingAwayLeaveTheOthersFound) {
  // 200 models, each in its own collection; every third is then moved. A moved model must leave
  // both its home and "<home>_deleted" empty, and every model that stayed must still be found with
  // its archive.
  Registry reg;
  auto model = [](int i, const std::string& collection) {
    return J(R"({"name":"M)" + std::to_string(i) + R"(","collection":")" + collection + R"("})");
  };
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(reg.register_(model(i, "c" + std::to_string(i))));
  for (int i = 0; i < 200; i += 3) ASSERT_TRUE(reg.register_(model(i, "moved" + std::to_string(i))));
  for (int i = 0; i < 200; ++i) {
    const std::string name = "M" + std::to_string(i);
    const std::string home = "c" + std::to_string(i);
    const bool moved = i % 3 == 0;
    auto at_home = reg.get_by_location("default", std::nullopt, home);
    EXPECT_EQ(at_home ? (*at_home)->name : "-", moved ? "-" : name) << home;
    auto archive = reg.get_by_location("default", std::nullopt, home + "_deleted");
    EXPECT_EQ(archive ? (*archive)->name : "-", moved ? "-" : name + "Deleted") << home;
    if (moved) {
      auto away = reg.get_by_location("default", std::nullopt, "moved" + std::to_string(i));
      EXPECT_EQ(away ? (*away)->name : "-", name);
    }
  }
}

// Models for the location lookups: one structural "users" per source plus tenant overrides.
class Locations : public ::testing::Test {
 protected:
  // Gives one namespace-free model for users, a t1 tenant of users, two tenants of sales orders
  // and a single sales tenant of items.
  void SetUp() override {
    ASSERT_TRUE(register_all(reg, {
        R"({"name":"User","collection":"users"})",
        R"({"name":"TenantUser","collection":"users","namespace":"t1"})",
        R"({"name":"Order","collection":"orders","datasource":"sales","namespace":"t1"})",
        R"({"name":"TenantOrder","collection":"orders","datasource":"sales","namespace":"t2"})",
        R"({"name":"Item","collection":"items","datasource":"sales","namespace":"t1"})",
    }));
  }
  Registry reg;
};

struct LocationCase {
  const char* source;
  std::optional<std::string_view> ns;
  const char* collection;
  const char* by_location;  // model name, or the error
  const char* for_command;  // model name, or the error
};

// `get_by_location` matches exactly, with "" treated as no namespace. `get_for_command` falls back
// to a collection's single model when the exact tenant is missing. So users for t9 gets User, and
// items gets Item for any namespace. Orders has two tenants and no namespace-free model, so the
// command lookup is refused, and its error keeps "" as given.
TEST_F(Locations, Lookups) {
  const LocationCase cases[] = {
      {"default", std::nullopt, "users", "User", "User"},
      {"default", "", "users", "User", "User"},
      {"default", "t1", "users", "TenantUser", "TenantUser"},
      {"default", "t9", "users", "Schema 未定位（source = default, namespace = Some(\"t9\"), collection = users）",
       "User"},
      {"sales", "t9", "items", "Schema 未定位（source = sales, namespace = Some(\"t9\"), collection = items）", "Item"},
      {"sales", std::nullopt, "items", "Schema 未定位（source = sales, namespace = None, collection = items）", "Item"},
      {"sales", "t2", "orders", "TenantOrder", "TenantOrder"},
      {"sales", "t9", "orders", "Schema 未定位（source = sales, namespace = Some(\"t9\"), collection = orders）",
       "命令定位 (sales, Some(\"t9\"), orders) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）"},
      {"sales", "", "orders", "Schema 未定位（source = sales, namespace = None, collection = orders）",
       "命令定位 (sales, Some(\"\"), orders) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）"},
      {"sales", std::nullopt, "orders", "Schema 未定位（source = sales, namespace = None, collection = orders）",
       "命令定位 (sales, None, orders) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）"},
      {"default", std::nullopt, "nothing", "Schema 未定位（source = default, namespace = None, collection = nothing）",
       "Schema 未定位（source = default, namespace = None, collection = nothing）"},
      {"other", std::nullopt, "users", "Schema 未定位（source = other, namespace = None, collection = users）",
       "Schema 未定位（source = other, namespace = None, collection = users）"},
  };
  // Gives the model's name on success or the error text, so both outcomes compare as strings.
  auto shown = [](const Result<const Schema*>& found) { return found ? (*found)->name : found.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.collection + " " + show_option(c.ns));
    EXPECT_EQ(shown(reg.get_by_location(c.source, c.ns, c.collection)), c.by_location);
    EXPECT_EQ(shown(reg.get_for_command(c.source, c.ns, c.collection)), c.for_command);
  }
}

// A model with no source uses the default entry. A null config gives mongo, and kinds are matched
// regardless of case ("MySQL" gives mysql, "pg" gives postgres). A declared source must appear in
// the config under the same case. Dflt names "default" itself, so a null config refuses it where
// Plain is accepted.
TEST(Registry, DataSources) {
  Registry reg;
  ASSERT_TRUE(register_all(reg, {R"({"name":"Plain"})", R"({"name":"Report","datasource":"reporting"})",
                                 R"({"name":"Dflt","datasource":"default"})"}));
  struct Case {
    const char* model;
    const char* config;
    const char* result;  // kind name or error
  };
  const Case cases[] = {
      {"Plain", "null", "mongo"},
      {"Plain", R"({"sources":{"default":"MySQL"}})", "mysql"},
      {"Report", R"({"sources":{"default":"mysql","reporting":"pg"}})", "postgres"},
      {"Report", R"({"sources":{"default":"mysql"}})", "schema 绑定的数据源未在配置中声明: reporting"},
      {"Report", R"({"sources":{"Reporting":"mysql"}})", "schema 绑定的数据源未在配置中声明: reporting"},
      {"Dflt", "null", "schema 绑定的数据源未在配置中声明: default"},
      {"Dflt", R"({"sources":{"default":"sqlite"}})", "sqlite"},
      {"Plain", R"({"sources":{"x":1}})", "数据源 x 的 kind 必须是字符串"},
      {"Missing", R"({"sources":{"x":1}})", "Schema 未注册: Missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.config);
    auto source = reg.resolve_datasource(c.model, J(c.config));
    EXPECT_EQ(source ? std::string(source->kind_name()) : source.error(), c.result);
  }
  // A model that declared no source reports none, even though it resolves through the default
  // entry. An explicit "default" is reported as given.
  EXPECT_EQ(reg.schema_datasource("Plain").value(), std::nullopt);
  EXPECT_EQ(reg.schema_datasource("Report").value(), "reporting");
  EXPECT_EQ(reg.schema_datasource("Dflt").value(), "default");
  EXPECT_EQ(reg.schema_datasource("Missing").error(), "Schema 未注册: Missing");
}

// Profile names must match exactly: case, leading spaces and the empty string are all refused, and
// the error repeats the text as given.
TEST(Profile, FromText) {
  struct Case {
    const char* text;
    const char* result;  // name, or the error
  };
  const Case cases[] = {
      {"standard", "standard"},
      {"text2query", "text2query"},
      {"Standard", "未知 profile: Standard（仅 standard / text2query）"},
      {"TEXT2QUERY", "未知 profile: TEXT2QUERY（仅 standard / text2query）"},
      {" standard", "未知 profile:  standard（仅 standard / text2query）"},
      {"", "未知 profile: （仅 standard / text2query）"},
  };
  for (const auto& c : cases) {
    auto profile = Profile::from_str_or_err(c.text);
    EXPECT_EQ(profile ? std::string(profile->name()) : profile.error(), c.result) << c.text;
  }
  EXPECT_TRUE(Profile::from_str_or_err("text2query")->is_text2query());
}

}  // namespace
}  // namespace quarnel
