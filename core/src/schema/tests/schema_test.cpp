/*
 * Tests build_schema, normalize_fields, read_definition and the Schema lookups against JSON
 * definitions. Most tests list cases that pair a definition text with either the describe()
 * members it must produce or the exact refusal it must give. The shared run helper builds each
 * case under the name "M" and the collection "m", then checks it. Aggregate cases are checked on
 * the stored compute "c" instead of on describe(). Several cases pin down which problem is
 * reported first: timestamps before fields, and otherwise the first bad key in byte order.
 */
#include <gtest/gtest.h>

#include "schema/schema.hpp"
#include "tests/registry_fixtures.hpp"

namespace quarnel {
namespace {

using testing::describe;
using testing::expect_members;
using testing::J;

// One definition read by build_schema: either the members it must give, or the exact refusal.
struct ReadCase {
  // Passed to SCOPED_TRACE, so a failing assertion names the case it came from.
  const char* label;
  const char* defn;
  const char* members;  // JSON object of describe() members to compare, or nullptr
  const char* error;    // exact message, or nullptr
};

// A case with an error must fail with exactly that text. Any other case must succeed, and only the
// members it lists are compared through expect_members, so each case names just the members it is
// about.
void run(const ReadCase& c) {
  SCOPED_TRACE(c.label);
  auto schema = build_schema(J(c.defn), "M", "m");
  if (c.error) {
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error(), c.error);
    // Returns early so the success checks are never reached on a refused build.
    return;
  }
  // The streamed error prints the refusal text when a case that should pass is refused.
  ASSERT_TRUE(schema.has_value()) << schema.error();
  expect_members(describe(*schema), J(c.members));
}

// The two members a schema gains when timestamps are on: createdAt and updatedAt, both typed
// number, not required, with null default, read, write and nested fields. The minimal-definition
// test and the "declared createdAt stays" case depend on exactly this shape.
const char* kTimestampFields =
    R"({"createdAt":{"default":null,"fields":null,"read":null,"required":false,"type":"number","write":null},)"
    R"("updatedAt":{"default":null,"fields":null,"read":null,"required":false,"type":"number","write":null}})";

TEST(BuildSchema, MinimalDefinitionGetsDefaultsAndTimestampFields) {
  auto schema = build_schema(J(R"({"name":"M"})"), "M", "m");
  ASSERT_TRUE(schema.has_value());
  Json expected = {{"name", "M"},          {"collection", "m"},      {"idPrefix", ""},
                   {"timestamps", true},   {"fields", J(kTimestampFields)},
                   {"relations", Json::object()}, {"computes", Json::array()}, {"indexes", Json::array()},
                   {"read", nullptr},      {"write", nullptr},       {"datasource", nullptr},
                   {"namespace", nullptr}};
  // Compares the whole describe() dump rather than chosen members, so any member added to
  // describe() changes this test. Without keys the defaults are: an empty idPrefix, timestamps on,
  // an empty relations object, empty computes and indexes arrays, and null rules and locations.
  EXPECT_EQ(describe(*schema).dump(), expected.dump());
}

// Absent, null, true, "s" and "ms" all read as timestamps on. With false the two added fields are
// dropped, but fields the definition declares itself are kept. A declared createdAt keeps its
// declared type while updatedAt is still added. Any other value is refused and its JSON text is
// quoted: "MS" shows that case matters, and 1.0 is quoted as 1.0, not 1. The last case shows
// timestamps is checked before fields, whose member 1 would itself be refused.
TEST(BuildSchema, Timestamps) {
  const ReadCase cases[] = {
      {"absent", R"({})", R"({"timestamps":true})", nullptr},
      {"null", R"({"timestamps":null})", R"({"timestamps":true})", nullptr},
      {"true", R"({"timestamps":true})", R"({"timestamps":true})", nullptr},
      {"seconds", R"({"timestamps":"s"})", R"({"timestamps":true})", nullptr},
      {"milliseconds", R"({"timestamps":"ms"})", R"({"timestamps":true})", nullptr},
      {"false drops the fields", R"({"timestamps":false})", R"({"timestamps":false,"fields":{}})", nullptr},
      {"false keeps declared ones", R"({"timestamps":false,"fields":{"createdAt":"date"}})",
       R"({"fields":{"createdAt":{"default":null,"fields":null,"read":null,"required":false,"type":"date","write":null}}})",
       nullptr},
      {"declared createdAt stays", R"({"fields":{"createdAt":"string"}})",
       R"({"fields":{"createdAt":{"default":null,"fields":null,"read":null,"required":false,"type":"string","write":null},)"
       R"("updatedAt":{"default":null,"fields":null,"read":null,"required":false,"type":"number","write":null}}})",
       nullptr},
      {"capital unit", R"({"timestamps":"MS"})", nullptr, "timestamps 仅支持 true/false/'ms'/'s'，实际 \"MS\""},
      {"empty text", R"({"timestamps":""})", nullptr, "timestamps 仅支持 true/false/'ms'/'s'，实际 \"\""},
      {"escaped text", R"({"timestamps":"a\"b"})", nullptr,
       "timestamps 仅支持 true/false/'ms'/'s'，实际 \"a\\\"b\""},
      {"number", R"({"timestamps":1})", nullptr, "timestamps 仅支持 true/false/'ms'/'s'，实际 1"},
      {"float", R"({"timestamps":1.0})", nullptr, "timestamps 仅支持 true/false/'ms'/'s'，实际 1.0"},
      {"array", R"({"timestamps":[]})", nullptr, "timestamps 仅支持 true/false/'ms'/'s'，实际 []"},
      {"object", R"({"timestamps":{"a":1}})", nullptr, "timestamps 仅支持 true/false/'ms'/'s'，实际 {\"a\":1}"},
      {"checked before fields", R"({"timestamps":0,"fields":{"a":1}})", nullptr,
       "timestamps 仅支持 true/false/'ms'/'s'，实际 0"},
  };
  for (const auto& c : cases) run(c);
}

// A string is taken as the type word, even when empty. Object members are read leniently: a type
// that is not a string becomes "", required is true only for boolean true (so 1 and "true" give
// false), and read and write keep only their string entries, with null for anything that is not an
// array. Nested fields are kept when truthy, so {} and true stay while 0 and "" give null. A
// fields value that is not an object gives no fields. The last case reports "Z" because 0x5A sorts
// before "_" (0x5F) and the lowercase letters.
TEST(BuildSchema, Fields) {
  const ReadCase cases[] = {
      {"type word", R"({"timestamps":false,"fields":{"a":"string"}})",
       R"({"fields":{"a":{"default":null,"fields":null,"read":null,"required":false,"type":"string","write":null}}})",
       nullptr},
      {"empty type word", R"({"timestamps":false,"fields":{"a":""}})",
       R"({"fields":{"a":{"default":null,"fields":null,"read":null,"required":false,"type":"","write":null}}})",
       nullptr},
      {"object with every key",
       R"({"timestamps":false,"fields":{"a":{"type":"int","required":true,"default":0,"read":["x",1,"y"],"write":[],"fields":{"b":"string"}}}})",
       R"({"fields":{"a":{"default":0,"fields":{"b":"string"},"read":["x","y"],"required":true,"type":"int","write":[]}}})",
       nullptr},
      {"lenient members",
       R"({"timestamps":false,"fields":{"a":{"type":5,"required":1,"default":null,"read":"x","fields":""}}})",
       R"({"fields":{"a":{"default":null,"fields":null,"read":null,"required":false,"type":"","write":null}}})",
       nullptr},
      {"truthy nested fields kept", R"({"timestamps":false,"fields":{"a":{"fields":{}},"b":{"fields":true},"c":{"fields":0}}})",
       R"({"fields":{"a":{"default":null,"fields":{},"read":null,"required":false,"type":"","write":null},)"
       R"("b":{"default":null,"fields":true,"read":null,"required":false,"type":"","write":null},)"
       R"("c":{"default":null,"fields":null,"read":null,"required":false,"type":"","write":null}}})",
       nullptr},
      {"required string", R"({"timestamps":false,"fields":{"a":{"required":"true"}}})",
       R"({"fields":{"a":{"default":null,"fields":null,"read":null,"required":false,"type":"","write":null}}})",
       nullptr},
      {"fields not an object", R"({"timestamps":false,"fields":[{"a":"string"}]})", R"({"fields":{}})", nullptr},
      {"number", R"({"fields":{"a":5}})", nullptr, "字段 a 定义类型非法（须为类型字符串或对象）"},
      {"boolean", R"({"fields":{"a":true}})", nullptr, "字段 a 定义类型非法（须为类型字符串或对象）"},
      {"null", R"({"fields":{"a":null}})", nullptr, "字段 a 定义类型非法（须为类型字符串或对象）"},
      {"array", R"({"fields":{"a":["string"]}})", nullptr, "字段 a 定义类型非法（须为类型字符串或对象）"},
      {"first bad field in byte order", R"({"fields":{"b":1,"_x":2,"Z":3,"a":4}})", nullptr,
       "字段 Z 定义类型非法（须为类型字符串或对象）"},
  };
  for (const auto& c : cases) run(c);
}

TEST(BuildSchema, RelationsAndTopLevelKeys) {
  // A plain string relation keeps none of its text: model is "", type is many, localField is _id
  // and foreignField is the relation's own name. Empty or wrongly typed object members fall back
  // to those same values. For top-level read and write, arrays keep their strings and anything
  // else gives null. Empty or non-string datasource and namespace give null, a non-string idPrefix
  // gives "", and an indexes array is copied as given, non-array entries included. An entry with
  // only three initializers leaves error as nullptr, so it is expected to pass.
  const ReadCase cases[] = {
      {"plain string relation", R"({"relations":{"lessons":"Lesson"}})",
       R"({"relations":{"lessons":{"foreignField":"lessons","localField":"_id","model":"","read":null,"type":"many"}}})",
       nullptr},
      {"every member", R"({"relations":{"r":{"model":"L","type":"one","localField":"lid","foreignField":"fid","read":["a",2]}}})",
       R"({"relations":{"r":{"foreignField":"fid","localField":"lid","model":"L","read":["a"],"type":"one"}}})",
       nullptr},
      {"dependency texts are trimmed once, here", R"({"computes":{"c":{"depends":[" name ", "\u3000orders { total }\u00a0", " "]}}})",
       R"({"computes":[["c",{"agg":null,"asyncFn":false,"depends":["name","orders { total }",""],"fn":false,"fnRef":null,"read":null,"type":"any"}]]})"},
      {"empty texts fall back", R"({"relations":{"r":{"model":"","type":"","localField":"","foreignField":""}}})",
       R"({"relations":{"r":{"foreignField":"r","localField":"_id","model":"","read":null,"type":"many"}}})",
       nullptr},
      {"wrong types fall back", R"({"relations":{"r":{"model":5,"type":1,"read":{}}}})",
       R"({"relations":{"r":{"foreignField":"r","localField":"_id","model":"","read":null,"type":"many"}}})",
       nullptr},
      {"relations not an object", R"({"relations":["r"]})", R"({"relations":{}})", nullptr},
      {"rules", R"({"read":[],"write":["a",null,"b"]})", R"({"read":[],"write":["a","b"]})", nullptr},
      {"rules of the wrong type", R"({"read":"admin","write":{}})", R"({"read":null,"write":null})", nullptr},
      {"empty location texts", R"({"datasource":"","namespace":""})", R"({"datasource":null,"namespace":null})",
       nullptr},
      {"location texts", R"({"datasource":"reporting","namespace":"t1"})",
       R"({"datasource":"reporting","namespace":"t1"})", nullptr},
      {"location of the wrong type", R"({"datasource":1,"namespace":[]})", R"({"datasource":null,"namespace":null})",
       nullptr},
      {"idPrefix", R"({"idPrefix":"u_"})", R"({"idPrefix":"u_"})", nullptr},
      {"idPrefix not a string", R"({"idPrefix":5})", R"({"idPrefix":""})", nullptr},
      {"indexes copied", R"({"indexes":[{"fields":["a"]},2,null]})", R"({"indexes":[{"fields":["a"]},2,null]})",
       nullptr},
      {"indexes not an array", R"({"indexes":{"a":1}})", R"({"indexes":[]})", nullptr},
  };
  for (const auto& c : cases) run(c);
}

TEST(BuildSchema, ComputedFields) {
  // A non-object compute definition gets the defaults: type "any", empty depends, fn and asyncFn
  // false, and null agg, fnRef and read. fn and asyncFn follow truthiness, so "yes" and [] give
  // true and 0 gives false. depends keeps only strings, trimmed of whitespace including U+3000 and
  // U+00A0; a blank entry becomes "" and is kept. An empty type falls back to "any" and an empty
  // fnRef to null. describe() lists computes as [name, definition] pairs in byte order, so "B"
  // comes before "a" and "b".
  const ReadCase cases[] = {
      {"non-object definition", R"({"computes":{"c":true}})",
       R"({"computes":[["c",{"agg":null,"asyncFn":false,"depends":[],"fn":false,"fnRef":null,"read":null,"type":"any"}]]})",
       nullptr},
      {"every member", R"({"computes":{"c":{"type":"number","depends":["a",1,"b.c"],"fnRef":"f","read":["x"],"fn":"yes","asyncFn":0}}})",
       R"({"computes":[["c",{"agg":null,"asyncFn":false,"depends":["a","b.c"],"fn":true,"fnRef":"f","read":["x"],"type":"number"}]]})",
       nullptr},
      {"dependency texts are trimmed once, here", R"({"computes":{"c":{"depends":[" name ", "\u3000orders { total }\u00a0", " "]}}})",
       R"({"computes":[["c",{"agg":null,"asyncFn":false,"depends":["name","orders { total }",""],"fn":false,"fnRef":null,"read":null,"type":"any"}]]})"},
      {"empty texts fall back", R"({"computes":{"c":{"type":"","fnRef":"","depends":"a","asyncFn":[]}}})",
       R"({"computes":[["c",{"agg":null,"asyncFn":true,"depends":[],"fn":false,"fnRef":null,"read":null,"type":"any"}]]})",
       nullptr},
      {"sorted by name", R"({"computes":{"b":{},"a":{},"B":{}}})",
       R"({"computes":[["B",{"agg":null,"asyncFn":false,"depends":[],"fn":false,"fnRef":null,"read":null,"type":"any"}],)"
       R"(["a",{"agg":null,"asyncFn":false,"depends":[],"fn":false,"fnRef":null,"read":null,"type":"any"}],)"
       R"(["b",{"agg":null,"asyncFn":false,"depends":[],"fn":false,"fnRef":null,"read":null,"type":"any"}]]})",
       nullptr},
  };
  for (const auto& c : cases) run(c);
}

// Relation aggregates against a definition that declares the relations "lessons" and "".
struct AggCase {
  // Shown by SCOPED_TRACE for each case.
  const char* label;
  const char* compute;  // the computed field "c"'s definition
  const char* error;    // nullptr: accepted
};

// The numbered labels give the order of the checks. First comes agg combined with fn or asyncFn,
// even when agg is junk. Then agg must be an object with exactly one key, and the operator must be
// on the list, matched case-sensitively. Its value must be a non-empty path other than "*", naming
// a declared relation, with at most one dot and a non-empty field after it. $count must take a
// whole relation, and the other operators a relation field. A falsy agg (0, "", null or false)
// means no aggregate, even alongside fn.
TEST(BuildSchema, RelationAggregates) {
  const AggCase cases[] = {
      {"count of a relation", R"({"agg":{"$count":"lessons"}})", nullptr},
      {"sum of a relation field", R"({"agg":{"$sum":"lessons.duration"}})", nullptr},
      {"falsy agg is no aggregate", R"({"agg":0,"fn":true})", nullptr},
      {"empty agg text is no aggregate", R"({"agg":""})", nullptr},
      {"null agg", R"({"agg":null})", nullptr},
      {"false agg", R"({"agg":false})", nullptr},
      {"1: agg with fn", R"({"agg":{"$count":"lessons"},"fn":true})",
       "计算列 \"c\" 不能同时声明 agg 与 fn/asyncFn（二选一）"},
      {"1: before shape checks", R"({"agg":"junk","asyncFn":1})", "计算列 \"c\" 不能同时声明 agg 与 fn/asyncFn（二选一）"},
      {"2: a string", R"({"agg":"lessons"})", "计算列 \"c\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}"},
      {"2: an empty array", R"({"agg":[]})", "计算列 \"c\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}"},
      {"2: a number", R"({"agg":5})", "计算列 \"c\" 的 agg 必须是对象，如 {\"$count\": \"lessons\"}"},
      {"3: no key", R"({"agg":{}})", "计算列 \"c\" 的 agg 必须且只能声明一个算子键"},
      {"3: two keys", R"({"agg":{"$count":"lessons","$sum":"lessons.a"}})", "计算列 \"c\" 的 agg 必须且只能声明一个算子键"},
      {"4: unknown operator", R"({"agg":{"$first":"lessons"}})",
       "计算列 \"c\" 的 agg 算子 $first 不在白名单（$count/$sum/$avg/$min/$max）"},
      {"4: case-sensitive", R"({"agg":{"$COUNT":"lessons"}})",
       "计算列 \"c\" 的 agg 算子 $COUNT 不在白名单（$count/$sum/$avg/$min/$max）"},
      {"5: star", R"({"agg":{"$max":"*"}})",
       "计算列 \"c\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）"},
      {"5: empty path", R"({"agg":{"$max":""}})",
       "计算列 \"c\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）"},
      {"5: not a string", R"({"agg":{"$max":["lessons"]}})",
       "计算列 \"c\" 的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）"},
      {"6: undeclared relation", R"({"agg":{"$avg":"people.age"}})",
       "计算列 \"c\" 的 agg 引用的关系 \"people\" 未在 schema 中定义"},
      {"6: empty relation part", R"({"agg":{"$sum":".x"}})", "计算列 \"c\" 的 agg 引用的关系 \"\" 未在 schema 中定义"},
      {"7: trailing dot", R"({"agg":{"$sum":"lessons."}})",
       "计算列 \"c\" 的 agg 关系路径 \"lessons.\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）"},
      {"7: two dots", R"({"agg":{"$count":"lessons.a.b"}})",
       "计算列 \"c\" 的 agg 关系路径 \"lessons.a.b\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）"},
      {"8: count of a field", R"({"agg":{"$count":"lessons.id"}})",
       "计算列 \"c\" 的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5"},
      {"9: sum of a whole relation", R"({"agg":{"$sum":"lessons"}})",
       "计算列 \"c\" 的 agg 算子 $sum 必须引用关系字段（如 \"lessons.duration\"）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh definition for each case, so the compute written into it never carries over to the
    // next case.
    Json defn = J(R"({"relations":{"lessons":{"model":"Lesson"}}})");
    defn["computes"]["c"] = J(c.compute);
    auto schema = build_schema(defn, "M", "m");
    if (c.error) {
      ASSERT_FALSE(schema.has_value());
      EXPECT_EQ(schema.error(), c.error);
      continue;
    }
    ASSERT_TRUE(schema.has_value()) << schema.error();
    const ComputeDef* compute = schema->compute("c");
    ASSERT_NE(compute, nullptr);
    // value() gives null when agg is absent. An accepted case must store an aggregate exactly when
    // its agg is truthy, so {"agg":0,"fn":true} must store none.
    Json agg = J(c.compute).value("agg", Json());
    EXPECT_EQ(compute->agg.has_value(), is_truthy(agg));
    if (compute->agg) {
      // A stored aggregate is the given object unchanged, and it never coexists with fn or
      // asyncFn.
      EXPECT_EQ(compute->agg->dump(), agg.dump());
      EXPECT_FALSE(compute->fn || compute->asyncFn);
    }
  }
}

TEST(BuildSchema, FirstBadComputedFieldInKeyOrderDecides) {
  // "b" comes first in the text but "a" is reported, because computes are checked in key order.
  // "b" with agg 5 would otherwise fail the object-shape check.
  auto schema = build_schema(J(R"({"computes":{"b":{"agg":5},"a":{"agg":{}}}})"), "M", "m");
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error(), "计算列 \"a\" 的 agg 必须且只能声明一个算子键");
}

TEST(BuildSchema, AggregateAliasMayNotBeTheDocumentId) {
  // Its stage would write "_id" and overwrite the document id.
  auto refused = build_schema(J(R"({"relations":{"lessons":{}},"computes":{"id":{"agg":{"$count":"lessons"}}}})"),
                              "M", "m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "计算列 \"id\" 的 agg 结果别名为 \"_id\"，会覆盖文档主键：请改用其他计算列名");
  // The same name without an aggregate is accepted, so the refusal belongs to aggregates alone.
  auto plain = build_schema(J(R"({"computes":{"id":{"fn":true}}})"), "M", "m");
  EXPECT_TRUE(plain.has_value());
}

// normalize_fields takes a pointer. Both a null pointer (member absent) and an array give an empty
// field set rather than an error.
TEST(NormalizeFields, AbsentOrNotAnObjectGivesNoFields) {
  const Json array = Json::array({"a"});
  for (const Json* value : {static_cast<const Json*>(nullptr), &array}) {
    auto fields = normalize_fields(value);
    ASSERT_TRUE(fields.has_value());
    EXPECT_TRUE(fields->empty());
  }
}

// A plain definition, as a host reads it without a document, reads exactly as the document of the same
// members does: the same schema, the same archive flag.
TEST(ReadDefinition, PlainDefinitionReadsAsItsDocument) {
  using Field = PlainDefinition::Field;
  // The documents below list these members in a different order from the plain arrays, so the
  // comparison shows that neither reading depends on the order in which fields are given.
  static constexpr Field kTwo[] = {{"name", "string"}, {"rank", "int"}};
  // Mixes declared timestamp names (updatedAt declared as string), deletedAt and a non-ASCII name,
  // so the timestamp defaults must leave declared fields as they are.
  static constexpr Field kDeclaredTimestamps[] = {
      {"a", "int"}, {"createdAt", "date"}, {"deletedAt", "date"}, {"updatedAt", "string"}, {"名前", "string"}};
  struct Case {
    const char* label;
    PlainDefinition plain;
    const char* document;
  };
  // Empty location texts read as null on both paths, and _isArchive in a document matches
  // declares_archive on a plain definition.
  const Case cases[] = {
      {"name only", {.name = "M"}, R"({"name":"M"})"},
      {"no timestamps", {.name = "M", .timestamps = false, .fields = kTwo},
       R"({"name":"M","timestamps":false,"fields":{"rank":"int","name":"string"}})"},
      {"declared timestamp fields stay", {.name = "M", .fields = kDeclaredTimestamps},
       R"({"name":"M","fields":{"名前":"string","updatedAt":"string","deletedAt":"date","createdAt":"date","a":"int"}})"},
      {"texts", {.name = "M", .collection = "ms", .idPrefix = "m_", .datasource = "pg", .namespace_ = "t1"},
       R"({"name":"M","collection":"ms","idPrefix":"m_","datasource":"pg","namespace":"t1"})"},
      {"empty texts", {.name = "M", .collection = "", .idPrefix = "", .datasource = "", .namespace_ = ""},
       R"({"name":"M","collection":"","idPrefix":"","datasource":"","namespace":""})"},
      {"archive definition", {.name = "M", .declares_archive = true, .fields = kTwo},
       R"({"name":"M","_isArchive":true,"fields":{"name":"string","rank":"int"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto from_document = read_definition(J(c.document));
    ASSERT_TRUE(from_document.has_value()) << from_document.error();
    Definition from_plain;
    // The plain form fills an out parameter and has no result to check here, unlike the document
    // form, which can refuse.
    read_definition(c.plain, from_plain);
    EXPECT_EQ(describe(from_plain.schema).dump(), describe(from_document->schema).dump());
    EXPECT_EQ(from_plain.declares_archive, from_document->declares_archive);
  }
}

TEST(Schema, LookupsByExactName) {
  Schema schema = testing::schema_of(
      R"({"name":"M","fields":{"a":"string"},"relations":{"r":{}},"computes":{"b":{},"B":{},"a":{},"_z":{}}})");
  // Names match exactly: case matters, the empty name finds nothing, and "a.b" is not split into a
  // path. A compute and a field may share the name "a".
  for (const char* name : {"B", "_z", "a", "b"}) EXPECT_NE(schema.compute(name), nullptr) << name;
  for (const char* name : {"A", "c", "", "a.b"}) EXPECT_EQ(schema.compute(name), nullptr) << name;
  EXPECT_NE(schema.field("a"), nullptr);
  EXPECT_EQ(schema.field("A"), nullptr);
  EXPECT_NE(schema.relation("r"), nullptr);
  EXPECT_EQ(schema.relation("a"), nullptr);
  // With no datasource declared, source_name() gives "default".
  EXPECT_EQ(schema.source_name(), "default");
}

TEST(Schema, CloneIsIndependent) {
  Schema original = testing::schema_of(R"({"name":"M","fields":{"a":"string"}})");
  // The clone's fields can be erased without touching the original's.
  Schema copy = original.clone();
  copy.fields.erase("a");
  EXPECT_NE(original.field("a"), nullptr);
  EXPECT_EQ(copy.field("a"), nullptr);
}

}  // namespace
}  // namespace quarnel
