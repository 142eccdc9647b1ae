// Authenticated GET of one document through the database server's web
// console (router, request log, rate limits, metrics, CSRF, token check,
// command processor, engine read, JSON answer) with 16 keep-alive
// connections, beside a bare Boost.Beast server (synchronous, one thread per
// connection) answering a fixed body of the same size, in alternating
// rounds; the same client drives both.
//
// usage: console_bench [seconds-per-round=2] [rounds=3] [connections=16]
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "bench/rate.h"
#include "platform/http/testing.h"
#include "platform/net.h"
#include "quillasrv/console/console.h"
#include "quillasrv/server/testing/live_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The bare server: accept loop and one thread per connection, each reading
// requests with Beast and writing the fixed answer.
class BareServer {
 public:
  explicit BareServer(std::string body) : body_(std::move(body)), acceptor_(ctx_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(ctx_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([this, s = std::move(s)]() mutable { Serve(std::move(s)); }).detach();
      }
    });
  }
  ~BareServer() {
    // shutdown wakes the blocked accept; close alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "application/json; charset=UTF-8");
      res.keep_alive(req.keep_alive());
      res.body() = body_;
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec) return;
    }
  }

  std::string body_;
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// One keep-alive client connection.
class Client {
 public:
  Client(const std::string& addr, std::string request) : req_(std::move(request)) {
    auto c = platform::Dial(platform::Background(), "tcp", addr);
    if (!c) {
      std::fprintf(stderr, "dial %s: %s\n", addr.c_str(), c.error().Message().c_str());
      std::exit(1);
    }
    conn_ = std::move(*c);
  }
  // One request; the answer's status, or 0 on a failure.
  int Do() {
    if (!platform::WriteString(*conn_, req_)) return 0;
    bhttp::response_parser<bhttp::string_body> p;
    boost::system::error_code ec;
    Stream s{*conn_};
    bhttp::read(s, buf_, p, ec);
    if (ec) return 0;
    last_ = p.get().body();
    return p.get().result_int();
  }
  const std::string& Last() const { return last_; }

 private:
  struct Stream {
    platform::Conn& c;
    template <class B>
    size_t read_some(const B& b, boost::system::error_code& ec) {
      for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
        asio::mutable_buffer mb = *it;
        if (mb.size() == 0) continue;
        auto r = c.Read(std::span<std::byte>(static_cast<std::byte*>(mb.data()), mb.size()));
        if (!r) {
          ec = asio::error::eof;
          return 0;
        }
        return *r;
      }
      return 0;
    }
    template <class B>
    size_t read_some(const B& b) {
      boost::system::error_code ec;
      return read_some(b, ec);
    }
  };
  std::string req_;
  std::unique_ptr<platform::Conn> conn_;
  beast::flat_buffer buf_;
  std::string last_;
};

double Round(const std::string& addr, const std::string& request, int conns, double seconds) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<Client>(addr, request));
  return kxbench::Rate(conns, seconds, [&](int t, uint64_t) { return clients[t]->Do() == 200; });
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int conns = argc > 3 ? std::atoi(argv[3]) : 16;

  std::string why;
  auto live = quillasrv::server::testing::LiveServer::Start(&why, [](quillasrv::server::ServerConfig& c) {
    quillasrv::server::WebUISettings w = quillasrv::server::NewDefaultWebUISettings();
    w.enabled = true;
    w.listenAddress = "127.0.0.1:0";
    w.globalRateLimit = 1000000000;  // the limiter runs, but never refuses
    w.perIPRateLimit = 1000000000;
    w.maxConnections = 1000;
    w.maxConnectionsPerIP = 1000;
    c.webUISettings = w;
  });
  if (!live) {
    std::fprintf(stderr, "server: %s\n", why.c_str());
    return 1;
  }
  auto backend = quillasrv::console::NewServerBackend(live->server());
  auto console = quillasrv::console::New(std::move(*backend));
  if (!console || !(*console)->Start()) {
    std::fprintf(stderr, "console did not start\n");
    return 1;
  }
  std::string addr = (*console)->ListenAddress();

  // Sign in and store the document, through the console.
  Client setup(addr, "GET / HTTP/1.1\r\nHost: b\r\n\r\n");
  setup.Do();
  std::string csrf(32, 'A');
  std::string cookie = "_csrf=" + csrf;
  auto send = [&](std::string method, std::string path, std::string body, std::string auth) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: b\r\nCookie: " + cookie +
                      "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Type: application/json\r\n" +
                      (auth.empty() ? "" : "Authorization: Bearer " + auth + "\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Client c(addr, req);
    int code = c.Do();
    return std::make_pair(code, c.Last());
  };
  auto login = send("POST", "/api/auth/login", R"({"username":"admin","password":"pw"})", "");
  auto tokenAt = login.second.find("\"token\":\"");
  if (login.first != 200 || tokenAt == std::string::npos) {
    std::fprintf(stderr, "login failed: %d %s\n", login.first, login.second.c_str());
    return 1;
  }
  std::string token = login.second.substr(tokenAt + 9, login.second.find('"', tokenAt + 9) - tokenAt - 9);
  auto made = send("POST", "/api/v1/databases/bench/collections/items/documents",
                   R"({"_id":"doc1","name":"benchmark item","price":42,"tags":["a","b"]})", token);
  if (made.first != 201) {
    std::fprintf(stderr, "create failed: %d %s\n", made.first, made.second.c_str());
    return 1;
  }
  std::string get = "GET /api/v1/databases/bench/collections/items/documents/doc1 HTTP/1.1\r\nHost: b\r\n"
                    "Cookie: " + cookie + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  Client probe(addr, get);
  if (probe.Do() != 200) {
    std::fprintf(stderr, "document read failed: %s\n", probe.Last().c_str());
    return 1;
  }
  BareServer bare(probe.Last());
  std::string bareGet = "GET /doc HTTP/1.1\r\nHost: b\r\nCookie: " + cookie +
                        "\r\nAuthorization: Bearer " + token + "\r\n\r\n";

  double best = 0, bestBare = 0;
  for (int r = 0; r < rounds; ++r) {
    double ours = Round(addr, get, conns, seconds);
    double b = Round(bare.Addr(), bareGet, conns, seconds);
    std::printf("round %d: console %.0f req/s, bare beast %.0f req/s\n", r + 1, ours, b);
    best = std::max(best, ours);
    bestBare = std::max(bestBare, b);
  }
  std::printf("console authenticated GET (%d connections): %.0f req/s\n", conns, best);
  std::printf("bare Boost.Beast fixed body (%d connections): %.0f req/s\n", conns, bestBare);
  std::printf("RATIO authenticated document GET req/s ours/bare-beast (higher is better) = %.3f\n",
              best / bestBare);
  (*console)->Stop();
  return 0;
}
