// The quillad program as a test peer: a fresh server folder with its own
// self-signed certificate (quillad crt ensure), the database account
// kxserver with a password known to the test (quillad init, bcrypt hash),
// serving TLS on 127.0.0.1 at a port the system picks, which the test reads
// from the server's log. Stopped with SIGINT and reaped when the object
// goes; a test process that dies takes the server with it.
//
// Thread-safety: one owner.
#pragma once

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace kxtest {

class QuilladProcess {
 public:
  // tune: extra YAML lines appended to the configuration.
  explicit QuilladProcess(std::string password, std::string extraConfig = "")
      : password_(std::move(password)) {
    const std::string d = dir_.path();
    dir_.Write("cfg.yaml",
               "metadataPath: " + d + "/meta\n" + "databasePath: " + d + "/dbs\n" +
                   "listenAddress: 127.0.0.1:0\n" + "tlsEnabled: true\n" + "tlsCertFile: " + d +
                   "/certs/server.crt\n" + "tlsKeyFile: " + d + "/certs/server.key\n" +
                   "logConfig:\n  logLevel: debug\n  logOutput: stdout\n" + extraConfig);
    if (Run({"crt", "ensure", "-c", dir_.Path("cfg.yaml")}, "crt.out") != 0) {
      why_ = "quillad crt ensure failed: " + Slurp("crt.out");
      return;
    }
    dir_.Write("init.yaml", "metadataPath: " + d + "/meta\nusers:\n  - _id: kxserver\n" +
                                "    password: '" + Bcrypt(password_) + "'\n    role: admin\n");
    if (Run({"init", "-i", dir_.Path("init.yaml")}, "init.out") != 0) {
      why_ = "quillad init failed: " + Slurp("init.out");
      return;
    }
    pid_ = Spawn({"serve", "-c", dir_.Path("cfg.yaml")}, "serve.out");
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string log = Slurp("serve.out");
      if (std::regex_search(log, m, listening)) {
        port_ = std::stoi(m[1]);
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "quillad serve did not report its address: " + Slurp("serve.out");
  }

  ~QuilladProcess() { Stop(); }
  QuilladProcess(const QuilladProcess&) = delete;
  QuilladProcess& operator=(const QuilladProcess&) = delete;

  // Empty when the server runs; else what went wrong.
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  std::string BaseURI() const { return "quilladbs://127.0.0.1:" + std::to_string(port_); }
  std::string CAFile() const { return dir_.Path("certs/server.crt"); }
  // The URI with the kxserver credential.
  std::string URI() const {
    return "quilladbs://kxserver:" + password_ + "@127.0.0.1:" + std::to_string(port_) +
           "?tlsCA=" + CAFile() + "&timeout=20s";
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::string Bcrypt(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!::crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) return "";
    struct crypt_data data {};
    const char* h = ::crypt_r(password.c_str(), salt, &data);
    return h ? h : "";
  }

  std::string Slurp(const std::string& name) const {
    std::ifstream in(dir_.Path(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Everything the child needs is made before fork: the test process runs
  // other threads, so the child calls only async-signal-safe functions.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& out) const {
    std::vector<std::string> argv{KX_QUILLAD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"KX_DATA_DIR=" + dir_.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("KX_DATA_DIR=") && !v.starts_with("KX_CONTAINER_MODE="))
        env.emplace_back(v);
    }
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string outPath = dir_.Path(out);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }

  int Run(const std::vector<std::string>& args, const std::string& out) const {
    pid_t pid = Spawn(args, out);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  platform::testing::TempDir dir_{"quillad"};
  std::string password_;
  std::string why_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kxtest
