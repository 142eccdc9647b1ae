#include "kitbag/icapcli/internal/answer.h"

#include <memory>

#include "kitbag/icapcli/internal/conn.h"
#include "kitbag/icapcli/internal/crc32c.h"
#include "platform/ascii.h"
#include "platform/format.h"

namespace kitbag::icapcli::internal {

using icapcodec::TrimSpace;
using platform::ErrEOF;
using platform::Fail;
using platform::errors::Is;

std::string Unquote(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string HeaderValue(std::string_view s) {
  std::string out;
  for (char c : TrimSpace(s))
    if (c != '\0' && c != '\r' && c != '\n') out += c;
  return out;
}

std::vector<std::string> SplitList(const std::vector<std::string>* values) {
  std::vector<std::string> out;
  if (values == nullptr) return out;
  for (const auto& v : *values) {
    std::string_view rest = v;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

platform::Result<Response> ReadResponse(icapcodec::BufReader& br, std::atomic<bool>* rolling,
                                        std::string_view method, const Hooks& hooks) {
  auto head = icapcodec::ReadResponseHead(br);
  for (int i = 0; head && head->Status == 100 && i < kMaxInterim; ++i)
    head = icapcodec::ReadResponseHead(br);
  if (!head) return Fail(head.error());
  if (hooks.finalHead) hooks.finalHead();
  return ReadRest(br, rolling, std::move(*head), method, hooks);
}

platform::Result<Response> ReadRest(icapcodec::BufReader& br, std::atomic<bool>* rolling,
                                    icapcodec::ResponseHead head, std::string_view method,
                                    const Hooks& hooks) {
  if (rolling != nullptr) rolling->store(true);
  Response r;
  r.head = std::move(head);
  std::vector<icapcodec::Section> sections;
  if (const auto* enc = r.head.Header.Values("Encapsulated"); enc && !enc->empty()) {
    auto parsed = icapcodec::ParseEncapsulated(enc->front());
    if (!parsed) return Fail(parsed.error());
    sections = std::move(*parsed);
  }
  for (size_t i = 0; i + 1 < sections.size(); ++i) {
    const auto& s = sections[i];
    if (s.Name != "req-hdr" && s.Name != "res-hdr") continue;
    // Offsets are at most 262144 and never decrease (ParseEncapsulated).
    auto len = static_cast<size_t>(sections[i + 1].Offset - s.Offset);
    if (len == 0) continue;
    std::string bytes(len, '\0');
    for (size_t got = 0; got < len;) {
      auto n = br.Read(std::as_writable_bytes(std::span(bytes.data() + got, len - got)));
      if (!n) return Fail(Is(n.error(), ErrEOF) ? platform::ErrUnexpectedEOF : n.error());
      got += *n;
    }
    auto http = icapcodec::ParseHTTPHead(bytes);
    if (!http) return Fail(http.error());
    (s.Name == "req-hdr" ? r.reqHead : r.resHead) = std::move(*http);
  }
  r.hasBody = !sections.empty() && sections.back().IsBody();
  bool echo = r.hasBody && IsEcho(method, r);
  if (hooks.mayEcho) hooks.mayEcho(echo);
  if (r.hasBody) {
    ScanBuffer buf;
    icapcodec::ChunkedReader body(br);
    for (;;) {
      auto n = body.Read(buf.Span());
      if (!n) {
        if (n.error() == ErrEOF) {
          r.bodyWhole = true;
          break;
        }
        if (echo) return Fail(n.error());
        return r;  // not reusable: the rest of the body is still on the wire
      }
      r.bodyLen += static_cast<int64_t>(*n);
      if (echo) r.bodyCRC = Crc32cUpdate(r.bodyCRC, buf.Span().first(*n));
      int64_t cap = kMaxForeignBody;
      if (echo && hooks.sent) cap += hooks.sent();
      if (r.bodyLen > cap) return r;  // cut off; not reusable
    }
  }
  r.reusable = !platform::EqualFoldASCII(TrimSpace(r.head.Header.Get("Connection")), "close");
  return r;
}

std::string CleanThreat(std::string_view s) {
  constexpr size_t kMax = 120;
  std::string out;
  bool space = false;
  for (char ch : TrimSpace(s)) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    // Bytes of characters beyond ASCII are all 0x80 or above: dropped here
    // one by one, exactly as whole characters would be.
    if (c < '!' || c > '~' || c == '"' || c == '%' || c == '\'' || c == '\\' || c == '`') continue;
    if (space) out += ' ';
    space = false;
    out += ch;
    if (out.size() >= kMax) break;
  }
  return out;
}

namespace {

// The first rule that applies to one map: {source, threat}; source empty
// when none applies.
std::pair<std::string, std::string> ThreatIn(const Header& h) {
  if (std::string v = h.Get("X-Infection-Found"); !v.empty()) {
    std::string threat;
    std::string_view rest = v;
    for (;;) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      size_t eq = part.find('=');
      if (eq != std::string_view::npos &&
          platform::EqualFoldASCII(TrimSpace(part.substr(0, eq)), "Threat"))
        threat = std::string(part.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return {"X-Infection-Found", threat};
  }
  if (std::string v = h.Get("X-Virus-ID"); !v.empty()) return {"X-Virus-ID", v};
  if (std::string v = h.Get("X-Virus-Name"); !v.empty()) return {"X-Virus-Name", v};
  if (std::string v = h.Get("X-Violations-Found"); !v.empty()) {
    std::string_view t = TrimSpace(v);
    std::string_view field = t.substr(0, t.find_first_of(" \t\r\n\v\f"));
    int64_t n = 0;
    bool digits = !field.empty() && field.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && icapcodec::ParseDecimal(field, n) && n > 0) return {"X-Violations-Found", ""};
  }
  if (std::string v = platform::ToLowerASCII(h.Get("X-Response-Info"));
      v.find("block") != std::string::npos) {
    std::string threat = h.Get("X-Blocked-Reason");
    if (threat.empty()) threat = h.Get("X-Response-Desc");
    return {"X-Response-Info", threat};
  }
  if (std::string v = platform::ToLowerASCII(TrimSpace(h.Get("X-Blocked")));
      !v.empty() && v != "0" && v != "false" && v != "no")
    return {"X-Blocked", h.Get("X-Blocked-By")};
  return {};
}

}  // namespace

std::pair<std::string, std::string> ThreatFrom(std::initializer_list<const Header*> maps) {
  for (const Header* h : maps) {
    if (h == nullptr) continue;
    auto [source, threat] = ThreatIn(*h);
    if (!source.empty()) return {source, CleanThreat(threat)};
  }
  return {};
}

namespace {
const Header* ResHeaders(const Response& r) { return r.resHead ? &r.resHead->Header : nullptr; }
}  // namespace

bool IsEcho(std::string_view method, const Response& r) {
  if (r.head.Status != 200) return false;
  if (!ThreatFrom({&r.head.Header, ResHeaders(r)}).first.empty()) return false;
  if (method == MethodREQMOD) return r.reqHead.has_value() && !r.resHead.has_value();
  return r.resHead.has_value() && r.resHead->Status >= 200 && r.resHead->Status <= 299;
}

platform::Result<Decision> Decide(std::string_view method, const Response& r, int64_t sent,
                                  uint32_t sentCRC, bool complete) {
  if (auto [source, threat] = ThreatFrom({&r.head.Header, ResHeaders(r)}); !source.empty())
    return Decision{VerdictRejected, threat, "header " + source};
  switch (r.head.Status) {
    case 200:
    case 206: {
      if (r.resHead &&
          (method == MethodREQMOD || r.resHead->Status < 200 || r.resHead->Status > 299))
        return Decision{VerdictRejected, "", platform::Sprintf("http %d", r.resHead->Status)};
      bool same =
          r.hasBody ? (r.bodyWhole && r.bodyLen == sent && r.bodyCRC == sentCRC) : sent == 0;
      if (complete && same) return Decision{VerdictClean, "", "echo"};
      return Decision{VerdictRejected, "", "modified"};
    }
    case 201:
      return Decision{VerdictRejected, "", "icap 201"};
    case 204:
      return Decision{VerdictClean, "", "204"};
    case 403:
      return Decision{VerdictRejected, "", "icap 403"};
    default: {
      auto e = std::make_shared<StatusError>();
      e->Status = r.head.Status;
      e->Reason = r.head.Reason;
      e->ErrorCode = std::string(TrimSpace(r.head.Header.Get("X-Error-Code")));
      e->Header = r.head.Header;
      return Fail(platform::Error(std::move(e)));
    }
  }
}

}  // namespace kitbag::icapcli::internal
