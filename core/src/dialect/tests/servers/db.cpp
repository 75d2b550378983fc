/*
 * Opens a fresh database for each backend behind one Connection interface: an in-memory SQLite
 * database, or a newly created database on a PostgreSQL or MariaDB server. exec runs a statement
 * without parameters, and query binds each JSON parameter by its JSON type. query also turns every
 * result row into a JSON object from column name to cell, converting each cell by the column's
 * type. The PostgreSQL and MariaDB connections own the database they create, and their destructors
 * drop it. Every failure comes back as a Status or Result carrying the server's message and the
 * statement text.
 */
#include "db.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

#include <libpq-fe.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>

namespace quarnel::sql::db {
namespace {

// ---- SQLite --------------------------------------------------------------------------------------

// The host's REGEXP: a case-sensitive ECMAScript search; NULL when either side is NULL.
void sqlite_regexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite calls regexp with the right-hand operand first, so argv[0] is the pattern and argv[1]
  // the value tested.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string pattern(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
  std::string value(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
  try {
    // The pattern is compiled on every call, and the search is unanchored, so the pattern "3"
    // matches the value "30".
    sqlite3_result_int(ctx, std::regex_search(value, std::regex(pattern, std::regex::ECMAScript)) ? 1 : 0);
  } catch (const std::regex_error& e) {
    // An invalid pattern fails the statement with the regex library's message instead of counting
    // as no match.
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

class Sqlite final : public Connection {
 public:
  explicit Sqlite(sqlite3* db) : db_(db) {}
  ~Sqlite() override { sqlite3_close(db_); }
  Backend backend() const override { return Backend::Sqlite; }

  Status exec(const std::string& sql) override {
    char* err = nullptr;
    // sqlite3_exec runs each statement in the string in turn and stops at the first error.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string message = err ? err : "sqlite error";
    sqlite3_free(err);
    return fail(message + " in: " + sql);
  }

  Result<Json> query(const std::string& sql, const std::vector<Json>& params) override {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of sql is prepared, because the tail pointer is not requested.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return error(sql);
    // The guard finalizes the statement on every return path, the early failures included.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, sqlite3_finalize);
    // SQLite leaves unbound placeholders NULL, so a count mismatch is refused here rather than
    // silently matching NULLs.
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) {
      return fail("placeholders and parameters differ in: " + sql);
    }
    // SQLite numbers its parameters from 1.
    for (int i = 0; i < static_cast<int>(params.size()); ++i) bind(stmt, i + 1, params[i]);
    Json rows = Json::array();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Json row = Json::object();
      // If two result columns share a name, the later cell overwrites the earlier one in the row
      // object.
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) row[sqlite3_column_name(stmt, c)] = cell(stmt, c);
      rows.push_back(std::move(row));
    }
    // Any step result other than DONE discards the rows read so far and reports the connection's
    // latest error.
    if (rc != SQLITE_DONE) return error(sql);
    return rows;
  }

 private:
  Result<Json> error(const std::string& sql) { return fail(std::string(sqlite3_errmsg(db_)) + " in: " + sql); }

  // Booleans as 1/0, integers as 64-bit integers, doubles as REAL, arrays and objects as JSON text.
  static void bind(sqlite3_stmt* stmt, int i, const Json& v) {
    if (v.is_null()) {
      sqlite3_bind_null(stmt, i);
    } else if (v.is_boolean()) {
      sqlite3_bind_int64(stmt, i, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      sqlite3_bind_double(stmt, i, v.get<double>());
    } else if (v.is_number_integer()) {
      sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      sqlite3_bind_double(stmt, i, v.get<double>());
    } else {
      std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      // SQLITE_TRANSIENT makes SQLite copy the bytes, because text is destroyed when bind returns.
      sqlite3_bind_text(stmt, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }

  static Json cell(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL:
        return Json();
      case SQLITE_INTEGER:
        return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
      case SQLITE_FLOAT:
        return Json(sqlite3_column_double(stmt, c));
      // TEXT and BLOB both land here and are returned as a string whose length comes from
      // sqlite3_column_bytes, so embedded zero bytes are kept.
      default:
        return Json(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
    }
  }

  // The handle is owned by this object and closed in the destructor.
  sqlite3* db_;
};

// ---- PostgreSQL ----------------------------------------------------------------------------------

constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701,
              kNumeric = 1700;

std::string pg_conninfo(const servers::Endpoints& ep, const std::string& database) {
  // The user is always postgres; the socket directory and port come from the endpoints.
  return "host=" + ep.pg_socket_dir + " port=" + std::to_string(ep.pg_port) + " user=postgres dbname=" + database;
}

Result<PGconn*> pg_connect(const std::string& conninfo) {
  // PQconnectdb returns a connection object even when the connection fails, so the message is read
  // from it before it is freed.
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) == CONNECTION_OK) return conn;
  std::string message = PQerrorMessage(conn);
  PQfinish(conn);
  return fail("PostgreSQL connection failed: " + message);
}

Status pg_exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  // A SELECT run through exec also succeeds; its rows are discarded.
  bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  // The message is copied before PQclear frees the result it lives in.
  std::string message = ok ? "" : PQresultErrorMessage(res);
  PQclear(res);
  if (ok) return {};
  return fail(message + " in: " + sql);
}

class Postgres final : public Connection {
 public:
  Postgres(PGconn* admin, PGconn* conn, std::string database)
      : admin_(admin), conn_(conn), database_(std::move(database)) {}
  ~Postgres() override {
    // The test connection closes first, because PostgreSQL will not drop a database that still has
    // sessions open; the admin connection then issues the drop and its outcome is ignored.
    PQfinish(conn_);
    (void)pg_exec(admin_, "DROP DATABASE IF EXISTS \"" + database_ + "\"");
    PQfinish(admin_);
  }
  Backend backend() const override { return Backend::Postgres; }
  Status exec(const std::string& sql) override { return pg_exec(conn_, sql); }

  // Integers as int8, doubles as float8, booleans as boolean, strings and JSON text as text, null
  // untyped: the statement's own casts decide everything else.
  Result<Json> query(const std::string& sql, const std::vector<Json>& params) override {
    std::vector<Oid> types;
    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve(params.size());
    for (const auto& v : params) {
      types.push_back(pg_type(v));
      texts.push_back(param_text(v));
    }
    // Pointers into texts are taken only once the vector has stopped growing. A null parameter is
    // sent as a null pointer with type 0, so the server infers its type.
    for (std::size_t i = 0; i < params.size(); ++i) values.push_back(params[i].is_null() ? nullptr : texts[i].c_str());
    // Null lengths and formats send every parameter as text, and the final 0 asks for text results
    // as well.
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                                 nullptr, nullptr, 0);
    std::unique_ptr<PGresult, decltype(&PQclear)> guard(res, PQclear);
    // A statement that returns no rows, such as an INSERT without RETURNING, yields an empty
    // array.
    if (PQresultStatus(res) == PGRES_COMMAND_OK) return Json::array();
    if (PQresultStatus(res) != PGRES_TUPLES_OK) return fail(std::string(PQresultErrorMessage(res)) + " in: " + sql);
    Json rows = Json::array();
    for (int r = 0; r < PQntuples(res); ++r) {
      Json row = Json::object();
      for (int c = 0; c < PQnfields(res); ++c) row[PQfname(res, c)] = cell(res, r, c);
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  // A double that is no number in PostgreSQL's own spelling: JSON text would write null.
  static std::string param_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // nlohmann's dump writes NaN and infinities as null, so these values are spelled out here
    // instead.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      const double d = v.get<double>();
      return std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    }
    // Numbers, arrays and objects go as their JSON text; for example, 2.5 is sent as "2.5" and
    // {"a":1} as {"a":1}.
    return v.dump();
  }

  static Oid pg_type(const Json& v) {
    // Type 0 leaves the parameter's type to the server's inference from the statement.
    if (v.is_null()) return 0;
    if (v.is_boolean()) return kBool;
    // An unsigned value above INT64_MAX, such as 18446744073709551615, is sent as numeric so it
    // keeps every digit.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) return kNumeric;
    if (v.is_number_integer()) return kInt8;
    if (v.is_number_float()) return kFloat8;
    return kText;
  }

  static Json cell(PGresult* res, int r, int c) {
    if (PQgetisnull(res, r, c)) return Json();
    std::string text(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
    switch (PQftype(res, c)) {
      case kBool:
        // In text format PostgreSQL writes booleans as "t" or "f".
        return Json(text == "t");
      case kInt2:
      case kInt4:
      case kInt8:
        return Json(static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
      case kFloat4:
      case kFloat8:
      case kNumeric:
        // numeric is read as a double, so a value like 9223372036854775808 comes back as about
        // 9.223372036854776e18.
        return Json(std::strtod(text.c_str(), nullptr));
      default:
        // Every other type, text, json and jsonb included, is returned as the server's text form.
        return Json(std::move(text));
    }
  }

  // admin_ is connected to the postgres database and is used only to drop database_ on
  // destruction.
  PGconn* admin_;
  PGconn* conn_;
  std::string database_;
};

// ---- MariaDB -------------------------------------------------------------------------------------

class MariaDb final : public Connection {
 public:
  MariaDb(MYSQL* conn, std::string database) : conn_(conn), database_(std::move(database)) {}
  ~MariaDb() override {
    (void)exec("DROP DATABASE IF EXISTS `" + database_ + "`");
    mysql_close(conn_);
  }
  Backend backend() const override { return Backend::MySql; }

  Status exec(const std::string& sql) override {
    if (mysql_real_query(conn_, sql.c_str(), sql.size()) != 0) return fail(std::string(mysql_error(conn_)) + " in: " + sql);
    // A result set produced by exec is fetched and freed so the connection can accept the next
    // command.
    if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
    return {};
  }

  Result<Json> query(const std::string& sql, const std::vector<Json>& params) override {
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> guard(stmt, mysql_stmt_close);
    auto error = [&]() -> Result<Json> { return fail(std::string(mysql_stmt_error(stmt)) + " in: " + sql); };
    if (mysql_stmt_prepare(stmt, sql.c_str(), sql.size()) != 0) return error();
    if (mysql_stmt_param_count(stmt) != params.size()) return fail("placeholders and parameters differ in: " + sql);
    // The parameter binds point into bound's vectors, so bound must stay alive until execute has
    // run.
    Params bound(params);
    // With no parameters there is nothing to bind, and the bind call is skipped.
    if (!params.empty() && mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) return error();
    if (mysql_stmt_execute(stmt) != 0) return error();
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // No result metadata means the statement produces no result set, which yields an empty array.
    if (!meta) return Json::array();
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, mysql_free_result);
    my_bool update_max = 1;
    // This attribute makes store_result fill each field's max_length, which Cells uses to size its
    // text buffers, so it must be set before store_result.
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(stmt) != 0) return error();
    // Cells is built only after store_result, once max_length is known.
    Cells cells(meta);
    if (mysql_stmt_bind_result(stmt, cells.binds.data()) != 0) return error();
    Json rows = Json::array();
    int rc;
    while ((rc = mysql_stmt_fetch(stmt)) == 0) rows.push_back(cells.row(meta));
    // Any other fetch result, MYSQL_DATA_TRUNCATED included, ends the loop and is reported as an
    // error.
    if (rc != MYSQL_NO_DATA) return error();
    return rows;
  }

 private:
  // The storage MYSQL_BIND entries point into, one slot of each kind per parameter or column.
  struct Buffers {
    std::vector<MYSQL_BIND> binds;
    std::vector<std::int64_t> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;

    // Every vector is sized once to n and never resized afterwards, so the pointers placed in
    // binds stay valid.
    explicit Buffers(std::size_t n) : binds(n), ints(n), doubles(n), texts(n), lengths(n) {}
  };

  // Integers as BIGINT, booleans as the integers 1 and 0, doubles as DOUBLE, strings and JSON text as
  // strings, null as NULL.
  struct Params : Buffers {
    explicit Params(const std::vector<Json>& params) : Buffers(params.size()) {
      for (std::size_t i = 0; i < params.size(); ++i) {
        const Json& v = params[i];
        MYSQL_BIND& b = binds[i];
        // Zeroing the bind leaves is_null, length and is_unsigned unset unless a branch below sets
        // them.
        b = MYSQL_BIND{};
        if (v.is_null()) {
          b.buffer_type = MYSQL_TYPE_NULL;
        } else if (v.is_boolean() || v.is_number_integer()) {
          ints[i] = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<std::int64_t>();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          // A value above INT64_MAX is stored as its int64 bit pattern and flagged unsigned, so
          // the server reads 2^63 back as 2^63.
          b.is_unsigned = v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max();
        } else if (v.is_number_float()) {
          doubles[i] = v.get<double>();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
        } else {
          texts[i] = v.is_string() ? v.get<std::string>() : v.dump();
          lengths[i] = texts[i].size();
          b.buffer_type = MYSQL_TYPE_STRING;
          // The buffer points into texts[i], which lives in this object and outlives the execute.
          b.buffer = texts[i].data();
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
        }
      }
    }
  };

  // Integer columns read as integers, floating and decimal columns as doubles, everything else as text.
  struct Cells : Buffers {
    std::vector<my_bool> nulls;

    explicit Cells(MYSQL_RES* meta) : Buffers(mysql_num_fields(meta)), nulls(binds.size()) {
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      for (std::size_t i = 0; i < binds.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        b = MYSQL_BIND{};
        // Each fetch writes the null flag and the actual byte length into these slots.
        b.is_null = &nulls[i];
        b.length = &lengths[i];
        switch (fields[i].type) {
          case MYSQL_TYPE_TINY:
          case MYSQL_TYPE_SHORT:
          case MYSQL_TYPE_INT24:
          case MYSQL_TYPE_LONG:
          case MYSQL_TYPE_LONGLONG:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            // The column's UNSIGNED flag decides whether row() reads the 64 bits back as uint64 or
            // as int64.
            b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
            break;
          case MYSQL_TYPE_FLOAT:
          case MYSQL_TYPE_DOUBLE:
          case MYSQL_TYPE_DECIMAL:
          case MYSQL_TYPE_NEWDECIMAL:
            // DECIMAL values are converted to doubles and may lose digits.
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
            break;
          default:
            // max_length is the longest value in the stored result, and the extra byte leaves room
            // for a terminator. A column whose values are all empty still gets a one-byte buffer.
            texts[i].resize(fields[i].max_length + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[i].data();
            b.buffer_length = texts[i].size();
        }
      }
    }

    Json row(MYSQL_RES* meta) const {
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      Json row = Json::object();
      for (std::size_t i = 0; i < binds.size(); ++i) {
        // operator[] creates the key first, so a NULL cell leaves it holding JSON null.
        Json& out = row[fields[i].name];
        if (nulls[i]) continue;
        if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
          out = binds[i].is_unsigned ? Json(static_cast<std::uint64_t>(ints[i])) : Json(ints[i]);
        } else if (binds[i].buffer_type == MYSQL_TYPE_DOUBLE) {
          out = doubles[i];
        } else {
          // lengths[i] is the value's real byte length, while the buffer may be longer.
          out = texts[i].substr(0, lengths[i]);
        }
      }
      return row;
    }
  };

  MYSQL* conn_;
  std::string database_;
};

}  // namespace

Result<std::unique_ptr<Connection>> open_sqlite() {
  sqlite3* handle = nullptr;
  // sqlite3_open can return a handle even when it fails, so the handle is closed here.
  if (sqlite3_open(":memory:", &handle) != SQLITE_OK) {
    sqlite3_close(handle);
    return fail("sqlite3_open failed");
  }
  // The function takes two arguments and is marked deterministic, so SQLite may reuse a result
  // within a statement.
  sqlite3_create_function(handle, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlite_regexp, nullptr,
                          nullptr);
  return std::unique_ptr<Connection>(new Sqlite(handle));
}

Result<std::unique_ptr<Connection>> open_postgres(const servers::Endpoints& ep, const std::string& database) {
  // The admin connection goes to the postgres maintenance database, which creates the test
  // database and later drops it.
  auto admin = pg_connect(pg_conninfo(ep, "postgres"));
  if (!admin) return failure_of(admin);
  if (auto ok = pg_exec(*admin, "CREATE DATABASE \"" + database + "\""); !ok) {
    PQfinish(*admin);
    return failure_of(ok);
  }
  auto conn = pg_connect(pg_conninfo(ep, database));
  if (!conn) {
    (void)pg_exec(*admin, "DROP DATABASE IF EXISTS \"" + database + "\"");
    PQfinish(*admin);
    return failure_of(conn);
  }
  // Ownership of both handles passes to Postgres, whose destructor closes them both.
  return std::unique_ptr<Connection>(new Postgres(*admin, *conn, database));
}

Result<std::unique_ptr<Connection>> open_mariadb(const servers::Endpoints& ep, const std::string& database) {
  MYSQL* conn = mysql_init(nullptr);
  // utf8mb4 makes the connection exchange full four-byte UTF-8.
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The connection goes through the endpoint's Unix socket as root with an empty password and no
  // default database.
  if (!mysql_real_connect(conn, nullptr, "root", "", nullptr, 0, ep.my_socket.c_str(), 0)) {
    std::string message = mysql_error(conn);
    mysql_close(conn);
    return fail("MariaDB connection failed: " + message);
  }
  // The wrapper is created before CREATE DATABASE, so any later failure destroys it and drops the
  // database, if it exists, before closing the connection.
  auto db = std::make_unique<MariaDb>(conn, database);
  // utf8mb4_bin compares strings byte for byte, so letter case and trailing spaces count.
  if (auto ok = db->exec("CREATE DATABASE `" + database + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"); !ok) {
    return failure_of(ok);
  }
  // If USE fails, db is destroyed on return, which drops the new database.
  if (mysql_select_db(conn, database.c_str()) != 0) return fail(std::string("USE failed: ") + mysql_error(conn));
  return std::unique_ptr<Connection>(std::move(db));
}

}  // namespace quarnel::sql::db
