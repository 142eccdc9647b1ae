// Write options: how a write treats an existing document (mode), how long
// the document lives (TTL) and which extended metadata it carries.
//
// SetOpt() gives fresh options (upsert, no TTL, no extended metadata); a
// write given no options behaves the same. The With forms change the options
// and return the same object, so calls chain.
//
// Thread-safety: one options object may be shared; every setter takes the
// exclusive lock and every getter the shared lock, each for one field, so a
// write reading several fields may see a change between two of its reads.
#pragma once

#include <shared_mutex>
#include <string>

#include "quilla/set_options.h"

namespace quilla {

class SetOptionsImpl final : public SetOptions {
 public:
  std::string ExtMeta() const override;
  bool IsInsert() const override;
  SetMode Mode() const override;
  Duration TTL() const override;
  // Null clears; otherwise the value's JSON text. A value the JSON writer
  // cannot encode leaves the options unchanged, silently.
  SetOptionsPtr WithExtMeta(const Any& value) override;
  // Stored as given, unchecked.
  SetOptionsPtr WithExtMetaJSON(std::string_view json) override;
  SetOptionsPtr WithMode(SetMode mode) override;
  SetOptionsPtr WithTTL(Duration ttl) override;

 private:
  mutable std::shared_mutex mu_;
  Duration ttl_{0};
  SetMode mode_ = SetMode::Upsert;
  std::string extMeta_;
};

SetOptionsPtr SetOpt();

}  // namespace quilla
