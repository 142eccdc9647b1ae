// Runs the database server and its web console together from a
// configuration file, the way the server program starts them, and prints
// "CONSOLE <address>" once both listen. Ends on SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>

#include "quillasrv/console/console.h"
#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/server.h"
#include "quillasrv/server/users.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: console_server <config file>\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cfg = quillasrv::server::ConfigFromFile(argv[1]);
  if (!cfg) {
    std::cerr << cfg.error().Message() << "\n";
    return 1;
  }
  // Further arguments "user:role:password" make a fresh metadata database.
  if (argc > 2) {
    quillasrv::server::InitUsersObject o;
    o.MetadataPath = cfg->metadataPath;
    for (int i = 2; i < argc; ++i) {
      std::string a = argv[i];
      size_t c1 = a.find(':'), c2 = a.find(':', c1 + 1);
      auto hash = quillasrv::server::BcryptHash(a.substr(c2 + 1), 4);
      if (!hash) return 1;
      o.Users.push_back({a.substr(0, c1), *hash, a.substr(c1 + 1, c2 - c1 - 1)});
    }
    if (auto st = o.SanitizeAndValidate(); !st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
    if (auto st = quillasrv::server::InitUsers(o, false); !st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
  }
  auto srv = quillasrv::server::Server::New(*cfg);
  if (!srv) {
    std::cerr << srv.error().Message() << "\n";
    return 1;
  }
  if (auto st = (*srv)->Start(); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  auto backend = quillasrv::console::NewServerBackend(**srv);
  if (!backend) {
    std::cerr << backend.error().Message() << "\n";
    return 1;
  }
  auto console = quillasrv::console::New(std::move(*backend));
  if (!console) {
    std::cerr << "failed to initialize web server: " << console.error().Message() << "\n";
    return 1;
  }
  if (auto st = (*console)->Start(); !st) {
    std::cerr << "server startup error: " << st.error().Message() << "\n";
    return 1;
  }
  std::cout << "CONSOLE " << (*console)->ListenAddress() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (*console)->Stop();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(28));
  (void)(*srv)->Stop(ctx);  // always succeeds
  cancel();
  return 0;
}
