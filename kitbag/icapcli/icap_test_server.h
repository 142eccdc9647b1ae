// A scripted ICAP server for the client's tests: listens on 127.0.0.1 port
// 0, runs a handler per connection on a thread of its own, and offers the
// handler the ICAP request head, the encapsulated heads and the chunked
// body exactly as they arrived. Test-only; header-only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/icapcli/internal/icapcodec/codec.h"
#include "platform/net.h"
#include "platform/tls.h"

namespace kitbag::icapcli::testing {

// One request as it arrived.
struct Req {
  std::string line;  // "RESPMOD icap://... ICAP/1.0"
  std::string head;  // the ICAP head, line ends included
  Header header;
  std::string encap;  // the encapsulated HTTP heads
  bool hasBody = false;
  std::string Method() const { return line.substr(0, line.find(' ')); }
};

// A chunked body (or preview) as it arrived.
struct Chunks {
  std::string data;
  std::vector<size_t> sizes;  // of each data chunk
  std::string last;           // the closing chunk's line: "0" or "0; ieof"
  bool Ieof() const { return last.find("ieof") != std::string::npos; }
};

class ServerConn {
 public:
  explicit ServerConn(platform::Conn& c) : c_(c), io_(c), br_(io_, 4096) {}
  platform::Conn& Net() { return c_; }

  // The next request; nullopt when the client closed or sent garbage.
  std::optional<Req> Next() {
    using namespace icapcodec;
    Req r;
    auto line = ReadLine(br_, 8192);
    if (!line) return std::nullopt;
    r.line = *line;
    r.head = *line + "\r\n";
    for (;;) {
      auto l = ReadLine(br_, 8192);
      if (!l) return std::nullopt;
      r.head += *l + "\r\n";
      if (l->empty()) break;
      size_t colon = l->find(':');
      r.header.Add(TrimSpace(l->substr(0, colon)), std::string(TrimSpace(l->substr(colon + 1))));
    }
    if (auto enc = r.header.Get("Encapsulated"); !enc.empty()) {
      auto sections = ParseEncapsulated(enc);
      if (!sections) return std::nullopt;
      r.encap.resize(static_cast<size_t>(sections->back().Offset));
      if (!ReadFull(r.encap)) return std::nullopt;
      r.hasBody = sections->back().IsBody();
    }
    return r;
  }

  // Chunks up to and including the closing chunk.
  std::optional<Chunks> Body() {
    using namespace icapcodec;
    Chunks ch;
    for (;;) {
      auto l = ReadLine(br_, 256);
      if (!l) return std::nullopt;
      size_t size = std::stoul(l->substr(0, l->find(';')), nullptr, 16);
      if (size == 0) {
        ch.last = *l;
        auto t = ReadLine(br_, 256);  // the empty trailer
        if (!t) return std::nullopt;
        return ch;
      }
      std::string data(size, '\0');
      if (!ReadFull(data)) return std::nullopt;
      auto end = ReadLine(br_, 2);
      if (!end || !end->empty()) return std::nullopt;
      ch.data += data;
      ch.sizes.push_back(size);
    }
  }

  bool Send(std::string_view s) { return platform::WriteString(c_, s).has_value(); }

  // Reads until the client closes (or the connection fails).
  void Drain() {
    std::byte b[65536];
    while (br_.Read(b)) {
    }
  }

 private:
  bool ReadFull(std::string& s) {
    for (size_t got = 0; got < s.size();) {
      auto n = br_.Read(std::as_writable_bytes(std::span(s.data() + got, s.size() - got)));
      if (!n) return false;
      got += *n;
    }
    return true;
  }
  class IO final : public icapcodec::ByteReader {
   public:
    explicit IO(platform::Conn& c) : c_(c) {}
    platform::Result<size_t> Read(std::span<std::byte> b) override { return c_.Read(b); }

   private:
    platform::Conn& c_;
  };
  platform::Conn& c_;
  IO io_;
  icapcodec::BufReader br_;
};

// "ICAP/1.0 200 OK" to OPTIONS with the given headers and ISTag "t1".
inline std::string OptionsAnswer(const std::string& headers = "Methods: RESPMOD, REQMOD\r\n",
                                 const std::string& istag = "t1") {
  return "ICAP/1.0 200 OK\r\nISTag: \"" + istag + "\"\r\n" + headers +
         "Encapsulated: null-body=0\r\n\r\n";
}

class TestServer {
 public:
  // handler(connection, index of the connection from 0).
  using Handler = std::function<void(ServerConn&, int)>;

  explicit TestServer(Handler handler, std::shared_ptr<const platform::TLSConfig> tls = nullptr)
      : handler_(std::move(handler)) {
    auto ln = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().Message());
    ln_ = std::move(*ln);
    if (tls) ln_ = platform::TLSListen(std::move(ln_), std::move(tls));
    addr_ = ln_->Addr().String();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestServer() { Stop(); }

  std::string Addr() const { return addr_; }
  std::string URL(const std::string& scheme = "icap") const {
    return scheme + "://" + addr_ + "/svc";
  }
  int Accepted() const { return accepted_.load(); }

  void Stop() {
    if (stopped_.exchange(true)) return;
    (void)ln_->Close();  // wakes the accept loop
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto* c : live_) (void)c->Close();  // wakes handlers blocked in reads
    }
    for (auto& t : workers_) t.join();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      int index = accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      if (stopped_) return;
      platform::Conn* raw = c->get();
      live_.push_back(raw);
      workers_.emplace_back([this, index, conn = std::shared_ptr<platform::Conn>(std::move(*c))] {
        ServerConn sc(*conn);
        handler_(sc, index);
        std::lock_guard l(mu_);
        (void)conn->Close();  // the handler is done with it
        std::erase(live_, conn.get());
      });
    }
  }

  Handler handler_;
  std::unique_ptr<platform::Listener> ln_;
  std::string addr_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<platform::Conn*> live_;
  std::vector<std::thread> workers_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace kitbag::icapcli::testing
