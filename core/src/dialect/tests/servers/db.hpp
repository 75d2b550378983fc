// Connections the real-server tests run statements through, one per backend, each binding parameters
// by the convention the host follows (README, "Running SQL plans") and reading cells back as a host driver
// does: numbers as numbers, booleans as the database gives them, text (JSON columns included) as text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datasource.hpp"
#include "servers.hpp"
#include "types.hpp"

namespace quarnel::sql::db {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Backend backend() const = 0;
  // A statement without parameters (DDL).
  virtual Status exec(const std::string& sql) = 0;
  // A statement with bound parameters; the rows as objects from column name to cell.
  virtual Result<Json> query(const std::string& sql, const std::vector<Json>& params) = 0;
};

// A fresh in-memory SQLite database with a case-sensitive REGEXP (the host registers one).
Result<std::unique_ptr<Connection>> open_sqlite();

// A fresh database on the server of `endpoints`, dropped when the connection closes.
Result<std::unique_ptr<Connection>> open_postgres(const servers::Endpoints& endpoints, const std::string& database);
Result<std::unique_ptr<Connection>> open_mariadb(const servers::Endpoints& endpoints, const std::string& database);

}  // namespace quarnel::sql::db
