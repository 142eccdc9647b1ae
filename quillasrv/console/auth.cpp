// Web tokens: verification, the revoked-token set, sign-in, sign-out and
// refresh, and the helpers that run commands under the caller's session.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/http/http_error.h"
#include "quillasrv/console/internal.h"
#include "quillasrv/server/interceptors.h"
#include "quillasrv/server/sessions.h"

namespace quillasrv::console {

using platform::Fail;
using platform::Ok;
using platform::errors::New;

namespace {

constexpr auto kRevokedLifetime = std::chrono::hours(24);

std::string Digest(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof(d));
}

platform::Error Invalid() { return New("invalid token"); }

}  // namespace

RevokedTokens::RevokedTokens(std::shared_ptr<logweave::Logger> log)
    : log_(std::move(log)), map_(1000000, kRevokedLifetime) {}

void RevokedTokens::Revoke(std::string_view jti) {
  map_.Put(Digest(jti), true);
  log_->Dbg().Svc("quilla-srv").Fn("revokedJwtCache").Tag("Inserted").Write();
}

bool RevokedTokens::Contains(std::string_view jti) { return map_.Get(Digest(jti)).has_value(); }

platform::Result<Claims> ParseWebToken(std::string_view token, const std::string& key,
                                       RevokedTokens& revoked) {
  if (key.empty()) return Fail(Invalid());
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Invalid());
  }
  auto head = platform::Base64Decode(token.substr(0, d1), platform::Base64Form::RawURL);
  auto body = platform::Base64Decode(token.substr(d1 + 1, d2 - d1 - 1), platform::Base64Form::RawURL);
  auto sig = platform::Base64Decode(token.substr(d2 + 1), platform::Base64Form::RawURL);
  if (!head || !body || !sig) return Fail(Invalid());
  nlohmann::json h = nlohmann::json::parse(*head, nullptr, false);
  if (!h.is_object() || !h.contains("alg") || !h["alg"].is_string()) return Fail(Invalid());
  const EVP_MD* md = nullptr;
  std::string alg = h["alg"];
  if (alg == "HS256") md = EVP_sha256();
  if (alg == "HS384") md = EVP_sha384();
  if (alg == "HS512") md = EVP_sha512();
  if (!md) return Fail(Invalid());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  std::string_view input = token.substr(0, d2);
  if (!HMAC(md, key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen) ||
      sig->size() != macLen || CRYPTO_memcmp(sig->data(), mac, macLen) != 0) {
    return Fail(Invalid());
  }
  nlohmann::json c = nlohmann::json::parse(*body, nullptr, false);
  if (!c.is_object()) return Fail(New("invalid token claims"));
  Claims out;
  out.token = std::string(token);
  auto text = [&](const char* k, std::string& dst) {
    if (!c.contains(k)) return true;
    if (!c[k].is_string()) return false;
    dst = c[k].get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t& dst) {
    if (!c.contains(k)) return true;
    if (!c[k].is_number()) return false;
    dst = static_cast<int64_t>(c[k].get<double>());
    return true;
  };
  if (!text("sub", out.sub) || !text("role", out.role) || !text("jti", out.jti) ||
      !num("seq", out.seq) || !num("iat", out.iat) || !num("exp", out.exp)) {
    return Fail(New("invalid token claims"));
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Accepted while now is before "exp"; a token without one never expires
  // in this check, but every token the server issues carries one.
  if (!c.contains("exp") || now >= out.exp) return Fail(New("token is expired"));
  if (c.contains("nbf") && c["nbf"].is_number() && now < c["nbf"].get<double>()) {
    return Fail(New("token is not valid yet"));
  }
  if (!out.jti.empty() && revoked.Contains(out.jti)) return Fail(New("revoked token"));
  return out;
}

const Claims* Console::ClaimsOf(Exchange& ex) { return ex.GetAs<Claims>("user"); }

platform::Result<server::CommandResult> Console::Run(Exchange& ex, server::Command& c) {
  platform::Ctx ctx = platform::Background();
  if (const Claims* cl = ClaimsOf(ex)) {
    server::Session s;
    s.Token = cl->token;
    s.UserID = cl->sub;
    s.Role = cl->role;
    s.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(cl->iat));
    s.ExpiresAt = std::chrono::system_clock::time_point(std::chrono::seconds(cl->exp));
    s.WebOnly = true;
    ctx = server::WithSessionValues(ctx, s);
  }
  c.Context = ctx;
  c.NodeID = b_->NodeID();
  return b_->Process(c);
}

platform::Result<nlohmann::json> Console::ExtractJSON(Exchange& ex) {
  auto body = ex.Req().ReadAll(static_cast<size_t>(std::max<int64_t>(HardLimit(), 0)) + (64 << 20));
  if (!body) return Fail(body.error());
  if (body->empty()) return Fail(New("request body is empty"));
  try {
    return nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    return Fail(New(e.what()));
  }
}

int64_t Console::HardLimit() {
  server::ServerConfig cfg = b_->Config();
  int64_t lim = cfg.databaseSettings ? cfg.databaseSettings->resultSetHardLimit : 0;
  return lim < 1 ? 100000 : lim;
}

namespace {

nlohmann::ordered_json TokenAnswer(const std::pair<std::string, int64_t>& t) {
  nlohmann::ordered_json j;
  j["token"] = t.first;
  j["refreshNotBeforeUTC"] = t.second;
  return j;
}

}  // namespace

Status Console::Login(Exchange& ex) {
  std::string user, password;
  if (ex.Req().Header("Content-Type").find("application/json") != std::string_view::npos) {
    auto body = ex.Req().ReadAll(1 << 20);
    if (!body) return Fail(body.error());
    nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) return Msg(ex, 400, "Invalid JSON format");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) continue;
      if (platform::EqualFoldASCII(it.key(), "username")) user = it.value().get<std::string>();
      if (platform::EqualFoldASCII(it.key(), "password")) password = it.value().get<std::string>();
    }
  } else {
    auto u = ex.FormValue("username");
    if (!u) return Fail(u.error());
    auto p = ex.FormValue("password");
    if (!p) return Fail(p.error());
    user = u->value_or("");
    password = p->value_or("");
  }
  if (user.empty() || password.empty()) return Msg(ex, 401, "Missing authentication credentials");
  auto t = b_->AuthenticateWeb(user, password);
  if (!t) {
    log_->Dbg().Svc("quilla-srv").Fn("handleLogin").Tag("Authenticate").Error(t.error()).Write();
    return Msg(ex, 401, "Invalid credentials");
  }
  return ex.JSON(200, TokenAnswer(*t));
}

Status Console::Logout(Exchange& ex) {
  const Claims* c = ClaimsOf(ex);
  if (!c) return Msg(ex, 401, "Invalid or missing token");
  if (!c->jti.empty()) revoked_->Revoke(c->jti);
  return Msg(ex, 200, "Successfully logged out", "success");
}

Status Console::Refresh(Exchange& ex) {
  const Claims* c = ClaimsOf(ex);
  if (!c) return Msg(ex, 401, "Invalid or missing token");
  if (c->sub.empty()) return Msg(ex, 401, "Invalid token structure");
  if (!b_->UserExistsWeb(c->sub)) return Msg(ex, 401, "User no longer exists");
  auto t = b_->GenerateWebToken(c->sub, b_->NewUID());
  if (!t) return Msg(ex, 500, "Failed to generate new token");
  if (!c->jti.empty()) revoked_->Revoke(c->jti);
  return ex.JSON(200, TokenAnswer(*t));
}

}  // namespace quillasrv::console
