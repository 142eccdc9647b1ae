// An open database of the embedded document store.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/atomic_modifier.h"
#include "quilla/collection.h"
#include "quilla/io.h"
#include "quilla/kv_engine.h"
#include "quilla/records.h"
#include "quilla/transaction.h"

namespace quilla {

class Database {
 public:
  virtual ~Database() = default;
  virtual std::unique_ptr<AtomicModifier> Atomic() = 0;
  virtual platform::Status Backup(const platform::Ctx& ctx, Writer& w) = 0;
  virtual platform::Status Close(const platform::Ctx& ctx) = 0;
  virtual platform::Result<std::shared_ptr<CollectionEx>> Collection(std::string_view name) = 0;
  virtual platform::Status Compact() = 0;
  virtual platform::Status DropCollection(std::string_view name) = 0;
  virtual platform::Result<std::shared_ptr<::quilla::Engine>> Engine() = 0;
  virtual platform::Status Export(const platform::Ctx& ctx, std::string_view filePath, bool asZip,
                                  std::string_view zipPassword,
                                  const std::vector<std::string>& collections) = 0;
  virtual platform::Status Import(const platform::Ctx& ctx, std::string_view filePath,
                                  std::string_view zipPassword, bool dropFirst,
                                  const std::vector<std::string>& collections) = 0;
  virtual platform::Result<bool> ImportOldV5(const platform::Ctx& ctx, std::string_view filePath,
                                             std::string_view password) = 0;
  // Whether only the metadata record exists.
  virtual bool IsEmpty() = 0;
  virtual platform::Result<std::vector<std::string>> ListCollections() = 0;
  virtual platform::Result<std::vector<CollectionInfo>> ListCollectionsEx() = 0;
  virtual platform::Result<DatabaseMeta> Metadata() = 0;
  virtual std::string Name() const = 0;
  virtual std::string Path() const = 0;
  virtual platform::Status RebuildAllIndices(const platform::Ctx& ctx, Duration pause) = 0;
  virtual platform::Status Restore(const platform::Ctx& ctx, Reader& r) = 0;
  virtual platform::Result<std::map<std::string, Any>> Stats() = 0;
  virtual platform::Result<SweepStats> SweepStaleIndexEntries(const platform::Ctx& ctx,
                                                              const SweepOptions& opts) = 0;
  virtual platform::Result<std::unique_ptr<Transaction>> Transact(const platform::Ctx& ctx) = 0;
  // The module version and the stamped data layout version.
  virtual std::pair<std::string, std::string> Versions() = 0;
};

}  // namespace quilla
