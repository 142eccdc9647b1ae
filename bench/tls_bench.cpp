// TLS server cost of platform/tls against a bare OpenSSL server on the
// same machine: full handshakes per second (ECDSA P-256, TLS 1.3, a fresh
// session each time) and bulk receive throughput. The client is bare
// OpenSSL on a blocking socket in both runs; only the server side differs.
//
// Usage: tls_bench [seconds-per-round]   (default 1; three rounds, best kept)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/testing/test_cert.h"
#include "platform/tls.h"
#include "platform/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::TestCert;

constexpr size_t kBulkBytes = 256u << 20;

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

SSL_CTX* ClientCtx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// One client handshake: connect, handshake, wait for the server's byte.
void ClientHandshake(SSL_CTX* ctx, uint16_t port) {
  platform::UniqueFd fd = ConnectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.Get());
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

void ClientBulk(SSL_CTX* ctx, uint16_t port) {
  platform::UniqueFd fd = ConnectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.Get());
  if (SSL_connect(ssl) != 1) std::exit(1);
  std::vector<char> buf(64 * 1024, 'x');
  for (size_t sent = 0; sent < kBulkBytes; sent += buf.size()) {
    if (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) <= 0) std::exit(1);
  }
  char b;
  SSL_read(ssl, &b, 1);  // the server's acknowledgement of the last byte
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// A server: serve(kind) handles one connection; kind 0 handshake, 1 bulk.
struct Server {
  uint16_t port = 0;
  std::function<void(int kind)> serveOne;
};

// Runs the client side `rounds` times against a server serving on its own
// thread; returns the best rate (handshakes/s, or MB/s for bulk).
double Measure(Server& s, int kind, double seconds, int rounds) {
  SSL_CTX* cctx = ClientCtx();
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    // The server stops after `target` connections; 0 while unknown.
    std::atomic<long> target{kind == 0 ? 0 : 1};
    std::thread srv([&] {
      long served = 0;
      for (;;) {
        s.serveOne(kind);
        ++served;
        long t = target.load();
        if (t != 0 && served >= t) break;
      }
    });
    double rate;
    auto t0 = Clock::now();
    if (kind == 0) {
      auto end = t0 + std::chrono::duration<double>(seconds);
      long n = 0;
      while (Clock::now() < end) {
        ClientHandshake(cctx, s.port);
        ++n;
      }
      rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
      target.store(n + 1);
      ClientHandshake(cctx, s.port);  // the last one, after which the server stops
    } else {
      ClientBulk(cctx, s.port);
      rate = kBulkBytes / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    srv.join();
    best = std::max(best, rate);
  }
  SSL_CTX_free(cctx);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = 3;
  TestCert cert = platform::testing::MakeTestCert("bench.test", {"DNS:bench.test"});

  // Ours: TCP listener, TLS listener, handshake on first use.
  auto pair = platform::X509KeyPair(cert.certPEM, cert.keyPEM);
  auto cfg = std::make_shared<platform::TLSConfig>();
  cfg->Certificates = {*pair};
  cfg->NextProtos = {"http/1.1"};
  auto ln = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
  if (!ln) return 1;
  auto tln = platform::TLSListen(std::move(*ln), cfg);
  Server ours;
  ours.port =
      static_cast<uint16_t>(std::stoi(platform::SplitHostPort(tln->Addr().String())->second));
  ours.serveOne = [&](int kind) {
    auto c = tln->Accept();
    if (!c) std::exit(1);
    if (kind == 0) {
      (void)platform::WriteString(**c, "k");  // a lost byte stops the client
    } else {
      std::vector<std::byte> buf(64 * 1024);
      size_t got = 0;
      while (got < kBulkBytes) {
        auto r = (*c)->Read(buf);
        if (!r) break;
        got += *r;
      }
      (void)platform::WriteString(**c, "k");  // a lost byte stops the client
    }
    std::byte b[1];
    (void)(*c)->Read(b);  // the client's close_notify
    (void)(*c)->Close();  // the exchange is over; a failed close changes no figure
  };

  // Bare OpenSSL: blocking accept, SSL_set_fd.
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  {
    BIO* cb = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(sctx, x);
    SSL_CTX_use_PrivateKey(sctx, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }
  platform::UniqueFd lfd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd.Get(), 128);
  socklen_t len = sizeof a;
  getsockname(lfd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  Server bare;
  bare.port = ntohs(a.sin_port);
  bare.serveOne = [&](int kind) {
    platform::UniqueFd fd(accept(lfd.Get(), nullptr, nullptr));
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd.Get());
    if (SSL_accept(ssl) == 1) {
      if (kind == 1) {
        std::vector<char> buf(64 * 1024);
        size_t got = 0;
        while (got < kBulkBytes) {
          int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      }
      SSL_write(ssl, "k", 1);
      char b;
      SSL_read(ssl, &b, 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  };

  double hsOurs = Measure(ours, 0, seconds, rounds);
  double hsBare = Measure(bare, 0, seconds, rounds);
  double bulkOurs = Measure(ours, 1, seconds, rounds);
  double bulkBare = Measure(bare, 1, seconds, rounds);
  std::printf("handshakes/s   ours %.0f   openssl %.0f\n", hsOurs, hsBare);
  std::printf("bulk read MB/s ours %.0f   openssl %.0f\n", bulkOurs, bulkBare);
  std::printf("RATIO tls_handshakes ours/openssl = %.3f\n", hsOurs / hsBare);
  std::printf("RATIO tls_bulk_read ours/openssl = %.3f\n", bulkOurs / bulkBare);
  SSL_CTX_free(sctx);
  return 0;
}
