#include "quillasrv/client/logsync.h"

namespace quillasrv::client {

std::mutex& LogSyncMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<SyncLogger> SyncLogger::New(std::shared_ptr<logweave::Logger> inner) {
  if (!inner) inner = logweave::NewDiscard();
  if (!inner) inner = logweave::NewDiscard();
  return std::shared_ptr<SyncLogger>(new SyncLogger(std::move(inner)));
}

}  // namespace quillasrv::client
