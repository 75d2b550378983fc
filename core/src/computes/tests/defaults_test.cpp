/*
 * Tests write-path completion: apply_defaults_and_computes fills missing or null fields from
 * declared or type defaults, descends into object fields, and then runs synchronous computed
 * fields in name order over the completed copy, returning a new document or an error.
 * raw_field_default is checked alone for how a field definition yields its default. The cases also
 * prove the input document is never changed and non-object documents come back as given.
 */
#include <gtest/gtest.h>

#include "computes/defaults.hpp"
#include "computes_fixture.hpp"

namespace quarnel {
namespace {

using namespace testing;

// "n" is a number and so has no default; "dn" declares null and falls back to int's 0; "anyd" has
// an unknown type yet keeps its declared [1]; inside "o", the bare 5, the array and the untyped
// null default yield nothing, and "k" merges its declared object with its own field "r".
constexpr std::string_view kFieldsModel = R"({"name": "M", "timestamps": true,
  "fields": {"s": "string", "i": "int", "n": "number", "b": {"type": "boolean"},
             "d": {"type": "string", "default": "x"}, "dn": {"type": "int", "default": null},
             "anyd": {"type": "mystery", "default": [1]},
             "o": {"type": "object", "fields": {
                 "a": "string", "num": 5, "arr": [1], "untyped": {"default": null},
                 "inner": {"type": "object", "fields": {"z": "int"}},
                 "k": {"type": "object", "default": {"q": 1}, "fields": {"r": "boolean"}}}}}})";

struct DefaultsCase {
  const char* name;
  const char* doc;
  const char* want;
};

TEST(ApplyDefaults, FillsMissingAndNullFieldsOnly) {
  const Schema schema = schema_of(kFieldsModel);
  // In the second case "k" is present as {}, so its declared {"q":1} is not used and only "r" is
  // filled; "o" holding "text" is kept as is, and unknown keys such as "extra" keep their nulls.
  const DefaultsCase cases[] = {
      {"empty document gets every default, nested objects created and filled",
       R"({})",
       R"({"anyd":[1],"b":false,"d":"x","dn":0,"i":0,"o":{"a":"","inner":{"z":0},"k":{"q":1,"r":false}},"s":""})"},
      {"falsy values stay, null takes the default",
       R"({"s":"","i":0,"b":false,"d":null,"anyd":null,"o":{"a":null,"inner":{"z":null},"k":{}}})",
       R"({"anyd":[1],"b":false,"d":"x","dn":0,"i":0,"o":{"a":"","inner":{"z":0},"k":{"r":false}},"s":""})"},
      {"an object field holding a string or array is not descended into",
       R"({"o":"text","s":[1]})",
       R"({"anyd":[1],"b":false,"d":"x","dn":0,"i":0,"o":"text","s":[1]})"},
      {"number fields and timestamps get no default, unknown keys stay",
       R"({"extra":{"deep":null},"n":null})",
       R"({"anyd":[1],"b":false,"d":"x","dn":0,"extra":{"deep":null},"i":0,"n":null,"o":{"a":"","inner":{"z":0},"k":{"q":1,"r":false}},"s":""})"},
  };
  for (const auto& c : cases) {
    const Json input = J(c.doc);
    auto got = apply_defaults_and_computes(input, schema, nullptr);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->dump(), J(c.want).dump()) << c.name;
    // The input must be unchanged: the function returns a completed copy.
    EXPECT_EQ(input.dump(), J(c.doc).dump()) << c.name << ": input changed";
  }
}

TEST(ApplyDefaults, NonObjectDocumentsComeBackUnchangedEvenWithoutFunctions) {
  const Schema schema = schema_of(R"({"name": "M", "fields": {"s": "string"},
                                        "computes": {"c": {"fn": true}}})");
  // Strings, arrays, null and numbers come back unchanged even though the model has a synchronous
  // computed field and no function table is given, so non-object documents skip the computes.
  for (const char* doc : {R"("text")", "[1,{}]", "null", "7.5"}) {
    auto got = apply_defaults_and_computes(J(doc), schema, nullptr);
    ASSERT_TRUE(got.has_value()) << doc;
    EXPECT_EQ(got->dump(), J(doc).dump());
  }
}

TEST(RawFieldDefault, ReadsTypeWordsAndObjects) {
  struct Case {
    const char* definition;
    const char* want;  // nullptr: no default
  } cases[] = {
      {R"("string")", R"("")"},         {R"("number")", nullptr},
      {R"("object")", "{}"},            {R"({"type": "array"})", "[]"},
      {R"({"default": false})", "false"}, {R"({"type": "int", "default": "7"})", R"("7")"},
      {R"({"type": "int", "default": null})", "0"}, {R"({"type": 3})", nullptr},
      {R"({})", nullptr},               {"5", nullptr},
      {"[\"string\"]", nullptr},        {"null", nullptr},
  };
  // A type word or "type" key gives that type's empty value, except "number"; a declared default
  // wins even against its type ("7" for int), a null default falls back to the type's value, and a
  // non-string type, bare number, array or null gives nothing.
  for (const auto& c : cases) {
    auto got = raw_field_default(J(c.definition));
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.definition;
    } else {
      ASSERT_TRUE(got.has_value()) << c.definition;
      EXPECT_EQ(got->dump(), J(c.want).dump()) << c.definition;
    }
  }
}

// Name order runs "a_first" before "b_second", whose fnRef "second" differs from its name; "later"
// is asynchronous and is not run here.
constexpr std::string_view kComputedModel = R"({"name": "M", "timestamps": false,
  "fields": {"n": {"type": "int", "default": 2}},
  "computes": {"b_second": {"type": "int", "fn": true, "fnRef": "second"},
               "a_first": {"type": "int", "fn": true},
               "later": {"type": "int", "asyncFn": true}}})";

TEST(ApplyDefaults, RunsSynchronousComputedFieldsInNameOrderOverTheCompletedDocument) {
  const Schema schema = schema_of(kComputedModel);
  FakeFns fns;
  // "a_first" reads the defaulted n = 2 and returns 20; "second" reads that 20 and returns 21.
  fns.on("a_first", [](const Json& doc) -> Result<Json> { return doc.value("n", 0) * 10; })
      .on("second", [](const Json& doc) -> Result<Json> { return doc.value("a_first", 0) + 1; });
  // The caller's own "b_second" value is overwritten by the computed 21.
  auto got = apply_defaults_and_computes(J(R"({"b_second": "caller"})"), schema, &fns);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->dump(), R"({"a_first":20,"b_second":21,"n":2})");
  ASSERT_EQ(fns.calls.size(), 2u);
  // The first call sees the default n already filled and the caller's "b_second"; the second also
  // sees "a_first" = 20, so each function runs over the previous results.
  EXPECT_EQ(fns.calls[0].second.dump(), R"({"b_second":"caller","n":2})");
  EXPECT_EQ(fns.calls[1].second.dump(), R"({"a_first":20,"b_second":"caller","n":2})");
}

TEST(ApplyDefaults, FailuresReturnNoDocument) {
  const Schema schema = schema_of(kComputedModel);
  // A null table fails at "a_first", the first synchronous field by name.
  auto missing = apply_defaults_and_computes(J("{}"), schema, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "计算列 a_first 未注册同步实现");

  FakeFns fns;
  // The host function's error text is passed through unchanged, and no partial document is
  // returned.
  fns.returns("a_first", nullptr).on("second", [](const Json&) -> Result<Json> { return fail("ValueError: bad"); });
  auto failed = apply_defaults_and_computes(J("{}"), schema, &fns);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ValueError: bad");
}

TEST(ApplyDefaults, NullResultStaysNullOnTheWritePath) {
  const Schema schema = schema_of(kComputedModel);
  FakeFns fns;
  fns.returns("a_first", nullptr).returns("second", nullptr);
  auto got = apply_defaults_and_computes(J("{}"), schema, &fns);
  ASSERT_TRUE(got.has_value());
  // Here a null result stays null, whereas run_computes on the read path replaces it with the type
  // default.
  EXPECT_EQ(got->dump(), R"({"a_first":null,"b_second":null,"n":2})");
}

TEST(ApplyDefaults, ModelWithoutSynchronousFieldsNeedsNoFunctions) {
  const Schema schema = schema_of(R"({"name": "M", "timestamps": false, "fields": {"n": "int"},
      "computes": {"later": {"type": "int", "asyncFn": true}, "plain": {"type": "int"}}})");
  auto got = apply_defaults_and_computes(J("{}"), schema, nullptr);
  ASSERT_TRUE(got.has_value());
  // Neither the asynchronous "later" nor "plain", which has no function flag, is written; only "n"
  // takes its type default 0.
  EXPECT_EQ(got->dump(), R"({"n":0})");
}

}  // namespace
}  // namespace quarnel
