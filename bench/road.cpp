/*
 * Reads road.json once into a Road and answers lookups into the parsed document. Any missing or
 * malformed entry ends the program with exit status 2 and a message. The rest generates books, SQL
 * rows, filters, value lists and models from nothing but an index, so the same index always yields
 * the same value. joined_rows and related_rows fill the columns a translated row shape names with
 * cells built by stored.
 */
#include "road.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarnel::bench {
namespace {

// Prefixes every message with the file name and exits with status 2, so callers can use it in
// place of any error return.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "road.json: %s\n", why.c_str());
  std::exit(2);
}

// A value that is not an object counts as lacking every key, so a wrongly typed parent also
// reports the child as missing.
const Json& member(const Json& value, const char* key) {
  auto it = value.is_object() ? value.find(key) : value.end();
  if (it == value.end()) die(std::string("missing \"") + key + "\"");
  return *it;
}

// Parsing comes first, then the main models, then the federated models, then ctx and rows; the
// first failure in that order is the one reported.
Road load() {
  std::ifstream in(QUARNEL_BENCH_ROAD);
  if (!in) die("cannot open " QUARNEL_BENCH_ROAD);
  std::stringstream text;
  text << in.rdbuf();
  Road road;
  // With exceptions off, bad JSON gives a discarded value instead of throwing, which the next line
  // checks.
  road.doc = Json::parse(text.str(), nullptr, false);
  if (road.doc.is_discarded()) die("not JSON");
  for (const Json& model : member(road.doc, "models")) {
    if (auto done = road.registry.register_(model); !done) die(done.error());
  }
  // The federated models go into a registry of their own, so a name may appear in both lists
  // without clashing.
  for (const Json& model : member(member(road.doc, "federated"), "models")) {
    if (auto done = road.federated.register_(model); !done) die(done.error());
  }
  road.ctx = context_from_value(member(road.doc, "ctx"));
  const Json& rows = member(road.doc, "rows");
  // Only a JSON integer passes; a number written as 1000.0 is refused.
  if (!rows.is_number_integer()) die("\"rows\" is not an integer");
  road.rows = rows.get<int>();
  return road;
}

}  // namespace

// A "queries" entry that is not an object also ends here, since find then reports the name as
// absent; "params" may be any JSON value but must exist.
Query Road::query(std::string_view name) const {
  const Json& queries = member(doc, "queries");
  auto it = queries.find(name);
  if (it == queries.end()) die("no query " + std::string(name));
  const Json& gql = member(*it, "gql");
  if (!gql.is_string()) die("gql of " + std::string(name) + " is not text");
  return Query{gql.get<std::string>(), member(*it, "params")};
}

std::string Road::parse_text() const {
  const Json& text = member(doc, "parse");
  if (!text.is_string()) die("\"parse\" is not text");
  return text.get<std::string>();
}

const Json& Road::federated_member(const char* key) const { return member(member(doc, "federated"), key); }

// For example, "scaled": {"groupKeys": [10, 100]} gives Sizes{10, 100}; three entries or a float
// size end the program.
Sizes Road::sizes(const char* road_name) const {
  const Json& pair = member(member(doc, "scaled"), road_name);
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) {
    die(std::string("\"scaled\".") + road_name + " is not two sizes");
  }
  return Sizes{pair[0].get<int>(), pair[1].get<int>()};
}

// The function-local static is built on the first call only, so road.json is read and registered
// once per run.
const Road& road() {
  static const Road loaded = load();
  return loaded;
}

namespace {

// Pads to four digits: 7 gives "b0007" and 12345 gives "b12345"; 16 bytes hold any int.
std::string book_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "b%04d", i);
  return id;
}

Json tags(int i) { return Json::array({"t" + std::to_string(i % 7), "all"}); }
Json meta(int i) { return Json{{"pages", 100 + i}, {"lang", "en"}}; }
// Multiples of 3 are unpublished, so joined_rows skips books 0, 3, 6 and so on.
bool published(int i) { return i % 3 != 0; }

}  // namespace

// For i = 123: price 26, rating 23 / 10.0 = 2.3, authorId "a3", and createdBy "m1" because i is
// odd.
Json book(int i) {
  return Json{{"_id", book_id(i)},
              {"title", "Book " + std::to_string(i)},
              {"price", i % 97},
              {"rating", (i % 50) / 10.0},
              {"published", published(i)},
              {"tags", tags(i)},
              {"meta", meta(i)},
              {"authorId", "a" + std::to_string(i % 20)},
              {"createdBy", i % 2 ? "m1" : "m2"}};
}

// Unlike book, this leaves out authorId and createdBy, and the present list names only the seven
// keys kept.
Json book_row(int i) {
  return Json{{"_id", book_id(i)},
              {"title", "Book " + std::to_string(i)},
              {"price", i % 97},
              {"rating", (i % 50) / 10.0},
              {"published", published(i) ? 1 : 0},
              {"tags", tags(i).dump()},
              {"meta", meta(i).dump()},
              {"__present", ",_id,meta,price,published,rating,tags,title,"}};
}

// With n = 10, title 3 names p(21 % 10) = p1. Reviews point at b(i / 2), so two reviews share each
// book. n = 0 gives an empty array.
Json federated_rows(std::string_view model, int n, bool one_key) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    std::string index = std::to_string(i);
    if (model == "Title") {
      rows.push_back(Json{{"_id", "b" + index},
                          {"title", "Book " + index},
                          {"price", i % 97},
                          {"authorId", one_key ? std::string("p0") : "p" + std::to_string(i * 7 % n)}});
    } else if (model == "Person") {
      rows.push_back(Json{{"_id", one_key ? std::string("p0") : "p" + index}, {"name", "Person " + index}});
    } else {
      rows.push_back(Json{{"_id", "r" + index}, {"stars", i % 5}, {"bookId", "b" + std::to_string(i / 2)}});
    }
  }
  return rows;
}

// n = 3 gives [{price: 0}, {title: "Book 1"}, {price: 2}].
Json or_filter(int n) {
  Json branches = Json::array();
  for (int i = 0; i < n; ++i) {
    branches.push_back(i % 2 == 0 ? Json{{"price", i}} : Json{{"title", "Book " + std::to_string(i)}});
  }
  return Json{{"$or", std::move(branches)}};
}

Json in_filter(int n) {
  Json values = Json::array();
  for (int i = 0; i < n; ++i) values.push_back(i);
  return Json{{"price", Json{{"$in", std::move(values)}}}};
}

Json string_values(int n) {
  static constexpr const char* stems[] = {"Night Library", "Café Überall", "夜の図書館", "Sea of Glass"};
  Json values = Json::array();
  // The four stems repeat in turn: i = 5 gives "Café Überall 5".
  for (int i = 0; i < n; ++i) values.push_back(std::string(stems[i % 4]) + " " + std::to_string(i));
  return values;
}

Json integer_values(int n) {
  Json values = Json::array();
  // 1000, 1037, 1074, ...: distinct integers of four or more digits.
  for (int i = 0; i < n; ++i) values.push_back(1000 + 37 * i);
  return values;
}

Json in_list(const char* column, const Json& values) { return Json{{column, Json{{"$in", values}}}}; }

Json or_list(const char* column, const Json& values) {
  Json branches = Json::array();
  for (const Json& value : values) branches.push_back(Json{{column, value}});
  return Json{{"$or", std::move(branches)}};
}

namespace {

// A document as the table holds it: booleans as 1/0, arrays and objects as JSON text, the present list.
Json stored(const Json& doc) {
  Json row = Json::object();
  std::string present = ",";
  for (const auto& [key, value] : doc.items()) {
    // The boolean test comes before the structured one; numbers, strings and null are copied
    // unchanged.
    row[key] = value.is_boolean() ? Json(value.get<bool>() ? 1 : 0) : value.is_structured() ? Json(value.dump()) : value;
    // The list starts and ends with a comma and follows the order in which items() yields the
    // keys.
    present += key + ",";
  }
  row["__present"] = present;
  return row;
}

Json author(int j) { return Json{{"_id", "a" + std::to_string(j)}, {"name", "Author " + std::to_string(j)}}; }

Json review(int i, int k) {
  return Json{{"_id", "r" + book_id(i).substr(1) + "-" + std::to_string(k)},
              {"stars", (i + k) % 5 + 1},
              {"body", "Review " + std::to_string(k) + " of book " + std::to_string(i)},
              {"bookId", book_id(i)}};
}

// One joined row: a column names a cell of the book, or (by its path's first step) of the author or
// the review; a missing review gives nulls.
Json joined_row(const Json& shape, const Json& book_cells, const Json& author_cells, const Json* review_cells) {
  Json row = Json::object();
  for (const Json& column : shape.at("columns")) {
    const Json& path = column.at("path");
    const std::string& alias = column.at("alias").get_ref<const std::string&>();
    // A one-step path reads the book; a path starting at "author" reads the author; any other path
    // reads the review, which is null for a book without reviews.
    const Json* source = path.size() == 1 ? &book_cells : path[0] == "author" ? &author_cells : review_cells;
    const std::string& key = path.back().get_ref<const std::string&>();
    row[alias] = source && source->contains(key) ? source->at(key) : Json(nullptr);
  }
  // Presence always comes from the book, whether or not a review was joined.
  row[shape.at("present").get<std::string>()] = book_cells.at("__present");
  return row;
}

}  // namespace

// Book i gives i % 5 review rows, or one row of null review cells when i % 5 is 0. For n = 3: book
// 1 gives one row and book 2 gives two, so the loop stops there.
Json joined_rows(const Json& shape, int n) {
  const int authors = road().doc.at("library").at("authors").get<int>();
  Json rows = Json::array();
  for (int i = 0; static_cast<int>(rows.size()) < n; ++i) {
    if (!published(i)) continue;
    Json doc = book(i);
    const Json book_cells = stored(doc);
    const Json author_cells = stored(author(i % authors));
    if (i % 5 == 0) rows.push_back(joined_row(shape, book_cells, author_cells, nullptr));
    // The size check here cuts a book's reviews short once n rows are reached.
    for (int k = 0; k < i % 5 && static_cast<int>(rows.size()) < n; ++k) {
      const Json review_cells = stored(review(i, k));
      rows.push_back(joined_row(shape, book_cells, author_cells, &review_cells));
    }
  }
  return rows;
}

Json related_model(int n) {
  const Json relation{{"model", "Author"}, {"type", "one"}, {"localField", "authorId"}, {"foreignField", "_id"}};
  Json relations = Json::object();
  // Each of the n relations points to Author through the same authorId.
  for (int i = 0; i < n; ++i) relations["r" + std::to_string(i)] = relation;
  return Json{{"name", "Related"},
              {"collection", "related"},
              {"timestamps", false},
              {"fields", Json{{"title", "string"}, {"authorId", "string"}}},
              {"relations", std::move(relations)}};
}

std::string related_gql(int n) {
  std::string gql = "Related { title";
  // n = 2 gives "Related { title, r0 { name }, r1 { name } }".
  for (int i = 0; i < n; ++i) gql += ", r" + std::to_string(i) + " { name }";
  return gql + " }";
}

Json related_rows(const Json& shape, int count) {
  Json rows = Json::array();
  for (int k = 0; k < count; ++k) {
    const Json related_cells{{"_id", "w" + std::to_string(k)}, {"title", "Related " + std::to_string(k)},
                             {"__present", ",_id,authorId,title,"}};
    const Json author_cells = stored(author(k));
    Json row = Json::object();
    for (const Json& column : shape.at("columns")) {
      const Json& path = column.at("path");
      // One-step paths read the Related cells; any deeper path reads author k. at() throws if the
      // shape names a key these cells lack.
      const Json& cells = path.size() == 1 ? related_cells : author_cells;
      row[column.at("alias").get<std::string>()] = cells.at(path.back().get<std::string>());
    }
    row[shape.at("present").get<std::string>()] = related_cells.at("__present");
    rows.push_back(std::move(row));
  }
  return rows;
}

Json small_model(int i) {
  return Json{{"name", "M" + std::to_string(i)},
              {"timestamps", false},
              {"fields", Json{{"name", "string"}, {"rank", "int"}}}};
}

Json wide_model(int n) {
  Json fields = Json::object();
  // n = 3 gives string fields k0, k1 and k2, which BM_GroupKeys groups by.
  for (int i = 0; i < n; ++i) fields["k" + std::to_string(i)] = "string";
  return Json{{"name", "Wide"}, {"timestamps", false}, {"fields", std::move(fields)}};
}

}  // namespace quarnel::bench
