// Write options: how a write treats an existing document, how long the
// document lives and which extended metadata it carries.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quilla/enums.h"
#include "quilla/records.h"

namespace quilla {

class SetOptions;
using SetOptionsPtr = std::shared_ptr<SetOptions>;

// Write options. The With forms change the options and return the same
// object, so calls chain: SetOpt()->WithMode(SetMode::Insert)->WithTTL(30s).
// Safe for concurrent use.
class SetOptions : public std::enable_shared_from_this<SetOptions> {
 public:
  virtual ~SetOptions() = default;
  virtual std::string ExtMeta() const = 0;
  virtual bool IsInsert() const = 0;
  virtual SetMode Mode() const = 0;
  virtual Duration TTL() const = 0;
  // A null value clears; an encoding failure changes nothing.
  virtual SetOptionsPtr WithExtMeta(const Any& value) = 0;
  virtual SetOptionsPtr WithExtMetaJSON(std::string_view json) = 0;
  virtual SetOptionsPtr WithMode(SetMode mode) = 0;
  virtual SetOptionsPtr WithTTL(Duration ttl) = 0;
};

}  // namespace quilla
