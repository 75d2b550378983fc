// The query tree of one GQL query (model, selected fields and relations, argument references at every
// level) and its JSON form, in which the tree travels through the host between planning and
// post-processing. Reading GQL text into a tree lives in gql.hpp.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarnel {

struct RelAst;

// Argument name (leading "$" already removed) to argument reference ("@cond" or a bare "cond").
using ParamMap = std::map<std::string, std::string, std::less<>>;
// Selected relations in query order; a name may occur more than once.
using RelList = std::vector<std::pair<std::string, RelAst>>;

// One selected relation, at any depth; the relation definition names its target model.
struct RelAst {
  std::vector<std::string> fields;
  RelList relations;
  ParamMap params;

  Json to_value() const;
  static Result<RelAst> from_value(const Json& value);
};

// The root of a query.
struct Ast {
  std::string model;
  std::vector<std::string> fields;
  RelList relations;
  ParamMap params;

  // The relation list becomes an object keyed by name: a later duplicate wins, and reading the form
  // back gives the relations in byte order of their names.
  Json to_value() const;
  static Result<Ast> from_value(const Json& value);
  Ast clone() const { return *this; }
};

// The relation list alone in its JSON form (an object keyed by relation name).
Json relations_to_value(const RelList& relations);

}  // namespace quarnel
