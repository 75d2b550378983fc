// The inputs of the planning-road benchmarks, read once from road.json (the same file host_road.py
// walks): the registered models, the reader's context, the queries, and the generated rows and
// documents that stand in for what a database returns.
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

struct Road {
  Json doc;  // road.json as read
  Registry registry;
  MaybeContext ctx;
  int rows = 0;

  Query query(std::string_view name) const;
  std::string parse_text() const;
};

// Loaded on first use; a road.json that cannot be read or registered ends the program with its reason.
const Road& road();

// Book number `i` as the host stores it (the formula host_road.py uses too).
Json book(int i);

// The same book as one SQL row of the plain query: booleans as 1/0, arrays and objects as JSON text,
// and the present list of the keys the document holds.
Json book_row(int i);

}  // namespace quarnel::bench
