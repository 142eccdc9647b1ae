// Index scans of the finder: scan specifications (which key window of which
// index to read, and how) and their execution (cursors, de-duplication,
// intersection sets, candidate loading, filtering, skip, limit, read cap,
// resumption).
//
// Windows per index kind (P: a single-field index's entry prefix, C: a
// compound index's, D: the collection's document keys):
//   full        [P, P+0xFF)       [C, C+0xFF)          [D, D+0xFF)
//   equality    P enc(v) 0x1F ... leading tuple        the key D+text(v)
//   prefix      P enc(s) ...      first component      D s ...
//   exists      non-null entries  first component set  every document
//   range       merged bounds     first component      id bounds
// Other index kinds serve equality through their own FindCursor and
// nothing else.
//
// What an entry proves. Single-field keys encode values without a type tag
// (the number 1 and the text "711" share a key, and so do true and "t"), a
// range window with one open side runs across value classes, floats are
// stored with six decimals, and on a descending compound component a value
// whose encoding begins with another's (30 and 31) sorts on the wrong side
// of it. An index window therefore holds every matching document but may
// hold others, so every candidate of an index scan is checked against the
// whole query (read from the raw body, only the fields the conditions
// name), also when the plan needs no residual filter; bounds are widened to
// inclusive ones, and ranges on descending compound components to the
// bounds' whole value classes, so that no match falls outside a window.
// A list whose elements are all null is stored as a null entry and is not
// found by "$exists" true (a limit of the entry format).
//
// Resumption: a resumed scan starts strictly after the continuation key in
// scan direction; the key must lie inside the window of the scan (else
// ErrContinuationMismatch), so a forged key can never reach rows of another
// index or collection.
//
// Thread-safety: an executor and the run state belong to one finder run on
// one task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/condition.h"
#include "quilla/db/condition_eval.h"
#include "quilla/db/finder_plan.h"
#include "quilla/db/index_range.h"
#include "quilla/document.h"
#include "quilla/envelope.h"
#include "quilla/index.h"
#include "quilla/kv_engine.h"

namespace quilla::db {

// The per-run state of a finder that executors fill and Run reads.
struct FinderRunState {
  std::vector<std::string> planWarnings;
  bool readCapHit = false;
  int probeExtra = 0;
  std::string resumeKey;
  bool resumeReverse = false;
  // Emitted id -> the store key it was emitted at (document or entry key).
  std::unordered_map<std::string, std::string> emittedKeys;
  bool resumable = false;
  std::unordered_map<std::string, DocumentPtr> docCache;
  int64_t intersectionEntries = 0;
  int64_t documentsScanned = 0;
  std::unordered_map<std::string, double> textScores;

  void reset() { *this = FinderRunState(); }
};

// One key window of one index.
struct ScanSpec {
  // A fresh cursor over the window; totalLimit 0 means no limit.
  std::function<platform::Result<std::unique_ptr<IndexCursor>>(int totalLimit)> open;
  bool exact = true;
  std::optional<KeyRange> window;
  // The index keys a document has in this index (absent for the id index).
  std::function<std::vector<std::string>(std::string_view id, const FieldMap& fields)> entryKeys;
};

struct SpecList {
  std::vector<ScanSpec> specs;
  bool exact = true;
};

struct ScanPlan {
  std::vector<ScanSpec> specs;
  ConditionGroupPtr residual;
  // The query every candidate is checked against when there is no
  // residual (see "What an entry proves"); null when it has no condition.
  ConditionGroupPtr verify;
  bool dedup = true;
  bool resumable = false;
  std::vector<std::unordered_set<std::string>> filters;
  bool empty = false;
};

// The windows and cursors of one index. Pure: builds values only.
class ScanSpecs {
 public:
  static platform::Result<SpecList> conditionSpecs(const IndexPtr& index,
                                                   const std::vector<IndexableCondition>& conds,
                                                   bool reverse);
  static platform::Result<ScanSpec> fullSpec(const IndexPtr& index, bool reverse);
  static platform::Result<ScanSpec> equalitySpec(const IndexPtr& index, const Any& value,
                                                 bool reverse);
  static platform::Result<ScanSpec> prefixSpec(const IndexPtr& index, const std::string& prefix,
                                               bool reverse);
  static platform::Result<ScanSpec> existsSpec(const IndexPtr& index, bool present, bool reverse);
  static platform::Result<ScanSpec> rangeSpec(const IndexPtr& index, const ScanBound& lower,
                                              const ScanBound& upper, bool includeNull,
                                              bool reverse);
  static platform::Result<std::vector<ScanSpec>> inSpecs(const IndexPtr& index, const Any& value,
                                                         bool reverse);
  static std::string encodedKeyOf(const IndexPtr& index, const Any& value);
  static ScanSpec emptySpec();
  // The spec of a compound index over the window of a compound plan.
  static platform::Result<ScanSpec> compoundSpec(const IndexPtr& index,
                                                 const std::vector<Any>& leading,
                                                 const ScanBound& lower, const ScanBound& upper,
                                                 bool suffixExists, bool reverse);
};

class ScanExecutor {
 public:
  struct Env {
    std::shared_ptr<Engine> engine;
    std::string collection;
    int64_t hardLimitSetting = 0;  // the database's resultSetHardLimit
    int64_t batchSizeSetting = 0;  // the database's finderBatchSize
    const FinderIndexes* indexes = nullptr;
    ConditionEvaluator* evaluator = nullptr;
    ConditionGroupPtr rootGroup;  // the query's whole condition tree
  };
  ScanExecutor(Env env, FinderRunState& state) : env_(std::move(env)), st_(state) {}

  // Builds the scan plan and runs it with the read cap (the hard limit plus
  // the probe); ids in scan order.
  platform::Result<std::vector<std::string>> executeScanPlan(const platform::Ctx& ctx,
                                                             const QueryPlan& plan, int64_t skip,
                                                             int64_t limit);
  platform::Result<ScanPlan> buildScanPlan(const QueryPlan& plan);
  platform::Status applyIntersection(const QueryPlan& plan, ScanPlan& sp, bool exact);
  platform::Result<std::pair<std::unordered_set<std::string>, bool>> readIntersectionSet(
      int64_t cap, const IndexableCondition& cond, const IndexPtr& index);
  // limit and readCap of 0 or less: none.
  platform::Result<std::vector<std::string>> scanCursor(const platform::Ctx& ctx, ScanPlan& sp,
                                                        int64_t skip, int64_t limit,
                                                        int64_t readCap);
  struct Candidate {
    DocumentImplPtr doc;
    std::optional<Any> fields;
  };
  // The live document of id, or nothing when missing, undecodable or
  // expired.
  std::optional<Candidate> loadCandidate(const platform::Ctx& ctx, std::string_view id,
                                         bool wantMap);
  // loadCandidate for several ids, their rows read with one engine call
  // when the engine offers it; position for position.
  std::vector<std::optional<Candidate>> loadCandidates(const platform::Ctx& ctx,
                                                       const std::vector<std::string_view>& ids,
                                                       bool wantMap);
  bool coveredByEarlierPage(const ScanSpec& spec, const FieldMap& fields, std::string_view id);

  int64_t hardLimit() const;
  int batchSize() const;

 private:
  bool matches(const ConditionGroupPtr& filter, Candidate& c);
  // The candidate of a row read (nothing when the read failed, or the row is
  // undecodable or expired).
  static std::optional<Candidate> decodeCandidate(platform::Result<std::string>&& raw,
                                                  bool wantMap);

  Env env_;
  FinderRunState& st_;
};

// Whether key lies in [r.lower, r.upper).
inline bool keyInRange(std::string_view key, const KeyRange& r) {
  return key >= std::string_view(r.lower) && key < std::string_view(r.upper);
}

}  // namespace quilla::db
