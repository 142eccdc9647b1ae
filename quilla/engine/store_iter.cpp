#include "quilla/engine/store_iter.h"

#include "quilla/engine/engine.h"
#include "quilla/errors.h"

namespace quilla::engine {
namespace {

class RawIterator final : public StoreIterator {
 public:
  RawIterator(rocksdb::DB* db, const rocksdb::Snapshot* snapshot, std::string_view lower,
              std::string_view upper)
      : lower_(lower), upper_(upper) {
    rocksdb::ReadOptions ro = BoundedReadOptions(lower_, upper_, lowerSlice_, upperSlice_);
    ro.snapshot = snapshot;
    it_.reset(db->NewIterator(ro));
  }
  // Close only releases memory and never fails.
  ~RawIterator() override { (void)Close(); }

  bool First() override { return it_ && (it_->SeekToFirst(), it_->Valid()); }
  bool Last() override { return it_ && (it_->SeekToLast(), it_->Valid()); }
  bool Next() override { return Valid() && (it_->Next(), it_->Valid()); }
  bool Prev() override { return Valid() && (it_->Prev(), it_->Valid()); }
  bool SeekGE(std::string_view key) override {
    return it_ && (it_->Seek(rocksdb::Slice(key.data(), key.size())), it_->Valid());
  }
  bool SeekLT(std::string_view key) override {
    if (!it_) return false;
    it_->SeekForPrev(rocksdb::Slice(key.data(), key.size()));
    if (it_->Valid() && it_->key() == rocksdb::Slice(key.data(), key.size())) it_->Prev();
    return it_->Valid();
  }
  bool Valid() const override { return it_ && it_->Valid(); }
  std::string_view Key() const override {
    if (!Valid()) return {};
    auto k = it_->key();
    return {k.data(), k.size()};
  }
  std::string_view Value() const override {
    if (!Valid()) return {};
    auto v = it_->value();
    return {v.data(), v.size()};
  }
  platform::Error Err() const override {
    if (!it_) return ErrEngineClosed;
    auto s = it_->status();
    return s.ok() ? platform::Error() : StoreError(s);
  }
  platform::Status Close() override {
    it_.reset();
    return platform::Ok();
  }

 private:
  std::string lower_, upper_;
  rocksdb::Slice lowerSlice_, upperSlice_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

class RawSnapshot final : public StoreSnapshot {
 public:
  RawSnapshot(rocksdb::DB* db) : db_(db), snap_(db->GetSnapshot()) {}
  // Close only releases the snapshot and never fails.
  ~RawSnapshot() override { (void)Close(); }

  platform::Result<std::string> Get(std::string_view key) override {
    if (!snap_) return platform::Fail(ErrEngineClosed);
    rocksdb::ReadOptions ro;
    ro.snapshot = snap_;
    std::string v;
    auto s = db_->Get(ro, rocksdb::Slice(key.data(), key.size()), &v);
    if (s.IsNotFound()) return platform::Fail(ErrDocumentNotFound);
    if (!s.ok()) return platform::Fail(StoreError(s));
    return v;
  }
  platform::Result<std::unique_ptr<StoreIterator>> NewIter(std::string_view lower,
                                                           std::string_view upper) override {
    if (!snap_) return platform::Fail(ErrEngineClosed);
    return NewRawIterator(db_, snap_, lower, upper);
  }
  platform::Status Close() override {
    if (snap_) {
      db_->ReleaseSnapshot(snap_);
      snap_ = nullptr;
    }
    return platform::Ok();
  }

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snap_;
};

}  // namespace

rocksdb::ReadOptions BoundedReadOptions(const std::string& lower, const std::string& upper,
                                        rocksdb::Slice& lowerSlice, rocksdb::Slice& upperSlice) {
  rocksdb::ReadOptions ro;
  if (!lower.empty()) {
    lowerSlice = rocksdb::Slice(lower);
    ro.iterate_lower_bound = &lowerSlice;
  }
  if (!upper.empty()) {
    upperSlice = rocksdb::Slice(upper);
    ro.iterate_upper_bound = &upperSlice;
  }
  return ro;
}

std::unique_ptr<StoreIterator> NewRawIterator(rocksdb::DB* db, const rocksdb::Snapshot* snapshot,
                                              std::string_view lower, std::string_view upper) {
  return std::make_unique<RawIterator>(db, snapshot, lower, upper);
}

std::unique_ptr<StoreSnapshot> NewRawSnapshot(rocksdb::DB* db) {
  return std::make_unique<RawSnapshot>(db);
}

}  // namespace quilla::engine
