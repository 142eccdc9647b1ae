// A real database server for tests and benchmarks: the Server object on
// 127.0.0.1 with an OS-chosen port and TLS (a throwaway CA and leaf
// certificate), in its own temporary folder, with the users "admin"/"pw"
// (admin) and "reader"/"pw" (read-only). Header-only so that tests of other
// components and the benchmarks can start one.
//
// Thread-safety: one owner; the server itself is safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/testing/temp_dir.h"
#include "platform/testing/test_cert.h"
#include "quillasrv/server/bcrypt.h"
#include "quillasrv/server/server.h"
#include "quillasrv/server/users.h"

namespace quillasrv::server::testing {

class LiveServer {
 public:
  // Starts a server; tune may change the configuration first. Null (with
  // *why set) on failure.
  static std::unique_ptr<LiveServer> Start(std::string* why = nullptr,
                                           const std::function<void(ServerConfig&)>& tune = {}) {
    std::unique_ptr<LiveServer> s(new LiveServer());
    auto fail = [&](const std::string& m) -> std::unique_ptr<LiveServer> {
      if (why) *why = m;
      return nullptr;
    };
    auto ca = platform::testing::MakeTestCert("live test ca", {}, true);
    auto leaf =
        platform::testing::MakeTestCert("localhost", {"DNS:localhost", "IP:127.0.0.1"}, false, &ca);
    s->caPEM_ = ca.certPEM;
    s->caFile_ = s->dir_.Write("ca.pem", ca.certPEM);

    ServerConfig cfg;
    cfg.metadataPath = s->dir_.Path("meta");
    cfg.databasePath = s->dir_.Path("dbs");
    cfg.listenAddress = "127.0.0.1:0";
    cfg.tlsEnabled = true;
    cfg.tlsCertFile = s->dir_.Write("cert.pem", leaf.certPEM);
    cfg.tlsKeyFile = s->dir_.Write("key.pem", leaf.keyPEM);
    if (tune) tune(cfg);

    std::vector<ServerUser> users(2);
    users[0].ID = "admin";
    users[0].Role = std::string(kRoleAdmin);
    users[1].ID = "reader";
    users[1].Role = std::string(kRoleReadOnly);
    for (auto& u : users) {
      auto h = BcryptHash("pw", 4);
      if (!h) return fail(h.error().Message());
      u.Password = *h;
    }
    InitUsersObject o{cfg.metadataPath, users};
    if (auto st = o.SanitizeAndValidate(); !st) return fail(st.error().Message());
    if (auto st = InitUsers(o, false); !st) return fail(st.error().Message());
    auto srv = Server::New(cfg);
    if (!srv) return fail(srv.error().Message());
    s->srv_ = std::move(*srv);
    if (auto st = s->srv_->Start(); !st) return fail(st.error().Message());
    return s;
  }

  ~LiveServer() {
    if (srv_) {
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(10));
      (void)srv_->Stop(ctx);  // Stop always succeeds; it reports nothing to act on
      cancel();
      srv_.reset();
    }
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  Server& server() { return *srv_; }
  std::string Address() const { return srv_->ListenAddress(); }
  const std::string& CAFile() const { return caFile_; }
  // The PEM of the CA that signed the server's certificate.
  const std::string& CAPEM() const { return caPEM_; }
  // A client URI for a user (extra: further query parameters, "&a=b").
  std::string URI(const std::string& user = "admin", const std::string& extra = "") const {
    return "quilladbs://" + user + ":pw@" + Address() + "?tlsCA=" + caFile_ + "&timeout=10s" +
           extra;
  }

 private:
  LiveServer() = default;
  platform::testing::TempDir dir_{"live"};  // removed after the server has stopped
  std::string caFile_;
  std::string caPEM_;
  std::unique_ptr<Server> srv_;
};

}  // namespace quillasrv::server::testing
