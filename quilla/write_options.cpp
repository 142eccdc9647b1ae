#include "quilla/write_options.h"

#include <mutex>

#include "kitbag/jsonx.h"

namespace quilla {

SetOptionsPtr SetOpt() { return std::make_shared<setOptions>(); }

std::string setOptions::ExtMeta() const {
  std::shared_lock lock(mu_);
  return extMeta_;
}

bool setOptions::IsInsert() const {
  std::shared_lock lock(mu_);
  return mode_ == SetMode::Insert;
}

SetMode setOptions::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

Duration setOptions::TTL() const {
  std::shared_lock lock(mu_);
  return ttl_;
}

SetOptionsPtr setOptions::WithExtMeta(const Any& value) {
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

SetOptionsPtr setOptions::WithExtMetaJSON(std::string_view json) {
  std::unique_lock lock(mu_);
  extMeta_.assign(json);
  return shared_from_this();
}

SetOptionsPtr setOptions::WithMode(SetMode mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
  return shared_from_this();
}

SetOptionsPtr setOptions::WithTTL(Duration ttl) {
  std::unique_lock lock(mu_);
  ttl_ = ttl;
  return shared_from_this();
}

}  // namespace quilla
