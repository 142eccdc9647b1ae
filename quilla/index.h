// Indices of a collection and their container.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "quilla/enums.h"
#include "quilla/kv_engine.h"
#include "quilla/records.h"

namespace quilla {

using FieldMap = Any;  // a JSON object: field name to value

class IndexCursor {
 public:
  virtual ~IndexCursor() = default;
  virtual platform::Status Close() = 0;
  virtual bool HasMore() = 0;
  // Up to count ids.
  virtual platform::Result<std::vector<std::string>> Next(int count) = 0;
  // Positions at id; the id found, or nullopt when not found.
  virtual platform::Result<std::optional<std::string>> Seek(std::string_view id) = 0;
};

class Index {
 public:
  virtual ~Index() = default;
  virtual platform::Status Add(std::string_view id, const Any& value) = 0;
  virtual platform::Status AddWithBatch(std::string_view id, const Any& value,
                                        EngineBatch& batch) = 0;
  virtual platform::Status Clear() = 0;
  virtual platform::Status ClearWithBatch(EngineBatch& batch) = 0;
  virtual std::string Collection() const = 0;
  // Documents whose value is present and not null.
  virtual platform::Result<std::vector<std::string>> Exists(int limit) = 0;
  virtual Any ExtractValue(const FieldMap& fields) const = 0;
  virtual std::string Field() const = 0;
  virtual platform::Result<std::vector<std::string>> Find(const Any& value, int limit) = 0;
  virtual platform::Result<std::unique_ptr<IndexCursor>> FindCursor(const Any& value,
                                                                    int limit) = 0;
  virtual platform::Result<std::vector<std::string>> FindRange(const Any& low, const Any& high,
                                                               int limit) = 0;
  virtual platform::Result<std::unique_ptr<IndexCursor>> FindRangeCursor(const Any& low,
                                                                         const Any& high,
                                                                         int limit) = 0;
  virtual platform::Result<std::vector<std::string>> FindRangeReverse(const Any& low,
                                                                      const Any& high,
                                                                      int limit) = 0;
  virtual platform::Result<std::unique_ptr<IndexCursor>> FindRangeReverseCursor(const Any& low,
                                                                                const Any& high,
                                                                                int limit) = 0;
  virtual platform::Result<std::vector<std::string>> FindWithBatch(const Any& value, int limit,
                                                                   EngineBatch& batch) = 0;
  virtual std::string ID() const = 0;
  virtual bool IsUnique() const = 0;
  virtual std::string Name() const = 0;
  // Documents whose value is absent or null.
  virtual platform::Result<std::vector<std::string>> NotExists(int limit) = 0;
  virtual platform::Status Remove(std::string_view id, const Any& value) = 0;
  virtual platform::Status RemoveWithBatch(std::string_view id, const Any& value,
                                           EngineBatch& batch) = 0;
  virtual platform::Result<std::map<std::string, Any>> Stats() = 0;
  virtual IndexType Type() const = 0;
  virtual platform::Status Update(std::string_view id, const Any& oldValue,
                                  const Any& newValue) = 0;
  virtual platform::Status UpdateWithBatch(std::string_view id, const Any& oldValue,
                                           const Any& newValue, EngineBatch& batch) = 0;
};

using IndexPtr = std::shared_ptr<Index>;

// The index container of a collection. Its list operation is GetIndices
// (a member cannot carry the class's own name).
class Indices {
 public:
  virtual ~Indices() = default;
  virtual platform::Status Add(std::string_view field, std::string_view name, IndexType type) = 0;
  // Every queryable index, the "_id" index last.
  virtual std::vector<IndexPtr> AllQuerableIndices() = 0;
  virtual platform::Status Clear() = 0;
  virtual std::string Collection() const = 0;
  virtual std::pair<IndexPtr, bool> Get(std::string_view name) = 0;
  // Ids matching every index name -> value pair.
  virtual platform::Result<std::vector<std::string>> GetMatches(
      const std::map<std::string, Any>& values) = 0;
  virtual bool HasIndex(std::string_view name) = 0;
  virtual platform::Status IndexDocument(std::string_view id, const FieldMap& fields) = 0;
  virtual platform::Status IndexDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                                  EngineBatch& batch) = 0;
  virtual std::vector<IndexPtr> GetIndices() = 0;
  virtual platform::Status Rebuild() = 0;
  virtual platform::Status Remove(std::string_view name) = 0;
  virtual platform::Status RemoveDocument(std::string_view id, const FieldMap& fields) = 0;
  virtual platform::Status RemoveDocumentWithBatch(std::string_view id, const FieldMap& fields,
                                                   EngineBatch& batch) = 0;
  virtual platform::Result<std::map<std::string, std::map<std::string, Any>>> Stats() = 0;
  virtual platform::Status UpdateDocument(std::string_view id, const FieldMap& oldFields,
                                          const FieldMap& newFields) = 0;
  virtual platform::Status UpdateDocumentWithBatch(std::string_view id, const FieldMap& oldFields,
                                                   const FieldMap& newFields,
                                                   EngineBatch& batch) = 0;
};

}  // namespace quilla
