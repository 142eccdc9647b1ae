// Result cursors and their transferable export.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/document.h"
#include "quilla/enums.h"
#include "quilla/records.h"

namespace quilla {

class Cursor;
using CursorPtr = std::shared_ptr<Cursor>;

class CursorExport {
 public:
  virtual ~CursorExport() = default;
  virtual platform::Status Decode(Any* target) = 0;
  virtual platform::Result<ExportedCursor> FullCursor() = 0;
  virtual platform::Result<std::vector<std::string>> JSON() = 0;
  virtual platform::Result<std::string> JSONPretty() = 0;
};

// A result cursor. Limit, Skip and SortBy may return the receiver itself.
class Cursor : public std::enable_shared_from_this<Cursor> {
 public:
  virtual ~Cursor() = default;
  virtual platform::Result<std::vector<DocumentPtr>> AllDocs() = 0;
  virtual platform::Result<std::vector<std::string>> AllIDs() = 0;
  virtual platform::Status Batch(
      int size, const std::function<platform::Status(const std::vector<DocumentPtr>&)>& fn) = 0;
  virtual platform::Status Close() = 0;
  virtual platform::Result<int64_t> Count() = 0;
  virtual platform::Status Decode(Any* target) = 0;
  virtual platform::Result<DocumentPtr> Doc() = 0;
  virtual platform::Error Err() = 0;
  virtual std::unique_ptr<CursorExport> Export() = 0;
  virtual platform::Result<CursorPtr> Filter(
      const std::function<platform::Result<bool>(const DocumentPtr&)>& keep) = 0;
  virtual platform::Status ForEach(
      const std::function<platform::Status(const DocumentPtr&)>& fn) = 0;
  virtual bool HasNext() = 0;
  virtual bool HasPrevious() = 0;
  virtual platform::Result<std::string> ID() = 0;
  virtual platform::Result<bool> IsEmpty() = 0;
  virtual platform::Result<std::string> JSON() = 0;
  virtual platform::Result<CursorPtr> Limit(int64_t n) = 0;
  virtual platform::Result<Any> Map() = 0;
  virtual std::string MustID() = 0;
  virtual bool Next() = 0;
  virtual bool Previous() = 0;
  virtual platform::Status Rewind() = 0;
  virtual platform::Status RewindToEnd() = 0;
  virtual platform::Result<CursorPtr> Skip(int64_t n) = 0;
  virtual platform::Result<CursorPtr> SortBy(std::string_view field, SortOrder order) = 0;
  virtual CursorPtr WithContext(const platform::Ctx& ctx) = 0;
};

}  // namespace quilla
