#include "logweave/signer.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <regex>

#include "logweave/logger.h"
#include "logweave/testing/capture.h"
#include "platform/hex.h"

namespace logweave {
namespace {

using testing::Capture;

std::string Sha256(std::string_view s) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// HMAC-SHA256(key, body || prev), computed here independently.
std::string Mac(std::string_view key, std::string_view body, std::string_view prev) {
  std::string msg(body);
  msg += prev;
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

struct Split {
  std::string body;  // up to the comma before "mac"
  std::string mac;   // raw bytes
};

Split SplitLine(const std::string& line) {
  size_t at = line.rfind(",\"mac\":\"");
  EXPECT_NE(at, std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("\"}\n")) << line;
  auto mac = platform::HexDecode(line.substr(at + 8, 64));
  EXPECT_TRUE(mac) << line;
  return {line.substr(0, at), mac ? *mac : std::string()};
}

std::string Field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return m[1];
  return {};
}

// A writer whose next writes fail while `fail` is set.
class Flaky : public Writer {
 public:
  platform::Result<size_t> Write(std::string_view p) override {
    if (fail) return platform::Fail(platform::errors::New("disk full"));
    lines.emplace_back(p);
    return p.size();
  }
  bool fail = false;
  std::vector<std::string> lines;
};

std::shared_ptr<SigningWriter> Signer(std::shared_ptr<Writer> inner, std::string key,
                                      SigningWriter::Options extra = {}) {
  extra.inner = std::move(inner);
  extra.key = std::move(key);
  extra.serviceName = "kx-wrk";
  auto s = SigningWriter::New(std::move(extra));
  EXPECT_TRUE(s);
  return *s;
}

TEST(SignedChain, ChainLineAndRecordsVerify) {
  const std::string key = Sha256("audit passphrase");
  auto cap = std::make_shared<Capture>();
  auto l = New("kx-wrk", {OptDestination(DstRawCustom), OptRawWriter(cap),
                          OptChainSignature("audit passphrase"), OptBufferSize(4)});
  ASSERT_TRUE(l) << l.error().Message();
  (*l)->Inf().Str("a", "1").Write();
  (*l)->Wrn().Num("n", 2).Write();
  (*l)->Close();
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 3u);

  const std::regex chainLine(
      R"(\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}","level":"info","service":"kx-wrk",)"
      R"("chain_init":"1","chain_v":"2","chain_id":"[0-9a-f]{32}","chain_seq":"0","mac":"[0-9a-f]{64}"\}\n)");
  EXPECT_TRUE(std::regex_match(lines[0], chainLine)) << lines[0];
  Split c = SplitLine(lines[0]);
  EXPECT_EQ(c.mac, Mac(key, c.body, std::string(32, '\0')));

  std::string prev = c.mac;
  for (size_t i = 1; i < lines.size(); ++i) {
    Split s = SplitLine(lines[i]);
    EXPECT_EQ(s.mac, Mac(key, s.body, prev)) << lines[i];
    prev = s.mac;
  }
  EXPECT_NE(lines[1].find(R"("a":"1","mac":")"), std::string::npos) << lines[1];
}

TEST(SignedChain, RotationStartsTheNextFileOfTheChain) {
  const std::string key = Sha256("k");
  auto cap = std::make_shared<Capture>();
  auto s = Signer(cap, key);
  s->writeSOAToInner();
  const std::string rec = "{\"time\":\"t\",\"n\":1}\n";
  auto n = s->Write(rec);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, rec.size());  // the record's length, not the signed line's
  s->MarkRotated();
  ASSERT_TRUE(s->Write("{\"time\":\"t\",\"n\":2}\n"));
  EXPECT_EQ(s->position().second, 1u);

  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 4u);
  Split last0 = SplitLine(lines[1]);
  EXPECT_EQ(Field(lines[2], "chain_seq"), "1");
  EXPECT_EQ(Field(lines[2], "chain_id"), Field(lines[0], "chain_id"));
  EXPECT_EQ(Field(lines[2], "prev_mac"), platform::HexEncode(last0.mac));
  EXPECT_NE(lines[2].find(R"("chain_seq":"1","prev_mac":")"), std::string::npos);
  Split c1 = SplitLine(lines[2]);
  EXPECT_EQ(c1.mac, Mac(key, c1.body, std::string(32, '\0')));
  Split r = SplitLine(lines[3]);
  EXPECT_EQ(r.mac, Mac(key, r.body, c1.mac));  // chained to the chain line
}

TEST(SignedChain, ShortRecordsStayOutsideTheChain) {
  const std::string key = Sha256("k");
  auto cap = std::make_shared<Capture>();
  auto s = Signer(cap, key);
  s->writeSOAToInner();
  ASSERT_TRUE(s->Write("{\"a\":1}\n"));
  auto one = s->Write("\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  ASSERT_TRUE(s->Write(""));
  ASSERT_TRUE(s->Write("{\"a\":2}\n"));
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "\n");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(SplitLine(lines[4]).mac, Mac(key, "{\"a\":2", SplitLine(lines[1]).mac));
}

// A line that could not be written leaves a gap the next line shows: it is
// chained to the lost line's MAC, not to the last line on record. A new
// file whose chain line could not be written drops the record.
TEST(SignedChain, FailedWritesStayVisible) {
  const std::string key = Sha256("k");
  auto inner = std::make_shared<Flaky>();
  auto s = Signer(inner, key);
  s->writeSOAToInner();
  ASSERT_TRUE(s->Write("{\"n\":1}\n"));
  inner->fail = true;
  auto lost = s->Write("{\"n\":2}\n");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "disk full");
  inner->fail = false;
  ASSERT_TRUE(s->Write("{\"n\":3}\n"));
  ASSERT_EQ(inner->lines.size(), 3u);
  Split one = SplitLine(inner->lines[1]), three = SplitLine(inner->lines[2]);
  EXPECT_NE(three.mac, Mac(key, three.body, one.mac));
  EXPECT_EQ(three.mac, Mac(key, three.body, Mac(key, "{\"n\":2", one.mac)));

  s->MarkRotated();
  inner->fail = true;
  auto dropped = s->Write("{\"n\":4}\n");
  ASSERT_FALSE(dropped);
  inner->fail = false;
  ASSERT_TRUE(s->Write("{\"n\":5}\n"));
  ASSERT_EQ(inner->lines.size(), 4u);  // neither the chain line nor record 4
  EXPECT_EQ(inner->lines[3].find("\"n\":5"), 1u);
  EXPECT_EQ(Field(inner->lines[3], "chain_init"), "");
}

TEST(SignedChain, KeysAndIds) {
  // An empty secret leaves the logger unsigned: no chain line, no "mac".
  auto cap = std::make_shared<Capture>();
  auto l = New("t", {OptDestination(DstRawCustom), OptRawWriter(cap), OptChainSignature("")});
  ASSERT_TRUE(l);
  EXPECT_FALSE(std::dynamic_pointer_cast<LoggerImpl>(*l)->ChainSignatureActive());
  (*l)->Inf().Str("a", "b").Write();
  (*l)->Close();
  ASSERT_EQ(cap->Lines().size(), 1u);
  EXPECT_EQ(cap->Lines()[0].find("mac"), std::string::npos);

  // A key function without a key for the first file and no secret: refused.
  LoggerOption noKey = [](LoggerConfig& c) {
    c.chainKeyForFile = [](std::string_view, uint64_t) { return std::string(); };
  };
  auto refused = New("t", {OptDestination(DstRawCustom), OptRawWriter(cap), noKey});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoChainKey));

  // The key function's key, per file; an empty answer keeps the key.
  auto cap2 = std::make_shared<Capture>();
  SigningWriter::Options o;
  o.keyForFile = [](std::string_view, uint64_t seq) {
    return seq == 1 ? std::string() : "key-" + std::to_string(seq);
  };
  auto s = Signer(cap2, "unused", o);
  s->writeSOAToInner();
  s->MarkRotated();
  ASSERT_TRUE(s->Write("{\"n\":1}\n"));
  auto lines = cap2->Lines();
  ASSERT_EQ(lines.size(), 3u);
  Split c0 = SplitLine(lines[0]), c1 = SplitLine(lines[1]);
  EXPECT_EQ(c0.mac, Mac("key-0", c0.body, std::string(32, '\0')));
  EXPECT_EQ(c1.mac, Mac("key-0", c1.body, std::string(32, '\0')));

  // Two chains made at once have different ids.
  EXPECT_NE(Signer(cap2, "k")->position().first, Signer(cap2, "k")->position().first);
  EXPECT_EQ(newChainID("x").size(), 32u);
}

TEST(SignedChain, Anchors) {
  std::vector<ChainAnchor> got;
  SigningWriter::Options o;
  o.anchorSink = [&](const ChainAnchor& a) { got.push_back(a); };
  auto cap = std::make_shared<Capture>();
  auto s = Signer(cap, "k", o);
  s->writeSOAToInner();
  ASSERT_TRUE(s->Write("{\"n\":1}\n"));
  s->RequestAnchor();
  s->RequestAnchor();  // nothing new since the last anchor
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Final);
  EXPECT_EQ(got[0].LineCount, 2u);
  EXPECT_EQ(got[0].ChainMAC, platform::HexEncode(SplitLine(cap->Lines()[1]).mac));

  s->MarkRotated();
  ASSERT_TRUE(s->Write("{\"n\":2}\n"));  // ends file 0: a final anchor
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Final);
  EXPECT_EQ(got[1].Seq, 0u);

  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());
  ASSERT_EQ(got.size(), 3u);  // one final anchor for two closes
  EXPECT_TRUE(got[2].Final);
  EXPECT_EQ(got[2].Seq, 1u);
  EXPECT_EQ(got[2].LineCount, 2u);
}

}  // namespace
}  // namespace logweave
