#include "platform/http/http_error.h"

#include <boost/beast/http/status.hpp>

namespace platform::http {

std::string_view StatusText(int code) {
  if (code == 429) return "Too Many Requests";
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  std::string_view s(r.data(), r.size());
  return s == "<unknown-status>" ? std::string_view() : s;
}

Error NewHTTPError(int code, std::string_view message, Error internal) {
  std::string msg = message.empty() ? std::string(StatusText(code)) : std::string(message);
  return Error(std::make_shared<HTTPError>(code, std::move(msg), std::move(internal)));
}

int StatusOf(const Error& err) {
  if (const auto* h = err.As<HTTPError>()) return h->Code();
  return 500;
}

Error ErrBodyTooLarge() { return NewHTTPError(413, "request body too large"); }

}  // namespace platform::http
