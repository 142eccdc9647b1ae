// Reading one ICAP answer, and the rules that turn it into a verdict.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kitbag/icapcli/icapcli.h"
#include "kitbag/icapcli/internal/icapcodec/codec.h"

namespace kitbag::icapcli::internal {

// The body of an answer that cannot be an echo is read (and dropped) up to
// this many bytes; an echo up to this many beyond the bytes sent.
inline constexpr int64_t kMaxForeignBody = 1 << 20;
// Interim 100 answers skipped before the final one.
inline constexpr int kMaxInterim = 2;

// One ICAP answer as read.
struct Response {
  icapcodec::ResponseHead head;
  std::optional<icapcodec::HTTPHead> reqHead, resHead;
  bool hasBody = false;    // the last "Encapsulated" entry is a body
  int64_t bodyLen = 0;     // body bytes read
  uint32_t bodyCRC = 0;    // CRC-32C of the body; only for a possible echo
  bool bodyWhole = false;  // the body was read to its end
  bool reusable = false;   // the connection may carry another exchange
};

// Optional hooks of ReadResponse (an unset one is not called).
struct Hooks {
  std::function<int64_t()> sent;      // content bytes sent so far
  std::function<void()> finalHead;    // the final head has arrived
  std::function<void(bool)> mayEcho;  // whether the answer may be an echo
};

// Reads an answer: skips up to two interim 100 heads (a third is final),
// then calls the final-head hook and reads the rest. rolling, when given, is
// set before the rest is read (every later read has the stall deadline).
platform::Result<Response> ReadResponse(icapcodec::BufReader& br, std::atomic<bool>* rolling,
                                        std::string_view method, const Hooks& hooks);
// The rest of an answer whose head has been read: the encapsulated HTTP
// heads and the body.
platform::Result<Response> ReadRest(icapcodec::BufReader& br, std::atomic<bool>* rolling,
                                    icapcodec::ResponseHead head, std::string_view method,
                                    const Hooks& hooks);

// The header that signalled a threat (empty when none) and the cleaned
// threat name, from the maps in order (absent ones skipped).
std::pair<std::string, std::string> ThreatFrom(std::initializer_list<const Header*> maps);
// A threat name fit for logs and records: printable ASCII without quotes,
// "%" and backslashes, white space runs as one space, at most about 120
// bytes.
std::string CleanThreat(std::string_view s);
// Whether the answer may be the content sent back unchanged.
bool IsEcho(std::string_view method, const Response& r);

struct Decision {
  Verdict verdict = VerdictUnknown;
  std::string threat;
  std::string reason;
};
// The verdict of an answer, or a StatusError when its status carries none.
platform::Result<Decision> Decide(std::string_view method, const Response& r, int64_t sent,
                                  uint32_t sentCRC, bool complete);

// Trimmed of white space, then of leading and trailing double quotes.
std::string Unquote(std::string_view s);
// Trimmed, without NUL, CR and LF: every text written into a header.
std::string HeaderValue(std::string_view s);
// Each value split at commas, items trimmed, empty ones dropped.
std::vector<std::string> SplitList(const std::vector<std::string>* values);

}  // namespace kitbag::icapcli::internal
