// The service URL and the record parsed from an OPTIONS answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kitbag/icapcli/icapcli.h"

namespace kitbag::icapcli::internal {

struct ServiceURL {
  std::string addr;      // host name (IPv6 in brackets) and port, to dial
  std::string host;      // the URL's host part as written: every "Host" value
  std::string hostname;  // without port and brackets: the TLS server name
  std::string uri;       // the URL without its fragment: every request target
  bool useTLS = false;
};

platform::Result<ServiceURL> ParseServiceURL(std::string_view url);

// The record an OPTIONS answer's headers describe, fetched at now.
Options ParseOptions(const Header& h, platform::TimePoint now);

// A TransportError as an error value.
inline platform::Error Transport(Phase phase, int64_t sent, bool started, platform::Error err) {
  return platform::Error(std::make_shared<TransportError>(phase, sent, started, std::move(err)));
}

}  // namespace kitbag::icapcli::internal

namespace kitbag::icapcli {

// The outcome of one exchange on one connection: a scan result or an
// options record, or an error; and whether the connection may be reused.
struct Client::Exchanged {
  std::optional<icapcli::Result> result;
  std::shared_ptr<const icapcli::Options> options;
  platform::Error err;
  bool reusable = false;
};

}  // namespace kitbag::icapcli
