// Continuation tokens of paged finds and the query fingerprint that binds
// them to one query.
//
// A token is the JSON object {"s", "i", "k", "r", "q"} in that order ("i"
// left out when empty, "r" when false) in unpadded URL-safe base64:
//   s  strategy of the plan that issued it
//   i  that plan's primary index name
//   k  the store key at which the scan emitted the last id of the page; it
//      travels as a JSON text in which every byte stands for the code point
//      of the same number (U+0000..U+00FF), so any key bytes survive
//   r  the plan scanned in reverse
//   q  the query fingerprint
// The fingerprint: SHA-256 of the query's JSON form built from the root
// group, an options object holding only the sort fields, and the index
// hint; its first 8 bytes as 16 lower-case hex digits ("" when the JSON
// cannot be made). Skip and limit are outside it, so a token pages on with
// another limit.
//
// A token is not signed: it is the caller's own query position, and each
// executor refuses a key that does not lie inside the range it scans.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "quilla/condition.h"
#include "quilla/index.h"

namespace quilla::db {

struct ContinuationToken {
  std::string Strategy;
  std::string Index;
  std::string Key;
  bool Reverse = false;
  std::string QueryHash;
};

// "" when the JSON cannot be made.
std::string encodeContinuation(const ContinuationToken& t);
// ErrContinuationMismatch (its message) for a token that is not unpadded
// base64url, not a JSON object of the right shape, or lacks "s", "k" or "q".
platform::Result<ContinuationToken> decodeContinuation(std::string_view token);

// The fingerprint of a query; "" when its JSON form cannot be made.
std::string queryFingerprint(const ConditionGroup* root, const std::vector<SortField>& sort,
                             std::string_view usingIndex);

}  // namespace quilla::db
