#include "quillasrv/client/remote_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "quillasrv/client/remote_collection.h"

namespace quillasrv::client {

using platform::Error;
using platform::Fail;
using platform::Ok;

namespace {

Error OsError(const char* what) {
  return platform::errors::New(platform::Sprintf("%s: %s", what, std::strerror(errno)));
}

// Copies a server stream of chunks (backup, export) to w. Once a chunk has
// reached w the attempt is final: bytes handed on cannot be taken back, so
// the call is never repeated after that. what names the data in errors.
template <typename Resp>
Status ReceiveChunks(Attempt& a, grpc::ClientReader<Resp>& reader, quilla::Writer& w,
                     std::string_view what) {
  Resp msg;
  while (reader.Read(&msg)) {
    if (!msg.success()) {
      a.rpc.TryCancel();
      reader.Finish();
      a.final = true;
      return Fail(ReplyError(msg.error_message()));
    }
    a.final = true;
    if (auto ws = w.Write(msg.chunk()); !ws) {
      a.rpc.TryCancel();
      reader.Finish();
      return Fail(WrapErr(ws.error(), platform::Sprintf("failed to write %s data", what)));
    }
  }
  auto fin = reader.Finish();
  if (fin.ok()) return Ok();
  return Fail(WrapErr(FromStatus(fin), platform::Sprintf("error receiving %s data", what)));
}

// The remote client offers no atomic field operations: every call is
// accepted and Do fails with ErrNotImplemented, so nothing is reported as
// applied.
class UnimplementedAtomic final : public quilla::AtomicModifier {
 public:
  AtomicModifier& Add(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& AddRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override { return *this; }
  AtomicModifier& AddTime(Str, Str, Str, quilla::Duration) override { return *this; }
  AtomicModifier& AddTimeRes(Str, Str, Str, quilla::Duration, quilla::Time*) override {
    return *this;
  }
  AtomicModifier& Append(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& AppendRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override {
    return *this;
  }
  AtomicModifier& Divide(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& DivideRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override {
    return *this;
  }
  Status Do(const Ctx&, bool) override { return Fail(ErrNotImplemented); }
  AtomicModifier& Multiply(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& MultiplyRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override {
    return *this;
  }
  AtomicModifier& Prepend(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& PrependRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override {
    return *this;
  }
  AtomicModifier& RemoveValue(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& RemoveValueRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override {
    return *this;
  }
  AtomicModifier& Set(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& Subtract(Str, Str, Str, const quilla::Any&) override { return *this; }
  AtomicModifier& SubtractRes(Str, Str, Str, const quilla::Any&, quilla::Any*) override {
    return *this;
  }
  AtomicModifier& SubtractTime(Str, Str, Str, quilla::Duration) override { return *this; }
  AtomicModifier& SubtractTimeRes(Str, Str, Str, quilla::Duration, quilla::Time*) override {
    return *this;
  }
  AtomicModifier& Unset(Str, Str, Str) override { return *this; }
};

int64_t WholeMillis(quilla::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::unique_ptr<quilla::AtomicModifier> RemoteDatabase::Atomic() {
  return std::make_unique<UnimplementedAtomic>();
}

Result<std::unique_ptr<quilla::Transaction>> RemoteDatabase::Transact(const Ctx&) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  return Fail(ErrNotImplemented);
}

Result<std::shared_ptr<quilla::Collection>> RemoteDatabase::Collection(std::string_view name) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  if (name.empty()) return Fail(quilla::NewError("collection name cannot be empty"));
  return std::shared_ptr<quilla::Collection>(
      std::make_shared<RemoteCollection>(shared_from_this(), std::string(name)));
}

Status RemoteDatabase::Drop(bool removeFiles) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::DropDatabaseResponse resp;
  auto st = core_->ExecuteWithRetryForConn(
      platform::Background(), *nc, CallKind::kWrite, [&](Attempt& a) {
        resp.Clear();
        v6::DropDatabaseRequest req;
        req.set_database_name(name_);
        req.set_remove_files(removeFiles);
        return FromGrpc(a.admin.DropDatabase(&a.rpc, req, &resp));
      });
  if (!st) return Fail(WrapErr(st.error(), "failed to drop database"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  dropped_.store(true);
  return Ok();
}

Status RemoteDatabase::DropCollection(std::string_view name) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  if (name.empty()) return Fail(quilla::NewError("collection name cannot be empty"));
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::DropCollectionResponse resp;
  auto st = core_->ExecuteWithRetryForConn(
      platform::Background(), *nc, CallKind::kWrite, [&](Attempt& a) {
        resp.Clear();
        v6::DropCollectionRequest req;
        req.set_database(name_);
        req.set_collection(std::string(name));
        return FromGrpc(a.core.DropCollection(&a.rpc, req, &resp));
      });
  if (!st) return Fail(WrapErr(st.error(), "failed to drop collection %s", name));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Result<std::vector<std::string>> RemoteDatabase::ListCollections() {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::ListCollectionsResponse resp;
  auto st =
      core_->ExecuteWithRetryForConn(platform::Background(), *nc, CallKind::kRead, [&](Attempt& a) {
        resp.Clear();
        v6::ListCollectionsRequest req;
        req.set_database(name_);
        return FromGrpc(a.core.ListCollections(&a.rpc, req, &resp));
      });
  if (!st) return Fail(WrapErr(st.error(), "failed to list collections"));
  // The success flag is not consulted: the names the reply carries count.
  return std::vector<std::string>(resp.collections().begin(), resp.collections().end());
}

Result<std::vector<quilla::CollectionInfo>> RemoteDatabase::ListCollectionsEx() {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::ListCollectionsResponseEx resp;
  auto st =
      core_->ExecuteWithRetryForConn(platform::Background(), *nc, CallKind::kRead, [&](Attempt& a) {
        resp.Clear();
        v6::ListCollectionsRequest req;
        req.set_database(name_);
        return FromGrpc(a.core.ListCollectionsEx(&a.rpc, req, &resp));
      });
  if (!st) return Fail(WrapErr(st.error(), "failed to list collections with counts"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  std::vector<quilla::CollectionInfo> out;
  for (const auto& c : resp.collections()) out.push_back({c.name(), c.document_count()});
  return out;
}

Status RemoteDatabase::Compact() {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::CompactDatabaseResponse resp;
  auto st = core_->ExecuteWithRetryForConn(
      platform::Background(), *nc, CallKind::kWrite, [&](Attempt& a) {
        resp.Clear();
        v6::CompactDatabaseRequest req;
        req.set_database(name_);
        return FromGrpc(a.admin.CompactDatabase(&a.rpc, req, &resp));
      });
  if (!st) return Fail(WrapErr(st.error(), "failed to compact database"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Result<std::map<std::string, quilla::Any>> RemoteDatabase::Stats() {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForRead();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for read"));
  v6::GetDatabaseStatsResponse resp;
  auto st =
      core_->ExecuteWithRetryForConn(platform::Background(), *nc, CallKind::kRead, [&](Attempt& a) {
        resp.Clear();
        v6::GetDatabaseStatsRequest req;
        req.set_database(name_);
        return FromGrpc(a.admin.GetDatabaseStats(&a.rpc, req, &resp));
      });
  if (!st) return Fail(WrapErr(st.error(), "failed to get database stats"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  std::map<std::string, quilla::Any> out;
  try {
    auto j = quilla::Any::parse(resp.stats());
    if (!j.is_object()) throw std::runtime_error("database stats are not a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
  } catch (const std::exception& e) {
    return Fail(WrapErr(platform::errors::New(e.what()), "failed to decode database stats"));
  }
  return out;
}

Status RemoteDatabase::RebuildAllIndices(const Ctx& ctx, quilla::Duration pause) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  v6::RebuildIndicesResponse resp;
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    v6::RebuildIndicesRequest req;
    req.set_database(name_);
    req.set_pacing_milliseconds(WholeMillis(pause));
    return FromGrpc(a.admin.RebuildIndices(&a.rpc, req, &resp));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to rebuild indices"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Result<quilla::SweepStats> RemoteDatabase::SweepStaleIndexEntries(const Ctx& ctx,
                                                                  const quilla::SweepOptions& o) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for write"));
  quilla::SweepStats stats;
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kWrite, [&](Attempt& a) -> Status {
    stats = {};
    v6::SweepRequest req;
    req.set_database(name_);
    req.set_batch_size(o.BatchSize);
    req.set_sleep_between_batches_ms(WholeMillis(o.SleepBetweenBatches));
    req.set_resume(o.Resume);
    req.set_disable_throttle(o.DisableThrottle);
    auto reader = a.admin.SweepStaleIndexEntries(&a.rpc, req);
    v6::SweepResponse msg;
    bool reported = false;
    while (reader->Read(&msg)) {
      // Progress has been reported to the caller: the sweep is running and
      // must not be started again by a retry.
      if (!msg.success()) {
        a.rpc.TryCancel();
        reader->Finish();
        a.final = true;
        return Fail(ReplyError(msg.error_message()));
      }
      stats = {msg.examined(), msg.deleted(), msg.done()};
      reported = true;
      if (o.OnProgress) o.OnProgress(stats);
      if (stats.Done) {
        a.rpc.TryCancel();
        reader->Finish();
        return Ok();
      }
    }
    auto fin = reader->Finish();
    if (fin.ok()) return Ok();
    a.final = reported;
    return Fail(WrapErr(FromStatus(fin), "error receiving sweep progress"));
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to start sweep"));
  return stats;
}

Status RemoteDatabase::Backup(const Ctx& ctx, quilla::Writer& w) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for backup"));
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kRead, [&](Attempt& a) -> Status {
    v6::BackupDatabaseRequest req;
    req.set_database(name_);
    auto reader = a.admin.BackupDatabase(&a.rpc, req);
    return ReceiveChunks(a, *reader, w, "backup");
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to start database backup"));
  return Ok();
}

Status RemoteDatabase::Restore(const Ctx& ctx, quilla::Reader& r) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for restore"));
  v6::RestoreDatabaseResponse resp;
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kWrite, [&](Attempt& a) -> Status {
    resp.Clear();
    auto writer = a.admin.RestoreDatabase(&a.rpc, &resp);
    auto broken = [&](const char* what) -> Status {
      auto fin = writer->Finish();
      Error cause =
          fin.ok() ? platform::errors::New("the server ended the stream early") : FromStatus(fin);
      return Fail(WrapErr(cause, what));
    };
    v6::RestoreDatabaseRequest first;
    first.set_database(name_);
    if (!writer->Write(first)) return broken("failed to send database name for restore");
    // The source cannot be rewound: once read from, the call is not repeated.
    a.final = true;
    std::vector<char> buf(kTransferChunkSize);
    while (true) {
      auto n = r.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        if (n.error().Is(platform::ErrEOF)) break;
        a.rpc.TryCancel();
        writer->Finish();
        return Fail(WrapErr(n.error(), "failed to read backup data"));
      }
      v6::RestoreDatabaseRequest chunk;
      chunk.set_chunk(buf.data(), *n);
      if (!writer->Write(chunk)) return broken("failed to send backup data");
    }
    writer->WritesDone();
    auto fin = writer->Finish();
    if (!fin.ok()) return Fail(WrapErr(FromStatus(fin), "failed to complete restore operation"));
    return Ok();
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to start database restore operation"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Status RemoteDatabase::Export(const Ctx& ctx, std::string_view filePath, bool asZip,
                              std::string_view zipPassword,
                              const std::vector<std::string>& collections) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for export"));
  // An export is a full copy of the data: readable by the owner only.
  platform::UniqueFd out(
      ::open(std::string(filePath).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return Fail(WrapErr(OsError("open"), "failed to create export destination file"));
  quilla::FdWriter fw(out.Get());
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kRead, [&](Attempt& a) -> Status {
    v6::ExportDatabaseRequest req;
    req.set_database(name_);
    for (const auto& c : collections) req.add_collections(c);
    req.set_compress(asZip);
    req.set_encryption_password(std::string(zipPassword));
    auto reader = a.admin.ExportDatabase(&a.rpc, req);
    return ReceiveChunks(a, *reader, fw, "export");
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to start database export"));
  return Ok();
}

namespace {

// Sends the options message and the file's chunks on a client stream.
template <class Request, class Response>
Status UploadFile(Attempt& a, std::unique_ptr<grpc::ClientWriter<Request>> writer, int fd,
                  const Request& first, const char* optionsText, const char* readText,
                  const char* sendText, const char* completeText) {
  auto broken = [&](const char* what) -> Status {
    auto fin = writer->Finish();
    Error cause =
        fin.ok() ? platform::errors::New("the server ended the stream early") : FromStatus(fin);
    return Fail(WrapErr(cause, what));
  };
  if (!writer->Write(first)) return broken(optionsText);
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    a.rpc.TryCancel();
    writer->Finish();
    a.final = true;
    return Fail(WrapErr(OsError("seek"), readText));
  }
  std::vector<char> buf(kTransferChunkSize);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      a.rpc.TryCancel();
      writer->Finish();
      a.final = true;
      return Fail(WrapErr(OsError("read"), readText));
    }
    if (n == 0) break;
    Request chunk;
    chunk.set_chunk(buf.data(), static_cast<size_t>(n));
    if (!writer->Write(chunk)) return broken(sendText);
  }
  writer->WritesDone();
  auto fin = writer->Finish();
  if (!fin.ok()) return Fail(WrapErr(FromStatus(fin), completeText));
  return Ok();
}

}  // namespace

Status RemoteDatabase::Import(const Ctx& ctx, std::string_view filePath,
                              std::string_view zipPassword, bool dropFirst,
                              const std::vector<std::string>& collections) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for import"));
  platform::UniqueFd in(::open(std::string(filePath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(WrapErr(OsError("open"), "failed to open import source file"));
  v6::ImportDatabaseResponse resp;
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    v6::ImportDatabaseRequest first;
    first.set_database(name_);
    for (const auto& c : collections) first.add_collections(c);
    first.set_drop_first(dropFirst);
    first.set_encryption_password(std::string(zipPassword));
    return UploadFile<v6::ImportDatabaseRequest, v6::ImportDatabaseResponse>(
        a, a.admin.ImportDatabase(&a.rpc, &resp), in.Get(), first,
        "failed to send database import options", "failed to read import data",
        "failed to send import data", "failed to complete import operation");
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to start database import operation"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return Ok();
}

Result<bool> RemoteDatabase::ImportOldV5(const Ctx& ctx, std::string_view filePath,
                                         std::string_view password) {
  if (Dropped()) return Fail(quilla::ErrDatabaseDropped);
  auto nc = core_->GetConnectionForWrite();
  if (!nc) return Fail(WrapErr(nc.error(), "failed to get connection for import"));
  platform::UniqueFd in(::open(std::string(filePath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(WrapErr(OsError("open"), "failed to open V5 import source file"));
  v6::ImportOldV5DatabaseResponse resp;
  auto st = core_->ExecuteWithRetryForConn(ctx, *nc, CallKind::kWrite, [&](Attempt& a) {
    resp.Clear();
    v6::ImportOldV5DatabaseRequest first;
    first.set_database(name_);
    first.set_pass_phrase(std::string(password));
    first.set_drop_first(true);
    return UploadFile<v6::ImportOldV5DatabaseRequest, v6::ImportOldV5DatabaseResponse>(
        a, a.admin.ImportOldV5Database(&a.rpc, &resp), in.Get(), first,
        "failed to send V5 database import options", "failed to read V5 import data",
        "failed to send V5 import data", "failed to complete V5 import operation");
  });
  if (!st) return Fail(WrapErr(st.error(), "failed to start V5 database import operation"));
  if (!resp.success()) return Fail(ReplyError(resp.error_message()));
  return true;
}

}  // namespace quillasrv::client
