// For tests: serves one request through a router in memory, without a
// socket, and parses the answer.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "platform/http/router.h"

namespace platform::http::testing {

using TestResponse = boost::beast::http::response<boost::beast::http::string_body>;

// rawRequest is the request as sent on the wire ("GET / HTTP/1.1\r\n...").
// The answer as the client would parse it; a request that does not parse
// gives a 599 answer.
inline TestResponse Serve(Router& r, std::string_view rawRequest,
                          std::string remote = "192.0.2.1:4000", bool tls = false) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> rp;
  rp.eager(true);
  rp.body_limit(boost::none);
  boost::system::error_code ec;
  rp.put(boost::asio::buffer(rawRequest.data(), rawRequest.size()), ec);
  if (ec || !rp.is_done()) {
    TestResponse bad;
    bad.result(599);
    return bad;
  }
  auto msg = rp.release();
  const RequestHead& head = msg;
  Request req(head, StringBody(msg.body()), std::move(remote), tls);
  std::string wire;
  Response res(
      [&wire](std::string_view d) -> Status {
        wire.append(d);
        return Ok();
      },
      head.method() == bhttp::verb::head, head.version(), true);
  Exchange ex(req, res, Background());
  r.Serve(ex);
  (void)res.Finish();  // writes into the string
  bhttp::response_parser<bhttp::string_body> pp;
  pp.skip(head.method() == bhttp::verb::head);
  pp.eager(true);
  pp.body_limit(boost::none);
  pp.put(boost::asio::buffer(wire.data(), wire.size()), ec);
  if (!pp.is_done()) pp.put_eof(ec);
  return pp.release();
}

}  // namespace platform::http::testing
