// The query tree of one GQL query (model, selected fields and relations, argument references at every
// level, and once bound their values) and its JSON form, in which the tree travels through the host
// between planning and post-processing; the form holds the references only. Reading GQL text into a
// tree lives in gql.hpp, what binding gives each level in bound.hpp.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/bound.hpp"
#include "types.hpp"

namespace quarnel {

struct NamedRelAst;
// Selected relations in query order; a name may occur more than once.
using RelList = std::vector<NamedRelAst>;

// One selected relation, at any depth; the relation definition names its target model.
struct RelAst {
  std::vector<std::string> fields;
  RelList relations;
  ParamMap params;
  LevelArgs args;  // `params` resolved, once bound (bind_query)

  Json to_value() const;
  static Result<RelAst> from_value(const Json& value);
};

// One entry of a RelList: the relation's name and its selection. A struct of its own rather than a
// std::pair, because a pair cannot be instantiated while RelAst, which holds a list of them, is
// still incomplete (clang refuses it); the members keep the pair's names.
struct NamedRelAst {
  std::string first;
  RelAst second;
};

// The root of a query.
struct Ast {
  std::string model;
  std::vector<std::string> fields;
  RelList relations;
  ParamMap params;
  LevelArgs args;  // `params` resolved, once bound (bind_query)

  // The relation list becomes an object keyed by name: a later duplicate wins, and reading the form
  // back gives the relations in byte order of their names.
  Json to_value() const;
  static Result<Ast> from_value(const Json& value);
  Ast clone() const { return *this; }
};

// The bind step: resolves the argument references of every level of `ast` against `params`, each
// once, which must then stay unchanged while the tree is planned.
void bind_query(Ast& ast, const Json& params);

// Every level's arguments back to not given: a tree kept after planning holds no borrowed value.
void unbind_query(Ast& ast);

// The relation list alone in its JSON form (an object keyed by relation name).
Json relations_to_value(const RelList& relations);

}  // namespace quarnel
