// Starts or stops the test database servers for a CTest run: `quarnel_db_servers start STATE` writes
// the servers' description to STATE; `quarnel_db_servers stop STATE` stops them and removes their
// directory. A server that cannot start makes `start` fail, and every test that needs it with it.
#include <cstdio>
#include <string>

#include "servers.hpp"

int main(int argc, char** argv) {
  using namespace quarnel::sql::servers;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop STATE_FILE\n", argv[0]);
    return 2;
  }
  std::string command = argv[1];
  std::string state = argv[2];
  if (command == "start") {
    auto ep = start();
    if (!ep) {
      std::fprintf(stderr, "%s\n", ep.error().c_str());
      return 1;
    }
    if (auto ok = write_state(state, *ep); !ok) {
      (void)stop(*ep);
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    std::printf("servers running under %s\n", ep->root.c_str());
    return 0;
  }
  if (command == "stop") {
    auto ep = read_state(state);
    if (!ep) {
      std::fprintf(stderr, "%s\n", ep.error().c_str());
      return 1;
    }
    std::remove(state.c_str());
    if (auto ok = stop(*ep); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
