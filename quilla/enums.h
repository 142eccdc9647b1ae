// The database's small enumerations. The integer ones are stored and sent on
// the wire as signed 64-bit numbers with exactly these values; the text ones
// as exactly these texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilla {

// How a collection count is taken.
enum class CountMode : int64_t {
  Estimated = 0,  // the kept per-collection counter
  Fast = 1,       // a count of document keys without reading values
  Exact = 2,      // a count of live documents, values read
};

enum class IndexType : int64_t {
  General = 0,   // single-field, duplicates allowed
  Unique = 1,    // single-field, one document per value
  Text = 2,      // single-field over lower-cased text values
  FullText = 3,  // full-text index
};

// How a write treats an existing document.
enum class SetMode : int64_t {
  Upsert = 0,  // write whether or not the document exists
  Insert = 1,  // refused with ErrDocumentExists when the id exists
  Update = 2,  // refused with ErrDocumentMissing when the id does not exist
};

enum class SortOrder : int64_t {
  Asc = 0,
  Desc = 1,
};

// Selector of a multi-document get.
enum class GetByCond : int64_t {
  IDs = 0,            // by a list of ids
  Prefix = 1,         // by id prefixes
  PrefixReverse = 2,  // by id prefixes, in reverse order
  Range = 3,          // by an id range: exactly two values, start and end
  RangeReverse = 4,   // the same in reverse order
};
inline constexpr GetByCond GetByRange = GetByCond::Range;
inline constexpr GetByCond GetByRangeReverse = GetByCond::RangeReverse;

// "estimated", "fast", "exact"; "unknown" for any other value.
std::string_view String(CountMode m);
// "general", "unique", "text", "fulltext"; "unknown" for any other value.
std::string_view String(IndexType t);

// Text enumerations. Values are compared as texts.
using IndexState = std::string;
inline constexpr std::string_view IndexStateBuilding = "building";
inline constexpr std::string_view IndexStateReady = "ready";
inline constexpr std::string_view IndexStateFailed = "failed";

using ComparisonOperator = std::string;
inline constexpr std::string_view OpEq = "$eq";
inline constexpr std::string_view OpLt = "$lt";
inline constexpr std::string_view OpLte = "$lte";
inline constexpr std::string_view OpGt = "$gt";
inline constexpr std::string_view OpGte = "$gte";
inline constexpr std::string_view OpIn = "$in";
inline constexpr std::string_view OpBetween = "$between";
inline constexpr std::string_view OpExists = "$exists";
inline constexpr std::string_view OpContains = "$contains";
inline constexpr std::string_view OpStartsWith = "$starts_with";
inline constexpr std::string_view OpEndsWith = "$ends_with";
inline constexpr std::string_view OpHasSubstring = "$has_substring";
inline constexpr std::string_view OpText = "$text";

using LogicalOperator = std::string;
inline constexpr std::string_view OpAnd = "$and";
inline constexpr std::string_view OpOr = "$or";
inline constexpr std::string_view OpNot = "$not";

using ServerMode = std::string;
inline constexpr std::string_view ServerModeStandalone = "standalone";
inline constexpr std::string_view ServerModeRaft = "raft";

}  // namespace quilla
