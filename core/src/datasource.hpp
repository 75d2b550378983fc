// What kind of database stands behind a data-source name: the SQL dialect (`Backend`), the kind of one
// source (`DataSource`) and the host's per-call configuration {"sources": {name: kind}}.
// Which source a model names is the schema's business; this module only reads kinds and resolves names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quarnel {

// The SQL dialect of a data source. The SQL translation switches on `kind`.
struct Backend {
  enum Kind { MySql, Postgres, Sqlite };

  Kind kind = MySql;

  Backend() = default;
  Backend(Kind k) : kind(k) {}  // NOLINT: implicit on purpose, `Backend b = Backend::Sqlite;`

  // Exact match after full Unicode lower-casing: "mysql"; "pg"/"postgres"/"postgresql"; "sqlite".
  // Anything else fails with "不支持的后端: {}" showing `name` as passed.
  static Result<Backend> parse(std::string_view name);

  // The host-facing name: "mysql", "postgres" or "sqlite".
  std::string_view name() const;

  friend bool operator==(Backend a, Backend b) { return a.kind == b.kind; }
};

// One data source: a MongoDB-style document database, or a SQL database with its dialect.
struct DataSource {
  std::optional<Backend> sql;  // none: mongo

  static DataSource mongo() { return {}; }
  static DataSource of(Backend backend) { return DataSource{backend}; }

  // Case-insensitive kind text: "mongo"/"mongodb", else `Backend::parse` of the lower-cased text
  // (so its refusal shows the lower-cased kind).
  static Result<DataSource> from_kind(std::string_view kind);

  bool is_sql() const { return sql.has_value(); }
  bool is_mongo() const { return !sql.has_value(); }

  // The host-facing kind name: "mongo", "mysql", "postgres" or "sqlite".
  std::string_view kind_name() const;

  friend bool operator==(const DataSource&, const DataSource&) = default;
};

// The host's named data sources, in the order names were first added (key order when read).
struct DataSourceConfig {
  std::vector<std::pair<std::string, DataSource>> sources;

  // {"sources": {name: kind}}; any other shape is an empty configuration, not a failure. A kind
  // that is not a string fails with "数据源 {} 的 kind 必须是字符串"; an unknown kind with
  // `DataSource::from_kind`'s text. The first failure in key order wins.
  static Result<DataSourceConfig> from_json(const Json& config);

  // Adds the pair, or replaces the source of an entry of that exact name in place.
  void register_(std::string name, DataSource source);

  // A given name needs an entry of exactly that name ("schema 绑定的数据源未在配置中声明: {}");
  // no name means the entry "default" when there is one, else mongo.
  Result<DataSource> resolve(std::optional<std::string_view> name) const;
};

// Full Unicode lower-casing of UTF-8 text (multi-character and final-sigma mappings included).
std::string unicode_lower(std::string_view text);

}  // namespace quarnel
