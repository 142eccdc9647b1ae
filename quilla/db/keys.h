// The key layout of a database: every row of one database lives in one
// ordered key space. A key is a short space name, then its parts, joined by
// the unit separator 0x1F; parts are written as their bytes, unescaped.
// Keys sort by plain byte order; the keys under a prefix P are the range
// [P, P + 0xFF).
//
//   "m"  0x1F "metadata"                 database metadata (DatabaseMeta JSON)
//   "c"  0x1F coll                       collection metadata (CollectionMeta JSON)
//   "d"  0x1F coll 0x1F id               document envelope
//   "cc" 0x1F coll                       document counter (8 bytes, LE int64)
//   "t"  0x1F expiry 0x1D docKey         expiry row; value: the document key
//   "z"  0x1F docKey                     expiry back-pointer; value: the "t" key
//   "im" 0x1F indexId                    index metadata JSON
//   "ix" 0x1F coll 0x1F ...              index entry rows (kinds below)
//   "sw" 0x1F "checkpoint"               sweep checkpoint
//
// Because parts are not escaped, a collection name, document id or index
// field holding a separator byte (0x00, 0x1D, 0x1F, 0xFF) could make one
// key read as another's; checkKeyPart refuses such texts, and every entry
// point that takes a name, id or field from a caller runs it first.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/enums.h"
#include "quilla/kv_engine.h"
#include "quilla/records.h"

namespace quilla::db {

inline constexpr char kSep = '\x1f';        // joins key parts
inline constexpr char kTtlSep = '\x1d';     // separates the expiry from the document key
inline constexpr char kPrefixEnd = '\xff';  // P + kPrefixEnd ends the range under P

inline constexpr std::string_view kSpaceMeta = "m";
inline constexpr std::string_view kSpaceCollMeta = "c";
inline constexpr std::string_view kSpaceDoc = "d";
inline constexpr std::string_view kSpaceCounter = "cc";
inline constexpr std::string_view kSpaceTtlData = "t";
inline constexpr std::string_view kSpaceTtlMeta = "z";
inline constexpr std::string_view kSpaceIndexMeta = "im";
inline constexpr std::string_view kSpaceIndex = "ix";
inline constexpr std::string_view kSpaceSweep = "sw";

// "m" 0x1F "metadata" and "sw" 0x1F "checkpoint".
std::string makeDBMetaKeyForEngine();
std::string makeSweepCheckpointKeyForEngine();

// "c" 0x1F coll; with an empty coll, the prefix of all collection records.
std::string makeCollMetaKeyForEngine(std::string_view coll);
// "cc" 0x1F coll.
std::string makeCollCounterKeyForEngine(std::string_view coll);
// "d" 0x1F coll 0x1F.
std::string makeCollDocumentPrefixForEngine(std::string_view coll);
// "d" 0x1F coll 0x1F id.
std::string makeDocIdForEngine(std::string_view coll, std::string_view id);
// "im" 0x1F indexId.
std::string makeIndexMetaKeyForEngine(std::string_view indexId);
// "t" 0x1F encodedExpiry 0x1D docKey, where encodedExpiry is the expiry in
// Unix nanoseconds as the order-preserving number text (lexEncodeNumber).
std::string makeTtlDataKeyForEngine(std::string_view encodedExpiry, std::string_view docKey);
// "z" 0x1F docKey.
std::string makeTtlMetaKeyForEngine(std::string_view docKey);
// The range of due expiry rows, given lexEncodeNumber(0) and
// lexEncodeNumber(now in Unix nanoseconds): ("t" 0x1F zero 0x1D,
// "t" 0x1F now 0x1D), so a row is due when its expiry lies before now.
std::pair<std::string, std::string> makeTtlDataKeyIteratorPrefixes(std::string_view encodedZero,
                                                                   std::string_view encodedNow);

// The part after "c" 0x1F, or empty when key does not begin with it.
std::string extractCollNameFromMetaKey(std::string_view key);
// The third part of a key split at 0x1F into at most three parts (the
// document id of a "d" key, which may itself hold 0x1F); empty when fewer.
std::string extractDocumentID(std::string_view key);

// Index ids (the part after "im" 0x1F).
// coll 0x1F name 0x1F field.
std::string makeIdxIdForEngine(std::string_view coll, std::string_view name,
                               std::string_view field);
// coll 0x1F name 0x1F "@fulltext" 0x1F field.
std::string makeFullTextIdxIdForEngine(std::string_view coll, std::string_view name,
                                       std::string_view field);
// coll 0x1F name 0x1F "@compound" 0x1F then per field "<len>:<field>:<order>",
// joined by 0x1F.
std::string makeCompoundIdxIdForEngine(std::string_view coll, std::string_view name,
                                       const std::vector<IndexField>& fields);

// The end of the range under prefix: prefix + 0xFF.
std::string prefixEnd(std::string_view prefix);
// The first key after key: key + 0x00.
std::string keyAfter(std::string_view key);

// Refuses a caller's collection name, document id or index field that holds
// 0x00, 0x1D, 0x1F or 0xFF. what names the part in the message ("collection
// name", "document id", "index field"); the error matches ErrBadRequest.
platform::Status checkKeyPart(std::string_view what, std::string_view part);

// Walks keys in key order: forward over [first, second) ascending; reverse
// over [second, first) descending (first is then the exclusive upper bound).
// Empty bounds are open. Uses the engine's key-only walk when it has one.
platform::Status iterateEngineKeys(const platform::Ctx& ctx, Engine& engine, std::string_view first,
                                   std::string_view second, bool reverse, const KeyCallback& visit);

// Adds a delete of every stored key under prefix to batch (the keys are
// read first, then deleted, so the walk never sees the batch's own work).
// iterateFailed and deleteFailed are the messages a failure is wrapped in.
platform::Status deletePrefixWithBatch(Engine& engine, EngineBatch& batch, std::string_view prefix,
                                       std::string_view iterateFailed,
                                       std::string_view deleteFailed);

}  // namespace quilla::db
