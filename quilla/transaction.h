// A transaction over the collections of one database.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <memory>
#include <string_view>

#include "platform/errors.h"

namespace quilla {

class TransactionalCollection;

class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual platform::Result<std::shared_ptr<TransactionalCollection>> Collection(
      std::string_view name) = 0;
  virtual platform::Status Commit() = 0;
  virtual platform::Status Rollback() = 0;
};

}  // namespace quilla
