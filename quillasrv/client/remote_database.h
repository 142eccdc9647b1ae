// The remote database handle (ClientDatabase over the wire): the collection
// catalogue on the core service, and drop, compaction, statistics, index
// rebuilds, the stale-index sweep, backup, restore, export and import on the
// administration service. Bulk transfers move in chunks of 65,536 bytes.
//
// A handle owns no connection; it keeps its client core alive. After a
// successful Drop every operation but Name and Atomic fails with
// "database was dropped, operation not allowed".
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "quilla/interfaces.h"
#include "quillasrv/client/client_core.h"

namespace quillasrv::client {

inline constexpr size_t kTransferChunkSize = 65536;

class RemoteDatabase final : public quilla::ClientDatabase,
                             public std::enable_shared_from_this<RemoteDatabase> {
 public:
  RemoteDatabase(std::shared_ptr<ClientCore> core, std::string name)
      : core_(std::move(core)), name_(std::move(name)) {}

  std::unique_ptr<quilla::AtomicModifier> Atomic() override;
  Status Backup(const Ctx& ctx, quilla::Writer& w) override;
  Result<std::shared_ptr<quilla::Collection>> Collection(std::string_view name) override;
  Status Compact() override;
  Status Drop(bool removeFiles) override;
  Status DropCollection(std::string_view name) override;
  Status Export(const Ctx& ctx, std::string_view filePath, bool asZip, std::string_view zipPassword,
                const std::vector<std::string>& collections) override;
  Status Import(const Ctx& ctx, std::string_view filePath, std::string_view zipPassword,
                bool dropFirst, const std::vector<std::string>& collections) override;
  Result<bool> ImportOldV5(const Ctx& ctx, std::string_view filePath,
                           std::string_view password) override;
  Result<std::vector<std::string>> ListCollections() override;
  Result<std::vector<quilla::CollectionInfo>> ListCollectionsEx() override;
  std::string Name() const override { return name_; }
  Status RebuildAllIndices(const Ctx& ctx, quilla::Duration pause) override;
  Status Restore(const Ctx& ctx, quilla::Reader& r) override;
  Result<std::map<std::string, quilla::Any>> Stats() override;
  Result<quilla::SweepStats> SweepStaleIndexEntries(const Ctx& ctx,
                                                    const quilla::SweepOptions& opts) override;
  Result<std::unique_ptr<quilla::Transaction>> Transact(const Ctx& ctx) override;

  const std::shared_ptr<ClientCore>& Core() const { return core_; }
  bool Dropped() const { return dropped_.load(); }

 private:
  std::shared_ptr<ClientCore> core_;
  std::string name_;
  std::atomic<bool> dropped_{false};
};

}  // namespace quillasrv::client
