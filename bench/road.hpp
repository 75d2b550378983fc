// The inputs of the planning-road benchmarks, read once from road.json (the same file host_road.py
// walks): the registered models, the reader's context, the queries, the sizes of the scaled roads,
// and the generated rows, documents, filters and models that stand in for what a host hands over.
#pragma once

#include <string>
#include <string_view>

#include "permission.hpp"
#include "schema/registry.hpp"
#include "types.hpp"

namespace quarnel::bench {

struct Query {
  std::string gql;
  Json params;
};

// The two sizes, 10x apart, at which a scaled road runs.
struct Sizes {
  int small = 0;
  int large = 0;
};

struct Road {
  Json doc;  // road.json as read
  Registry registry;
  MaybeContext ctx;
  int rows = 0;
  Registry federated;  // the models of "federated", in three data sources

  Query query(std::string_view name) const;
  std::string parse_text() const;
  // A member of "federated" ("dsConfig", "gql", "params", "oneEdgeGql").
  const Json& federated_member(const char* key) const;
  Sizes sizes(const char* road_name) const;
};

// Loaded on first use; a road.json that cannot be read or registered ends the program with its reason.
const Road& road();

// Book number `i` as the host stores it (the formula host_road.py uses too).
Json book(int i);

// The same book as one SQL row of the plain query: booleans as 1/0, arrays and objects as JSON text,
// and the present list of the keys the document holds.
Json book_row(int i);

// What the host fetched for one federated unit: `n` rows of the model. On one key, every title names
// the same author and every person carries that id.
Json federated_rows(std::string_view model, int n, bool one_key);

// A filter of `n` $or branches alternating between two columns, and one of an $in of `n` values.
Json or_filter(int n);
Json in_filter(int n);

// The values of the list roads: titles and names of 10 to 20 characters, some not ASCII, and integers.
// A filter of an $in of `values` on `column`, and one of an $or of an equality per value on it.
Json string_values(int n);
Json integer_values(int n);
Json in_list(const char* column, const Json& values);
Json or_list(const char* column, const Json& values);

// The rows of a find with a "one" relation to the author and a "many" relation to the reviews, as the
// join of the generated tables gives them (road.json "library": i % 5 reviews of book i, a row of
// nulls for a book without one), for the columns `shape` names; the first `n` of them.
Json joined_rows(const Json& shape, int n);

// A model naming `n` "one" relations r0, r1, ... to the authors, the query selecting all of them, and
// `count` rows for a shape of that query (row k names author a{k} in every relation).
Json related_model(int n);
std::string related_gql(int n);
Json related_rows(const Json& shape, int count);

// Model number `i` of the registration road, and the model with `n` string fields k0, k1, ...
Json small_model(int i);
Json wide_model(int n);

}  // namespace quarnel::bench
