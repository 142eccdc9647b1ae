// The database server as the end-to-end tests drive it.
//   test_server hash <password>                 prints a bcrypt hash
//   test_server init <init-file> [force]        creates the metadata database
//   test_server serve <config> [session-ttl-ms] starts the server, prints
//       "LISTENING <port>" (or "START_FAILED <message>" and exits 1), and
//       stops when its standard input closes or on SIGTERM.
// The session lifetime argument shortens sessions below the configuration's
// one-minute granularity so that a test can watch a token expire.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/server.h"
#include "quillasrv/server/users.h"

namespace srv = quillasrv::server;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: test_server hash|init|serve <arg> [extra]\n";
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "hash") {
    auto h = srv::BcryptHash(argv[2]);
    if (!h) return 1;
    std::cout << *h << std::endl;
    return 0;
  }
  if (cmd == "init") {
    bool force = argc > 3 && std::string(argv[3]) == "force";
    auto st = srv::InitUsersFromFile(argv[2], force);
    if (!st) {
      std::cerr << st.error().Message() << std::endl;
      return 1;
    }
    return 0;
  }
  if (cmd != "serve") return 2;
  auto cfg = srv::ConfigFromFile(argv[2]);
  if (!cfg) {
    std::cout << "START_FAILED " << cfg.error().Message() << std::endl;
    return 1;
  }
  auto s = srv::Server::New(*cfg);
  if (!s) {
    std::cout << "START_FAILED " << s.error().Message() << std::endl;
    return 1;
  }
  if (auto st = (*s)->Start(); !st) {
    std::cout << "START_FAILED " << st.error().Message() << std::endl;
    return 1;
  }
  if (argc > 3) (*s)->Sessions().SetSessionTimeout(std::chrono::milliseconds(std::stoll(argv[3])));
  std::string addr = (*s)->ListenAddress();
  std::cout << "LISTENING " << addr.substr(addr.rfind(':') + 1) << std::endl;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stdinWatch([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    kill(getpid(), SIGTERM);
  });
  stdinWatch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(10));
  (void)(*s)->Stop(ctx);  // always succeeds: failures on the way are logged
  cancel();
  return 0;
}
