/*
 * Tests the condition and pipeline validators. Each case pairs a JSON text with "ok" or the exact
 * refusal message expected for it. Covered here are the base condition rules, shape checks under
 * the standard and text2query profiles, root field types, relation predicate detection, and
 * refusals of pipeline stages. When one input holds several problems, the cases fix which one is
 * reported, usually the first in key order.
 */
#include <gtest/gtest.h>

#include "bson.hpp"
#include "tests/registry_fixtures.hpp"

namespace quarnel {
namespace {

using testing::J;

// A Status tests true on success. Mapping success to "ok" and failure to its message lets a single
// string comparison cover both outcomes.
std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

// One refusal per logical operator for an empty group, which would otherwise give a query with no
// condition at all.
constexpr const char* kEmptyOr = "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
constexpr const char* kEmptyAnd = "$and 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
constexpr const char* kEmptyNor = "$nor 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";

// Builds the refusal for an operator that runs on the server, with the operator's name placed
// inside the message.
std::string server_code(const char* op) {
  return std::string("条件包含被拒绝的操作符 ") + op + "（服务端执行类，命中拒绝名单）：请改用结构化条件";
}

// Entries must be objects: positions count from 1 and the JSON type is named. Operands inside
// $expr are not checked. $where, $function and $accumulator are refused at any depth, including in
// arrays and field values, but the string "$where" as a value passes. When several problems
// appear, the first in key order wins: "$and" sorts before "$or" and "$where", and "a" before "z".
TEST(ValidateCondition, Refusals) {
  struct Case {
    const char* condition;
    std::string result;
  };
  const Case cases[] = {
      {R"({"$or":[]})", kEmptyOr},
      {R"({"$and":[]})", kEmptyAnd},
      {R"({"$nor":[]})", kEmptyNor},
      // A logical group of the condition holds a non-empty array of condition objects.
      {R"({"$or":{}})", "$or 需要数组"},
      {R"({"$and":{"$nor":[]}})", "$and 需要数组"},
      {R"({"$or":[null,{"name":"A"}]})", "$or 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）"},
      {R"({"$and":[null]})", "$and 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）"},
      {R"({"$or":[{"$nor":[{"a":1},5]}]})", "$nor 的元素必须是条件对象：第 2 个是 number（拒绝静默按「无过滤」处理）"},
      {R"({"$or":[{}]})", "ok"},
      // Aggregation expressions take operands of any kind.
      {R"({"$expr":{"$and":[true,"$a"]}})", "ok"},
      {R"({"a":{"$where":"1"}})", server_code("$where")},
      {R"({"$and":[{"$function":{}}]})", server_code("$function")},
      {R"([{"a":1},{"b":{"$accumulator":null}}])", server_code("$accumulator")},
      {R"({"$and":[{"$where":1}],"$or":[]})", server_code("$where")},
      {R"({"$where":{"$or":[]}})", server_code("$where")},
      {R"({"$where":1,"$and":[]})", kEmptyAnd},
      {R"({"z":{"$or":[]},"a":{"$where":1}})", server_code("$where")},
      {R"({"a":[[{"$nor":[]}]]})", kEmptyNor},
      {R"({"a":"$where","$expr":{"$eq":["$a",1]}})", "ok"},
      {"5", "ok"},
      {"null", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_condition(J(c.condition))), c.result) << c.condition;
}

// "tags" is an array field, "meta" an object field, "lessons" a relation.
Schema shape_schema() {
  return testing::schema_of(R"({"name":"Course","fields":{"tags":"array","meta":{"type":"object"},"title":"string"},
                                "relations":{"lessons":{"model":"Lesson"}}})");
}

// The standard profile refuses only array index paths such as "tags.0". text2query also refuses
// array fields, object fields and dotted paths into objects. Both descend into the array groups,
// but not into a non-array group, $not, field values, relations, undeclared roots or $expr, and a
// top-level array is not checked. For {"meta":1,"tags.0":1} the two profiles report different
// problems: standard accepts meta and reaches tags.0, while text2query stops at meta.
TEST(ValidateConditionShape, ByProfile) {
  const std::string index_path =
      "数组字段索引路径 \"tags.0\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
  const std::string array_u1 = "数组字段 \"tags\" 不支持过滤条件（U1/D2：text2query 档功能收缩）";
  const std::string object_u2 = "对象字段 \"meta\" 不支持过滤条件（U2/D2：text2query 档功能收缩）";
  const std::string object_u3 = "对象点号路径 \"meta.a\" 不支持过滤条件（U3/D2：text2query 档功能收缩）";
  struct Case {
    const char* condition;
    std::string standard;
    std::string text2query;
  };
  const Case cases[] = {
      {R"({"tags.0":1})", index_path, index_path},
      {R"({"tags":"x"})", "ok", array_u1},
      {R"({"meta":{}})", "ok", object_u2},
      {R"({"meta.a":1})", "ok", object_u3},
      {R"({"$or":[{"title":1},{"meta":1}]})", "ok", object_u2},
      {R"({"$nor":[{"$and":[{"tags.0":1}]}]})", index_path, index_path},
      {R"({"$or":{"meta":1}})", "ok", "ok"},
      {R"({"$not":{"meta":1}})", "ok", "ok"},
      {R"({"title":{"tags.0":1}})", "ok", "ok"},
      {R"({"lessons":{"meta":1},"other.x":1,"$expr":{"meta":1},"title":"a"})", "ok", "ok"},
      {R"({"meta":1,"tags.0":1})", index_path, object_u2},
      {R"([{"tags.0":1}])", "ok", "ok"},
  };
  Schema schema = shape_schema();
  for (const auto& c : cases) {
    Json condition = J(c.condition);
    EXPECT_EQ(outcome(validate_condition_shape(schema, condition, false)), c.standard) << c.condition;
    EXPECT_EQ(outcome(validate_condition_shape(schema, condition, true)), c.text2query) << c.condition;
  }
}

// The standard profile accepts every sort shown. text2query refuses only a dotted path into an
// object field; index paths into arrays, relation paths, undeclared roots and a non-object sort
// all pass.
TEST(ValidateSortShape, ByProfile) {
  const std::string object_u4 = "对象点号路径 \"meta.a\" 不支持排序（U4/D2：text2query 档功能收缩）";
  struct Case {
    const char* sort;
    std::string text2query;
  };
  const Case cases[] = {
      {R"({"meta.a":1})", object_u4},
      {R"({"meta":1})", "ok"},
      {R"({"tags.0":-1})", "ok"},
      {R"({"lessons.title":1})", "ok"},
      {R"({"other.x":1,"title":1})", "ok"},
      {R"({"a":1,"meta.a":-1,"meta.b":1})", object_u4},
      {R"([{"meta.a":1}])", "ok"},
  };
  Schema schema = shape_schema();
  for (const auto& c : cases) {
    Json sort = J(c.sort);
    EXPECT_EQ(outcome(validate_sort_shape(schema, sort, false)), "ok") << c.sort;
    EXPECT_EQ(outcome(validate_sort_shape(schema, sort, true)), c.text2query) << c.sort;
  }
}

TEST(RootFieldType, DeclaredRootOnly) {
  Schema schema = shape_schema();
  // The type comes from the declared field named by the part before the first dot. A relation, or
  // a path that starts with a dot, gives no type.
  EXPECT_EQ(root_field_type(schema, "meta.a.b"), "object");
  EXPECT_EQ(root_field_type(schema, "tags"), "array");
  EXPECT_EQ(root_field_type(schema, "lessons"), std::nullopt);
  EXPECT_EQ(root_field_type(schema, ".meta"), std::nullopt);
}

// Only a key equal to a relation name counts, found directly or through $not and the array groups.
// A dotted relation path, a non-array group, a field value and a top-level array do not count.
TEST(HasRelationPredicate, Walk) {
  struct Case {
    const char* condition;
    bool found;
  };
  const Case cases[] = {
      {R"({"lessons":{"$exists":true}})", true},
      {R"({"$not":{"lessons":{}}})", true},
      {R"({"$or":[{"a":1},{"lessons":{}}]})", true},
      {R"({"$and":[{"$nor":[{"lessons":1}]}]})", true},
      {R"({"lessons.title":"x"})", false},
      {R"({"$or":{"lessons":{}}})", false},
      {R"({"a":{"lessons":1}})", false},
      {R"([{"lessons":1}])", false},
      {R"({})", false},
  };
  Schema schema = shape_schema();
  for (const auto& c : cases) EXPECT_EQ(has_relation_predicate(schema, J(c.condition)), c.found) << c.condition;
}

// Each list against both checks: `validate_pipeline_stages` (`result`) and the writing stages alone,
// the check the SQL translation makes of a whole command (`writing`).
TEST(ValidatePipelineStages, Refusals) {
  // refuse_writing_stages finds only exact lowercase $out and $merge keys. It looks at any depth:
  // $lookup and $unionWith pipelines, $facet, $literal, $expr and nested arrays. It ignores string
  // values and names that merely look similar. Only the full check applies $match conditions and
  // refuses operators that run on the server. Within one stage the first key in order decides, so
  // "$match" with an empty $or is reported before "$out".
  const std::string out = "聚合阶段 $out（写副作用）被拒绝：不允许在查询/聚合中写落盘";
  const std::string merge = "聚合阶段 $merge（写副作用）被拒绝：不允许在查询/聚合中写落盘";
  const std::string ok = "ok";
  struct Case {
    const char* stages;
    std::string result;
    std::string writing;
  };
  const Case cases[] = {
      {R"([{"$match":{"a":1}},{"$out":"x"}])", out, out},
      {R"([{"$merge":{"into":"x"}}])", merge, merge},
      {R"([{"$match":{"a":1},"$merge":{"into":"x"}}])", merge, merge},
      {R"([{"$match":{"$nor":[]}}])", kEmptyNor, ok},
      {R"([{"$out":"x","$match":{"$or":[]}}])", kEmptyOr, out},
      {R"([{"$match":{"$or":[null]}}])", "$or 的元素必须是条件对象：第 1 个是 null（拒绝静默按「无过滤」处理）", ok},
      {R"([{"$project":{"x":{"$and":["$a",true]}}}])", ok, ok},
      // A writing stage is refused wherever the document store would run it, and wherever it stands.
      {R"([{"$lookup":{"pipeline":[{"$out":"x"}]}}])", out, out},
      {R"([{"$facet":{"w":[{"$set":{"_id":"v1"}},{"$limit":1},{"$merge":{"into":"vaults"}}]}}])", merge, merge},
      {R"([{"$unionWith":{"coll":"x","pipeline":[{"$merge":"vaults"}]}}])", merge, merge},
      {R"([{"$facet":{"a":[{"$facet":{"b":[{"$out":"vaults"}]}}]}}])", out, out},
      {R"([{"$lookup":{"from":"x","as":"y","pipeline":[{"$facet":{"w":[{"$out":"v"}]}}]}}])", out, out},
      {R"([{"$facet":{"$literal":[{"$merge":"vaults"}]}}])", merge, merge},
      {R"([{"$set":{"x":{"$literal":{"$out":1}}}}])", out, out},
      {R"([{"$match":{"$expr":{"$merge":1}}}])", merge, merge},
      {R"([{"$match":{"$or":[{"$out":1}]}}])", out, out},
      {R"([[{"$merge":1}]])", merge, merge},
      // Names that only resemble a writing stage are not one.
      {R"([{"$set":{"x":{"$mergeObjects":["$a",{"merge":1,"out":2}]}}}])", ok, ok},
      {R"([{"$facet":{"merge":[{"$project":{"out":1,"$outer":1}}]}}])", ok, ok},
      {R"([{"$MERGE":{"into":"x"}},{"$Out":"x"}])", ok, ok},
      {R"([{"$set":{"x":"$merge"}},{"$project":{"y":"$out"}}])", ok, ok},
      {R"([{"$lookup":{"pipeline":[{"$match":{"$where":1}}]}}])", server_code("$where"), ok},
      {R"([[{"$function":1}]])", server_code("$function"), ok},
      {R"([5,"$out",null])", ok, ok},
      {R"([])", ok, ok},
  };
  for (const auto& c : cases) {
    Json stages = J(c.stages);
    // validate_pipeline_stages takes the array itself, while refuse_writing_stages takes the whole
    // Json value. Every case text is an array, so get_ref always succeeds.
    const auto& list = stages.get_ref<const Json::array_t&>();
    EXPECT_EQ(outcome(validate_pipeline_stages(list)), c.result) << c.stages;
    EXPECT_EQ(outcome(refuse_writing_stages(stages)), c.writing) << c.stages;
  }
}

}  // namespace
}  // namespace quarnel
