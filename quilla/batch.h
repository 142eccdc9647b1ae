// A collection batch: writes and reads staged together, committed or rolled
// back as one.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/document.h"
#include "quilla/enums.h"
#include "quilla/records.h"
#include "quilla/set_options.h"

namespace quilla {

// A collection batch. None of its operations takes a context.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual platform::Status Commit() = 0;
  virtual platform::Status Delete(std::string_view id) = 0;
  virtual std::vector<platform::Error> Errors() = 0;
  virtual platform::Result<bool> Exists(std::string_view id) = 0;
  virtual platform::Result<DocumentPtr> Get(std::string_view id, const ConditionGroupPtr& cond) = 0;
  virtual platform::Status GetAndDecode(std::string_view id, Any* target,
                                        const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<std::string> GetJSON(std::string_view id,
                                                const ConditionGroupPtr& cond) = 0;
  virtual platform::Result<CursorPtr> GetMany(GetByCond by,
                                              const std::vector<std::string>& values) = 0;
  virtual platform::Result<CursorPtr> GetManyEx(GetByCond by, int64_t skip, int64_t limit,
                                                const std::vector<std::string>& values) = 0;
  virtual platform::Result<std::string> Insert(const Any& doc) = 0;
  virtual platform::Result<std::string> InsertJSON(std::string_view json) = 0;
  virtual platform::Status Rollback() = 0;
  virtual platform::Result<std::string> Set(const SetOptionsPtr& opts, const Any& doc) = 0;
  virtual platform::Result<std::string> SetJSON(const SetOptionsPtr& opts,
                                                std::string_view json) = 0;
  virtual platform::Result<std::string> Update(const Any& doc) = 0;
  virtual platform::Result<std::string> UpdateJSON(std::string_view json) = 0;
  virtual platform::Result<std::string> Upsert(const Any& doc) = 0;
  virtual platform::Result<std::string> UpsertJSON(std::string_view json) = 0;
};

}  // namespace quilla
