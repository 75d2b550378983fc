/*
 * Tests the rebuilding of documents from flat SQL result rows. A row shape (RowShape, read from
 * and written to JSON) gives each result column an alias, a document path and flags. restore_rows
 * and restore_rows_json group rows by the root id and by each related child's id, fill those
 * paths, convert bool and JSON cells, and tell a null from a missing key through present lists or
 * presentBy flags. DocumentGroups is driven directly through a helper that lends each key from one
 * reused buffer. RootDocuments is checked to make the same document member by member as restore
 * makes, and some expectations come from the document store's evaluator run on the same value.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dialect/columns.hpp"
#include "dialect/restore.hpp"
#include "dialect/statement.hpp"
#include "fixture.hpp"
#include "json_text.hpp"
#include "pipeline/tests/mingo_runner.hpp"

namespace quarnel::sql {
namespace {

using namespace testing;

// Reading a shape is lenient about optional members, which fall back to defaults, but it refuses a
// shape without a columns array, a column without a text alias, a malformed cut, or a bad nested
// shape. Each case writes the read shape back with to_value, so the expected text shows every
// default filled in.
TEST(RowShape, ReadsLenientlyAndRefusesWhatItCannotPlace) {
  struct Case {
    const char* name;
    Json shape;
    // Compared as one string so that successes and refusals share a table: the dumped shape on
    // success, the error text on failure.
    std::string read;  // the shape written back, or the error
  };
  // The five boolean flags as to_value writes them when none is set, in the key order the dumped
  // output shows; cases splice this in so they spell out only the members that differ.
  const std::string col_defaults = R"("always":false,"bool":false,"isArray":false,"json":false,"one":false)";
  // Worked rules from the cases below: an array column without "ones" gets a one-entry list taken
  // from "one" ([true] or [false]); only a JSON true sets a flag, so 1 and "yes" read as false;
  // non-text path segments are dropped (["a",1,"b"] reads as ["a","b"]); a present name that is
  // not text reads as ""; an error inside subShape is the whole shape's error.
  for (const auto& c : std::vector<Case>{
           {"no columns", R"({"columns": []})"_json, R"({"columns":[],"present":""})"},
           {"empty object", R"({})"_json, "rowShape 缺少 columns"},
           {"columns not an array", R"({"columns": {}})"_json, "rowShape 缺少 columns"},
           {"not an object", R"([1])"_json, "rowShape 缺少 columns"},
           {"column without alias", R"({"columns": [{"path": ["a"]}]})"_json, "列缺 alias"},
           {"numeric alias", R"({"columns": [{"alias": 1}]})"_json, "列缺 alias"},
           {"column not an object", R"({"columns": [1]})"_json, "列缺 alias"},
           {"one level from one", R"({"columns": [{"alias": "a", "isArray": true, "one": true}]})"_json,
            R"({"columns":[{"alias":"a","always":false,"bool":false,"isArray":true,"json":false,"one":true,"ones":[true],"path":[],"subShape":null}],"present":""})"},
           {"one level default", R"({"columns": [{"alias": "a", "isArray": true}]})"_json,
            R"({"columns":[{"alias":"a","always":false,"bool":false,"isArray":true,"json":false,"one":false,"ones":[false],"path":[],"subShape":null}],"present":""})"},
           {"flags only true", R"({"columns": [{"alias": "a", "ones": [true, 1, "yes", false], "bool": 1}]})"_json,
            R"({"columns":[{"alias":"a",)" + col_defaults + R"(,"ones":[true,false,false,false],"path":[],"subShape":null}],"present":""})"},
           {"path keeps strings", R"({"columns": [{"alias": "a", "path": ["a", 1, "b"]}], "present": "__present"})"_json,
            R"({"columns":[{"alias":"a",)" + col_defaults + R"(,"ones":[],"path":["a","b"],"subShape":null}],"present":"__present"})"},
           {"present not text", R"({"columns": [], "present": 5})"_json, R"({"columns":[],"present":""})"},
           {"sub shape error", R"({"columns": [{"alias": "a", "subShape": {"present": "x"}}]})"_json,
            "rowShape 缺少 columns"},
           {"sub shape null", R"({"columns": [{"alias": "a", "subShape": null}]})"_json,
            R"({"columns":[{"alias":"a",)" + col_defaults + R"(,"ones":[],"path":[],"subShape":null}],"present":""})"},
           // A cut that cannot be read would hand back what a projection excluded.
           {"cut read", R"({"columns": [{"alias": "a", "cut": [["x"], ["y", "z"]], "json": true}]})"_json,
            R"({"columns":[{"alias":"a","always":false,"bool":false,"cut":[["x"],["y","z"]],"isArray":false,"json":true,)"
            R"("one":false,"ones":[],"path":[],"subShape":null}],"present":""})"},
           {"cut null", R"({"columns": [{"alias": "a", "cut": null}]})"_json,
            R"({"columns":[{"alias":"a",)" + col_defaults + R"(,"ones":[],"path":[],"subShape":null}],"present":""})"},
           {"cut not paths", R"({"columns": [{"alias": "a", "cut": ["x"]}]})"_json,
            "列的 cut 须为路径的数组，每条路径是文本段组成的非空数组"},
           {"cut empty path", R"({"columns": [{"alias": "a", "cut": [[]]}]})"_json,
            "列的 cut 须为路径的数组，每条路径是文本段组成的非空数组"},
           {"cut segment not text", R"({"columns": [{"alias": "a", "cut": [["x", 1]]}]})"_json,
            "列的 cut 须为路径的数组，每条路径是文本段组成的非空数组"},
           {"cut not an array", R"({"columns": [{"alias": "a", "cut": "x"}]})"_json,
            "列的 cut 须为路径的数组，每条路径是文本段组成的非空数组"},
           {"sub shape kept", R"({"columns": [{"alias": "a", "subShape": {"columns": []}}]})"_json,
            R"({"columns":[{"alias":"a",)" + col_defaults + R"(,"ones":[],"path":[],"subShape":{"columns":[],"present":""}}],"present":""})"},
       }) {
    // Yields the shape or an error text; no exception is expected for any case here.
    auto shape = RowShape::from_value(c.shape);
    EXPECT_EQ(shape ? dump(shape->to_value()) : shape.error(), c.read) << c.name;
  }
}

// A column's object is written over a prepared one chosen by which optional members it carries
// ("keep", "presentBy", "presentList"): every choice gives every member its value, and reads back the same.
TEST(RowShape, WritesEachColumnWithTheMembersItCarries) {
  struct Case {
    const char* name;
    RowCol col;
    std::string written;
  };
  // Starts each column as a scalar with alias "a" and path a.b, then lets the case's lambda set
  // members. The lambdas use the comma operator to set several members in one expression.
  auto col = [](auto&& set) {
    RowCol c = RowCol::scalar("a", {"a", "b"});
    set(c);
    return c;
  };
  // A nested shape with its own present name, to show that subShape is written as a whole shape
  // with its own "present" member.
  RowShape sub;
  sub.present = "p";
  // The four flags that precede "one" in key order, all false; "one" is spelled in each case
  // because "keep", "cut" and the other optional members fall between them.
  const std::string flags_unset = R"("always":false,"bool":false,"isArray":false,"json":false,)";
  for (const auto& c : std::vector<Case>{
           {"plain", col([](RowCol&) {}),
            R"({"alias":"a",)" + flags_unset + R"("one":false,"ones":[],"path":["a","b"],"subShape":null})"},
           {"no path", RowCol::scalar("", {}),
            R"({"alias":"",)" + flags_unset + R"("one":false,"ones":[],"path":[],"subShape":null})"},
           {"keep", col([](RowCol& c) { c.json = true, c.keep = {"x", "1"}; }),
            R"({"alias":"a","always":false,"bool":false,"isArray":false,"json":true,"keep":["x","1"],"one":false,)"
            R"("ones":[],"path":["a","b"],"subShape":null})"},
           {"present list", col([](RowCol& c) { c.present_list = true; }),
            R"({"alias":"a",)" + flags_unset + R"("one":false,"ones":[],"path":["a","b"],"presentList":true,"subShape":null})"},
           {"keep and present list", col([](RowCol& c) { c.keep = {"k"}, c.present_list = true; }),
            R"({"alias":"a",)" + flags_unset + R"("keep":["k"],"one":false,"ones":[],"path":["a","b"],"presentList":true,)"
            R"("subShape":null})"},
           {"present by and list", col([](RowCol& c) { c.present_by = "pb", c.present_list = true; }),
            R"({"alias":"a",)" + flags_unset + R"("one":false,"ones":[],"path":["a","b"],"presentBy":"pb",)"
            R"("presentList":true,"subShape":null})"},
           {"cut", col([](RowCol& c) { c.json = true, c.cut = {{"x"}, {"y", "z"}}; }),
            R"({"alias":"a","always":false,"bool":false,"cut":[["x"],["y","z"]],"isArray":false,"json":true,"one":false,)"
            R"("ones":[],"path":["a","b"],"subShape":null})"},
           {"every member set", col([&sub](RowCol& c) {
              // Chained assignment sets all six boolean members true in one statement.
              c.always = c.bool_ = c.is_array = c.json = c.one = c.present_list = true;
              // Every optional member gets a value here, so this case checks that "keep",
              // "presentBy", "presentList", "cut" and "subShape" are all written together.
              c.keep = {"k"}, c.ones = {true, false}, c.present_by = "pb", c.sub_shape = {sub}, c.cut = {{"c"}};
            }),
            R"({"alias":"a","always":true,"bool":true,"cut":[["c"]],"isArray":true,"json":true,"keep":["k"],"one":true,)"
            R"("ones":[true,false],"path":["a","b"],"presentBy":"pb","presentList":true,)"
            R"("subShape":{"columns":[],"present":"p"}})"},
       }) {
    // The cases show that optional members appear only when set: "keep" and "cut" only when
    // non-empty, "presentBy" only when given, "presentList" only when true.
    Json written = to_value(c.col);
    EXPECT_EQ(dump(written), c.written) << c.name;
    // The column is wrapped in a shape, written, read back and written again. The comparison
    // passes only if from_value reads every member that to_value writes.
    RowShape shape;
    shape.columns.push_back(c.col);
    auto read = RowShape::from_value(shape.to_value());
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(to_value(read->columns.front()), written) << c.name;
  }
}

TEST(SqlStmt, WritesAllFiveKeys) {
  // Text, params, write flag, no row shape and no returning columns. The expected JSON shows that
  // even the null and empty members are written as keys.
  SqlStmt read{"SELECT 1", {Json(5), Json(2.5)}, false, std::nullopt, {}};
  EXPECT_EQ(dump(read.to_value()), R"({"isWrite":false,"params":[5,2.5],"returning":[],"rowShape":null,"text":"SELECT 1"})");
}

// Columns of the shapes below: root fields, a bool and a json column, and a "many" relation posts.
Json shape_of(const std::string& columns, const char* present = "__present") {
  // The present name is spliced in unescaped, so it must hold no quote. The default "__present"
  // makes a row's "__present" cell the root's present list.
  return Json::parse(R"({"present": ")" + std::string(present) + R"(", "columns": )" + columns + "}");
}

// Each key is lent in a reused buffer, as hosts do, so a long key the grouping keeps must be taken over
// rather than viewed where the next key overwrites it.
std::vector<std::vector<std::size_t>> grouped(const std::vector<std::optional<std::string>>& keys) {
  // Sized by the number of rows that will be added.
  DocumentGroups groups(keys.size());
  // The one buffer every key is copied into, so each row's key overwrites the text of the one
  // before.
  std::string spill;
  for (std::size_t row = 0; row < keys.size(); ++row) {
    // A row without a key leaves the buffer holding the previous key, but the key passed is then
    // nullopt.
    if (keys[row]) spill = *keys[row];
    // The key is a view into the reused buffer. A grouping that keeps only views would compare
    // later keys against overwritten text, which the long-key cases below expose.
    groups.add(row, keys[row] ? std::optional<std::string_view>(spill) : std::nullopt, spill);
  }
  std::vector<std::vector<std::size_t>> out;
  // Groups come out in the order of their first rows; each is copied into a plain vector so the
  // whole result compares with EXPECT_EQ.
  for (const auto& group : groups.groups()) out.emplace_back(group.begin(), group.end());
  return out;
}

TEST(DocumentGroups, GroupsRowsByKeyInTheOrderOfTheirFirstRows) {
  using Rows = std::vector<std::vector<std::size_t>>;
  // 40 bytes, beyond the 16-byte inline size the "inline size exactly" case probes.
  const std::string long_a(40, 'a');
  const std::string long_b = std::string(39, 'a') + "b";  // differs from long_a in its last byte only
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> keys;
    Rows groups;
  };
  // Worked example: keys s2, s1, s2, s3, s1 give groups {0,2}, {1,4}, {3}, ordered by first row. A
  // row without a key is a group by itself at its own place. Keys compare as bytes, so "1" and
  // "1.0" stay apart, and the empty text is a key like any other.
  for (const auto& c : std::vector<Case>{
           {"no rows", {}, {}},
           {"a document per row", {"s1", "s2", "s3"}, {{0}, {1}, {2}}},
           {"keys out of order and repeated", {"s2", "s1", "s2", "s3", "s1"}, {{0, 2}, {1, 4}, {3}}},
           {"rows without a key stand alone in place",
            {std::nullopt, "s1", std::nullopt, "s1", std::nullopt},
            {{0}, {1, 3}, {2}, {4}}},
           {"texts of other kinds stay apart", {"1", "1.0", "s1", "1"}, {{0, 3}, {1}, {2}}},
           {"empty text is a key", {"", std::nullopt, ""}, {{0, 2}, {1}}},
           {"keys beyond the inline size", {long_a, long_b, long_a, "s", long_b}, {{0, 2}, {1, 4}, {3}}},
           {"inline size exactly", {std::string(16, 'k'), std::string(17, 'k'), std::string(16, 'k')},
            {{0, 2}, {1}}},
       }) {
    EXPECT_EQ(grouped(c.keys), c.groups) << c.name;
  }
}

TEST(DocumentGroups, ManyKeysCollideAndStillGroup) {
  // Keys of every length around the inline size, each met twice far apart: the table fills to half
  // and probes long runs.
  constexpr std::size_t kKeys = 3000;
  // kKeys distinct keys, each added twice, once in each pass.
  std::vector<std::optional<std::string>> keys;
  std::vector<std::vector<std::size_t>> expected(kKeys);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < kKeys; ++k) {
      // The row index is taken before the push, so key k lands in rows k and kKeys + k.
      expected[k].push_back(keys.size());
      // Key k is k % 24 'x' characters followed by k in decimal, so lengths span both sides of the
      // inline size. For example, k = 30 gives "xxxxxx30", in rows 30 and 3030.
      keys.emplace_back(std::string(k % 24, 'x') + std::to_string(k));
    }
  }
  EXPECT_EQ(grouped(keys), expected);
}

TEST(RestoreRows, RebuildsDocumentsFromRows) {
  // Root fields only; "_id" is the root id column that rows are grouped by.
  const std::string root = R"([{"alias": "_id", "path": ["_id"]}, {"alias": "name", "path": ["name"]}])";
  // A many relation "posts": isArray places the cells inside an array of children, and p_id is
  // each child's id.
  const std::string posts = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "p_id", "path": ["posts", "_id"], "isArray": true},
      {"alias": "p_title", "path": ["posts", "title"], "isArray": true}])";
  // "one" turns the relation into a single object rather than an array, holding only its first
  // child.
  const std::string post_one = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "p_id", "path": ["post", "_id"], "isArray": true, "one": true},
      {"alias": "p_title", "path": ["post", "title"], "isArray": true, "one": true}])";
  // "ones" has one flag per relation level of the path: post is a single object, and its comments
  // stay an array.
  const std::string post_one_comments = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "p_id", "path": ["post", "_id"], "isArray": true, "one": true},
      {"alias": "c_id", "path": ["post", "comments", "_id"], "isArray": true, "ones": [true, false]},
      {"alias": "c_text", "path": ["post", "comments", "text"], "isArray": true, "ones": [true, false]}])";
  // Relations whose columns take turns, and one name ("c") both at the root and inside another relation.
  const std::string interleaved = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "a_id", "path": ["a", "_id"], "isArray": true},
      {"alias": "b_id", "path": ["b", "_id"], "isArray": true, "one": true},
      {"alias": "ac_id", "path": ["a", "c", "_id"], "isArray": true, "ones": [false, true]},
      {"alias": "c_id", "path": ["c", "_id"], "isArray": true},
      {"alias": "a_n", "path": ["a", "n"], "isArray": true},
      {"alias": "b_n", "path": ["b", "n"], "isArray": true, "one": true},
      {"alias": "ac_n", "path": ["a", "c", "n"], "isArray": true, "ones": [false, true]}])";
  // A relation with no id column, so its children cannot be told apart by id.
  const std::string no_child_id = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "p_title", "path": ["posts", "title"], "isArray": true}])";
  struct Case {
    const char* name;
    Json shape;
    Json rows;
    std::string docs;
  };
  // Worked examples from the cases: a rows value that is not an array gives no documents. Ids 1,
  // 1.0 and "1" make three documents, and the later row with id 1 adds nothing to the first, whose
  // name "a" stays. Child p1 met again keeps title "A" from its first row. A row whose child cells
  // are all null makes no child, so u2 gets an empty posts array. A null child id beside other
  // cells makes a separate child on each row.
  for (const auto& c : std::vector<Case>{
           {"rows not an array", shape_of(root), R"({"a": 1})"_json, "[]"},
           {"no rows", shape_of(root), R"([])"_json, "[]"},
           {"no root id column: a document per row", shape_of(R"([{"alias": "n", "path": ["n"]}])"),
            R"([{"n": 1}, {"n": 1}])"_json, R"([{"n":1},{"n":1}])"},
           {"columns without rows' cells", shape_of(R"([])"), R"([{"x": 1}, 7])"_json, R"([{},{}])"},
           {"1, 1.0 and \"1\" are three documents", shape_of(root),
            R"([{"_id": 1, "name": "a"}, {"_id": 1.0, "name": "b"}, {"_id": "1", "name": "c"}, {"_id": 1, "name": "d"}])"_json,
            R"([{"_id":1,"name":"a"},{"_id":1.0,"name":"b"},{"_id":"1","name":"c"}])"},
           {"joined children grouped by child id", shape_of(posts),
            R"([{"_id": "u1", "p_id": "p1", "p_title": "A"}, {"_id": "u1", "p_id": "p2", "p_title": "B"},
                {"_id": "u1", "p_id": "p1", "p_title": "again"}, {"_id": "u2", "p_id": null, "p_title": null}])"_json,
            R"([{"_id":"u1","posts":[{"_id":"p1","title":"A"},{"_id":"p2","title":"B"}]},{"_id":"u2","posts":[]}])"},
           // As `$unwind` keeping empty arrays leaves it: no match, no key.
           {"one relation: first child, left out without one", shape_of(post_one),
            R"([{"_id": "u1", "p_id": "p1", "p_title": "A"}, {"_id": "u1", "p_id": "p2", "p_title": "B"},
                {"_id": "u2", "p_id": null, "p_title": null}])"_json,
            R"([{"_id":"u1","post":{"_id":"p1","title":"A"}},{"_id":"u2"}])"},
           // The child kept is whole: its rows further on, after another child's, are its rows too.
           {"one relation: the first child's rows apart", shape_of(post_one_comments),
            R"([{"_id": "u1", "p_id": "p1", "c_id": "c1", "c_text": "x"},
                {"_id": "u1", "p_id": "p2", "c_id": "c9", "c_text": "y"},
                {"_id": "u1", "p_id": "p1", "c_id": "c2", "c_text": "z"}])"_json,
            R"([{"_id":"u1","post":{"_id":"p1","comments":[{"_id":"c1","text":"x"},{"_id":"c2","text":"z"}]}}])"},
           {"relations' columns taking turns, one name at two levels", shape_of(interleaved),
            R"([{"_id": "u1", "a_id": "a1", "b_id": "b1", "ac_id": "x1", "c_id": "c1", "a_n": 1, "b_n": 2, "ac_n": 3},
                {"_id": "u1", "a_id": "a2", "b_id": "b2", "ac_id": null, "c_id": "c2", "a_n": 4, "b_n": 5, "ac_n": null},
                {"_id": "u1", "a_id": "a1", "b_id": "b1", "ac_id": "x2", "c_id": "c1", "a_n": 1, "b_n": 2, "ac_n": 6}])"_json,
            R"([{"_id":"u1","a":[{"_id":"a1","c":{"_id":"x1","n":3},"n":1},{"_id":"a2","n":4}],)"
            R"("b":{"_id":"b1","n":2},"c":[{"_id":"c1"},{"_id":"c2"}]}])"},
           {"children without id: one per row", shape_of(no_child_id),
            R"([{"_id": "u1", "p_title": "A"}, {"_id": "u1", "p_title": "A"}])"_json,
            R"([{"_id":"u1","posts":[{"title":"A"},{"title":"A"}]}])"},
           // Ids of several kinds, some longer than a key kept inline, met again after others and after
           // rows without one: each child stays where its first row is.
           {"children's ids repeat apart, around null ids", shape_of(posts),
            R"([{"_id": "u1", "p_id": "post-0000000000000001", "p_title": "A"},
                {"_id": "u1", "p_id": null, "p_title": "N1"},
                {"_id": "u1", "p_id": "post-0000000000000002", "p_title": "B"},
                {"_id": "u1", "p_id": "post-0000000000000001", "p_title": "again"},
                {"_id": "u1", "p_id": null, "p_title": "N2"},
                {"_id": "u1", "p_id": 1, "p_title": "one"}, {"_id": "u1", "p_id": "1", "p_title": "text one"},
                {"_id": "u1", "p_id": "post-0000000000000002", "p_title": "again"}])"_json,
            R"([{"_id":"u1","posts":[{"_id":"post-0000000000000001","title":"A"},{"title":"N1"},)"
            R"({"_id":"post-0000000000000002","title":"B"},{"title":"N2"},{"_id":1,"title":"one"},)"
            R"({"_id":"1","title":"text one"}]}])"},
           {"null child id: a group of its own", shape_of(posts),
            R"([{"_id": "u1", "p_id": null, "p_title": "A"}, {"_id": "u1", "p_id": null, "p_title": "A"}])"_json,
            R"([{"_id":"u1","posts":[{"title":"A"},{"title":"A"}]}])"},
       }) {
    // The JSON-form entry point: it reads the shape itself and hands back either the documents or
    // the error text.
    auto docs = restore_rows_json(c.shape, c.rows);
    EXPECT_EQ(docs ? dump(*docs) : docs.error(), c.docs) << c.name;
  }
  // A shape that cannot be read refuses the whole restore with the shape reader's own error.
  EXPECT_EQ(restore_rows_json(R"({})"_json, R"([])"_json).error(), "rowShape 缺少 columns");
}

// Related documents carry their own present list (a "presentList" column at their level), so a null
// there is told from a missing key as at the root; grouped keys say by a flag cell ("presentBy").
TEST(RestoreRows, RelatedAndGroupedNullsAreToldFromMissing) {
  // Each relation level has its own present-list column ("presentList"), placed at that level's
  // "__present" path.
  const std::string related = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "c_id", "path": ["comments", "_id"], "isArray": true},
      {"alias": "c_present", "path": ["comments", "__present"], "isArray": true, "presentList": true},
      {"alias": "c_rating", "path": ["comments", "rating"], "isArray": true},
      {"alias": "a_id", "path": ["comments", "author", "_id"], "isArray": true, "ones": [false, true]},
      {"alias": "a_present", "path": ["comments", "author", "__present"], "isArray": true, "ones": [false, true],
       "presentList": true},
      {"alias": "a_age", "path": ["comments", "author", "age"], "isArray": true, "ones": [false, true]}])";
  // Grouped-key columns: "always" writes the key even when the cell is null, and b1 keeps a null
  // only when its flag cell pb1 says so.
  const std::string grouped = R"([{"alias": "b0", "path": ["_id", "c"], "always": true},
      {"alias": "b1", "path": ["_id", "p"], "always": true, "presentBy": "pb1"},
      {"alias": "n", "path": ["n"], "always": true}])";
  struct Case {
    const char* name;
    Json shape;
    Json rows;
    std::string docs;
  };
  // First case: comment c1 lists rating, so its null rating stays. Its author lists only _id, so
  // the null age is dropped. Comment c3 has a null author id and a null present list, so it gets
  // no author key at all. Grouped case: b1 null with pb1 1 is kept, with pb1 0 it is dropped, and
  // a non-null b1 is written whatever the flag.
  for (const auto& c : std::vector<Case>{
           {"related null kept, missing left out, at every level", shape_of(related),
            R"([{"_id": "p1", "c_id": "c1", "c_present": ",_id,rating,", "c_rating": null, "a_id": "a1",
                 "a_present": ",_id,", "a_age": null},
                {"_id": "p1", "c_id": "c2", "c_present": ",_id,", "c_rating": null, "a_id": "a2",
                 "a_present": ",_id,age,", "a_age": null},
                {"_id": "p1", "c_id": "c3", "c_present": ",_id,", "c_rating": 4, "a_id": null, "a_present": null,
                 "a_age": null}])"_json,
            R"([{"_id":"p1","comments":[{"_id":"c1","author":{"_id":"a1"},"rating":null},)"
            R"({"_id":"c2","author":{"_id":"a2","age":null}},{"_id":"c3","rating":4}]}])"},
           {"a present list never becomes a value", shape_of(related),
            R"([{"_id": "p1", "c_id": "c1", "c_present": null}])"_json, R"([{"_id":"p1","comments":[{"_id":"c1"}]}])"},
           {"grouped key: null kept where the flag says so, else left out", shape_of(grouped, ""),
            R"([{"b0": "B", "b1": null, "pb1": 1, "n": 1}, {"b0": "B", "b1": null, "pb1": 0, "n": 2},
                {"b0": "A", "b1": 1, "pb1": 1, "n": 3}, {"b0": null, "b1": true, "pb1": false, "n": 4}])"_json,
            R"([{"_id":{"c":"B","p":null},"n":1},{"_id":{"c":"B"},"n":2},{"_id":{"c":"A","p":1},"n":3},)"
            R"({"_id":{"c":null,"p":true},"n":4}])"},
       }) {
    auto docs = restore_rows_json(c.shape, c.rows);
    EXPECT_EQ(docs ? dump(*docs) : docs.error(), c.docs) << c.name;
  }
  // The two flags travel in the shape's JSON form, only where set.
  auto shape = RowShape::from_value(shape_of(grouped, ""));
  ASSERT_TRUE(shape);
  // Column 1 is b1: "always" and "presentBy" are written because they are set, while "presentList"
  // is absent because it is false.
  EXPECT_EQ(dump(to_value(shape->columns[1])),
            R"({"alias":"b1","always":true,"bool":false,"isArray":false,"json":false,"one":false,"ones":[],)"
            R"("path":["_id","p"],"presentBy":"pb1","subShape":null})");
}

TEST(RestoreRows, ConvertsCellsAndTellsNullFromMissing) {
  // One column of each kind: bool, JSON, a nested path inside a JSON column, and "always".
  const std::string columns = R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "name", "path": ["name"]},
      {"alias": "active", "path": ["active"], "bool": true},
      {"alias": "tags", "path": ["tags"], "json": true},
      {"alias": "meta_color", "path": ["meta", "color"], "json": true},
      {"alias": "note", "path": ["note"], "always": true}])";
  struct Case {
    const char* name;
    Json row;
    std::string doc;
  };
  // Worked rules from the cases: the "always" column note is null even when its cell is missing,
  // and "meta" is made as an empty object even when meta_color is null. The present list matches
  // whole names between commas, so ",names,xname," does not admit "name". Bool columns turn 1,
  // 1.0, "0" and "1" into true or false but leave 2, "yes" and "true" as they are. JSON text is
  // parsed keeping 5 apart from 5.0, and text that is no JSON stays text.
  for (const auto& c : std::vector<Case>{
           {"null listed is kept, missing is absent",
            R"({"_id": "a", "name": null, "active": null, "tags": null, "meta_color": null, "note": null,
                "__present": ",_id,name,"})"_json,
            R"({"_id":"a","meta":{},"name":null,"note":null})"},
           // A path inside a JSON column is no key of the present list: JSON text "null" is a null there.
           {"json null text is a null that is there", R"({"_id": "a", "meta_color": "null", "tags": "null"})"_json,
            R"({"_id":"a","meta":{"color":null},"note":null,"tags":null})"},
           {"present list names whole keys only", R"({"_id": "a", "name": null, "__present": ",_id,names,xname,"})"_json,
            R"({"_id":"a","meta":{},"note":null})"},
           {"no present list: nulls absent", R"({"_id": "a", "name": null, "__present": null})"_json,
            R"({"_id":"a","meta":{},"note":null})"},
           {"bool from numbers and numeric text", R"({"_id": "a", "active": 1, "__present": ",_id,"})"_json,
            R"({"_id":"a","active":true,"meta":{},"note":null})"},
           {"bool text 0", R"({"_id": "a", "active": "0"})"_json, R"({"_id":"a","active":false,"meta":{},"note":null})"},
           {"bool 1.0", R"({"_id": "a", "active": 1.0})"_json, R"({"_id":"a","active":true,"meta":{},"note":null})"},
           {"bool 2 stays", R"({"_id": "a", "active": 2})"_json, R"({"_id":"a","active":2,"meta":{},"note":null})"},
           {"bool yes stays", R"({"_id": "a", "active": "yes"})"_json, R"({"_id":"a","active":"yes","meta":{},"note":null})"},
           {"bool true text stays", R"({"_id": "a", "active": "true"})"_json,
            R"({"_id":"a","active":"true","meta":{},"note":null})"},
           {"json text parsed", R"({"_id": "a", "tags": "[1,2]", "meta_color": "\"red\""})"_json,
            R"({"_id":"a","meta":{"color":"red"},"note":null,"tags":[1,2]})"},
           {"json keeps types", R"({"_id": "a", "tags": "[5, 5.0, true, null]", "meta_color": "5"})"_json,
            R"({"_id":"a","meta":{"color":5},"note":null,"tags":[5,5.0,true,null]})"},
           {"bad json stays text", R"({"_id": "a", "tags": "not json"})"_json,
            R"({"_id":"a","meta":{},"note":null,"tags":"not json"})"},
           {"non-text json cell unchanged", R"({"_id": "a", "tags": [1]})"_json,
            R"({"_id":"a","meta":{},"note":null,"tags":[1]})"},
       }) {
    // Each case restores a single row; the root document is the first and only result.
    auto docs = restore_rows_json(shape_of(columns), Json::array({c.row}));
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_EQ(dump(docs->at(0)), c.doc) << c.name;
  }
}

TEST(RestoreRows, JsonCellsNestedPastTheDepthBoundStayText) {
  const Json shape = shape_of(R"([{"alias": "v", "path": ["v"], "json": true}])");
  // Wraps inner in depth pairs of brackets, so nested(2, "1") is "[[1]]".
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // An array holding one string made of 300 '[' characters, an escaped quote and a '{'. It is deep
  // only if brackets inside strings were counted.
  const std::string strings_only = "[\"" + std::string(300, '[') + "\\\"{\"]";
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  // A value nested kMaxDepth arrays deep parses, but one more level leaves the cell as text. An
  // object inside kMaxDepth arrays also stays text, so the object counts as a level too.
  for (const auto& c : std::vector<Case>{
           {"a value at the bound", nested(kMaxDepth, "1"), true},
           {"a value past the bound", nested(kMaxDepth + 1, "1"), false},
           {"an object past the bound", nested(kMaxDepth, R"({"k": 1})"), false},
           {"brackets inside strings do not count", strings_only, true},
       }) {
    auto docs = restore_rows_json(shape, Json::array({Json{{"v", c.text}}}));
    ASSERT_TRUE(docs) << docs.error();
    const Json& v = docs->at(0).at("v");
    // A cell left as text shows up as a string; a parsed cell must equal what Json::parse makes of
    // the same text.
    EXPECT_EQ(v.is_string(), !c.parsed) << c.name;
    if (c.parsed) {
      EXPECT_EQ(v.dump(), Json::parse(c.text).dump()) << c.name;
    }
  }
}

// A number no double holds, in a JSON column, is refused alike whether the driver hands the column as
// JSON text (1e400, 400 digits) or parsed (the infinity a reader makes of it): no document could give
// it back, and the two forms must not restore apart (as the whole text, or as null). Whatever column
// places it: a member, a nested path, a related document's, a projection cut out of it, and a flat
// document made member by member. Numbers a double holds, and text that is no JSON, restore as before.
TEST(RestoreRows, NumbersNoDoubleHoldsAreRefusedInEitherForm) {
  const std::string refusal =
      "JSON 列 m 的单元格含有超出双精度范围的数值（如 1e400），无法原样还原，拒绝还原（不静默改成 null 或整段文本）";
  const double inf = std::numeric_limits<double>::infinity();
  // A 401-digit integer: a 1 followed by 400 zeros, past the double range.
  const std::string digits_400 = "1" + std::string(400, '0');
  const std::string id = R"({"alias": "_id", "path": ["_id"]})";
  // Four placements of the same alias m: a top-level member, a nested path, a related document's
  // member (alias c is its child id), and a column with a kept path inside it.
  const std::vector<std::pair<const char*, Json>> shapes = {
      {"a member", shape_of("[" + id + R"(, {"alias": "m", "path": ["meta"], "json": true}])")},
      {"a nested path", shape_of("[" + id + R"(, {"alias": "m", "path": ["meta", "inner"], "json": true}])")},
      {"a related document's", shape_of("[" + id + R"(, {"alias": "c", "path": ["cs", "_id"], "isArray": true},
          {"alias": "m", "path": ["cs", "meta"], "isArray": true, "json": true}])")},
      {"a projection", shape_of("[" + id + R"(, {"alias": "m", "path": ["meta"], "json": true, "keep": ["size"]}])")},
  };
  struct Refused {
    const char* name;
    std::string text;
    Json parsed;
  };
  // Each case pairs the JSON text with the value a reader makes of it, with infinities in place of
  // the out-of-range numbers. In the "deep inside" case only 2e308 overflows, while 1e-400 becomes
  // 0.0.
  for (const auto& c : std::vector<Refused>{
           {"an exponent past the range", R"({"size": 1e400})", {{"size", inf}}},
           {"below minus the range", R"({"size": [-1e400]})", {{"size", Json::array({-inf})}}},
           {"400 digits", R"({"size": )" + digits_400 + "}", {{"size", inf}}},
           {"the whole cell", "1e400", Json(inf)},
           {"just past the largest double", "1.7976931348623159e308", Json(inf)},
           {"deep inside, beside numbers in range", R"({"a": [{"b": [1, 2e308, 1e-400]}]})",
            {{"a", Json::array({{{"b", Json::array({1, inf, 0.0})}}})}}},
       }) {
    for (const auto& [shape_name, shape] : shapes) {
      // Both forms of the cell must give the same refusal text in every shape; the row's "c" cell
      // serves only the related shape.
      for (const Json& cell : {Json(c.text), c.parsed}) {
        const Json rows = Json::array({{{"_id", "a"}, {"c", "c1"}, {"m", cell}}});
        auto docs = restore_rows_json(shape, rows);
        EXPECT_EQ(docs ? dump(*docs) : docs.error(), refusal)
            << c.name << ", " << shape_name << (cell.is_string() ? " (text)" : " (parsed)");
      }
    }
    // The first shape has only the "_id" column and a top-level JSON column, so it counts as flat.
    const auto flat = RowShape::from_value(shapes.front().second);
    const RootDocuments documents(*flat);
    ASSERT_TRUE(documents.flat());
    for (const Json& cell : {Json(c.text), c.parsed}) {
      const Json id_cell = "a";
      // One entry per slot; a null pointer is a missing cell. Only "_id" and "m" are filled, each
      // at the slot the shape gives its alias.
      std::vector<const Json*> cells(documents.slots().size(), nullptr);
      cells[*documents.slots().slot("_id")] = &id_cell;
      cells[*documents.slots().slot("m")] = &cell;
      // The member callback ignores its values: only the status returned is checked, and it must
      // be the same refusal that restore gives.
      const Status members = documents.each_member(cells, [](std::size_t, const Json&) {});
      EXPECT_EQ(members ? "made" : members.error(), refusal) << c.name << " made member by member";
    }
  }
  struct Kept {
    const char* name;
    std::string text;
    std::string meta;  // the member restored from the text and from its parsed form alike
  };
  // Worked results: the largest double survives, values below the smallest one become zero and
  // keep their sign, and 2^64 (18446744073709551616) comes back as a double. Digits inside a
  // string or a key are no number, and text that is no JSON, or is unclosed, stays text.
  for (const auto& c : std::vector<Kept>{
           {"the largest double", "[1.7976931348623157e308]", "[1.7976931348623157e+308]"},
           {"below the smallest double: zero", "[1e-400, -1e-400]", "[0.0,-0.0]"},
           {"beyond 64 bits within the range", "[18446744073709551616]", "[1.8446744073709552e+19]"},
           {"the digits in a string and a key", R"({"1e400": "1e400"})", R"({"1e400":"1e400"})"},
           {"text that is no JSON stays text", "1e400 pages", R"("1e400 pages")"},
           {"unclosed JSON stays text", "[1e400", R"("[1e400")"},
       }) {
    const Json& shape = shapes.front().second;
    // Text that is no JSON gives no parsed value, so the "parsed" form falls back to the text
    // itself and both forms are checked as text.
    std::optional<Json> parsed = parse_json_text(c.text);
    for (const Json& cell : {Json(c.text), parsed.value_or(Json(c.text))}) {
      auto docs = restore_rows_json(shape, Json::array({{{"_id", "a"}, {"m", cell}}}));
      ASSERT_TRUE(docs) << c.name << ": " << docs.error();
      EXPECT_EQ(dump(docs->at(0).at("meta")), c.meta) << c.name << (cell.is_string() ? " (text)" : " (parsed)");
    }
  }
}

// A projected path inside a JSON column comes as the whole column and is cut out here: the same
// documents whether the driver hands the column as JSON text or already parsed, so a null that is
// there stays told from a missing one either way.
TEST(RestoreRows, ProjectedJsonPathsKeepWhatTheDocumentStoreKeeps) {
  // Two columns share the stored meta column but keep different paths of it, color and size.x,
  // which restore cuts out of the whole value.
  const Json shape = shape_of(R"([{"alias": "_id", "path": ["_id"]},
      {"alias": "meta_color", "path": ["meta"], "json": true, "keep": ["color"]},
      {"alias": "meta_size_x", "path": ["meta"], "json": true, "keep": ["size", "x"]}])");
  struct Case {
    const char* name;
    Json meta;  // the stored column, as a parsed value
    std::string doc;
  };
  // Worked results: a missing, null or non-object column gives no meta key, while an object
  // without either key gives meta {}. Along an array each object keeps only the kept path ({"y":3}
  // becomes {}), scalars and null elements are dropped, and nested arrays are walked the same way.
  for (const auto& c : std::vector<Case>{
           {"missing column", Json(), R"({"_id":"a"})"},
           {"json null", R"(null)"_json, R"({"_id":"a"})"},
           {"not an object", R"(5)"_json, R"({"_id":"a"})"},
           {"neither key", R"({"other": 1})"_json, R"({"_id":"a","meta":{}})"},
           {"a null that is there", R"({"color": null, "size": {"x": null}})"_json,
            R"({"_id":"a","meta":{"color":null,"size":{"x":null}}})"},
           {"below a scalar", R"({"color": {"deep": 1}, "size": 3})"_json, R"({"_id":"a","meta":{"color":{"deep":1}}})"},
           {"along an array", R"({"size": [{"x": 1}, 2, {"y": 3}, [{"x": 4}], null]})"_json,
            R"({"_id":"a","meta":{"size":[{"x":1},{},[{"x":4}]]}})"},
       }) {
    for (bool as_text : {true, false}) {
      // The text form is the dumped value, except that a missing column stays null, since a null
      // cell stands for SQL NULL in either form.
      const Json cell = as_text && !c.meta.is_null() ? Json(c.meta.dump()) : c.meta;
      Json row = {{"_id", "a"}, {"meta_color", cell}, {"meta_size_x", cell}};
      // For the JSON null case, the text form sends the text "null", which still yields no meta
      // because null is no object.
      if (as_text && c.meta.is_null() && std::string(c.name) == "json null") row["meta_color"] = row["meta_size_x"] = "null";
      auto docs = restore_rows_json(shape, Json::array({row}));
      ASSERT_TRUE(docs) << docs.error();
      EXPECT_EQ(dump(docs->at(0)), c.doc) << c.name << (as_text ? " (text)" : " (parsed)");
    }
  }
}

// An exclusion inside a JSON column comes as the whole column and is cut here as the document store
// cuts it: the evaluator's answer for the same value and exclusion is the expected document.
TEST(RestoreRows, CutsWhatAnExclusionRemoves) {
  // Skips the test when the document store evaluator is not available, since the expected
  // documents come from it.
  QUARNEL_REQUIRE_MINGO();
  struct Case {
    const char* name;
    const char* meta;  // the stored column
    std::vector<const char*> cuts;
  };
  for (const auto& c : std::vector<Case>{
           {"a key", R"({"k": 1, "secret": "s"})", {"secret"}},
           {"a null that is there", R"({"k": 1, "secret": null})", {"secret"}},
           {"below keys", R"({"k": {"secret": 1, "z": 2}, "secret": 3})", {"k.secret"}},
           {"two paths", R"({"k": {"secret": 1, "z": 2}, "secret": 3})", {"k.secret", "secret"}},
           {"the last key", R"({"secret": 3})", {"secret"}},
           {"along an array", R"({"list": [{"secret": 1, "k": 2}, 7, "s", [{"secret": 3}], {"k": {"secret": 4}}]})",
            {"list.secret", "list.k.secret"}},
           {"below a scalar", R"({"k": 5, "list": "x"})", {"k.secret", "list.secret"}},
           {"not an object", R"(5)", {"secret"}},
           {"an array", R"([{"secret": 1}, 2])", {"secret"}},
           {"json null", R"(null)", {"secret"}},
       }) {
    RowShape shape;
    RowCol id = RowCol::scalar("_id", {"_id"});
    RowCol meta = RowCol::scalar("meta", {"meta"});
    meta.json = true;
    Json exclusion = Json::object();
    // Each dotted cut becomes both a path cut on the column and a "meta.<cut>": 0 exclusion for
    // the evaluator, so both sides remove the same paths.
    for (const char* cut : c.cuts) {
      meta.cut.push_back(split_dots(cut));
      exclusion[std::string("meta.") + cut] = 0;
    }
    shape.columns = {id, meta};
    // The evaluator projects the same stored document with the exclusion; its output is the
    // document restore must make.
    auto want = ::quarnel::testing::mingo::aggregate(Json{{"docs", Json::array({Json{{"_id", "a"}, {"meta", Json::parse(c.meta)}}})}}, "docs",
                                          Json::array({Json{{"$project", exclusion}}}));
    ASSERT_TRUE(want) << want.error();
    for (bool as_text : {true, false}) {
      // A parsed null cell is SQL NULL, a missing column: only JSON text "null" is a null that is there.
      if (!as_text && std::string_view(c.meta) == "null") continue;
      const Json cell = as_text ? Json(std::string(c.meta)) : Json::parse(c.meta);
      // Uses the shape built in code directly rather than its JSON form.
      auto docs = restore_rows(shape, Json::array({Json{{"_id", "a"}, {"meta", cell}}}));
      ASSERT_TRUE(docs) << docs.error();
      EXPECT_EQ(dump(*docs), dump(*want)) << c.name << (as_text ? " (text)" : " (parsed)");
    }
  }
}

// Each alias is read once per row and shared by every column that names it (as a column's alias, as a
// presentBy flag, as the present list), whatever the order in which the shape names it.
TEST(RestoreRows, CellsNamedByMoreThanOneColumnAreReadByEach) {
  struct Case {
    const char* name;
    Json shape;
    Json rows;
    std::string docs;
  };
  // Worked results: alias x feeds both x and y.z, and only y.z is "always", so a null or missing x
  // still gives y.z null. Flag f is also a bool column: 1 keeps n's null, 0 drops it while writing
  // f as false, and a row without f still writes n 2. A flag named before its column works the
  // same, and a present-list cell is also written as the value of column p.
  for (const auto& c : std::vector<Case>{
           {"one alias, two paths", shape_of(R"([{"alias": "x", "path": ["x"]},
                {"alias": "x", "path": ["y", "z"], "always": true}])"),
            R"([{"x": 1}, {"x": null}, {}])"_json, R"([{"x":1,"y":{"z":1}},{"y":{"z":null}},{"y":{"z":null}}])"},
           {"a flag that is also a column", shape_of(R"([{"alias": "f", "path": ["f"], "bool": true},
                {"alias": "n", "path": ["n"], "presentBy": "f"}])"),
            R"([{"f": 1, "n": null}, {"f": 0, "n": null}, {"n": 2}])"_json,
            R"([{"f":true,"n":null},{"f":false},{"n":2}])"},
           {"a flag named before its column", shape_of(R"([{"alias": "n", "path": ["n"], "presentBy": "f"},
                {"alias": "f", "path": ["f"]}])"),
            R"([{"f": "1", "n": null}])"_json, R"([{"f":"1","n":null}])"},
           {"the present list is also a column", shape_of(R"([{"alias": "p", "path": ["p"]},
                {"alias": "q", "path": ["q"]}])", "p"),
            R"([{"p": ",q,", "q": null}, {"p": ",p,"}])"_json, R"([{"p":",q,","q":null},{"p":",p,"}])"},
           {"no cells at all", R"({"columns": []})"_json, R"([{"x": 1}, 2])"_json, R"([{},{}])"},
       }) {
    auto docs = restore_rows_json(c.shape, c.rows);
    EXPECT_EQ(docs ? dump(*docs) : docs.error(), c.docs) << c.name;
  }
}

TEST(RestoreRows, NestedPathsNeverOverwriteAScalar) {
  // meta is both a scalar column and the parent of meta_color's path.
  const Json shape = shape_of(R"([{"alias": "_id", "path": ["_id"]}, {"alias": "meta", "path": ["meta"]},
      {"alias": "meta_color", "path": ["meta", "color"]}])");
  auto docs = restore_rows_json(shape, R"([{"_id": 1, "meta": 5, "meta_color": "red"},
                                           {"_id": 2, "meta": null, "meta_color": "red"}])"_json);
  ASSERT_TRUE(docs);
  // A scalar meta wins and the nested value is dropped; a null meta leaves room for the nested
  // path to make an object.
  EXPECT_EQ(dump(*docs), R"([{"_id":1,"meta":5},{"_id":2,"meta":{"color":"red"}}])");
}

// A flat shape's document, made member by member from its first row, is the document restore() makes
// of the same rows; shapes whose columns nest, project inside a JSON column, carry a relation or share
// a key are no flat shape.
TEST(RestoreRows, FlatDocumentsAreTheRestoredOnes) {
  // Every kind of top-level column a flat shape may hold, including a presentBy flag hv that is no
  // column itself and a column that is both JSON and bool.
  const std::string flat_columns = R"([{"alias": "_id", "path": ["_id"]}, {"alias": "t", "path": ["title"]},
      {"alias": "m", "path": ["meta"], "json": true}, {"alias": "f", "path": ["flag"], "bool": true},
      {"alias": "n", "path": ["note"], "always": true}, {"alias": "v", "path": ["valid"], "presentBy": "hv"},
      {"alias": "j", "path": ["bool_json"], "json": true, "bool": true}])";
  const Json flat = shape_of(flat_columns);
  struct Case {
    const char* name;
    Json rows;  // the rows of one document
  };
  // Each case gives one document's rows; the cases cover nulls the present list names or does not
  // name, JSON and flag text that converts or stays, and a second row.
  for (const auto& c : std::vector<Case>{
           {"every cell given", R"([{"_id": 1, "t": "T", "m": "{\"b\": [1, {\"z\": 2, \"a\": null}]}", "f": 1,
                "n": "x", "v": 3, "hv": 1, "j": "1", "__present": ",_id,title,meta,flag,"}])"_json},
           {"no cells", R"([{}])"_json},
           {"nulls the present list names", R"([{"_id": null, "t": null, "m": null, "f": null, "v": null,
                "hv": "1", "j": null, "__present": ",_id,title,meta,flag,bool_json,"}])"_json},
           {"nulls it does not name", R"([{"t": null, "m": null, "v": null, "hv": 0, "__present": ",x,titles,"}])"_json},
           {"a present list that is no text", R"([{"t": null, "__present": [",title,"]}])"_json},
           {"JSON text null, bad text, parsed cells", R"([{"m": "null", "j": "nope"}, {"m": "[1"}])"_json},
           {"JSON text of a flag", R"([{"m": "{}", "j": "0", "f": "+1"}, {"j": "[true]"}])"_json},
           {"flags of every kind", R"([{"f": 1.0, "j": true}])"_json},
           {"flags that stay", R"([{"f": "true", "j": "2"}])"_json},
           {"a flag of text that is no number", R"([{"f": "1x", "hv": "1.0", "v": null}])"_json},
           {"later rows are not read", R"([{"t": "first"}, {"t": "second", "f": 1}])"_json},
       }) {
    // The shape is read again for each case, so nothing from one case reaches the next.
    auto shape = RowShape::from_value(flat);
    ASSERT_TRUE(shape);
    const RootDocuments documents(*shape);
    ASSERT_TRUE(documents.flat());
    std::vector<const Json*> cells;
    // The cells of every row are laid out in slot order, one pointer per alias, with a null
    // pointer where the row lacks the cell.
    for (const Json& row : c.rows) {
      for (const std::string_view alias : documents.slots().aliases()) {
        cells.push_back(row.contains(alias) ? &row[alias] : nullptr);
      }
    }
    Json made = Json::object();
    // each_member is given only the first row's slots and reports each member by its place in
    // flat_keys, while restore is given every row's cells. In the "later rows are not read" case
    // the test expects both to give the same document.
    documents.each_member(std::span(cells).first(documents.slots().size()), [&](std::size_t place, const Json& value) {
      made[std::string(documents.flat_keys()[place])] = value;
    });
    EXPECT_EQ(dump(made), dump(documents.restore(cells).value())) << c.name;
  }
  // Each of these shapes needs more than one member per column or per key, so none may be made
  // member by member.
  for (const auto& [name, columns] : std::vector<std::pair<const char*, std::string>>{
           {"a nested path", R"([{"alias": "a", "path": ["a", "b"]}])"},
           {"a path kept inside a JSON column", R"([{"alias": "a", "path": ["a"], "json": true, "keep": ["b"]}])"},
           {"a relation", R"([{"alias": "a", "path": ["r", "a"], "isArray": true}])"},
           {"two columns of one key", R"([{"alias": "a", "path": ["k"]}, {"alias": "b", "path": ["k"]}])"},
           {"no path", R"([{"alias": "a", "path": []}])"},
       }) {
    auto shape = RowShape::from_value(shape_of(columns));
    ASSERT_TRUE(shape);
    // A path nested in the document, a path kept inside a JSON column, a relation, two columns of
    // one key and an empty path each make the shape non-flat.
    EXPECT_FALSE(RootDocuments(*shape).flat()) << name;
  }
}

}  // namespace
}  // namespace quarnel::sql
