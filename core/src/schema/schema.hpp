// One registered model as the rest of the core sees it (`Schema` and its field, relation and
// computed-field records), and the lenient reader that turns a definition document into one.
// Registration, archive schemas and locations belong to registry.hpp.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/name_map.hpp"
#include "types.hpp"

namespace quarnel {

struct FieldDef {
  std::string type;               // as written, possibly empty
  RuleList read;
  RuleList write;
  std::optional<Json> default_;   // never null
  std::optional<Json> fields;     // nested definitions copied unchanged; never falsy
  bool required = false;
};

struct RelationDef {
  std::string model;              // target model name, possibly empty
  std::string type = "many";      // "one" or "many" by convention; never empty
  std::string localField = "_id";
  std::string foreignField;       // defaults to the relation's own name
  RuleList read;
};

struct ComputeDef {
  std::string type = "any";
  std::vector<std::string> depends;
  std::optional<std::string> fnRef;  // never empty; users fall back to the computed field's name
  RuleList read;
  // A relation aggregate: a one-key object {"$count"|"$sum"|"$avg"|"$min"|"$max": "<relation>[.<field>]"}.
  // When present, `fn` and `asyncFn` are false.
  std::optional<Json> agg;
  bool fn = false;
  bool asyncFn = false;
};

// Ordered maps keep lookups by name cheap and make every walk over fields or relations
// reproducible (column lists, messages); each is one block (name_map.hpp).
using FieldMap = NameMap<FieldDef>;
using RelationMap = NameMap<RelationDef>;
using ComputeList = std::vector<std::pair<std::string, ComputeDef>>;  // ascending by name

struct Schema {
  std::string name;
  std::string collection;
  std::string idPrefix;
  ComputeList computes;
  std::vector<Json> indexes;
  RuleList read;
  RuleList write;
  std::optional<std::string> datasource;  // never empty; none means the data source "default"
  std::optional<std::string> namespace_;  // never empty
  FieldMap fields;
  RelationMap relations;
  bool timestamps = true;

  Schema clone() const { return *this; }

  // Lookups by exact name; nullptr when not declared.
  const FieldDef* field(std::string_view field_name) const;
  const RelationDef* relation(std::string_view relation_name) const;
  const ComputeDef* compute(std::string_view compute_name) const;

  // Whether any declared field, or any computed field, carries a read rule. Most models have none;
  // then no selected name needs looking up to learn whether its rule hides it.
  bool any_field_read_rule() const;
  bool any_compute_read_rule() const;

  // The data-source name of the model's location: its `datasource`, or "default".
  std::string_view source_name() const;

  // Registered at the same location as `other`: same data-source name and same namespace.
  bool same_source_and_namespace(const Schema& other) const;
};

// A definition document as registration reads it, in one walk over its members.
struct Definition {
  Schema schema;
  bool declares_archive = false;  // "_isArchive" is truthy
};

// Reads a definition document: refuses one that is not an object or whose "name" is not a string,
// then reads it as `build_schema` does under that name and the collection it gives ("collection"
// when a non-empty string, else the name).
Result<Definition> read_definition(const Json& defn);

// The members a definition document may have; `Other` for any other key, which reading ignores.
enum class DefinitionMember {
  Name, Collection, IsArchive, Timestamps, Fields, Relations, Computes, IdPrefix, Indexes, Read, Write,
  Datasource, Namespace, Other
};
DefinitionMember definition_member(std::string_view key);

// A definition of the plain kind most models have, as a host reads it from its own objects without
// making a document of it: names and flags only, every field a type word, no relations, computed
// fields, indexes or rules. Nothing in it can be refused; it reads as the document of the same
// members does.
struct PlainDefinition {
  struct Field {
    std::string_view name;
    std::string_view type;
  };
  std::string_view name;
  // Each absent where the document holds no text under its key.
  std::optional<std::string_view> collection;
  std::optional<std::string_view> idPrefix;
  std::optional<std::string_view> datasource;
  std::optional<std::string_view> namespace_;
  bool timestamps = true;
  bool declares_archive = false;
  std::span<const Field> fields;  // ascending by name, no name twice
};
// Fills `out`, a Definition just made (its schema is written in place rather than moved there).
void read_definition(const PlainDefinition& given, Definition& out);

// Reads a definition document (a JSON object) into a Schema under the name and collection that
// registration resolved. Refuses only a bad "timestamps", a field definition that is neither a type
// word nor an object, and a malformed relation aggregate; the first failure in key order wins.
Result<Schema> build_schema(const Json& defn, std::string name, std::string collection);

// The fields of a model's archive: the model's own, "deletedAt" a number in place of any declared
// one, and "createdAt" and "updatedAt" numbers where the model does not declare them.
FieldMap archive_fields(const FieldMap& model_fields);

// Reads the "fields" value (nullptr when the key is absent). A value that is not an object gives no
// fields; an entry that is neither a string nor an object fails.
Result<FieldMap> normalize_fields(const Json* fields);

}  // namespace quarnel
