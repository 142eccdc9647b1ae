// c-icap (Debian's ICAP server) as a test and benchmark peer: writes its
// configuration into a folder of the caller's, starts it in the foreground
// in a process group of its own on 127.0.0.1 (a plain and, with a
// certificate, a TLS port), waits until it answers, and stops it by its
// process id. Optionally starts clamd with a one-signature database (the
// EICAR test file only) for c-icap's virus_scan service.
//
// Services: "echo" (c-icap's echo), "avscan" (virus_scan over clamd, when
// clamd runs) and "svc", an alias of whichever the settings name.
//
// Thread-safety: none; one test drives it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace kxtest {

// The first of the candidates that exists and is executable; empty if none.
inline std::string FindTool(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return {};
}
inline std::string CIcapBinary() { return FindTool({"/usr/bin/c-icap", "/usr/sbin/c-icap"}); }
inline std::string CIcapClientBinary() { return FindTool({"/usr/bin/c-icap-client"}); }
inline std::string ClamdBinary() { return FindTool({"/usr/sbin/clamd", "/usr/bin/clamd"}); }

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  auto ln = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
  if (!ln) return 0;
  std::string a = (*ln)->Addr().String();
  (void)(*ln)->Close();  // the port is handed to the peer
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Starts argv in a new process group with stdout and stderr to logPath.
// The process is killed when the calling thread ends, so that a test that
// dies leaves no server behind; this process adopts the group's orphans so
// that StopGroup can reap them.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) ::_exit(127);
  ::dup2(null, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Ends the process group of pid with sig (SIGKILL after 10 s) and reaps
// every member.
inline void StopGroup(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(-pid, sig);
  for (int i = 0; i < 1000; ++i) {
    pid_t r = ::waitpid(-pid, nullptr, WNOHANG);
    if (r < 0) {  // no member left
      pid = 0;
      return;
    }
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(-pid, nullptr, 0) > 0) {
  }
  pid = 0;
}

inline bool Exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CIcapPeer {
 public:
  struct Settings {
    std::string svcTarget = "echo";  // the service "svc" stands for
    int maxKeepAliveRequests = 100;
    int threads = 20;
    std::string certPath, keyPath;  // both set: a TLS port too
  };

  // dir: a private folder for configuration, sockets and logs.
  explicit CIcapPeer(std::string dir) : dir_(std::move(dir)) {}
  ~CIcapPeer() {
    Stop();
    StopGroup(clamdPid_);
  }
  CIcapPeer(const CIcapPeer&) = delete;
  CIcapPeer& operator=(const CIcapPeer&) = delete;

  // clamd with a database holding only the EICAR signature.
  platform::Status StartClamd() {
    std::string clamd = ClamdBinary();
    if (clamd.empty()) return platform::Fail(platform::errors::New("clamd is not installed"));
    std::filesystem::create_directories(dir_ + "/db");
    std::ofstream(dir_ + "/db/eicar.hdb")
        << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
    std::ofstream(dir_ + "/clamd.conf") << "DatabaseDirectory " << dir_ << "/db\n"
                                        << "LocalSocket " << Socket() << "\n"
                                        << "Foreground yes\nTemporaryDirectory " << dir_ << "\n"
                                        << "LogFile " << dir_ << "/clamd.log\n";
    clamdPid_ = Spawn({clamd, "-c", dir_ + "/clamd.conf"}, dir_ + "/clamd.out");
    if (clamdPid_ <= 0) return platform::Fail(platform::errors::New("cannot start clamd"));
    for (int i = 0; i < 3000; ++i) {  // up to 30 s: loading the engine
      if (Exited(clamdPid_)) {
        clamdPid_ = 0;
        return platform::Fail(
            platform::errors::New("clamd exited: " + ReadText(dir_ + "/clamd.out")));
      }
      if (UnixConnects(Socket())) return platform::Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return platform::Fail(platform::errors::New("clamd did not come up"));
  }
  bool HaveClamd() const { return clamdPid_ > 0; }

  // Starts c-icap; the first start picks the ports, later ones reuse them.
  platform::Status Start(const Settings& s) {
    std::string bin = CIcapBinary();
    if (bin.empty()) return platform::Fail(platform::errors::New("c-icap is not installed"));
    bool tls = !s.certPath.empty();
    for (int attempt = 0; attempt < 5; ++attempt) {
      bool pickPorts = port_ == 0 || (attempt > 0 && !restarted_);
      if (pickPorts) {
        port_ = FreePort();
        tlsPort_ = tls ? FreePort() : 0;
      }
      WriteConfig(s, tls);
      pid_ = Spawn({bin, "-N", "-D", "-f", dir_ + "/c-icap.conf"}, dir_ + "/c-icap.out");
      if (pid_ <= 0) return platform::Fail(platform::errors::New("cannot start c-icap"));
      for (int i = 0; i < 1500 && !Exited(pid_); ++i) {  // up to 15 s
        if (TcpConnects(port_) && (!tls || TcpConnects(tlsPort_))) {
          restarted_ = true;
          return platform::Ok();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      StopGroup(pid_);  // exited (a port taken meanwhile) or too slow: try again
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return platform::Fail(
        platform::errors::New("c-icap did not come up: " + ReadText(dir_ + "/c-icap.out")));
  }

  // Stops c-icap at once by its process id (its children with it): a
  // graceful stop would wait for the clients' idle connections to end.
  void Stop() { StopGroup(pid_, SIGKILL); }

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  int TlsPort() const { return tlsPort_; }
  std::string URL(const std::string& service, bool tls = false) const {
    return (tls ? "icaps://127.0.0.1:" + std::to_string(tlsPort_)
                : "icap://127.0.0.1:" + std::to_string(port_)) +
           "/" + service;
  }

 private:
  std::string Socket() const { return dir_ + "/clamd.sock"; }

  void WriteConfig(const Settings& s, bool tls) {
    std::ofstream c(dir_ + "/c-icap.conf");
    c << "PidFile " << dir_ << "/c-icap.pid\n"
      << "CommandsSocket " << dir_ << "/c-icap.ctl\n"
      << "Timeout 300\nMaxKeepAliveRequests " << s.maxKeepAliveRequests << "\n"
      << "KeepAliveTimeout 600\nStartServers 1\nMaxServers 1\n"
      << "MinSpareThreads " << s.threads / 2 << "\nMaxSpareThreads " << s.threads << "\n"
      << "ThreadsPerChild " << s.threads << "\n"
      << "Port 127.0.0.1:" << port_ << "\n";
    if (tls)
      c << "TlsPort 127.0.0.1:" << tlsPort_ << " cert=" << s.certPath << " key=" << s.keyPath
        << "\n";
    c << "TmpDir " << dir_ << "\nDebugLevel 1\n"
      << "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
      << "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
      << "TemplateDir /usr/share/c_icap/templates/\nTemplateDefaultLanguage en\n"
      << "LoadMagicFile /etc/c-icap/c-icap.magic\n"
      << "ServerLog " << dir_ << "/server.log\nAccessLog " << dir_ << "/access.log\n"
      << "Service echo srv_echo.so\n";
    if (HaveClamd())
      c << "Module common clamd_mod.so\nclamd_mod.ClamdSocket " << Socket() << "\n"
        << "Service avscan virus_scan.so\n"
        << "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
        << "virus_scan.DefaultEngine clamd\nvirus_scan.Allow204Responces on\n"
        << "virus_scan.MaxObjectSize 5M\n";
    c << "ServiceAlias svc " << s.svcTarget << "\n";
  }

  static bool TcpConnects(int port) {
    auto [ctx, cancel] =
        platform::WithTimeout(platform::Background(), std::chrono::milliseconds(200));
    auto c = platform::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
    cancel();
    if (!c) return false;
    (void)(*c)->Close();  // a probe only
    return true;
  }
  static bool UnixConnects(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  pid_t pid_ = 0;
  pid_t clamdPid_ = 0;
  int port_ = 0, tlsPort_ = 0;
  bool restarted_ = false;
};

}  // namespace kxtest
