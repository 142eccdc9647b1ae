#include "kitbag/webhook_sign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "platform/testing/temp_dir.h"

namespace kitbag {
namespace {

using platform::Background;
using platform::HeaderGet;
using platform::HeaderValues;
using platform::HTTPHeader;

// A webhook receiver on 127.0.0.1 (OS-chosen port): records each request
// with its raw body and answers with a fixed status and body.
class Receiver {
 public:
  struct Request {
    std::string head;  // request line and header lines
    HTTPHeader header;
    std::string body;
  };

  Receiver(int status, std::string body) : status_(status), body_(std::move(body)) {
    auto l = platform::Listen(Background(), "tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    ln_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        platform::Conn* raw = c->release();
        conns_.push_back(raw);
        workers_.emplace_back([this, raw] { Serve(std::unique_ptr<platform::Conn>(raw)); });
      }
    });
  }
  ~Receiver() {
    (void)ln_->Close();
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto* c : conns_) (void)c->Close();
    }
    for (auto& t : workers_) t.join();
  }
  std::string URL() const { return "http://" + ln_->Addr().String() + "/hook"; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Serve(std::unique_ptr<platform::Conn> c) {
    std::string buf;
    char tmp[8192];
    auto more = [&] {
      auto n = c->Read(std::as_writable_bytes(std::span(tmp, sizeof tmp)));
      if (!n) return false;
      buf.append(tmp, *n);
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) return Forget(c.get());
      }
      Request r;
      r.head = buf.substr(0, end);
      buf.erase(0, end + 4);
      for (size_t pos = r.head.find("\r\n"); pos != std::string::npos;) {
        size_t e = r.head.find("\r\n", pos + 2);
        std::string line = r.head.substr(pos + 2, e == std::string::npos ? e : e - pos - 2);
        size_t colon = line.find(':');
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        r.header.emplace_back(line.substr(0, colon), v);
        pos = e;
      }
      size_t len = std::stoul(HeaderGet(r.header, "Content-Length").value_or("0"));
      while (buf.size() < len) {
        if (!more()) return Forget(c.get());
      }
      r.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(mu_);
        got_.push_back(r);
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                         " X\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                         body_;
      if (!c->Write(std::as_bytes(std::span(resp.data(), resp.size())))) return Forget(c.get());
    }
  }
  void Forget(platform::Conn* c) {
    std::lock_guard lock(mu_);
    std::erase(conns_, c);
  }

  int status_;
  std::string body_;
  std::unique_ptr<platform::Listener> ln_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<platform::Conn*> conns_;
  std::vector<std::thread> workers_;
  std::vector<Request> got_;
};

// hex(HMAC-SHA256) of a file's bytes as `openssl dgst -sha256 -hmac` prints it.
std::string OpensslHmac(const std::string& key, const std::string& data) {
  platform::testing::TempDir tmp("webhook");
  std::string path = tmp.Write("data", data);
  std::string cmd = "openssl dgst -sha256 -hmac '" + key + "' -r " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out.substr(0, out.find(' '));
}

TEST(WebhookSignTest, SignatureIsHmacOverTimestampDotBody) {
  EXPECT_EQ(SignWebhookPayload("key", "1700000000", R"({"a":1})"),
            OpensslHmac("key", R"(1700000000.{"a":1})"));
  // An empty body signs the time stamp and the dot alone.
  EXPECT_EQ(SignWebhookPayload("key", "1700000000", ""), OpensslHmac("key", "1700000000."));
  EXPECT_EQ(SignWebhookPayload("key", "1", "").size(), 64u);
}

TEST(WebhookSignTest, PostedWebhookVerifiesWithOpenssl) {
  Receiver rx(204, "");
  const std::string secret = "s3cretWebhookKey";
  const std::string body = R"({"event":"upload","path":"/in/a b.txt","size":12})";
  WebhookHeaders extra = {{"content-type", {"text/plain"}},
                          {"x-delivery-id", {"d-1"}},
                          {"X-Multi", {"one", "two"}},
                          {"X-KORVALITH-SIGNATURE", {"forged"}}};
  platform::HTTPClient client;
  auto reply = PostSignedJSONStatus(Background(), &client, rx.URL(), secret, extra, body);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->StatusCode, 204);

  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.head.rfind("POST /hook HTTP/1.1", 0), 0u);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(HeaderValues(r.header, "Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(HeaderValues(r.header, "X-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(r.head.find("\r\nX-Delivery-Id: d-1"), std::string::npos) << r.head;
  auto ts = HeaderGet(r.header, "X-Korvalith-Timestamp");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->find_first_not_of("0123456789"), std::string::npos);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(std::abs(std::stoll(*ts) - now), 60);
  auto sig = HeaderValues(r.header, "X-Korvalith-Signature");
  ASSERT_EQ(sig.size(), 1u);
  // The receiver's check: HMAC-SHA256 over the received time stamp, ".",
  // and the raw body.
  EXPECT_EQ(sig[0], OpensslHmac(secret, *ts + "." + r.body));
}

TEST(WebhookSignTest, AnyStatusIsAReplyWithTheStartOfItsBody) {
  std::string big(10000, 'e');
  big.replace(0, 5, "oops:");
  Receiver rx(500, big);
  auto [ctx, cancel] = platform::WithTimeout(Background(), std::chrono::seconds(20));
  auto reply = PostSignedJSONStatus(ctx, nullptr, rx.URL(), "k", {}, "");
  cancel();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->StatusCode, 500);
  EXPECT_EQ(reply->Body, big.substr(0, 256));
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(*HeaderGet(reqs[0].header, "X-Korvalith-Signature"),
            OpensslHmac("k", *HeaderGet(reqs[0].header, "X-Korvalith-Timestamp") + "."));
}

TEST(WebhookSignTest, Failures) {
  auto bad = PostSignedJSONStatus(Background(), nullptr, "ht tp://x", "k", {}, "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("webhook request: ", 0), 0u) << bad.error().Message();

  std::string addr;
  {
    auto l = platform::Listen(Background(), "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr().String();
  }
  auto refused = PostSignedJSONStatus(Background(), nullptr, "http://" + addr + "/", "k", {}, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("webhook post: Post \"http://" + addr + "/\": ", 0), 0u)
      << refused.error().Message();

  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  auto canceled = PostSignedJSONStatus(ctx, nullptr, "http://" + addr + "/", "k", {}, "{}");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(platform::ErrCanceled));
}

}  // namespace
}  // namespace kitbag
