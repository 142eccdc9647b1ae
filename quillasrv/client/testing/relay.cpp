#include "quillasrv/client/testing/relay.h"

#include <array>
#include <chrono>

namespace quillasrv::client::testing {

// Two connections and the two tasks copying between them. Either task
// closes both connections when its direction ends, which ends the other.
struct Relay::Link {
  std::unique_ptr<platform::Conn> client, server;
  std::jthread up, down;

  Link(std::unique_ptr<platform::Conn> c, std::unique_ptr<platform::Conn> s)
      : client(std::move(c)), server(std::move(s)) {
    up = std::jthread([this] { Copy(*client, *server); });
    down = std::jthread([this] { Copy(*server, *client); });
  }
  ~Link() {
    Close();
    // up and down are joined here, before the connections go.
    up = {};
    down = {};
  }
  void Close() {
    (void)client->Close();  // closing twice is fine; the relay only ends the link
    (void)server->Close();
  }
  void Copy(platform::Conn& from, platform::Conn& to) {
    std::array<std::byte, 16384> buf;
    while (true) {
      auto n = from.Read(buf);
      if (!n || !to.Write(std::span(buf.data(), *n))) break;
    }
    Close();
  }
};

std::unique_ptr<Relay> Relay::Start() {
  auto l = platform::Listen(platform::Background(), "tcp", "127.0.0.1:0");
  if (!l) return nullptr;
  std::unique_ptr<Relay> r(new Relay());
  r->listener_ = std::move(*l);
  r->address_ = r->listener_->Addr().String();
  r->acceptor_ = std::jthread([p = r.get()] { p->AcceptLoop(); });
  return r;
}

Relay::~Relay() {
  (void)listener_->Close();  // wakes the acceptor, which then ends
  acceptor_ = {};
  CutLinks();
}

void Relay::RelayTo(std::string target) {
  std::lock_guard lk(mu_);
  target_ = std::move(target);
}

void Relay::Refuse() {
  {
    std::lock_guard lk(mu_);
    target_.clear();
  }
  CutLinks();
}

void Relay::CutLinks() {
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard lk(mu_);
    links.swap(links_);
  }
  links.clear();  // each link closes its connections and joins its tasks
}

void Relay::AcceptLoop() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) return;  // closed
    std::string target;
    {
      std::lock_guard lk(mu_);
      target = target_;
    }
    std::unique_ptr<platform::Conn> server;
    if (!target.empty()) {
      auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(5));
      if (auto s = platform::Dial(ctx, "tcp", target)) server = std::move(*s);
      cancel();
    }
    if (!server) {
      ++refused_;
      (void)(*conn)->Close();  // the refusal: the client sees the connection end
      continue;
    }
    std::lock_guard lk(mu_);
    links_.push_back(std::make_unique<Link>(std::move(*conn), std::move(server)));
  }
}

}  // namespace quillasrv::client::testing
