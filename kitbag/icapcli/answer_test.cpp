// Reading ICAP answers: interim heads, bodies and their caps, reuse, and a
// randomized run over malformed answers.
#include "kitbag/icapcli/internal/answer.h"

#include <gtest/gtest.h>

#include <random>

#include "kitbag/icapcli/internal/crc32c.h"

namespace kitbag::icapcli::internal {
namespace {

using icapcodec::BufReader;
using icapcodec::MemReader;
using platform::Error;
using platform::errors::Is;

std::string Chunked(const std::string& body, size_t piece = 65536) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An answer with an encapsulated HTTP response head and a body.
std::string WithBody(const std::string& status, const std::string& icapHeaders,
                     const std::string& body, const std::string& http = "HTTP/1.1 200 OK\r\n\r\n") {
  return status + "\r\n" + icapHeaders +
         "Encapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n" + http +
         Chunked(body);
}

struct Read {
  platform::Result<Response> resp;
  int finalHeads = 0;
  std::optional<bool> mayEcho;
  size_t left = 0;  // bytes left unread in the input
};

Read ReadAnswer(const std::string& wire, std::string_view method = "RESPMOD", int64_t sent = -1) {
  MemReader src(wire);
  BufReader br(src, 4096);
  std::atomic<bool> rolling{false};
  Read out;
  Hooks hooks;
  hooks.finalHead = [&] { ++out.finalHeads; };
  hooks.mayEcho = [&](bool e) { out.mayEcho = e; };
  if (sent >= 0) hooks.sent = [sent] { return sent; };
  out.resp = ReadResponse(br, &rolling, method, hooks);
  if (out.resp) {
    EXPECT_TRUE(rolling.load());
  }
  std::byte b[65536];
  for (;;) {
    auto n = br.Read(b);
    if (!n) break;
    out.left += *n;
  }
  return out;
}

TEST(IcapAnswer, InterimHeadsAreSkippedTwice) {
  std::string interim = "ICAP/1.0 100 Continue\r\n\r\n";
  std::string final = "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\n\r\n";
  auto two = ReadAnswer(interim + interim + final);
  ASSERT_TRUE(two.resp.has_value()) << two.resp.error().Message();
  EXPECT_EQ(two.resp->head.Status, 204);
  EXPECT_EQ(two.finalHeads, 1);
  EXPECT_EQ(two.mayEcho, false);
  EXPECT_TRUE(two.resp->reusable);

  auto three = ReadAnswer(interim + interim + interim + final);
  ASSERT_TRUE(three.resp.has_value());
  EXPECT_EQ(three.resp->head.Status, 100);  // the third is final
  EXPECT_EQ(three.left, final.size());
}

TEST(IcapAnswer, ConnectionCloseIsNotReusable) {
  auto a = ReadAnswer("ICAP/1.0 204 No Content\r\nConnection:  Close \r\n\r\n");
  ASSERT_TRUE(a.resp.has_value());
  EXPECT_FALSE(a.resp->reusable);
  auto b = ReadAnswer("ICAP/1.0 204 No Content\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(b.resp.has_value());
  EXPECT_TRUE(b.resp->reusable);
}

TEST(IcapAnswer, ForeignBodyIsCutAtOneMiB) {
  // A 403 page inside a 200: not an echo, so at most 1 MiB is read.
  std::string small(1000, 'p'), large((1 << 20) + 70000, 'p');
  std::string http = "HTTP/1.1 403 Forbidden\r\n\r\n";
  auto s = ReadAnswer(WithBody("ICAP/1.0 200 OK", "", small, http));
  ASSERT_TRUE(s.resp.has_value());
  EXPECT_TRUE(s.resp->bodyWhole);
  EXPECT_TRUE(s.resp->reusable);
  EXPECT_EQ(s.mayEcho, false);
  EXPECT_EQ(s.resp->bodyCRC, 0u);  // no checksum for a body that cannot be an echo

  auto l = ReadAnswer(WithBody("ICAP/1.0 200 OK", "", large, http));
  ASSERT_TRUE(l.resp.has_value());
  EXPECT_FALSE(l.resp->bodyWhole);
  EXPECT_FALSE(l.resp->reusable);
  EXPECT_GT(l.resp->bodyLen, 1 << 20);
  EXPECT_LE(l.resp->bodyLen, (1 << 20) + 65536);
  EXPECT_GT(l.left, 0u);  // the rest stayed unread
}

TEST(IcapAnswer, EchoIsCountedAndCheckedUpToOneMiBBeyondTheSent) {
  std::string body((1 << 20) + 5000, 'e');
  auto whole = ReadAnswer(WithBody("ICAP/1.0 200 OK", "", body), "RESPMOD",
                          static_cast<int64_t>(body.size()));
  ASSERT_TRUE(whole.resp.has_value());
  EXPECT_EQ(whole.mayEcho, true);
  EXPECT_TRUE(whole.resp->bodyWhole);
  EXPECT_EQ(whole.resp->bodyLen, static_cast<int64_t>(body.size()));
  EXPECT_EQ(whole.resp->bodyCRC,
            Crc32cUpdate(0, std::as_bytes(std::span(body.data(), body.size()))));

  // An "echo" far longer than what was sent is cut off.
  std::string huge(3 << 20, 'e');
  auto cut = ReadAnswer(WithBody("ICAP/1.0 200 OK", "", huge), "RESPMOD", 100);
  ASSERT_TRUE(cut.resp.has_value());
  EXPECT_FALSE(cut.resp->bodyWhole);
  EXPECT_FALSE(cut.resp->reusable);
  EXPECT_LE(cut.resp->bodyLen, 100 + (1 << 20) + 65536);
}

TEST(IcapAnswer, BrokenEchoBodyFailsButForeignBodyIsKept) {
  std::string echoWire = WithBody("ICAP/1.0 200 OK", "", "hello");
  echoWire.resize(echoWire.size() - 10);  // ends inside the body
  auto e = ReadAnswer(echoWire);
  ASSERT_FALSE(e.resp.has_value());
  EXPECT_TRUE(Is(e.resp.error(), platform::ErrUnexpectedEOF));

  std::string foreign = WithBody("ICAP/1.0 200 OK", "", "hello", "HTTP/1.1 403 No\r\n\r\n");
  foreign.resize(foreign.size() - 10);
  auto f = ReadAnswer(foreign);
  ASSERT_TRUE(f.resp.has_value());
  EXPECT_FALSE(f.resp->reusable);
  EXPECT_EQ(f.resp->resHead->Status, 403);
}

TEST(IcapAnswer, EncapsulatedHeads) {
  std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string res = "HTTP/1.1 200 OK\r\nX-Virus-Name: Test\r\n\r\n";
  std::string wire =
      "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, res-hdr=" + std::to_string(req.size()) +
      ", null-body=" + std::to_string(req.size() + res.size()) + "\r\n\r\n" + req + res;
  auto a = ReadAnswer(wire);
  ASSERT_TRUE(a.resp.has_value()) << a.resp.error().Message();
  ASSERT_TRUE(a.resp->reqHead && a.resp->resHead);
  EXPECT_EQ(a.resp->reqHead->StartLine, "GET /x HTTP/1.1");
  EXPECT_EQ(a.resp->resHead->Header.Get("X-Virus-Name"), "Test");
  EXPECT_FALSE(a.resp->hasBody);
  EXPECT_EQ(a.left, 0u);

  auto shortWire = ReadAnswer(wire.substr(0, wire.size() - 5));
  ASSERT_FALSE(shortWire.resp.has_value());
  EXPECT_TRUE(Is(shortWire.resp.error(), platform::ErrUnexpectedEOF));
}

// Every malformed answer ends in a recognisable error or a bounded answer;
// nothing crashes (the sanitizer build runs this too).
TEST(IcapAnswer, RandomMalformedAnswers) {
  const std::vector<std::string> seeds = {
      WithBody("ICAP/1.0 200 OK", "ISTag: \"x\"\r\n", "hello world"),
      WithBody("ICAP/1.0 200 OK", "X-Infection-Found: Type=0; Threat=T;\r\n", "body",
               "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\n"),
      "ICAP/1.0 100 Continue\r\n\r\nICAP/1.0 204 No Content\r\nConnection: close\r\n\r\n",
      "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nEncapsulated: null-body=0\r\n\r\n",
      "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=27\r\n\r\nPUT /f HTTP/1.1\r\nHost: "
      "h\r\n\r\n"
      "5;x=y\r\nabcde\r\n0; ieof\r\nT: 1\r\n\r\n",
  };
  const std::string alphabet = "0123456789abcdefICAP/HTTP =,;:-\r\n\t \"";
  std::mt19937_64 rng(0x1CA9C0DEC);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int ok = 0, failed = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string w = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(6));
    for (int e = 0; e < edits && !w.empty(); ++e) {
      size_t at = pick(w.size());
      switch (pick(6)) {
        case 0:
          w[at] = static_cast<char>(rng());
          break;
        case 1:
          w[at] = alphabet[pick(alphabet.size())];
          break;
        case 2:
          w.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 3:
          w.erase(at, 1 + pick(8));
          break;
        case 4:
          w.resize(at);
          break;
        case 5:
          w.insert(at, w.substr(pick(w.size()), pick(40)));
          break;
      }
    }
    if (pick(50) == 0) {  // now and then pure noise
      w.clear();
      for (size_t n = pick(300); n > 0; --n) w += static_cast<char>(rng());
    }
    auto a = ReadAnswer(w, pick(2) ? "RESPMOD" : "REQMOD", static_cast<int64_t>(pick(64)));
    if (a.resp) {
      ++ok;
      EXPECT_GE(a.resp->head.Status, 100);
      EXPECT_LE(a.resp->head.Status, 999);
      EXPECT_LE(a.resp->bodyLen, static_cast<int64_t>(w.size()));
      auto d = Decide("RESPMOD", *a.resp, 5, 0, true);  // decides or reports a StatusError
      if (!d) {
        EXPECT_NE(d.error().As<StatusError>(), nullptr);
      }
      EXPECT_LE(CleanThreat(a.resp->head.Header.Get("X-Virus-ID")).size(), 121u);
    } else {
      ++failed;
      const Error& err = a.resp.error();
      bool known = Is(err, icapcodec::ErrMalformed) || Is(err, icapcodec::ErrLineTooLong) ||
                   Is(err, icapcodec::ErrHeadTooLong) || Is(err, platform::ErrEOF) ||
                   Is(err, platform::ErrUnexpectedEOF);
      ASSERT_TRUE(known) << "input " << i << ": " << err.Message();
    }
  }
  // The mutations reach both outcomes in quantity.
  EXPECT_GT(ok, 5000);
  EXPECT_GT(failed, 5000);
}

}  // namespace
}  // namespace kitbag::icapcli::internal
