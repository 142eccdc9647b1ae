#include "kitbag/clienthello.h"

#include <gtest/gtest.h>

#include <thread>

#include "kitbag/listener_testing.h"
#include "platform/tls.h"

namespace kitbag {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutVec16(Bytes& b, const Bytes& v) {
  Put16(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}

struct HelloSpec {
  std::string sni;
  std::vector<std::string> alpn;
  bool duplicateALPN = false;
  bool noExtensions = false;
};

// A ClientHello handshake message (type, length, body) built by hand.
Bytes HelloMessage(const HelloSpec& s) {
  Bytes body;
  Put16(body, 0x0303);
  body.insert(body.end(), 32, 0x42);  // random
  body.push_back(0);                  // empty session id
  PutVec16(body, Bytes{0x13, 0x01, 0xc0, 0x2b});
  body.push_back(1);
  body.push_back(0);  // null compression
  if (!s.noExtensions) {
    Bytes exts;
    if (!s.sni.empty()) {
      Bytes entry{0};
      PutVec16(entry, Bytes(s.sni.begin(), s.sni.end()));
      Bytes list;
      PutVec16(list, entry);
      Put16(exts, 0);
      PutVec16(exts, list);
    }
    for (int k = 0; k < (s.duplicateALPN ? 2 : 1) && !s.alpn.empty(); ++k) {
      Bytes protos;
      for (const auto& p : s.alpn) {
        protos.push_back(uint8_t(p.size()));
        protos.insert(protos.end(), p.begin(), p.end());
      }
      Bytes list;
      PutVec16(list, protos);
      Put16(exts, 16);
      PutVec16(exts, list);
    }
    Put16(exts, 0x002b);  // supported_versions: TLS 1.3
    PutVec16(exts, Bytes{2, 0x03, 0x04});
    PutVec16(body, exts);
  }
  Bytes msg{1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message cut into handshake records of at most `per` bytes.
Bytes Records(const Bytes& msg, size_t per, uint8_t type = 22, uint8_t major = 3) {
  Bytes out;
  for (size_t off = 0; off < msg.size(); off += per) {
    size_t n = std::min(per, msg.size() - off);
    out.push_back(type);
    out.push_back(major);
    out.push_back(1);
    Put16(out, n);
    out.insert(out.end(), msg.begin() + off, msg.begin() + off + n);
  }
  return out;
}

std::span<const std::byte> AsSpan(const Bytes& b) { return std::as_bytes(std::span(b)); }

TEST(ClientHello, ReadsServerNameAndProtocolsAcrossRecordSplits) {
  Bytes msg = HelloMessage({.sni = "a.test", .alpn = {"acme-tls/1", "http/1.1"}});
  for (size_t per : {size_t(16384), size_t(40), size_t(1)}) {
    SCOPED_TRACE(per);
    Bytes data = Records(msg, per);
    auto p = ParseClientHelloBytes(AsSpan(data));
    ASSERT_FALSE(p.err) << p.err.Message();
    ASSERT_TRUE(p.hello.has_value());
    EXPECT_EQ(p.hello->ServerName, "a.test");
    EXPECT_EQ(p.hello->SupportedProtos, (std::vector<std::string>{"acme-tls/1", "http/1.1"}));
    EXPECT_FALSE(p.hello->Err);
    // Every proper prefix asks for more bytes.
    for (size_t cut : {size_t(0), size_t(1), size_t(5), data.size() / 2, data.size() - 1}) {
      auto part = ParseClientHelloBytes(AsSpan(data).first(cut));
      EXPECT_FALSE(part.err) << cut;
      EXPECT_FALSE(part.hello.has_value()) << cut;
    }
  }
  Bytes bare = Records(HelloMessage({.noExtensions = true}), 1000);
  auto p = ParseClientHelloBytes(AsSpan(bare));
  ASSERT_TRUE(p.hello.has_value());
  EXPECT_EQ(p.hello->ServerName, "");
  EXPECT_TRUE(p.hello->SupportedProtos.empty());
}

TEST(ClientHello, RefusesWhatIsNotAClientHello) {
  Bytes good = HelloMessage({.sni = "a.test", .alpn = {"h"}});
  Bytes notHello = good;
  notHello[0] = 2;  // ServerHello
  Bytes truncatedExt = good;
  truncatedExt.resize(truncatedExt.size() - 2);  // body shorter than declared extensions
  truncatedExt[3] = uint8_t(truncatedExt.size() - 4);
  truncatedExt[2] = uint8_t((truncatedExt.size() - 4) >> 8);
  Bytes huge{1, 0x02, 0x00, 0x00};  // 128 KiB message
  struct Case {
    const char* name;
    Bytes data;
    const char* want;
  } cases[] = {
      {"http", Bytes{'G', 'E', 'T', ' ', '/'},
       "tls: first record does not look like a TLS handshake"},
      {"ssl2", Bytes{0x80, 0x2e, 0x01}, "tls: first record does not look like a TLS handshake"},
      {"major", Records(good, 100, 22, 2), "tls: first record does not look like a TLS handshake"},
      {"alert after first record",
       [&] {
         Bytes d = Records(good, 30);
         Bytes mixed(d.begin(), d.begin() + 35);
         Bytes alert{21, 3, 1, 0, 2, 2, 40};
         mixed.insert(mixed.end(), alert.begin(), alert.end());
         return mixed;
       }(),
       "tls: unexpected record type 21 before the end of the ClientHello"},
      {"oversized", Bytes{22, 3, 1, 0x48, 0x01},
       "tls: oversized record received with length 18433"},
      {"server hello", Records(notHello, 1000),
       "tls: unexpected handshake message of type 2; expected a ClientHello"},
      {"too large", Records(huge, 4),
       "tls: ClientHello of 131072 bytes exceeds the limit of 65536"},
      {"truncated extension", Records(truncatedExt, 1000), "tls: malformed ClientHello"},
      {"duplicate", Records(HelloMessage({.alpn = {"h"}, .duplicateALPN = true}), 1000),
       "tls: duplicate extension 16 in ClientHello"},
      {"empty record", Bytes{22, 3, 1, 0, 0}, "tls: empty handshake record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseClientHelloBytes(AsSpan(c.data));
    EXPECT_FALSE(p.hello.has_value());
    EXPECT_EQ(p.err.Message(), c.want);
  }
}

// A real TLS client's hello, read from a connection one byte at a time.
TEST(ClientHello, ParsesARealClientHelloFromAConnection) {
  auto [serverEnd, clientEnd] = platform::Pipe();
  auto cfg = std::make_shared<platform::TLSConfig>();
  cfg->ServerName = "files.example.test";
  cfg->NextProtos = {"acme-tls/1", "http/1.1"};
  cfg->InsecureSkipVerify = true;
  auto tlsClient = platform::TLSClient(std::move(clientEnd), cfg);
  std::thread hs([&] { (void)tlsClient->Handshake(platform::Background()); });
  // Drip the bytes through a second pipe one at a time.
  auto [dripIn, dripOut] = platform::Pipe();
  std::thread drip([&, src = serverEnd.get(), dst = dripOut.get()] {
    std::byte b[1];
    for (;;) {
      auto n = src->Read(b);
      if (!n || !dst->Write(b)) break;
    }
    (void)dst->Close();  // the reading end sees the end either way
  });
  (void)dripIn->SetReadDeadline(platform::Clock::now() + std::chrono::seconds(10));
  ParsedClientHello p = ParseClientHello(*dripIn);
  ASSERT_FALSE(p.err) << p.err.Message();
  ASSERT_TRUE(p.hello.has_value());
  EXPECT_EQ(p.hello->ServerName, "files.example.test");
  EXPECT_EQ(p.hello->SupportedProtos, (std::vector<std::string>{"acme-tls/1", "http/1.1"}));
  EXPECT_GT(p.consumed.size(), 100u);
  EXPECT_EQ(static_cast<uint8_t>(p.consumed[0]), 22);
  (void)tlsClient->Close();  // teardown: the check is done
  (void)serverEnd->Close();
  (void)dripIn->Close();
  hs.join();
  drip.join();
}

TEST(ClientHello, ReportsReadErrorsWithTheBytesRead) {
  auto [a, b] = platform::Pipe();
  Bytes half = Records(HelloMessage({.sni = "x.test"}), 1000);
  half.resize(20);
  ASSERT_TRUE(testing::WriteText(
      *b, std::string_view(reinterpret_cast<const char*>(half.data()), half.size())));
  ASSERT_TRUE(b->Close());
  ParsedClientHello p = ParseClientHello(*a);
  EXPECT_FALSE(p.hello.has_value());
  EXPECT_EQ(p.err, platform::ErrUnexpectedEOF);
  EXPECT_EQ(p.consumed.size(), 20u);

  auto [c, d] = platform::Pipe();
  (void)c->SetReadDeadline(platform::Clock::now() + std::chrono::milliseconds(20));
  ParsedClientHello silent = ParseClientHello(*c);
  EXPECT_TRUE(silent.err.Timeout());
  EXPECT_TRUE(silent.consumed.empty());
}

}  // namespace
}  // namespace kitbag
