#include "kx-shared/db/ha_change.h"

#include <atomic>
#include <memory>

namespace kxshared::db {
namespace {

std::atomic<std::shared_ptr<const HAChangeHookFn>>& Hook() {
  static std::atomic<std::shared_ptr<const HAChangeHookFn>> hook;
  return hook;
}

}  // namespace

void SetHAChangeHook(HAChangeHookFn fn) {
  if (!fn) {
    Hook().store(nullptr);
    return;
  }
  Hook().store(std::make_shared<const HAChangeHookFn>(std::move(fn)));
}

void notifyHAChange(std::string_view db, std::string_view coll, std::string_view key, HAChangeOp op,
                    std::string_view body) {
  if (auto fn = Hook().load()) (*fn)(db, coll, key, op, body);
}

}  // namespace kxshared::db
