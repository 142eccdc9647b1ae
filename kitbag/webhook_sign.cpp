#include "kitbag/webhook_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "platform/hex.h"

namespace kitbag {

namespace {
constexpr size_t kReplyBytes = 256;
}

std::string SignWebhookPayload(std::string_view secret, std::string_view timestamp,
                               std::string_view body) {
  std::string signedText;
  signedText.reserve(timestamp.size() + 1 + body.size());
  signedText.append(timestamp);
  signedText += '.';
  signedText.append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  static const unsigned char kNoKey = 0;
  HMAC(EVP_sha256(),
       secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signedText.data()),
       signedText.size(), mac, &macLen);
  return platform::HexEncode(std::span<const uint8_t>(mac, macLen));
}

platform::Result<WebhookReply> PostSignedJSONStatus(const platform::Ctx& ctx,
                                                    platform::HTTPClient* client,
                                                    std::string_view url, std::string_view secret,
                                                    const WebhookHeaders& extraHeaders,
                                                    std::string_view body) {
  using platform::errors::Errorf;
  if (client == nullptr) client = &platform::DefaultHTTPClient();
  auto req = platform::NewHTTPRequest("POST", url, std::string(body));
  if (!req) return platform::Fail(Errorf("webhook request: %w", req.error()));
  for (const auto& [name, values] : extraHeaders) {
    std::string key = platform::CanonicalHeaderKey(name);
    for (const std::string& v : values) req->Header.emplace_back(key, v);
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string ts = std::to_string(now);
  platform::HeaderSet(req->Header, "Content-Type", "application/json");
  platform::HeaderSet(req->Header, "X-Korvalith-Timestamp", ts);
  platform::HeaderSet(req->Header, "X-Korvalith-Signature", SignWebhookPayload(secret, ts, body));
  req->MaxResponseBody = kReplyBytes;
  // A failure while reading the reply body is ignored: what was read counts.
  req->TolerateBodyError = true;
  auto resp = client->Do(ctx, *req);
  if (!resp) return platform::Fail(Errorf("webhook post: %w", resp.error()));
  return WebhookReply{resp->StatusCode, std::move(resp->Body)};
}

}  // namespace kitbag
