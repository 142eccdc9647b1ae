// Verdict rules, threat names and the error types.
#include <gtest/gtest.h>

#include "kitbag/icapcli/internal/answer.h"
#include "kitbag/icapcli/internal/crc32c.h"
#include "platform/context.h"
#include "platform/net.h"

namespace kitbag::icapcli::internal {
namespace {

using platform::Error;

Response Answer(int status, Header h = {}, std::optional<int> httpStatus = std::nullopt) {
  Response r;
  r.head.Status = status;
  r.head.Reason = "Reason";
  r.head.Header = std::move(h);
  if (httpStatus) {
    r.resHead = icapcodec::HTTPHead{"HTTP/1.1", *httpStatus, {}};
  }
  return r;
}

uint32_t Crc(const std::string& s) {
  return Crc32cUpdate(0, std::as_bytes(std::span(s.data(), s.size())));
}

TEST(IcapVerdict, Decisions) {
  const std::string content(1000, 'c');
  auto echo = [&](std::string body) {
    Response r = Answer(200, {}, 200);
    r.hasBody = true;
    r.bodyWhole = true;
    r.bodyLen = static_cast<int64_t>(body.size());
    r.bodyCRC = Crc(body);
    return r;
  };
  std::string changed = content;
  changed[500] = 'x';
  struct Case {
    const char* name;
    std::string method;
    Response r;
    bool complete;
    Verdict verdict;
    std::string reason, threat;
  } cases[] = {
      {"infection header with threat part", "RESPMOD",
       Answer(200, {{"X-Infection-Found", "Type=0; Resolution=2; Threat=Example-Signature; odd"}}),
       true, VerdictRejected, "header X-Infection-Found", "Example-Signature"},
      {"infection header without threat part", "RESPMOD",
       Answer(200, {{"X-Infection-Found", "Type=0; Resolution=2"}}), true, VerdictRejected,
       "header X-Infection-Found", ""},
      {"virus id", "RESPMOD", Answer(204, {{"X-Virus-ID", "EICAR Test"}}), true, VerdictRejected,
       "header X-Virus-ID", "EICAR Test"},
      {"virus name in the HTTP head", "RESPMOD",
       [] {
         Response r = Answer(200, {}, 200);
         r.resHead->Header.Add("X-Virus-Name", "Bad.One");
         return r;
       }(),
       true, VerdictRejected, "header X-Virus-Name", "Bad.One"},
      {"violations", "RESPMOD", Answer(200, {{"X-Violations-Found", "2 more"}}), true,
       VerdictRejected, "header X-Violations-Found", ""},
      {"no violations", "RESPMOD", Answer(204, {{"X-Violations-Found", "0"}}), true, VerdictClean,
       "204", ""},
      {"response info block", "RESPMOD",
       Answer(200, {{"X-Response-Info", "Blocked"}, {"X-Response-Desc", "policy"}}), true,
       VerdictRejected, "header X-Response-Info", "policy"},
      {"blocked yes", "RESPMOD", Answer(204, {{"X-Blocked", "yes"}, {"X-Blocked-By", "dlp"}}), true,
       VerdictRejected, "header X-Blocked", "dlp"},
      {"blocked No", "RESPMOD", Answer(204, {{"X-Blocked", "No"}}), true, VerdictClean, "204", ""},
      {"blocked FALSE", "RESPMOD", Answer(204, {{"X-Blocked", "FALSE"}}), true, VerdictClean, "204",
       ""},
      {"http 403 inside", "RESPMOD", Answer(200, {}, 403), true, VerdictRejected, "http 403", ""},
      {"reqmod with a response head", "REQMOD", Answer(200, {}, 200), true, VerdictRejected,
       "http 200", ""},
      {"echo whole", "RESPMOD", echo(content), true, VerdictClean, "echo", ""},
      {"echo one byte changed", "RESPMOD", echo(changed), true, VerdictRejected, "modified", ""},
      {"echo one byte missing", "RESPMOD", echo(content.substr(1)), true, VerdictRejected,
       "modified", ""},
      {"echo but not complete", "RESPMOD", echo(content), false, VerdictRejected, "modified", ""},
      {"201", "RESPMOD", Answer(201), true, VerdictRejected, "icap 201", ""},
      {"403", "RESPMOD", Answer(403), true, VerdictRejected, "icap 403", ""},
      {"204", "RESPMOD", Answer(204), true, VerdictClean, "204", ""},
  };
  for (auto& c : cases) {
    auto d = Decide(c.method, c.r, static_cast<int64_t>(content.size()), Crc(content), c.complete);
    ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->verdict, c.verdict) << c.name;
    EXPECT_EQ(d->reason, c.reason) << c.name;
    EXPECT_EQ(d->threat, c.threat) << c.name;
  }
  // 200 without a body after an empty content sent completely.
  auto empty = Decide("RESPMOD", Answer(200), 0, 0, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->reason, "echo");
  EXPECT_EQ(empty->verdict, VerdictClean);
}

TEST(IcapVerdict, StatusesWithoutVerdict) {
  for (int status : {100, 404, 500}) {
    Response r = Answer(status, {{"X-Error-Code", " E42 "}});
    auto d = Decide("RESPMOD", r, 0, 0, true);
    ASSERT_FALSE(d.has_value()) << status;
    const auto* se = d.error().As<StatusError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status, status);
    EXPECT_EQ(se->ErrorCode, "E42");
    EXPECT_EQ(se->Header.Get("x-error-code"), " E42 ");
  }
  StatusError plain;
  plain.Status = 500;
  plain.Reason = "Server Error";
  EXPECT_EQ(plain.Message(), "icap: scanner answered 500 Server Error");
  plain.ErrorCode = "E42";
  EXPECT_EQ(plain.Message(), "icap: scanner answered 500 Server Error (error code E42)");
}

TEST(IcapVerdict, EchoCandidates) {
  Response resp = Answer(200, {}, 200);
  EXPECT_TRUE(IsEcho("RESPMOD", resp));
  EXPECT_FALSE(IsEcho("RESPMOD", Answer(200, {}, 302)));
  EXPECT_FALSE(IsEcho("RESPMOD", Answer(200, {{"X-Virus-ID", "x"}}, 200)));
  EXPECT_FALSE(IsEcho("RESPMOD", Answer(204, {}, 200)));
  Response req = Answer(200);
  req.reqHead = icapcodec::HTTPHead{"PUT /f HTTP/1.1", 0, {}};
  EXPECT_TRUE(IsEcho("REQMOD", req));
  req.resHead = icapcodec::HTTPHead{"HTTP/1.1 200 OK", 200, {}};
  EXPECT_FALSE(IsEcho("REQMOD", req));
}

TEST(IcapVerdict, CleanThreatNames) {
  EXPECT_EQ(CleanThreat("  Eicar\t\tTest  \"quoted\"\r\nname 'x' 100% `y` back\\slash "),
            "Eicar Test quoted name x 100 y backslash");
  EXPECT_EQ(CleanThreat("caf\xc3\xa9-virus\x01"), "caf-virus");
  EXPECT_EQ(CleanThreat(std::string(300, 'A')), std::string(120, 'A'));
  // A due space before the last kept character may take the name to 121.
  EXPECT_EQ(CleanThreat(std::string(119, 'A') + " BC"), std::string(119, 'A') + " B");
}

TEST(IcapVerdict, ErrorTexts) {
  EXPECT_EQ(String(static_cast<Verdict>(7)), "unknown");
  EXPECT_EQ(String(VerdictRejected), "rejected");
  EXPECT_EQ(String(static_cast<Phase>(9)), "unknown phase");

  TransportError options(PhaseOptions, 0, false, platform::ErrEOF);
  EXPECT_TRUE(options.Unreachable());
  EXPECT_FALSE(options.Ambiguous());
  TransportError sending(PhaseSending, 10, false, platform::ErrEOF);
  EXPECT_FALSE(sending.Unreachable());
  EXPECT_TRUE(sending.Ambiguous());
  Error connecting(std::make_shared<TransportError>(PhaseConnecting, 0, false,
                                                    platform::errors::New("connection refused")));
  EXPECT_EQ(connecting.Message(), "icap: connection failed while connecting: connection refused");
  Error source(std::make_shared<SourceError>(platform::ErrUnexpectedEOF));
  EXPECT_EQ(source.Message(), "icap: reading the content failed: unexpected EOF");
  EXPECT_TRUE(platform::errors::Is(source, platform::ErrUnexpectedEOF));
}

TEST(IcapVerdict, Crc32c) {
  EXPECT_EQ(Crc("123456789"), 0xE3069283u);
  std::string data;
  for (int i = 0; i < 10007; ++i) data += static_cast<char>(i * 131 + 7);
  auto bytes = std::as_bytes(std::span(data.data(), data.size()));
  uint32_t whole = Crc32cUpdate(0, bytes);
  EXPECT_EQ(whole, Crc32cUpdateTable(0, bytes));
  // Folding piece by piece gives the checksum of the whole.
  uint32_t pieces = Crc32cUpdate(0, bytes.first(3));
  pieces = Crc32cUpdate(pieces, bytes.subspan(3, 5000));
  pieces = Crc32cUpdate(pieces, bytes.subspan(5003));
  EXPECT_EQ(pieces, whole);
}

}  // namespace
}  // namespace kitbag::icapcli::internal
