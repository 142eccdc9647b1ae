#include "kx-shared/model/record_exchange.h"

namespace kxshared::model {

std::string PartialRestoreError::Message() const {
  return platform::Sprintf("%d of %d records could not be restored", failed_, total_);
}

void ExchangeRegistry::Register(const std::string& name, std::shared_ptr<Exchangeable> impl) {
  std::lock_guard lk(mu_);
  entries_[name] = std::move(impl);
}

std::shared_ptr<Exchangeable> ExchangeRegistry::Lookup(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

}  // namespace kxshared::model
