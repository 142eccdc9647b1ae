// Query normalization: the flattened form of a condition tree that every
// planner reads instead of walking the tree.
//
// normalizeQuery records every leaf condition (depth first, in each group's
// order) with the negation of its ancestors folded in, the two root shapes
// the planners care about, and the conditions every result must satisfy:
// - rootIsPlainAnd: the root and every nested group are "$and" groups that
//   are not negated; a document then matches exactly when it satisfies every
//   record (each with its `negated` flag, or for "$exists" its `exists`).
// - rootIsFlatOr: the root is a "$or" group that is not negated and every
//   child is a leaf that is not negated; a document then matches when it
//   satisfies one record. Never both true.
// - required: the positive records on a path of plain "$and" groups from the
//   root ("$exists" records on such a path always, their negation being
//   folded into `exists`); every matching document satisfies each of them.
// Under any other shape the records only describe the leaves: the residual
// filter must stay.
//
// Normalization never fails and only reads the tree.
//
// Thread-safety: pure function; the record is immutable once built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quilla/condition.h"

namespace quilla::db {

struct NormalizedCondition {
  // The leaf itself: the identity key of the planners' guaranteed sets.
  std::shared_ptr<const ConditionExpression> expr;
  std::string field;
  ComparisonOperator op;
  // "$in": always a list; "$exists": the boolean `exists`; else the leaf's.
  Any value;
  bool exists = false;   // "$exists" only: the field must be present
  bool negated = false;  // effective negation; always false for "$exists"
  bool required = false;
};

struct NormalizedQuery {
  std::vector<NormalizedCondition> conditions;
  bool rootIsPlainAnd = true;
  bool rootIsFlatOr = false;
  std::vector<NormalizedCondition> required;
};

// A new record for the tree; a null root gives an empty plain-AND record.
NormalizedQuery normalizeQuery(const ConditionGroup* root);

// Whether a leaf or a group reports itself negated (NegationReporter);
// anything that does not report counts as not negated.
bool isNegatedExpr(const ConditionExpression& expr);
bool isNegatedGroup(const ConditionGroup& group);

}  // namespace quilla::db
