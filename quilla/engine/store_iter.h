// Raw store iterators and snapshots handed out by the engine. Values are as
// stored (sealed when the engine encrypts). Used by one task at a time.
#pragma once

#include <rocksdb/db.h>

#include <memory>
#include <string>
#include <string_view>

#include "quilla/kv_engine.h"

namespace quilla::engine {

// An iterator over [lower, upper) (empty: unbounded) of db, optionally
// through snapshot; it owns its bound texts.
std::unique_ptr<StoreIterator> NewRawIterator(rocksdb::DB* db, const rocksdb::Snapshot* snapshot,
                                              std::string_view lower, std::string_view upper);

// A snapshot of db; Close releases it.
std::unique_ptr<StoreSnapshot> NewRawSnapshot(rocksdb::DB* db);

// Read options bounded to [lower, upper) with the bounds kept in the given
// strings (which must outlive the options' use).
rocksdb::ReadOptions BoundedReadOptions(const std::string& lower, const std::string& upper,
                                        rocksdb::Slice& lowerSlice, rocksdb::Slice& upperSlice);

}  // namespace quilla::engine
