/*
 * Sets up the database servers and tables that the dialect tests run against, and runs translated
 * commands on them. SQLite opens on its own. PostgreSQL and MariaDB share endpoints for the whole
 * process: they are read from the state file named by QUARNEL_DB_STATE, or else started once and
 * stopped at exit. create_table, create_unique_indexes and seed build and fill a table from a
 * Schema, with one column per field plus __present. run translates a command, executes its
 * statements in order and hands back the restored documents both in server order and sorted by id.
 */
#include "harness.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "dialect/binder.hpp"
#include "dialect/columns.hpp"
#include "dialect/dialect.hpp"
#include "dialect/restore.hpp"
#include "dialect/translate.hpp"
#include "reference.hpp"

namespace quarnel::sql::harness {
namespace {

// Servers started by this process are stopped when it exits.
struct OwnServers {
  std::optional<servers::Endpoints> endpoints;
  // This runs when the function-local static is destroyed at process exit, and the result of stop
  // is ignored. endpoints is set only when this process started the servers, so servers named by a
  // state file are left running.
  ~OwnServers() {
    if (endpoints) (void)servers::stop(*endpoints);
  }
};

Result<servers::Endpoints> endpoints() {
  static std::mutex mutex;
  static OwnServers own;
  // The first outcome is cached whether it succeeded or failed, so a failed start is not retried
  // and every later call returns the same error. The mutex serialises that first call across
  // threads.
  static std::optional<Result<servers::Endpoints>> known;
  std::lock_guard lock(mutex);
  if (!known) {
    if (const char* state = std::getenv("QUARNEL_DB_STATE")) {
      known = servers::read_state(state);
    } else {
      known = servers::start();
      if (*known) own.endpoints = **known;
    }
  }
  return *known;
}

std::string column_type(Backend backend, std::string_view type) {
  // b is 0 for SQLite, 1 for PostgreSQL and 2 for any other backend, which is treated as MariaDB.
  int b = backend.kind == Backend::Sqlite ? 0 : backend.kind == Backend::Postgres ? 1 : 2;
  auto pick = [b](const char* sqlite, const char* pg, const char* my) { return std::string(b == 0 ? sqlite : b == 1 ? pg : my); };
  if (type == "int" || type == "long") return pick("INTEGER", "bigint", "BIGINT");
  if (type == "number" || type == "double" || type == "float") return pick("REAL", "double precision", "DOUBLE");
  if (type == "boolean" || type == "bool") return pick("INTEGER", "boolean", "TINYINT(1)");
  if (type == "array" || type == "object") return pick("TEXT", "jsonb", "JSON");
  // Any type not named above falls to text. On MariaDB the binary no-pad collation compares
  // strings byte by byte.
  return pick("TEXT", "text", "TEXT COLLATE utf8mb4_nopad_bin");
}

// PostgreSQL: $1..$n must appear in order of first appearance, outside literals and identifiers.
Status check_numbering(const std::string& text, std::size_t params) {
  std::size_t next = 1;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Everything inside a literal or quoted identifier is skipped until the same quote character
    // returns, so in "SELECT $1, '$3', $2" the $3 is never read as a placeholder.
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '$' || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) continue;
    std::size_t n = std::strtoul(text.c_str() + i + 1, nullptr, 10);
    // A placeholder reused below the next number, such as $1 after $2, passes. One above it, such
    // as $3 before $2 has appeared, fails.
    if (n == next) {
      ++next;
    } else if (n > next) {
      return fail("placeholder $" + std::to_string(n) + " before $" + std::to_string(next) + " in: " + text);
    }
  }
  // next - 1 is the highest placeholder met in order, and it must equal the parameter count, so
  // unused parameters fail as well.
  if (next - 1 != params) return fail("placeholders $1..$" + std::to_string(next - 1) + " for " + std::to_string(params) + " parameters in: " + text);
  return {};
}

}  // namespace

Result<std::unique_ptr<db::Connection>> connect(Backend backend) {
  if (backend.kind == Backend::Sqlite) return db::open_sqlite();
  auto ep = endpoints();
  if (!ep) return failure_of(ep);
  static std::atomic<int> serial = 0;
  // The pid plus a per-process counter gives names like "q4321_0" and then "q4321_1", so each
  // connection gets its own database.
  std::string name = "q" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  if (backend.kind == Backend::Postgres) return db::open_postgres(*ep, name);
  return db::open_mariadb(*ep, name);
}

std::string create_table(Backend backend, const Schema& schema) {
  const Dialect& d = dialect_of(backend);
  std::string sql = "CREATE TABLE " + d.qualified_table(schema.namespace_, schema.collection) + " (" +
                    d.quote_ident("_id") + " " +
                    (backend.kind == Backend::MySql ? "VARCHAR(191) COLLATE utf8mb4_nopad_bin" : backend.kind == Backend::Postgres ? "text" : "TEXT") +
                    " PRIMARY KEY";
  for (const auto& [name, def] : schema.fields) sql += ", " + d.quote_ident(name) + " " + column_type(backend, def.type);
  return sql + ", __present " + column_type(backend, "string") + ")";
}

std::vector<std::string> create_unique_indexes(Backend backend, const Schema& schema) {
  const Dialect& d = dialect_of(backend);
  std::string table = d.qualified_table(schema.namespace_, schema.collection);
  std::vector<std::string> stmts;
  for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
    const Json& index = schema.indexes[i];
    // Non-unique indexes are skipped, but i still counts them, so each index name keeps its
    // position in schema.indexes, as in ux_sales_2.
    if (!index.value("options", Json::object()).value("unique", false)) continue;
    std::string columns;
    const Json keys = index.value("keys", Json::object());
    for (const auto& [name, direction] : keys.items()) {
      const FieldDef* def = schema.field(name);
      // On MariaDB a TEXT column can only be indexed on a prefix, so such columns use 191
      // characters. A key with no field definition gets no prefix.
      bool text = backend.kind == Backend::MySql && def && column_type(backend, def->type).starts_with("TEXT");
      columns += (columns.empty() ? "" : ", ") + d.quote_ident(name) + (text ? "(191)" : "");
    }
    stmts.push_back("CREATE UNIQUE INDEX " + d.quote_ident("ux_" + schema.collection + "_" + std::to_string(i)) + " ON " +
                    table + " (" + columns + ")");
  }
  return stmts;
}

Status create_and_seed(db::Connection& conn, const Schema& schema, const std::vector<Json>& docs) {
  if (auto ok = conn.exec(create_table(conn.backend(), schema)); !ok) return ok;
  for (const auto& stmt : create_unique_indexes(conn.backend(), schema)) {
    if (auto ok = conn.exec(stmt); !ok) return ok;
  }
  return seed(conn, schema, docs);
}

Status seed(db::Connection& conn, const Schema& schema, const std::vector<Json>& docs) {
  const Dialect& d = dialect_of(conn.backend());
  for (const Json& doc : docs) {
    // A new Binder for each document restarts the parameter list for every INSERT.
    Binder binder{conn.backend(), {}};
    std::string columns = d.quote_ident("_id");
    std::string values = binder.bind(doc.value("_id", Json()));
    for (const auto& [name, def] : schema.fields) {
      auto it = doc.find(name);
      // A missing field is stored as NULL, the same as an explicit null. Non-null values of JSON
      // types are bound as their serialised text, cast to jsonb on PostgreSQL.
      Json value = it == doc.end() ? Json() : *it;
      bool json = is_json_type(def.type);
      if (json && !value.is_null()) value = value.dump();
      columns += ", " + d.quote_ident(name);
      values += ", " + binder.bind(std::move(value)) + (json && conn.backend().kind == Backend::Postgres ? "::jsonb" : "");
    }
    columns += ", __present";
    values += ", " + binder.bind(present_value(schema, doc));
    auto done = conn.query("INSERT INTO " + d.qualified_table(schema.namespace_, schema.collection) + " (" + columns +
                               ") VALUES (" + values + ")",
                           binder.params);
    if (!done) return failure_of(done);
  }
  return {};
}

Result<Outcome> run(db::Connection& conn, const Registry& registry, const Json& command) {
  auto translated = translate(conn.backend(), command, registry);
  if (!translated) return failure_of(translated);
  Outcome out{Json::array(), Json::array(), Json::array(), translated->at("warnings")};
  for (const Json& stmt : translated->at("stmts")) {
    const std::string& text = stmt.at("text").get_ref<const std::string&>();
    std::vector<Json> params = stmt.at("params").get<std::vector<Json>>();
    if (conn.backend().kind == Backend::Postgres) {
      // The numbering is checked before the query runs, so a misnumbered statement fails with its
      // text in the message.
      if (auto ok = check_numbering(text, params.size()); !ok) return failure_of(ok);
    }
    auto rows = conn.query(text, params);
    if (!rows) return failure_of(rows);
    out.rows = std::move(*rows);
    // Statements without a row shape still execute. The documents come from the last statement
    // that has one, while the rows come from the last statement run.
    if (stmt.at("rowShape").is_null()) continue;
    auto docs = restore_rows_json(stmt.at("rowShape"), out.rows);
    if (!docs) return failure_of(docs);
    out.docs = std::move(*docs);
  }
  out.ordered = out.docs;
  // ordered keeps the server's order for tests that sort, while docs is re-sorted by id for
  // comparisons that ignore order.
  out.docs = reference::by_id(std::move(out.docs));
  return out;
}

std::vector<std::string> ids(const Json& docs) {
  std::vector<std::string> out;
  // A document without an "_id" is keyed as null.
  for (const auto& doc : docs) out.push_back(id_key(doc.value("_id", Json())));
  return out;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace quarnel::sql::harness
