/*
 * Starts a throwaway PostgreSQL and a MariaDB in one fresh temporary directory, reachable only
 * over unix sockets, and records their paths, port and MariaDB pid in an Endpoints value.
 * PostgreSQL is set up with initdb and started through pg_ctl; MariaDB is set up with its install
 * tool, then forked as a daemon and polled until it accepts a connection. MariaDB is only started
 * once PostgreSQL is up, and any failed start tears down whatever did start. stop works from
 * Endpoints alone, so a process that read them back from the JSON state file can shut both servers
 * down and remove the directory.
 */
#include "servers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <mariadb/mysql.h>

namespace quarnel::sql::servers {
namespace fs = std::filesystem;
namespace {

// PostgreSQL refuses to run as root; as root its processes run as "nobody".
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// Yields nothing unless the effective user is root and a "nobody" account exists; with nothing,
// the PostgreSQL tools run as the current user.
std::optional<Account> pg_account() {
  if (geteuid() != 0) return std::nullopt;
  const passwd* pw = getpwnam("nobody");
  if (!pw) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid, "nobody"};
}

// Keeps the last 2000 characters for error messages; a missing file gives an empty string.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Forks `argv` with stdin from /dev/null and stdout/stderr appended to `log`, in a session of its own
// (so a server outlives the process that started it), as `as` when given.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& log, const std::optional<Account>& as) {
  pid_t pid = fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Exit codes 126, 125 and 127 tell apart failing to open the files, failing to drop privileges
    // and failing to exec, and run reports the resulting status.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Supplementary groups and the gid are dropped before setuid, since once the uid is no longer
    // root the process can no longer change its groups.
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) _exit(125);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must already be a path.
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Blocks until the child ends; only a normal exit with status 0 counts as success, and the message
// otherwise carries the raw wait status and the end of the log.
Status run(const std::vector<std::string>& argv, const std::string& log, const std::optional<Account>& as = {}) {
  auto pid = spawn(argv, log, as);
  if (!pid) return failure_of(pid);
  int status = 0;
  waitpid(*pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(argv[0] + " failed (status " + std::to_string(status) + "):\n" + tail(log));
}

// Tries each name in turn against the given dirs and then each PATH entry, so an earlier name wins
// over a later one anywhere: for {"mariadbd", "mysqld"} every directory is checked for mariadbd
// before any for mysqld. With no executable match, the first name is returned unchanged.
std::string find_program(std::initializer_list<const char*> names, std::initializer_list<std::string> dirs) {
  std::vector<std::string> search(dirs);
  if (const char* path = std::getenv("PATH")) {
    std::stringstream parts(path);
    for (std::string dir; std::getline(parts, dir, ':');) search.push_back(dir);
  }
  for (const char* name : names) {
    for (const auto& dir : search) {
      fs::path candidate = fs::path(dir) / name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return *names.begin();
}

// The newest installed server under /usr/lib/postgresql/<version>/bin, or $QUARNEL_PG_BINDIR.
std::string pg_bindir() {
  if (const char* dir = std::getenv("QUARNEL_PG_BINDIR")) return dir;
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // atoi turns "16" into 16 and a non-numeric name into 0; if the directory cannot be read, ec
    // is set, the loop runs zero times and the result is empty.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "initdb")) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

std::string pg_program(const char* name) {
  std::string dir = pg_bindir();
  // An empty bindir falls back to a search of PATH.
  if (!dir.empty()) return (fs::path(dir) / name).string();
  return find_program({name}, {});
}

Status start_postgres(Endpoints& ep) {
  auto account = pg_account();
  fs::path dir = fs::path(ep.root) / "pg";
  fs::create_directories(dir);
  // The data directory's parent must belong to the account the server runs as.
  if (account && chown(dir.c_str(), account->uid, account->gid) != 0) return fail("chown of the PostgreSQL directory failed");
  ep.pg_socket_dir = dir;
  ep.pg_data = dir / "data";
  ep.pg_user_name = account ? account->name : "";
  // The tools' output goes to files this process opens; the server writes its own log as its user.
  if (auto ok = run({pg_program("initdb"), "-D", ep.pg_data, "-U", "postgres", "--auth=trust", "--encoding=UTF8",
                     "--locale=C", "--no-sync"},
                    (dir / "initdb.log").string(), account);
      !ok) {
    return ok;
  }
  // An empty listen_addresses leaves the server with no TCP listener, only the socket in
  // pg_socket_dir.
  std::string options = "-k " + ep.pg_socket_dir + " -c listen_addresses= -p " + std::to_string(ep.pg_port) +
                        " -c fsync=off -c full_page_writes=off";
  std::string server_log = (dir / "server.log").string();
  auto started = run({pg_program("pg_ctl"), "-D", ep.pg_data, "-l", server_log, "-w", "-t", "120", "-o", options,
                      "start"},
                     (dir / "pg_ctl.log").string(), account);
  // pg_ctl's own log rarely says why startup failed, so the server log's tail is appended.
  if (!started) return fail(started.error() + "\n" + tail(server_log));
  return {};
}

bool mariadb_answers(const std::string& socket) {
  MYSQL* conn = mysql_init(nullptr);
  // Connects as root with an empty password over the socket only, then closes at once; only
  // whether the connection succeeded matters.
  bool ok = mysql_real_connect(conn, nullptr, "root", "", nullptr, 0, socket.c_str(), 0) != nullptr;
  mysql_close(conn);
  return ok;
}

Status start_mariadb(Endpoints& ep) {
  fs::path dir = fs::path(ep.root) / "mariadb";
  fs::create_directories(dir);
  std::string data = (dir / "data").string();
  std::string log = (dir / "server.log").string();
  ep.my_socket = (dir / "mysqld.sock").string();
  bool root = geteuid() == 0;
  std::vector<std::string> install{find_program({"mariadb-install-db", "mysql_install_db"}, {"/usr/bin"}),
                                   "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                                   "--skip-test-db"};
  if (root) install.push_back("--user=root");
  if (auto ok = run(install, log); !ok) return ok;
  std::vector<std::string> server{find_program({"mariadbd", "mysqld"}, {"/usr/sbin"}), "--no-defaults",
                                  "--datadir=" + data, "--socket=" + ep.my_socket, "--skip-networking",
                                  "--pid-file=" + (dir / "mysqld.pid").string(), "--log-error=" + log,
                                  "--character-set-server=utf8mb4", "--collation-server=utf8mb4_bin",
                                  "--innodb-flush-log-at-trx-commit=0", "--innodb-buffer-pool-size=64M"};
  if (root) server.push_back("--user=root");
  // Spawned rather than run because the daemon stays in the foreground; its pid is kept so
  // stop_mariadb can signal it.
  auto pid = spawn(server, log, std::nullopt);
  if (!pid) return failure_of(pid);
  ep.my_pid = *pid;
  // Polls every 100 ms, at most 600 times (60 s), succeeding once the socket exists and accepts a
  // login; a WNOHANG wait notices a daemon that died during startup.
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(ep.my_socket) && mariadb_answers(ep.my_socket)) return {};
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) == *pid) return fail("mariadbd exited while starting:\n" + tail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("mariadbd did not answer within 60 s:\n" + tail(log));
}

// Counts a process as stopped if this process reaps it, if signal 0 cannot reach it, or if /proc
// shows it as a zombie.
bool gone(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return true;
  if (kill(pid, 0) != 0) return true;
  // A process that another parent has not reaped yet has stopped all the same.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows ") " after the command name, which may itself contain ')', hence the
  // last one: in "123 (mariadbd) Z 1 ..." the character two past ')' is 'Z'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

Status stop_mariadb(const Endpoints& ep) {
  // A pid of 0 or less means MariaDB was never started.
  if (ep.my_pid <= 0 || gone(ep.my_pid)) return {};
  kill(ep.my_pid, SIGTERM);
  // SIGTERM gets up to 300 polls of 100 ms (30 s) before SIGKILL.
  for (int i = 0; i < 300 && !gone(ep.my_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (gone(ep.my_pid)) return {};
  kill(ep.my_pid, SIGKILL);
  return fail("mariadbd did not stop within 30 s and was killed");
}

}  // namespace

Json Endpoints::to_json() const {
  return Json{{"root", root},         {"pgSocketDir", pg_socket_dir}, {"pgPort", pg_port}, {"pgData", pg_data},
              {"pgUser", pg_user_name}, {"mySocket", my_socket},      {"myPid", my_pid}};
}

Result<Endpoints> Endpoints::from_json(const Json& v) {
  if (!v.is_object()) return fail("server state is not an object");
  Endpoints ep;
  // Missing keys take defaults and only an empty root is refused; {"root": "/x"} yields port 5432
  // and pid 0, so stop then skips MariaDB.
  ep.root = v.value("root", "");
  ep.pg_socket_dir = v.value("pgSocketDir", "");
  ep.pg_port = v.value("pgPort", 5432);
  ep.pg_data = v.value("pgData", "");
  ep.pg_user_name = v.value("pgUser", "");
  ep.my_socket = v.value("mySocket", "");
  ep.my_pid = v.value("myPid", 0);
  if (ep.root.empty()) return fail("server state names no directory");
  return ep;
}

Result<Endpoints> start() {
  fs::path tmp = fs::temp_directory_path();
  std::string pattern = (tmp / "quarnel-db-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of pattern in place and creates the directory for this user only.
  if (!mkdtemp(pattern.data())) return fail("mkdtemp failed");
  Endpoints ep;
  ep.root = pattern;
  // Widened so the "nobody" account can pass through the root into its own PostgreSQL directory.
  chmod(ep.root.c_str(), 0755);
  auto pg = start_postgres(ep);
  // MariaDB is skipped after a PostgreSQL failure, and the default Status then counts as success.
  auto my = pg ? start_mariadb(ep) : Status{};
  if (pg && my) return ep;
  (void)stop(ep);
  return fail(pg ? "MariaDB did not start: " + my.error() : "PostgreSQL did not start: " + pg.error());
}

Status stop(const Endpoints& ep) {
  std::string errors;
  // pg_ctl stop is only attempted when postmaster.pid is present in the data directory.
  if (!ep.pg_data.empty() && fs::exists(fs::path(ep.pg_data) / "postmaster.pid")) {
    auto account = pg_account();
    std::string log = (fs::path(ep.pg_socket_dir) / "pg_ctl.log").string();
    if (auto ok = run({pg_program("pg_ctl"), "-D", ep.pg_data, "-m", "fast", "-w", "-t", "60", "stop"}, log, account);
        !ok) {
      errors += ok.error();
    }
  }
  // MariaDB is stopped and the directory removed even after a PostgreSQL error; both errors are
  // joined.
  if (auto ok = stop_mariadb(ep); !ok) errors += ok.error();
  std::error_code ec;
  fs::remove_all(ep.root, ec);
  if (!errors.empty()) return fail(errors);
  return {};
}

Status write_state(const std::string& path, const Endpoints& ep) {
  std::ofstream out(path, std::ios::trunc);
  out << ep.to_json().dump();
  if (!out) return fail("cannot write " + path);
  return {};
}

Result<Endpoints> read_state(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("no server state at " + path);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad text, which from_json then rejects
  // as not an object.
  Json v = Json::parse(text.str(), nullptr, false);
  return Endpoints::from_json(v);
}

}  // namespace quarnel::sql::servers
