// TLS handshakes per second through the whole guarded listener chain, as the
// servers build it (TCP, write-progress, connection limit, ClientHello peek
// with replay, TLS, handshake-bound), against a bare OpenSSL accept loop on
// the same machine in the same run. Each connection is a fresh full
// handshake (ECDSA P-256, TLS 1.3) with one byte of application data from
// the server; the client is bare OpenSSL in both runs, so only the server
// side differs. Two shapes: one client at a time with the server handling
// connections inline, and several clients at once with one server thread
// per connection (the system's model; the bare server gets the same).
//
// Usage: kitbag_listeners_bench [seconds-per-server-and-shape] [parallel-clients]
//        (defaults 4 and 4; taken in alternating slices of 0.25s)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/deadline_conns.h"
#include "kitbag/limit_listener.h"
#include "kitbag/peek_listener.h"
#include "platform/net.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

platform::UniqueFd ConnectTo(uint16_t port) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One client connection: full handshake, the server's byte, close_notify.
void ClientOnce(SSL_CTX* ctx, uint16_t port) {
  platform::UniqueFd fd = ConnectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.Get());
  SSL_set_tlsext_host_name(ssl, "bench.test");
  if (SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  char b;
  if (SSL_read(ssl, &b, 1) != 1) {
    std::fprintf(stderr, "client read failed\n");
    std::exit(1);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// Handshakes completed by `clients` threads in `seconds`, and the time
// taken.
std::pair<long, double> Run(SSL_CTX* cctx, uint16_t port, int clients, double seconds) {
  std::atomic<long> n{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (Clock::now() < end) {
        ClientOnce(cctx, port);
        ++n;
      }
    });
  }
  for (auto& t : ts) t.join();
  return {n.load(), std::chrono::duration<double>(Clock::now() - t0).count()};
}

// A server that runs until Stop: accepts and serves each connection inline
// or on a thread of its own.
class Server {
 public:
  virtual ~Server() = default;
  virtual uint16_t Port() const = 0;
  virtual void Start(bool threadPerConn) = 0;
  virtual void Stop() = 0;
};

// Ours: the guarded chain.
class StackServer final : public Server {
 public:
  explicit StackServer(const platform::TLSCertificate& cert) {
    auto tcp = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
    if (!tcp) std::exit(1);
    port_ =
        static_cast<uint16_t>(std::stoi(platform::SplitHostPort((*tcp)->Addr().String())->second));
    auto wp = kitbag::WriteProgressListener(std::move(*tcp), 15s);
    auto lim = kitbag::LimitListener(std::move(wp),
                                     kitbag::ListenerLimits{.MaxTotal = 4096, .MaxPerIP = 1024});
    kitbag::PeekOptions po;
    po.Timeout = 15s;
    po.Decide = [](const std::optional<kitbag::PeekedHello>& h, std::unique_ptr<platform::Conn>&) {
      // The ACME check the servers make; no bench client offers it.
      return h && !h->Err &&
             std::find(h->SupportedProtos.begin(), h->SupportedProtos.end(), "acme-tls/1") !=
                 h->SupportedProtos.end();
    };
    auto peek = kitbag::PeekListener(std::move(lim), std::move(po));
    auto cfg = std::make_shared<platform::TLSConfig>();
    cfg->Certificates = {cert};
    cfg->NextProtos = {"http/1.1"};
    ln_ = kitbag::HandshakeBoundListener(platform::TLSListen(std::move(peek), cfg), 15s);
  }
  ~StackServer() override { Stop(); }
  uint16_t Port() const override { return port_; }

  void Start(bool threadPerConn) override {
    loop_ = std::thread([this, threadPerConn] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        if (!threadPerConn) {
          Serve(**c);
          continue;
        }
        std::lock_guard lk(mu_);
        workers_.emplace_back([c = std::shared_ptr<platform::Conn>(std::move(*c))] { Serve(*c); });
      }
    });
  }

  void Stop() override {
    if (!loop_.joinable()) return;
    (void)ln_->Close();  // wakes the accept loop, which then ends
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.join();
  }

 private:
  static void Serve(platform::Conn& c) {
    const char k = 'k';
    (void)c.Write(std::as_bytes(std::span(&k, 1)));  // a lost byte fails the client's count
    std::byte b[1];
    (void)c.Read(b);  // the client's close_notify
    (void)c.Close();  // the exchange is over; a failed close changes no figure
  }

  uint16_t port_ = 0;
  std::unique_ptr<platform::Listener> ln_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// The anchor: blocking accept, SSL_set_fd, SSL_accept.
class BareServer final : public Server {
 public:
  explicit BareServer(const platform::testing::TestCert& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    lfd_.Reset(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    setsockopt(lfd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_.Get(), 1024);
    socklen_t len = sizeof a;
    getsockname(lfd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BareServer() override {
    Stop();
    SSL_CTX_free(ctx_);
  }
  uint16_t Port() const override { return port_; }

  void Start(bool threadPerConn) override {
    stop_ = false;
    loop_ = std::thread([this, threadPerConn] {
      for (;;) {
        platform::UniqueFd fd(accept(lfd_.Get(), nullptr, nullptr));
        if (!fd || stop_) return;
        if (!threadPerConn) {
          Serve(fd.Get());
          continue;
        }
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, fd = std::move(fd)] { Serve(fd.Get()); });
      }
    });
  }

  void Stop() override {
    if (!loop_.joinable()) return;
    stop_ = true;
    ConnectTo(port_);  // wakes the blocked accept (and is closed at once)
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

 private:
  void Serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "k", 1);
      char b;
      SSL_read(ssl, &b, 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  platform::UniqueFd lfd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  int parallel = argc > 2 ? std::atoi(argv[2]) : 4;
  const double slice = 0.25;
  const int slices = std::max(1, static_cast<int>(seconds / slice));
  platform::testing::TestCert cert =
      platform::testing::MakeTestCert("bench.test", {"DNS:bench.test"});
  auto pair = platform::X509KeyPair(cert.certPEM, cert.keyPEM);
  if (!pair) return 1;

  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_OFF);

  // The two servers take turns in short slices, so that a change in the
  // machine's load meets both alike; the rates come from the sums. The
  // chain is built afresh for each slice (Stop closes it for good).
  auto measure = [&](int clients, bool threadPerConn) {
    BareServer bare(cert);
    long nOurs = 0, nBare = 0;
    double tOurs = 0, tBare = 0;
    for (int i = 0; i < slices; ++i) {
      StackServer stack(*pair);
      stack.Start(threadPerConn);
      auto [n1, t1] = Run(cctx, stack.Port(), clients, slice);
      stack.Stop();
      bare.Start(threadPerConn);
      auto [n2, t2] = Run(cctx, bare.Port(), clients, slice);
      bare.Stop();
      nOurs += n1;
      tOurs += t1;
      nBare += n2;
      tBare += t2;
    }
    return std::make_pair(nOurs / tOurs, nBare / tBare);
  };
  auto [seqOurs, seqBare] = measure(1, false);
  auto [parOurs, parBare] = measure(parallel, true);
  std::printf("handshakes/s, 1 client, inline serving       stack %.0f   bare openssl %.0f\n",
              seqOurs, seqBare);
  std::printf("handshakes/s, %d clients, thread per conn     stack %.0f   bare openssl %.0f\n",
              parallel, parOurs, parBare);
  std::printf("RATIO tls_handshakes_full_stack_sequential (higher is better) ours/openssl = %.3f\n",
              seqOurs / seqBare);
  std::printf("RATIO tls_handshakes_full_stack_parallel (higher is better) ours/openssl = %.3f\n",
              parOurs / parBare);
  SSL_CTX_free(cctx);
  return 0;
}
