// Query builders and what a query run gives.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/condition.h"
#include "quilla/cursor.h"
#include "quilla/enums.h"
#include "quilla/records.h"

namespace quilla {

// What a query run gives: a cursor and statistics; on failure err is set and
// the statistics may still be present.
struct QueryRun {
  CursorPtr cursor;
  std::optional<FinderStats> stats;
  platform::Error err;
};

// Builder calls record the first error only; it surfaces from ExportJSON,
// ExportQuillaQL and Run.
class QueryBuilder {
 public:
  virtual ~QueryBuilder() = default;
  virtual QueryBuilder& And(std::string_view field, std::string_view op,
                            std::vector<Any> values) = 0;
  virtual QueryBuilder& AndGroup() = 0;
  virtual QueryBuilder& AndNot(std::string_view field, std::string_view op,
                               std::vector<Any> values) = 0;
  virtual QueryBuilder& AndNotGroup() = 0;
  virtual QueryBuilder& EndGroup() = 0;
  // The query plan as YAML.
  virtual platform::Result<std::string> Eval() = 0;
  virtual platform::Result<std::string> ExportJSON() = 0;
  virtual platform::Result<std::string> ExportQuillaQL(bool clausePerLine) = 0;
  virtual ConditionGroupPtr GetConditionTree() = 0;
  virtual platform::Status ImportJSON(std::string_view json) = 0;
  virtual platform::Status ImportQuillaQL(std::string_view text) = 0;
  virtual QueryBuilder& Limit(int64_t n) = 0;
  virtual QueryBuilder& NotGroup() = 0;
  virtual QueryBuilder& Or(std::string_view field, std::string_view op,
                           std::vector<Any> values) = 0;
  virtual QueryBuilder& OrGroup() = 0;
  virtual QueryBuilder& OrNot(std::string_view field, std::string_view op,
                              std::vector<Any> values) = 0;
  virtual QueryBuilder& OrNotGroup() = 0;
  virtual QueryRun Run(const platform::Ctx& ctx) = 0;
  virtual QueryBuilder& Skip(int64_t n) = 0;
  virtual QueryBuilder& SortBy(std::string_view field, SortOrder order) = 0;
  virtual QueryBuilder& ThenBy(std::string_view field, SortOrder order) = 0;
  virtual QueryBuilder& UsingIndex(std::string_view indexName) = 0;
  virtual QueryBuilder& Where(std::string_view field, std::string_view op,
                              std::vector<Any> values) = 0;
  virtual QueryBuilder& WhereNot(std::string_view field, std::string_view op,
                                 std::vector<Any> values) = 0;
};

// Optional builder companions; ask with dynamic_cast before calling.
class StrictQuery {
 public:
  virtual ~StrictQuery() = default;
  virtual QueryBuilder& FailOnTruncation(bool on) = 0;
};
class TextScoredQuery {
 public:
  virtual ~TextScoredQuery() = default;
  virtual QueryBuilder& WithTextScore(bool on) = 0;
};
class ResumableQuery {
 public:
  virtual ~ResumableQuery() = default;
  virtual QueryBuilder& ResumeAfter(std::string_view continuationToken) = 0;
};

}  // namespace quilla
