// Throwaway database servers for the real-server tests: a PostgreSQL and a MariaDB instance started in
// a fresh temporary directory on unix sockets only, and stopped (directory removed) afterwards. The
// running servers are described in a small state file, so one process can start them and others use
// and stop them.
#pragma once

#include <string>

#include "types.hpp"

namespace quarnel::sql::servers {

struct Endpoints {
  std::string root;        // the temporary directory holding data and sockets
  std::string pg_socket_dir;
  int pg_port = 5432;
  std::string pg_data;
  std::string pg_user_name;  // the account the PostgreSQL server runs as ("" for the current one)
  std::string my_socket;
  int my_pid = 0;

  Json to_json() const;
  static Result<Endpoints> from_json(const Json& value);
};

// Starts both servers; a server that does not come up is an error (with its log), never a skip.
Result<Endpoints> start();
Status stop(const Endpoints& endpoints);

Status write_state(const std::string& path, const Endpoints& endpoints);
Result<Endpoints> read_state(const std::string& path);

}  // namespace quarnel::sql::servers
