/*
 * Checks plan_federated against the shop fixture registry. Each Case gives GQL text, params, an
 * optional context and a data-source configuration, and expects either a JSON value or the exact
 * error text. The FederatedPlanning fixture registers the shop models before every test; expect
 * sends each case through plan and compares a view of the result, such as the whole plan,
 * units_and_edges, degraded_of or commands_of, so each group of cases spells out only the part it
 * is about. plan also checks that planning never changes the caller's params.
 */
#include <gtest/gtest.h>

#include "federation/federated_plan.hpp"
#include "fixture.hpp"

namespace quarnel::federation {
namespace {

using namespace fixture;

// Here shop and catalog resolve to the same non-SQL kind but are different source names, and
// shop's namespaces do not share a database. So Order to Shipment in the logistics namespace
// crosses locations, as does anything reaching catalog or crm.
constexpr const char* kShopMongo = R"({"sources": {"shop": "mongo", "crm": "postgres", "catalog": "mongo"}})";
// With shop resolved as SQL, same_database treats its namespaces as schemas of one database, so
// Shipment in logistics stays with Order. The first SplitsByLocation case shows that the
// mixed-case kind name still resolves as SQL.
constexpr const char* kShopSql = R"({"sources": {"shop": "MySQL", "crm": "postgres"}})";

// A want that starts with '{' or '[' is parsed as JSON before comparing. Any other text is
// compared verbatim with the error message, so an expected error must not begin with either
// character.
struct Case {
  const char* name;
  const char* gql;
  const char* params;
  const char* ctx;     // nullptr: no context
  const char* config;  // the host's ds_config as JSON text
  const char* want;    // JSON to compare (whole or a view of the plan), or the error text
};

class FederatedPlanning : public ::testing::Test {
 protected:
  // SetUp runs before every TEST_F, so changes a test makes to reg.require_context or reg.profile
  // last only for that test.
  void SetUp() override { fixture::register_shop(reg); }

  // Config text "null" parses to a JSON null, which the cases treat as no configuration:
  // namespaces alone then decide locations.
  Result<Json> plan(const Case& c) {
    const Json params = J(c.params);
    // A null ctx pointer means no context at all, which differs from passing a context object
    // without roles.
    const MaybeContext ctx = c.ctx ? ctx_of(c.ctx) : std::nullopt;
    auto planned = plan_federated(reg, c.gql, params, ctx, J(c.config));
    // Parsing c.params again gives an untouched copy, so comparing the dumps catches any change
    // plan_federated made to the params it was given.
    EXPECT_EQ(params.dump(), J(c.params).dump()) << c.name << ": the caller's params changed";
    return planned;
  }

  // Compares `view(plan)` (or the error text) with the case's expectation, as JSON text.
  template <typename View>
  void expect(std::initializer_list<Case> cases, View view) {
    // EXPECT_EQ is used rather than ASSERT, so every case in the list runs and each mismatch
    // carries the case name.
    for (const auto& c : cases) {
      auto planned = plan(c);
      // The view runs only on a successful plan. An unexpected failure appears as its error text
      // set against the JSON expectation, and an unexpected success appears as dumped JSON set
      // against an error text.
      const std::string got = planned ? view(*planned).dump() : planned.error();
      // Parsing and dumping the literal makes its whitespace and line breaks irrelevant. Only the
      // parsed content has to match.
      const std::string want = c.want[0] == '{' || c.want[0] == '[' ? J(c.want).dump() : c.want;
      EXPECT_EQ(got, want) << c.name;
    }
  }

  Registry reg;
};

// Each source as [key, model, source, namespace, mode], then the edges as they stand in "join".
Json units_and_edges(const Json& plan) {
  // Reduces each source to [key, model, source, namespace, mode] in plan order, with the root
  // keyed "0" first.
  Json sources = Json::array();
  for (const auto& s : plan.at("sources")) {
    sources.push_back(Json::array({s.at("key"), s.at("model"), s.at("source"), s.at("namespace"), s.at("mode")}));
  }
  // Edges are taken as they stand in the plan's join object, so the expectations also pin their
  // order.
  return Json{{"edges", plan.at("join").at("edges")}, {"sources", sources}};
}

// The degraded array is compared in order, so these cases also fix the order in which entries are
// appended.
Json degraded_of(const Json& plan) { return plan.at("degraded"); }

// One command list per source in plan order: the root first, then the units in the order the plan
// lists them.
Json commands_of(const Json& plan) {
  Json out = Json::array();
  for (const auto& s : plan.at("sources")) out.push_back(s.at("commands"));
  return out;
}

// Full plans, so every top-level key is pinned, including the default per-source row cap of 100000
// (compare RowCapFollowsTheProfile) and the "v" tag.
TEST_F(FederatedPlanning, WholeDocumentOfOneLocation) {
  // With a null configuration Order and Line share a location, so lines becomes a $lookup in the
  // root's single aggregate command. The postprocess AST keeps the condition as the parameter
  // reference "@c", not its value.
  expect({{"relations that stay make one source and no edge", "Order(condition: @c) { total, lines { qty } }",
           R"({"c": {"status": "open"}})", nullptr, "null",
           R"json({"degraded":[],"join":{"edges":[],"type":"hash"},"kind":"federated","maxRowsPerSource":100000,
             "postprocess":{"ast":{"fields":["total"],"model":"Order","params":{"condition":"@c"},"relations":{"lines":{"fields":["qty"],"params":{},"relations":{}}}},"inject":null},
             "root":"Order",
             "sources":[{"commands":[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$match":{"status":"open"}},{"$lookup":{"as":"lines","from":"Line","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$orderId","$$rel__id"]}}},{"$project":{"_id":1,"qty":1}}]}},{"$project":{"_id":1,"lines":1,"total":1}}],"source":"shop"}],
                         "key":"0","mode":"aggregate","model":"Order","namespace":null,"sort":null,"source":"shop"}],
             "v":2})json"},
      {"a root selecting no field fetches its keys and dependencies only; an injected cross-location "
       "dependency is a unit of its own",
       "Customer { orders { total } }", "{}", nullptr, R"({"sources": {"shop": "mongo", "crm": "mongo"}})",
       R"json({"degraded":[],"join":{"edges":[{"cardinality":"many","foreign":"customerId","key":"1","local":"_id","parent":"Customer","path":[],"rel":"orders"},
                                              {"cardinality":"one","foreign":"_id","key":"2","local":"regionId","parent":"Customer","path":[],"rel":"region"}],"type":"hash"},
               "kind":"federated","maxRowsPerSource":100000,
               "postprocess":{"ast":{"fields":["regionId"],"model":"Customer","params":{},"relations":{"orders":{"fields":["total"],"params":{},"relations":{}},"region":{"fields":["name"],"params":{},"relations":{}}}},
                              "inject":{"inject":{"fields":["regionId"],"relations":{"region":"__all__"}}}},
               "root":"Customer",
               "sources":[{"commands":[{"collection":"Customer","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"region":1,"regionId":1}}],"source":"crm"}],"key":"0","mode":"aggregate","model":"Customer","namespace":null,"sort":null,"source":"crm"},
                          {"commands":[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"customerId":1,"total":1}}],"source":"shop"}],"key":"1","mode":"aggregate","model":"Order","namespace":null,"sort":null,"source":"shop"},
                          {"commands":[{"collection":"Region","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"name":1}}],"source":"shop"}],"key":"2","mode":"aggregate","model":"Region","namespace":null,"sort":null,"source":"shop"}],
               "v":2})json"},
  },
         [](const Json& plan) { return plan; });
}

// The same shipments query is split or kept depending only on the configuration: an SQL kind for
// shop keeps it, while a non-SQL kind, a null config or an undeclared shop all compare namespaces.
TEST_F(FederatedPlanning, SplitsByLocation) {
  // Key order follows walk: it recurses into customer first and cuts region there (key "1"), then
  // cuts customer (key "2") and shipments (key "3"). Sources are listed by depth, so region comes
  // last. The two root edges with an empty path come before region's edge with path ["customer"].
  expect({
      {"namespaces of one SQL source stay together", "Order { total, shipments { carrier } }", "{}", nullptr, kShopSql,
       R"json({"edges":[],"sources":[["0","Order","shop",null,"aggregate"]]})json"},
      {"namespaces of a mongo source are two locations", "Order { total, shipments { carrier } }", "{}", nullptr,
       kShopMongo,
       R"json({"edges":[{"cardinality":"many","foreign":"orderId","key":"1","local":"_id","parent":"Order","path":[],"rel":"shipments"}],
               "sources":[["0","Order","shop",null,"aggregate"],["1","Shipment","shop","logistics","aggregate"]]})json"},
      {"without a configuration namespaces decide", "Order { total, shipments { carrier } }", "{}", nullptr, "null",
       R"json({"edges":[{"cardinality":"many","foreign":"orderId","key":"1","local":"_id","parent":"Order","path":[],"rel":"shipments"}],
               "sources":[["0","Order","shop",null,"aggregate"],["1","Shipment","shop","logistics","aggregate"]]})json"},
      {"a source the configuration does not declare compares by namespace", "Order { total, shipments { carrier } }",
       "{}", nullptr, R"({"sources": {"crm": "mysql"}})",
       R"json({"edges":[{"cardinality":"many","foreign":"orderId","key":"1","local":"_id","parent":"Order","path":[],"rel":"shipments"}],
               "sources":[["0","Order","shop",null,"aggregate"],["1","Shipment","shop","logistics","aggregate"]]})json"},
      {"units are keyed deepest first and planned shallowest first; edges follow their path length",
       "Order { total, customer { name, region { name } }, shipments { carrier } }", "{}", nullptr, kShopMongo,
       R"json({"edges":[{"cardinality":"one","foreign":"_id","key":"2","local":"customerId","parent":"Order","path":[],"rel":"customer"},
                        {"cardinality":"many","foreign":"orderId","key":"3","local":"_id","parent":"Order","path":[],"rel":"shipments"},
                        {"cardinality":"one","foreign":"_id","key":"1","local":"regionId","parent":"Customer","path":["customer"],"rel":"region"}],
               "sources":[["0","Order","shop",null,"aggregate"],["2","Customer","crm",null,"aggregate"],
                          ["3","Shipment","shop","logistics","aggregate"],["1","Region","shop",null,"aggregate"]]})json"},
      {"a cross-location relation below a same-location one has that relation on its path",
       "Order { lines { qty, product { title } } }", "{}", nullptr, kShopMongo,
       R"json({"edges":[{"cardinality":"one","foreign":"code","key":"1","local":"sku","parent":"Line","path":["lines"],"rel":"product"}],
               "sources":[["0","Order","shop",null,"aggregate"],["1","Product","catalog",null,"aggregate"]]})json"},
      {"two siblings reaching one relation make one unit and one edge each",
       "Order { lines { product { title } }, picked { product { title } } }", "{}", nullptr, kShopMongo,
       R"json({"edges":[{"cardinality":"one","foreign":"code","key":"1","local":"sku","parent":"Line","path":["lines"],"rel":"product"},
                        {"cardinality":"one","foreign":"code","key":"2","local":"sku","parent":"Line","path":["picked"],"rel":"product"}],
               "sources":[["0","Order","shop",null,"aggregate"],["1","Product","catalog",null,"aggregate"],
                          ["2","Product","catalog",null,"aggregate"]]})json"},
  },
         units_and_edges);
}

// Views the command lists to see which join keys each side projects.
TEST_F(FederatedPlanning, AddsJoinKeysToBothSides) {
  // Order gains customerId (customer's local key) but not _id, which ensure_field skips. Shipment
  // gains orderId as its foreign key. The Customer unit projects region and regionId yet has no
  // region $lookup.
  expect({
      {"the local key joins the parent's selection, the foreign key the unit's; _id is never added; a unit gets no "
       "dependency injection (no region lookup in crm)",
       "Order { total, customer { name }, shipments { carrier } }", "{}", nullptr, kShopMongo,
       R"json([[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"customerId":1,"total":1}}],"source":"shop"}],
               [{"collection":"Customer","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"name":1,"region":1,"regionId":1}}],"source":"crm"}],
               [{"collection":"Shipment","kind":"aggregate","namespace":"logistics","pipeline":[{"$project":{"_id":1,"carrier":1,"orderId":1}}],"source":"shop"}]])json"},
      {"a same-location relation keeps the local key of its own cross-location relation in its lookup",
       "Order { total, lines { qty, product { title } } }", "{}", nullptr, kShopMongo,
       R"json([[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$lookup":{"as":"lines","from":"Line","let":{"rel__id":{"$ifNull":["$_id",null]}},"pipeline":[{"$match":{"$expr":{"$eq":["$orderId","$$rel__id"]}}},{"$project":{"_id":1,"qty":1,"sku":1}}]}},{"$project":{"_id":1,"lines":1,"total":1}}],"source":"shop"}],
               [{"collection":"Product","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"code":1,"title":1}}],"source":"catalog"}]])json"},
      {"a model selecting no plain field fetches its join key alone", "Order { customer { name } }", "{}", nullptr,
       kShopMongo,
       R"json([[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"customerId":1}}],"source":"shop"}],
               [{"collection":"Customer","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"name":1,"region":1,"regionId":1}}],"source":"crm"}]])json"},
      {"join keys are fetched even where the model does not declare them or the reader may not read them",
       "Order { total, account { name }, buyer { name }, parcels { carrier } }", "{}",
       R"({"userId": "c1", "roles": ["clerk"]})", kShopMongo,
       R"json([[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"accountId":1,"buyerRef":1,"total":1}}],"source":"shop"}],
               [{"collection":"Customer","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"name":1,"region":1,"regionId":1}}],"source":"crm"}],
               [{"collection":"Customer","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"name":1,"region":1,"regionId":1}}],"source":"crm"}],
               [{"collection":"Shipment","kind":"aggregate","namespace":"logistics","pipeline":[{"$project":{"_id":1,"carrier":1,"parcelOf":1}}],"source":"shop"}]])json"},
      {"the unit carries the relation's own arguments", "Order { total, customer(condition: @cc) { name } }",
       R"({"cc": {"name": "Ann"}})", nullptr, kShopMongo,
       R"json([[{"collection":"Order","kind":"aggregate","namespace":null,"pipeline":[{"$project":{"_id":1,"customerId":1,"total":1}}],"source":"shop"}],
               [{"collection":"Customer","filter":{"name":"Ann"},"kind":"find","namespace":null,"projection":{"_id":1,"name":1,"region":1,"regionId":1},"source":"crm"}]])json"},
  },
         commands_of);
}

// Views only the degraded array, so both the entries and their order are fixed.
TEST_F(FederatedPlanning, ReportsDegradations) {
  // A parameter bound to null counts as not given, so no paging entry appears.
  expect({
      {"a child limit whose value is null is no paging", "Order { total, customer(limit: @n) { name } }",
       R"({"n": null})", nullptr, kShopMongo, "[]"},
      {"child paging is reported per option, in the order sort, skip, limit",
       "Order { total, customer(limit: @n, sort: @s, skip: @k) { name } }", R"({"n": 5, "s": {"name": 1}, "k": 0})",
       nullptr, kShopMongo,
       R"json([{"code":"crossSourceChildPaging","hint":"把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页","layer":"federation","message":"跨源关系 Order.customer 的 $sort 无法按父下推"},
               {"code":"crossSourceChildPaging","hint":"把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页","layer":"federation","message":"跨源关系 Order.customer 的 $skip 无法按父下推"},
               {"code":"crossSourceChildPaging","hint":"把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页","layer":"federation","message":"跨源关系 Order.customer 的 $limit 无法按父下推"}])json"},
      {"paging of a same-location relation is no degradation", "Order { total, lines(limit: @n) { qty } }",
       R"({"n": 5})", nullptr, kShopMongo, "[]"},
      {"root sort keys through a cross-location relation, after the child paging entries",
       "Order(sort: @s) { total, customer { name, orders(limit: @n) { total } } }",
       R"({"s": {"total": 1, "customer.name": -1, "customer": 1, "customerId": 1}, "n": 2})", nullptr, kShopMongo,
       R"json([{"code":"crossSourceChildPaging","hint":"把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页","layer":"federation","message":"跨源关系 Customer.orders 的 $limit 无法按父下推"},
               {"code":"crossSourceSort","hint":"排序改用本源字段，或由 Host 在内存 join 后自行排序","layer":"federation","message":"跨源排序无法下推: customer.name"},
               {"code":"crossSourceSort","hint":"排序改用本源字段，或由 Host 在内存 join 后自行排序","layer":"federation","message":"跨源排序无法下推: customer"}])json"},
      {"a sort through a same-location relation is no degradation", "Order(sort: @s) { total, lines { qty } }",
       R"({"s": {"lines.qty": 1}})", nullptr, kShopMongo, "[]"},
  },
         degraded_of);
}

// The error texts show which check fires first when several would fail.
TEST_F(FederatedPlanning, RefusesInOrder) {
  const auto whole = [](const Json& plan) { return plan; };
  // Requiring a context applies to this first block only. It is switched off before the second
  // block, whose cases mostly pass no context.
  reg.require_context = true;
  expect({
      {"a bad configuration comes before the context and the GQL", "{ broken", "{}", nullptr,
       R"({"sources": {"shop": 5}})", "数据源 shop 的 kind 必须是字符串"},
      {"an unknown kind", "Order { total }", "{}", nullptr, R"({"sources": {"shop": "oracle"}})",
       "不支持的后端: oracle"},
      {"GQL that does not parse comes before the context", "{ total }", "{}", nullptr, "null",
       "期望 id(undefined) 实际 p({) 位置 0"},
      {"no context while one is required", "Order { total }", "{}", nullptr, "null",
       R"(ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {"internal": true}）)"},
  },
         whole);
  reg.require_context = false;
  // A clerk is admitted to orders by role, so permission failures in the next block come from the
  // targets, not the root.
  const char* clerk = R"({"userId": "c1", "roles": ["clerk"]})";
  expect({
      {"unknown model", "Nobody { x }", "{}", nullptr, "null", "Schema 未注册: Nobody"},
      {"a model the context may not read", "Order { total }", "{}", R"({"roles": ["visitor"]})", "null",
       "ERR_PERMISSION:无访问权限"},
      {"the configuration is read before anything else", "Order { total, customer { notes { text } } }",
       "{}", clerk, R"({"sources": {"crm": "oracle"}})", "不支持的后端: oracle"},
      {"an unreadable target at any depth fails before the split", "Order { odd { name }, customer { notes { text } } }",
       "{}", clerk, kShopMongo, "ERR_PERMISSION:无访问权限"},
      {"a cross-location relation with a type other than one/many", "Order { total, odd { name } }", "{}", nullptr,
       kShopMongo, R"(跨源关系 Order.odd 的 cardinality 非法（须为 one/many，实际 "One"）)"},
      {"undeclared relation names are left to the planner", "Region { name, nope { x } }", "{}", nullptr, kShopMongo,
       "关系 \"nope\" 未在 schema \"Region\" 中定义"},
      {"a relation target that is not registered, even one that would stay", "Order { total, ghost { name } }", "{}",
       nullptr, kShopMongo, "Schema 未注册: Nobody"},
      {"a pass-through pipeline with a cross-location relation", "Order(pipeline: @p) { total, customer { name } }",
       R"({"p": [{"$match": {"total": 1}}]})", nullptr, kShopMongo, "联邦查询不支持用户 $pipeline（无法跨源下推）"},
      {"a grouped query with a cross-location relation is refused as any grouped query with relations",
       "Order(group: @g) { status, n, customer { name } }", R"({"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}})",
       nullptr, kShopMongo, "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"},
      {"a unit that cannot be planned fails the call with its text", "Order { total, customer(condition: @cc) { name } }",
       R"({"cc": {"$or": []}})", nullptr, kShopMongo,
       "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"},
  },
         whole);
}

// Views whether post-processing is planned and how many sources there are.
TEST_F(FederatedPlanning, PassThroughAndGroupedRootsWithinOneLocation) {
  expect({
      {"a pass-through pipeline without cross-location relations is planned and not post-processed",
       "Order(pipeline: @p) { total }", R"({"p": [{"$match": {"total": 1}}]})", nullptr, kShopMongo,
       R"json({"postprocess":null,"sources":1})json"},
      {"a grouped root gets no dependency injection and no post-processing", "Order(group: @g) { status, n }",
       R"({"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}})", nullptr, kShopMongo,
       R"json({"postprocess":null,"sources":1})json"},
  },
         [](const Json& plan) {
           // Only the postprocess value and the source count are kept; a single source means
           // nothing was cut.
           return Json{{"postprocess", plan.at("postprocess")}, {"sources", plan.at("sources").size()}};
         });
}

// Views the filter of each source's first command and the condition parameter that post-processing
// will use.
TEST_F(FederatedPlanning, ContextReachesEveryUnit) {
  // A staff member reads orders only as their creator; a clerk reads every order.
  const char* staff = R"({"userId": "u1", "roles": ["staff"]})";
  const auto root_and_units = [](const Json& plan) {
    Json out = Json::array();
    // value with a null default gives null for commands that carry no filter key, such as
    // aggregate commands with a pipeline.
    for (const auto& s : plan.at("sources")) out.push_back(s.at("commands").at(0).value("filter", Json()));
    return Json{{"filters", out}, {"postprocess", plan.at("postprocess").at("ast").at("params")}};
  };
  // The root Order filter combines the given condition and createdBy with $and. The Customer unit
  // gets no filter. The orders unit under customer is an Order model again, so it receives the
  // owner condition on its own.
  expect({
      {"the owner condition joins the root's own condition and every unit of the model",
       "Order(condition: @c) { total, customer { name, orders { total } } }", R"({"c": {"status": "open"}})", staff,
       kShopMongo,
       R"json({"filters":[{"$and":[{"status":"open"},{"createdBy":"u1"}]},null,{"createdBy":"u1"}],
               "postprocess":{"condition":"@c"}})json"},
      {"without a condition the owner condition becomes one", "Order { total, customer { name } }", "{}", staff,
       kShopMongo,
       R"json({"filters":[{"createdBy":"u1"},null],"postprocess":{"condition":"@__core_owner__"}})json"},
      {"a reader admitted by role gets no owner condition", "Order(condition: @c) { total, customer { name } }",
       R"({"c": {"status": "open"}})", R"({"userId": "c1", "roles": ["clerk"]})", kShopMongo,
       R"json({"filters":[{"status":"open"},null],"postprocess":{"condition":"@c"}})json"},
  },
         root_and_units);
}

// Views only the postprocess part.
TEST_F(FederatedPlanning, PostProcessingSeesTheQueryAsWritten) {
  // customerId, orderId and sku do not appear, while regionId and region are added as injected
  // dependencies. product stays nested under lines even though it was cut into a unit.
  expect({
      {"cross-location relations stay, join keys do not appear, injected dependencies are listed",
       "Customer { name, orders { total, lines { qty, product { title } } } }", "{}", nullptr, kShopMongo,
       R"json({"ast":{"fields":["name","regionId"],"model":"Customer","params":{},
                      "relations":{"orders":{"fields":["total"],"params":{},"relations":{"lines":{"fields":["qty"],"params":{},"relations":{"product":{"fields":["title"],"params":{},"relations":{}}}}}},
                                   "region":{"fields":["name"],"params":{},"relations":{}}}},
               "inject":{"inject":{"fields":["regionId"],"relations":{"region":"__all__"}}}})json"},
  },
         [](const Json& plan) { return plan.at("postprocess"); });
}

// The profile set here holds for both expect blocks in this test.
TEST_F(FederatedPlanning, RowCapFollowsTheProfile) {
  reg.profile = Profile::Text2Query;
  const char* clerk = R"({"userId": "c1", "roles": ["clerk"]})";
  // Every unit is a query of its own there, which the profile always limits: the limit cuts the
  // unit's rows as a whole, so it is reported even where the relation sets none.
  expect({{"a text2query unit is limited as a whole", "Order { total, customer { name } }", "{}", clerk, kShopMongo,
           R"json({"degraded":[{"code":"crossSourceChildPaging","hint":"把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页","layer":"federation","message":"跨源关系 Order.customer 的 $limit 无法按父下推"}],
                   "unit":[{"$limit":1000},{"$project":{"_id":1,"name":1,"region":1,"regionId":1}}]})json"}},
         [](const Json& plan) {
           // Source index 1 is the only unit here, the customer one, and the view takes the
           // pipeline of its first command.
           return Json{{"degraded", plan.at("degraded")}, {"unit", plan.at("sources").at(1).at("commands").at(0).at("pipeline")}};
         });
  // Under this profile a missing context is refused even with require_context off. With a context,
  // maxRowsPerSource drops from the default 100000 to 10000.
  expect({
      {"text2query needs a context even with the requirement off", "Order { total }", "{}", nullptr, "null",
       "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"},
      {"text2query caps every unit at 10000 rows", "Order { total }", "{}", clerk, "null", "10000"},
  },
         [](const Json& plan) { return plan.at("maxRowsPerSource"); });
}

}  // namespace
}  // namespace quarnel::federation
