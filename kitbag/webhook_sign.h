// Signed webhook calls: an HTTP POST with a JSON body and two headers that
// let the receiver check that the body came from this installation and was
// not replayed later.
//
//   X-Korvalith-Timestamp: the sending time, whole seconds since the Unix
//                          epoch, in decimal
//   X-Korvalith-Signature: hex(HMAC-SHA256(secret, timestamp + "." + body)),
//                          64 lower-case digits, no prefix
//
// A receiver recomputes the HMAC over the received timestamp value, ".",
// and the raw body bytes. This library only signs and sends.
//
// Thread-safety: pure functions; PostSignedJSONStatus is safe for
// concurrent use (as the HTTP client is).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/httpclient.h"

namespace kitbag {

// The signature of a body at a time stamp (see above).
std::string SignWebhookPayload(std::string_view secret, std::string_view timestamp,
                               std::string_view body);

// Extra request headers: name -> values (each value sent as its own field).
using WebhookHeaders = std::map<std::string, std::vector<std::string>>;

struct WebhookReply {
  int StatusCode = 0;
  std::string Body;  // at most the first 256 bytes of the reply body
};

// Posts body to url, signed with secret. Extra header names are sent in
// canonical form ("x-trace" as "X-Trace"); Content-Type
// ("application/json"), X-Korvalith-Timestamp and X-Korvalith-Signature are
// set after them and replace any extra header of the same name.
//
// Any status code, 4xx and 5xx included, is a successful call: the caller
// decides about retries from it. Errors: "webhook request: %w" when the
// request cannot be built (a bad URL), "webhook post: %w" when it cannot be
// sent or no reply arrives (connection, TLS, time-out, cancellation).
//
// client may be null: the process's default client, which has no time-out
// of its own, so ctx must then carry a deadline.
platform::Result<WebhookReply> PostSignedJSONStatus(const platform::Ctx& ctx,
                                                    platform::HTTPClient* client,
                                                    std::string_view url, std::string_view secret,
                                                    const WebhookHeaders& extraHeaders,
                                                    std::string_view body);

}  // namespace kitbag
