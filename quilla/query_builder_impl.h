// The query builder: a tree of condition groups and conditions plus the
// query's options, built call by call, checked as it grows, and converted to
// and from the query JSON form (the wire form of a find):
//
//   {"group": {"operator": "$and", "conditions": [
//                {"field": "age", "operator": "$gt", "value": 30},
//                {"operator": "$or", "conditions": [...]}]},
//    "options": {"skip": 10, "limit": 5, "sortFields": [{"Field": "age", "Order": 1}],
//                "failOnTruncation": true, "resumeAfter": "...", "includeTextScore": true},
//    "using_index": "by_age"}
//
// Members of conditions and options are left out when empty (false, zero,
// empty text, no value); "group" and "options" are always written.
//
// The builder only collects: it never reads data. Building calls record the
// first error and then change nothing more (option setters still apply); the
// error surfaces from ExportJSON, ExportQuillaQL and the finder's Run.
//
// Tree shape rules worth knowing:
// - Where/WhereNot replace what the active group holds by the one condition.
// - And/AndNot append to an active "$and" group, else open a new "$and"
//   group inside the active one; OrNot likewise with "$or".
// - Or turns the single-item root into an "$or", wraps a nested active group
//   into a new "$or" in its parent's place, or regroups a root of several
//   items as "$or"["$and"[items], condition]. An active group with no items
//   contributes no alternative: Or(x) on a new builder gives root "$or"[x]
//   (not "$or"["$and"[], x], which would match every document).
// - Export closes open groups: later conditions apply at the root.
//
// Thread-safety: none; one task builds a query and then runs it. The tree
// handed out by GetConditionTree is live: later building calls change it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors.h"
#include "quilla/condition.h"
#include "quilla/query_builder.h"

namespace quilla {

// Reports whether a condition or a group is negated; the evaluator applies
// it to the finished result of the item.
class NegationReporter {
 public:
  virtual ~NegationReporter() = default;
  virtual bool IsNegated() const = 0;
};

class ConditionExpressionImpl final : public ConditionExpression, public NegationReporter {
 public:
  ConditionExpressionImpl(std::string field, ComparisonOperator op, Any value, bool negated)
      : field_(std::move(field)),
        operator_(std::move(op)),
        value_(std::move(value)),
        negated_(negated) {}

  std::string GetField() const override { return field_; }
  ComparisonOperator GetOperator() const override { return operator_; }
  Any GetValue() const override { return value_; }
  bool IsNegated() const override { return negated_; }

  // Copy-free views for the evaluator's hot path.
  const std::string& field() const { return field_; }
  const ComparisonOperator& op() const { return operator_; }
  const Any& value() const { return value_; }

 private:
  std::string field_;
  ComparisonOperator operator_;
  Any value_;  // null: no value
  bool negated_;
};

class ConditionGroupImpl;
using ConditionItem =
    std::variant<std::shared_ptr<ConditionExpressionImpl>, std::shared_ptr<ConditionGroupImpl>>;

class ConditionGroupImpl final : public ConditionGroup,
                                 public NegationReporter,
                                 public std::enable_shared_from_this<ConditionGroupImpl> {
 public:
  explicit ConditionGroupImpl(LogicalOperator op) : operator_(std::move(op)) {}

  std::vector<ConditionMember> GetConditions() const override;
  LogicalOperator GetOperator() const override { return operator_; }
  bool IsNegated() const override { return negated_; }

  const LogicalOperator& op() const { return operator_; }
  const std::vector<ConditionItem>& items() const { return conditions_; }
  std::shared_ptr<ConditionGroupImpl> parent() const { return parentGroup_.lock(); }

 private:
  friend class QueryBuilderImpl;

  LogicalOperator operator_;
  std::vector<ConditionItem> conditions_;
  std::weak_ptr<ConditionGroupImpl> parentGroup_;  // the group that owns this one
  bool negated_ = false;                           // no operation sets it
};

// "and" or "or" from an operator text (trimmed, any case; empty gives
// "and"); anything else fails with "unknown full text operator: <text>
// (expected and or or)".
platform::Result<std::string> parseTextOperator(std::string_view op);

// White space as the Unicode White_Space property defines it.
bool isSpaceRune(char32_t r);
// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// The value of a "$text" condition split into its search expression and its
// operator ("" meaning "and"): a non-blank text, or an object with a
// "search" text and an optional "operator" ("and" or "or").
platform::Result<std::pair<std::string, std::string>> textSearchValue(const Any& value);

class QueryBuilderImpl : public QueryBuilder,
                         public StrictQuery,
                         public ResumableQuery,
                         public TextScoredQuery {
 public:
  QueryBuilderImpl();

  QueryBuilder& And(std::string_view field, std::string_view op, std::vector<Any> values) override;
  QueryBuilder& AndGroup() override;
  QueryBuilder& AndNot(std::string_view field, std::string_view op,
                       std::vector<Any> values) override;
  QueryBuilder& AndNotGroup() override;
  QueryBuilder& EndGroup() override;
  // Always fails: only a finder plans queries.
  platform::Result<std::string> Eval() override;
  platform::Result<std::string> ExportJSON() override;
  // The recorded error if there is one; otherwise the QUILLAQL printer,
  // which this builder does not carry: the finder supplies it.
  platform::Result<std::string> ExportQuillaQL(bool clausePerLine) override;
  ConditionGroupPtr GetConditionTree() override;
  platform::Status ImportJSON(std::string_view json) override;
  // The QUILLAQL reader, supplied by the finder; fails here.
  platform::Status ImportQuillaQL(std::string_view text) override;
  QueryBuilder& Limit(int64_t n) override;
  QueryBuilder& NotGroup() override;
  QueryBuilder& Or(std::string_view field, std::string_view op, std::vector<Any> values) override;
  QueryBuilder& OrGroup() override;
  QueryBuilder& OrNot(std::string_view field, std::string_view op,
                      std::vector<Any> values) override;
  QueryBuilder& OrNotGroup() override;
  // Always fails: only a finder runs queries.
  QueryRun Run(const platform::Ctx& ctx) override;
  QueryBuilder& Skip(int64_t n) override;
  QueryBuilder& SortBy(std::string_view field, SortOrder order) override;
  QueryBuilder& ThenBy(std::string_view field, SortOrder order) override;
  QueryBuilder& UsingIndex(std::string_view indexName) override;
  QueryBuilder& Where(std::string_view field, std::string_view op,
                      std::vector<Any> values) override;
  QueryBuilder& WhereNot(std::string_view field, std::string_view op,
                         std::vector<Any> values) override;
  QueryBuilder& FailOnTruncation(bool on) override;
  QueryBuilder& ResumeAfter(std::string_view continuationToken) override;
  QueryBuilder& WithTextScore(bool on) override;

  // Read side for the finder and the planner.
  const std::shared_ptr<ConditionGroupImpl>& rootGroup() const { return rootGroup_; }
  const std::shared_ptr<ConditionGroupImpl>& activeGroup() const { return activeGroup_; }
  int64_t skip() const { return skip_; }
  int64_t limit() const { return limit_; }
  const std::vector<SortField>& sortFields() const { return sortFields_; }
  const std::string& usingIndex() const { return usingIndex_; }
  bool failOnTruncation() const { return failOnTruncation_; }
  const std::string& resumeAfter() const { return resumeAfter_; }
  bool includeTextScore() const { return includeTextScore_; }
  const platform::Error& err() const { return err_; }

  // Walks the active group up to the root.
  void closeOpenGroups();
  // For the QUILLAQL reader: a fresh "$and" root and active group, the
  // recorded error cleared when clearError is set.
  void resetTree(bool clearError);
  // Records err as the first error (nothing when one is recorded).
  void recordError(platform::Error err);

 private:
  enum class Attach { kWhere, kAnd, kOr, kOrNot };
  QueryBuilder& addCondition(Attach how, std::string_view field, std::string_view op,
                             std::vector<Any>&& values, bool negated);
  QueryBuilder& openGroup(std::string_view op);
  QueryBuilder& openNotGroup(std::string_view wrapperOp);

  std::shared_ptr<ConditionGroupImpl> rootGroup_;
  std::shared_ptr<ConditionGroupImpl> activeGroup_;
  int64_t skip_ = 0;
  int64_t limit_ = 0;
  std::vector<SortField> sortFields_;
  std::string usingIndex_;
  bool failOnTruncation_ = false;
  std::string resumeAfter_;
  bool includeTextScore_ = false;
  platform::Error err_;
};

// Steps of adding a condition, exposed for the QUILLAQL reader.
// validateConditionValues: whether the default true must be appended
// ("$exists" without value), or the count or "$text" value error.
platform::Result<bool> validateConditionValues(std::string_view op, const std::vector<Any>& values);
// The value a condition stores for these (validated) values.
Any handleValueForOperatorEx(std::string_view op, std::vector<Any> values);

// The group object of the query JSON form, appended to out.
platform::Status conditionGroupToQueryGroup(std::string& out, const ConditionGroupImpl& group);

}  // namespace quilla
