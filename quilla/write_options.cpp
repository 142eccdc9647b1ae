#include "quilla/write_options.h"

#include <mutex>

#include "kitbag/jsonx.h"

namespace quilla {

SetOptionsPtr SetOpt() { return std::make_shared<SetOptionsImpl>(); }

std::string SetOptionsImpl::ExtMeta() const {
  std::shared_lock lock(mu_);
  return extMeta_;
}

bool SetOptionsImpl::IsInsert() const {
  std::shared_lock lock(mu_);
  return mode_ == SetMode::Insert;
}

SetMode SetOptionsImpl::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

Duration SetOptionsImpl::TTL() const {
  std::shared_lock lock(mu_);
  return ttl_;
}

SetOptionsPtr SetOptionsImpl::WithExtMeta(const Any& value) {
  if (value.is_null()) {
    std::unique_lock lock(mu_);
    extMeta_.clear();
    return shared_from_this();
  }
  auto encoded = kitbag::EncodeJSON(value);
  if (encoded) {
    std::unique_lock lock(mu_);
    extMeta_ = std::move(*encoded);
  }
  return shared_from_this();
}

SetOptionsPtr SetOptionsImpl::WithExtMetaJSON(std::string_view json) {
  std::unique_lock lock(mu_);
  extMeta_.assign(json);
  return shared_from_this();
}

SetOptionsPtr SetOptionsImpl::WithMode(SetMode mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
  return shared_from_this();
}

SetOptionsPtr SetOptionsImpl::WithTTL(Duration ttl) {
  std::unique_lock lock(mu_);
  ttl_ = ttl;
  return shared_from_this();
}

}  // namespace quilla
