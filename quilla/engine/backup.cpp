// The raw backup stream: Backup writes it from a snapshot; Restore checks a
// whole stream before it replaces the engine's content with it.
#include <fcntl.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/unique_fd.h"
#include "quilla/engine/engine.h"
#include "quilla/errors.h"

namespace quilla::engine {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr size_t kStreamBuffer = 4 << 20;   // 4 MiB
constexpr size_t kRestoreChunk = 64 << 20;  // 64 MiB of encoded batch

void AppendU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

uint32_t ReadU32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

// Buffers writes in front of a Writer.
class BufferedWriter {
 public:
  explicit BufferedWriter(Writer& w) : w_(w) { buf_.reserve(kStreamBuffer); }
  Status Write(std::string_view data) {
    if (buf_.size() + data.size() > kStreamBuffer) {
      if (auto st = Flush(); !st) return st;
      if (data.size() >= kStreamBuffer) return w_.Write(data);
    }
    buf_.append(data);
    return Ok();
  }
  Status Flush() {
    if (buf_.empty()) return Ok();
    auto st = w_.Write(buf_);
    buf_.clear();
    return st;
  }

 private:
  Writer& w_;
  std::string buf_;
};

// Reads exact byte counts through a buffer.
class BufferedReader {
 public:
  explicit BufferedReader(Reader& r) : r_(r), buf_(kStreamBuffer, '\0') {}
  // Fills out with exactly n bytes. A clean end before the first byte gives
  // ErrEOF; an end after some bytes gives ErrUnexpectedEOF.
  Status ReadFull(size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (pos_ == len_) {
        auto got = r_.Read(std::span<char>(buf_.data(), buf_.size()));
        if (!got) {
          if (got.error().Is(platform::ErrEOF)) {
            return Fail(out.empty() ? platform::ErrEOF : platform::ErrUnexpectedEOF);
          }
          return Fail(got.error());
        }
        pos_ = 0;
        len_ = *got;
        if (len_ == 0) continue;
      }
      size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_.data() + pos_, take);
      pos_ += take;
    }
    return Ok();
  }

 private:
  Reader& r_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

// A stream that ends after part of a record is damaged, not finished.
platform::Error Truncated(const platform::Error& e) {
  return e.Is(platform::ErrEOF) ? platform::ErrUnexpectedEOF : e;
}

// An unlinked scratch file in the engine's folder that holds a checked copy
// of the incoming records.
class Spool {
 public:
  Status Open(const std::string& dir) {
    std::string tmpl = (std::filesystem::path(dir) / "quilla-restore-XXXXXX").string();
    fd_.Reset(::mkstemp(tmpl.data()));
    if (!fd_)
      return Fail(
          platform::errors::New("creating restore spool: " + std::string(std::strerror(errno))));
    ::unlink(tmpl.c_str());
    return Ok();
  }
  int fd() const { return fd_.Get(); }

 private:
  platform::UniqueFd fd_;
};

}  // namespace

Status TachyonEngine::Backup(const platform::Ctx& ctx, Writer& w) {
  std::shared_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  const rocksdb::Snapshot* snap = db_->GetSnapshot();
  struct Release {
    rocksdb::DB* db;
    const rocksdb::Snapshot* s;
    ~Release() { db->ReleaseSnapshot(s); }
  } release{db_.get(), snap};
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    log_.Error("Backup", "snapshot.NewIter", err);
    return Fail(err);
  }
  BufferedWriter bw(w);
  if (auto st = bw.Write(std::string(1, encrypted_ ? '\x01' : '\x00')); !st) return st;
  std::string len;
  auto step = [&](std::string_view data, std::string_view tag) -> Status {
    auto st = bw.Write(data);
    if (!st) log_.Error("Backup", tag, st.error());
    return st;
  };
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (ctx && ctx->Err()) {
      log_.Error("Backup", kCtxTag, ctx->Err());
      return Fail(ctx->Err());
    }
    auto k = it->key();
    auto v = it->value();
    if (k.size() > UINT32_MAX || v.size() > UINT32_MAX) {
      auto err = platform::errors::New("backup: record too large for the stream format");
      log_.Error("Backup", "record.Size", err);
      return Fail(err);
    }
    len.clear();
    AppendU32(len, static_cast<uint32_t>(k.size()));
    if (auto st = step(len, "writeUint32-keyLen"); !st) return st;
    if (auto st = step({k.data(), k.size()}, "w.Write(key)"); !st) return st;
    len.clear();
    AppendU32(len, static_cast<uint32_t>(v.size()));
    if (auto st = step(len, "writeUint32-valueLen"); !st) return st;
    if (auto st = step({v.data(), v.size()}, "w.Write(value)"); !st) return st;
  }
  // A read failure of the store must not pass for a complete backup.
  if (!it->status().ok()) {
    auto err = StoreError(it->status());
    log_.Error("Backup", "iter.Error", err);
    return Fail(err);
  }
  return bw.Flush();
}

Status TachyonEngine::Restore(const platform::Ctx& ctx, Reader& r) {
  std::unique_lock lock(mu_);
  if (!db_) return Fail(ErrEngineClosed);
  BufferedReader br(r);
  std::string buf;
  if (auto st = br.ReadFull(1, buf); !st) {
    log_.Error("Restore", "read.encryptionFlag", st.error());
    return st;
  }
  uint8_t flag = static_cast<uint8_t>(buf[0]);
  if (flag > 1) {
    auto err = NewError("invalid encryption flag in backup");
    log_.Error("Restore", "encryptionFlag", err);
    return Fail(err);
  }
  if (flag == 1 && !encrypted_) {
    auto err = NewError("backup is encrypted but engine is not");
    log_.Error("Restore", "backupEncrypted", err);
    return Fail(err);
  }
  if (flag == 0 && encrypted_) {
    auto err = NewError("backup is not encrypted but engine is");
    log_.Error("Restore", "backupNotEncrypted", err);
    return Fail(err);
  }

  // Pass 1: read and check every record into a spool file, so that a cut or
  // damaged stream (or one sealed under another passphrase) is refused while
  // the current content is still intact.
  Spool spool;
  if (auto st = spool.Open(path_); !st) {
    log_.Error("Restore", "spool.Open", st.error());
    return st;
  }
  FdWriter spoolOut(spool.fd());
  BufferedWriter sw(spoolOut);
  std::string key, value, len;
  uint64_t records = 0;
  for (;;) {
    if (ctx && ctx->Err()) {
      log_.Error("Restore", kCtxTag, ctx->Err());
      return Fail(ctx->Err());
    }
    auto st = br.ReadFull(4, len);
    if (!st && st.error().Is(platform::ErrEOF)) break;  // clean end between records
    if (!st) {
      log_.Error("Restore", "readUint32-keyLen", st.error());
      return st;
    }
    uint32_t k = ReadU32(len.data());
    if (st = br.ReadFull(k, key); !st) {
      log_.Error("Restore", "read.key", Truncated(st.error()));
      return Fail(Truncated(st.error()));
    }
    if (st = br.ReadFull(4, len); !st) {
      log_.Error("Restore", "readUint32-valueLen", Truncated(st.error()));
      return Fail(Truncated(st.error()));
    }
    uint32_t v = ReadU32(len.data());
    if (st = br.ReadFull(v, value); !st) {
      log_.Error("Restore", "read.value", Truncated(st.error()));
      return Fail(Truncated(st.error()));
    }
    if (encrypted_) {
      if (auto opened = openSealed(value); !opened) {
        auto err =
            NewError(platform::Sprintf(
                         "backup value of key %q cannot be opened with this engine's key", key),
                     opened.error());
        log_.Error("Restore", "decrypt", err);
        return Fail(err);
      }
    }
    std::string rec;
    AppendU32(rec, k);
    rec += key;
    AppendU32(rec, v);
    if (st = sw.Write(rec); !st) return st;
    if (st = sw.Write(value); !st) return st;
    ++records;
  }
  if (auto st = sw.Flush(); !st) {
    log_.Error("Restore", "spool.Write", st.error());
    return st;
  }
  if (::lseek(spool.fd(), 0, SEEK_SET) != 0) {
    auto err =
        platform::errors::New("rewinding restore spool: " + std::string(std::strerror(errno)));
    log_.Error("Restore", "spool.Seek", err);
    return Fail(err);
  }

  // Pass 2: one batch deletes every current key and sets the new records;
  // past 64 MiB it is applied in chunks without sync, the last one synced.
  if (valueCache_) valueCache_->Purge();
  decryptedCache_->Purge();
  encryptedCache_->Purge();
  rocksdb::WriteBatch wb;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (ctx && ctx->Err()) return Fail(ctx->Err());
      auto s = wb.Delete(it->key());
      if (!s.ok()) {
        auto err = StoreError(s);
        log_.Error("Restore", "clearBatch.Delete", err);
        return Fail(err);
      }
    }
    if (!it->status().ok()) {
      auto err = StoreError(it->status());
      log_.Error("Restore", "clearIter.Close", err);
      return Fail(err);
    }
  }
  rocksdb::WriteOptions chunkOpts;
  chunkOpts.sync = false;
  FdReader spoolIn(spool.fd());
  BufferedReader sr(spoolIn);
  for (uint64_t i = 0; i < records; ++i) {
    if (ctx && ctx->Err()) {
      log_.Error("Restore", kCtxTag, ctx->Err());
      return Fail(ctx->Err());
    }
    Status st = sr.ReadFull(4, len);
    if (st) st = sr.ReadFull(ReadU32(len.data()), key);
    if (st) st = sr.ReadFull(4, len);
    if (st) st = sr.ReadFull(ReadU32(len.data()), value);
    if (!st) {
      log_.Error("Restore", "spool.Read", st.error());
      return st;
    }
    auto s = wb.Put(key, value);
    if (!s.ok()) {
      auto err = StoreError(s);
      log_.Error("Restore", "batch.Set", err);
      return Fail(err);
    }
    if (wb.GetDataSize() > kRestoreChunk) {
      s = db_->Write(chunkOpts, &wb);
      if (!s.ok()) {
        auto err = StoreError(s);
        log_.Error("Restore", "batch.Commit", err);
        return Fail(err);
      }
      wb.Clear();
    }
  }
  auto s = db_->Write(wopt_, &wb);
  if (valueCache_) valueCache_->Purge();
  decryptedCache_->Purge();
  encryptedCache_->Purge();
  if (!s.ok()) {
    auto err = StoreError(s);
    log_.Error("Restore", "batch.Commit", err);
    return Fail(err);
  }
  return Ok();
}

}  // namespace quilla::engine
