// Command documents of every kind with the model's location, and the number reading of paging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "command/command_docs.hpp"
#include "schema/registry.hpp"

namespace quarnel {
namespace {

// "Note" declares neither data source nor namespace (an empty namespace counts as none); "Audit"
// declares both.
Registry models() {
  // Each registration is checked, so a schema that is rejected shows up as a failure right where
  // it is registered.
  Registry reg;
  EXPECT_TRUE(reg.register_(Json::parse(R"({"name":"Note","collection":"notes","namespace":""})")));
  EXPECT_TRUE(reg.register_(Json::parse(R"({"name":"Audit","collection":"audit","datasource":"pg","namespace":"tenant_a"})")));
  return reg;
}

// One expected command document: doc is built by the function under test, and expected is its JSON
// text.
struct DocCase {
  const char* name;
  Json doc;
  const char* expected;
};

TEST(CommandDocs, EveryKindCarriesItsKeysAndLocation) {
  const Registry reg = models();
  const Schema& note = **reg.get("Note");
  const Schema& audit = **reg.get("Audit");
  // The $in list mixes an integer 1 and a floating 2.0, to show that filters are carried into
  // commands without their numbers changing type.
  const Json filter = Json::parse(R"({"kind":"x","status":{"$in":[1,2.0]}})");
  // Location keys come from the schema: Note gives source "default" and namespace null, while
  // Audit gives "pg" and "tenant_a". Filters, pipelines, documents and options are carried as
  // given. This includes placeholder strings such as "{{step.0._id}}" and, in the insertOne case,
  // keys named "source" and "namespace" inside the written document, which stay data.
  const std::vector<DocCase> cases = {
      {"find without projection", cmd_find(note, filter, std::nullopt),
       R"({"collection":"notes","filter":{"kind":"x","status":{"$in":[1,2.0]}},"kind":"find","namespace":null,"projection":null,"source":"default"})"},
      {"find with projection", cmd_find(audit, Json::object(), Json{{"_id", 1}}),
       R"({"collection":"audit","filter":{},"kind":"find","namespace":"tenant_a","projection":{"_id":1},"source":"pg"})"},
      {"findOne", cmd_find_one(note, Json{{"_id", "n1"}}, Json{{"_id", 1}, {"createdBy", 1}}),
       R"({"collection":"notes","filter":{"_id":"n1"},"kind":"findOne","namespace":null,"projection":{"_id":1,"createdBy":1},"source":"default"})"},
      {"findOne without projection", cmd_find_one(audit, nullptr, std::nullopt),
       R"({"collection":"audit","filter":null,"kind":"findOne","namespace":"tenant_a","projection":null,"source":"pg"})"},
      {"aggregate keeps stage order", cmd_aggregate(note, Json::parse(R"([{"$sort":{"a":1}},{"$match":{}},{"$limit":5}])")),
       R"({"collection":"notes","kind":"aggregate","namespace":null,"pipeline":[{"$sort":{"a":1}},{"$match":{}},{"$limit":5}],"source":"default"})"},
      {"insertOne", cmd_insert_one(audit, Json::parse(R"({"_id":"a1","source":"user data","namespace":"kept"})")),
       R"({"collection":"audit","doc":{"_id":"a1","namespace":"kept","source":"user data"},"kind":"insertOne","namespace":"tenant_a","source":"pg"})"},
      {"insertMany empty", cmd_insert_many(note, Json::array()),
       R"({"collection":"notes","docs":[],"kind":"insertMany","namespace":null,"source":"default"})"},
      {"insertMany in order", cmd_insert_many(note, Json::parse(R"([{"b":1},{"a":2}])")),
       R"({"collection":"notes","docs":[{"b":1},{"a":2}],"kind":"insertMany","namespace":null,"source":"default"})"},
      {"updateMany", cmd_update_many(audit, Json{{"a", 1}}, Json::parse(R"({"$set":{"b":2}})")),
       R"({"collection":"audit","filter":{"a":1},"kind":"updateMany","namespace":"tenant_a","source":"pg","update":{"$set":{"b":2}}})"},
      {"deleteMany", cmd_delete_many(note, Json{{"_id", "{{phase1.ids}}"}}),
       R"({"collection":"notes","filter":{"_id":"{{phase1.ids}}"},"kind":"deleteMany","namespace":null,"source":"default"})"},
      {"countDocuments", cmd_count_documents(audit, Json::object()),
       R"({"collection":"audit","filter":{},"kind":"countDocuments","namespace":"tenant_a","source":"pg"})"},
      {"findOneAndUpdate copies options", cmd_find_one_and_update(note, Json{{"_id", "{{step.0._id}}"}},
                                                                   Json::parse(R"({"$set":{"a":1}})"),
                                                                   Json::parse(R"({"returnDocument":"after","upsert":true,"x":[1]})")),
       R"({"collection":"notes","filter":{"_id":"{{step.0._id}}"},"kind":"findOneAndUpdate","namespace":null,"options":{"returnDocument":"after","upsert":true,"x":[1]},"source":"default","update":{"$set":{"a":1}}})"},
  };
  // The expected text is parsed and dumped the same way the built document is, so both sides are
  // compared as serialized JSON and not as raw strings.
  for (const auto& c : cases) EXPECT_EQ(c.doc.dump(), Json::parse(c.expected).dump()) << c.name;
}

// with_loc overwrites the existing "source" and "namespace" keys from the schema and keeps every
// other key. Note's empty namespace comes out as null.
TEST(WithLoc, ReplacesSourceAndNamespace) {
  const Registry reg = models();
  Json doc = Json::parse(R"({"kind":"find","source":"old","namespace":"old","other":1})");
  EXPECT_EQ(with_loc(doc, **reg.get("Note")).dump(),
            R"({"kind":"find","namespace":null,"other":1,"source":"default"})");
  EXPECT_EQ(with_loc(doc, **reg.get("Audit")).dump(),
            R"({"kind":"find","namespace":"tenant_a","other":1,"source":"pg"})");
}

// One paging input with the double that to_number should give. An absent input is held as
// std::nullopt and passed as a null pointer.
struct NumberCase {
  const char* name;
  std::optional<Json> value;
  double number;
};

// Strings are read strictly. Surrounding spaces (Unicode ones included), one sign, leading zeros,
// a leading or trailing point and a complete exponent are accepted. Any leftover character, a
// second sign or point, hex, underscores, an empty exponent, or an integer string beyond the int64
// range reads as 0, yet an exponent that overflows reads as a signed infinity.
TEST(ToNumber, ReadsPagingNumbersStrictly) {
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity words read as signed infinities, and NaN in every tested form reads as 0. Number
  // values are cut toward zero (2.9 gives 2, -2.9 gives -2), booleans give 1 or 0, and null,
  // arrays, objects and an absent value give 0.
  const std::vector<NumberCase> cases = {
      {"spaces around", Json(" 42 "), 42},
      {"unicode spaces around", Json("\u3000 42\u00a0"), 42},
      {"plus", Json("+7"), 7},
      {"minus zero", Json("-0"), 0},
      {"leading zeros", Json("007"), 7},
      {"negative integer", Json("-12"), -12},
      {"smallest int64", Json("-9223372036854775808"), -9223372036854775808.0},
      {"exponent", Json("1.5e2"), 150},
      {"exponent with sign", Json("25E-1"), 2.5},
      {"leading point", Json(".5"), 0.5},
      {"signed leading point", Json("-.5"), -0.5},
      {"signed exponent", Json("1e+2"), 100},
      {"signed infinity", Json("+inf"), std::numeric_limits<double>::infinity()},
      {"infinity with a tail", Json("infinityx"), 0},
      {"signed nan", Json("-NaN"), 0},
      {"trailing point", Json("5."), 5},
      {"text fraction not cut", Json("2.5"), 2.5},
      {"underscore", Json("1_000"), 0},
      {"hex", Json("0x10"), 0},
      {"letters", Json("abc"), 0},
      {"lone minus", Json("-"), 0},
      {"lone point", Json("."), 0},
      {"empty", Json(""), 0},
      {"only spaces", Json(" \u3000 "), 0},
      {"two signs", Json("+-5"), 0},
      {"bare exponent", Json("1e"), 0},
      {"two points", Json("1.2.3"), 0},
      {"inner space", Json("1 2"), 0},
      {"partial number", Json("12abc"), 0},
      {"twenty nines", Json("99999999999999999999"), 0},
      {"just above int64", Json("9223372036854775808"), 0},
      {"Infinity", Json("Infinity"), inf},
      {"-inf", Json("-INF"), -inf},
      {"huge exponent", Json("1e999"), inf},
      {"huge negative", Json("-1.0e400"), -inf},
      {"tiny", Json("1e-999"), 0},
      {"nan", Json("nan"), 0},
      {"true", Json(true), 1},
      {"false", Json(false), 0},
      {"null", Json(nullptr), 0},
      {"array", Json::array(), 0},
      {"object", Json::object(), 0},
      {"absent", std::nullopt, 0},
      {"number cut", Json(2.9), 2},
      {"negative number cut", Json(-2.9), -2},
      {"number text 2.5 against number 2.5", Json(2.5), 2},
      {"unsigned", Json(std::uint64_t{18446744073709551615u}), 18446744073709551615.0},
      {"float infinity", Json(inf), inf},
      {"float nan", Json(std::numeric_limits<double>::quiet_NaN()), 0},
  };
  for (const auto& c : cases) {
    const double got = to_number(c.value ? &*c.value : nullptr);
    // No case may yield NaN. The sign bit is compared separately because EXPECT_EQ counts -0.0 and
    // 0.0 as equal, so this check is what proves "-0" reads as positive zero.
    EXPECT_FALSE(std::isnan(got)) << c.name;
    EXPECT_EQ(got, c.number) << c.name;
    EXPECT_EQ(std::signbit(got), std::signbit(c.number)) << c.name;
  }
}

}  // namespace
}  // namespace quarnel
