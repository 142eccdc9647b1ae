// TachyonBatchWriter: a batch of sets and deletes on the engine that reads
// its own pending writes (read-your-writes), with an optional automatic
// commit every autoCommitThreshold operations.
//
// A writer is live from EngineBatch until Commit (success or failure) or a
// Rollback without a threshold; a finished writer answers every operation
// but Rollback with ErrEngineClosed. A failed automatic commit makes its
// error sticky: every later operation but Rollback returns it. Operations
// applied by automatic commits stay applied whatever happens later.
//
// Thread-safety: operations are serialised by the writer's own lock for
// their whole duration (Iterate's callback included, which therefore must not
// call the same writer).
#pragma once

#include <rocksdb/utilities/write_batch_with_index.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "quilla/kv_engine.h"

namespace quilla::engine {

class TachyonEngine;

class TachyonBatchWriter final : public EngineBatch {
 public:
  TachyonBatchWriter(std::shared_ptr<TachyonEngine> engine, int autoCommitThreshold);
  ~TachyonBatchWriter() override;

  platform::Status Commit(const platform::Ctx& ctx) override;
  platform::Status Delete(std::string_view key) override;
  platform::Result<bool> Exists(const platform::Ctx& ctx, std::string_view key) override;
  platform::Result<std::string> Get(const platform::Ctx& ctx, std::string_view key) override;
  // The value views handed to fn are valid only until fn returns.
  platform::Status Iterate(const platform::Ctx& ctx, std::string_view start, std::string_view end,
                           const KVCallback& fn) override;
  platform::Status Put(std::string_view key, std::string_view value) override;
  // Always succeeds; a sticky error is not cleared.
  platform::Status Rollback() override;

 private:
  platform::Status check(std::string_view fn);
  platform::Status checkCtx(std::string_view fn, const platform::Ctx& ctx);
  platform::Status autoCommit(std::string_view fn);
  void freshBatch();
  void finish();

  std::shared_ptr<TachyonEngine> engine_;
  std::unique_ptr<rocksdb::WriteBatchWithIndex> batch_;
  std::unordered_set<std::string> deletedKeys_;
  std::unordered_set<std::string> addedKeys_;
  std::unordered_map<std::string, std::string> originalVals_;
  platform::Error err_;
  int autoCommitThreshold_;
  std::mutex mu_;
};

}  // namespace quilla::engine
