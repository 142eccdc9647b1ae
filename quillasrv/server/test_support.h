// Test helpers of this package: an in-memory users collection with the
// engine's failure values.
#pragma once

#include <map>
#include <mutex>

#include "quilla/errors.h"
#include "quillasrv/server/users.h"

namespace quillasrv::server::testing {

class MemoryUserStore final : public UserStore {
 public:
  platform::Result<ServerUser> Get(std::string_view name) override {
    std::lock_guard l(mu_);
    auto it = users_.find(std::string(name));
    if (it == users_.end()) return platform::Fail(quilla::ErrDocumentNotFound);
    return it->second;
  }
  platform::Status Insert(const ServerUser& u) override {
    std::lock_guard l(mu_);
    if (users_.count(u.ID)) return platform::Fail(quilla::ErrDocumentExists);
    users_[u.ID] = u;
    return platform::Ok();
  }
  platform::Status Update(const ServerUser& u) override {
    std::lock_guard l(mu_);
    if (!users_.count(u.ID)) return platform::Fail(quilla::ErrDocumentMissing);
    users_[u.ID] = u;
    return platform::Ok();
  }
  platform::Status Upsert(const ServerUser& u) override {
    std::lock_guard l(mu_);
    users_[u.ID] = u;
    return platform::Ok();
  }
  platform::Status Delete(std::string_view name) override {
    std::lock_guard l(mu_);
    users_.erase(std::string(name));
    return platform::Ok();
  }
  platform::Result<std::vector<ServerUser>> List(const platform::Ctx&) override {
    std::lock_guard l(mu_);
    std::vector<ServerUser> out;
    for (const auto& [k, u] : users_) out.push_back(u);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, ServerUser> users_;
};

}  // namespace quillasrv::server::testing
