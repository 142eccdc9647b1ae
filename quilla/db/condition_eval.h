// The condition evaluator: whether one document satisfies a condition tree.
//
// Rules (the contract the planner and the indices are held to):
// - A field path is dotted and walks nested objects only; an absent path and
//   a field holding JSON null both read as no value (getNestedValueEx).
// - Groups: "$or" holds when some item holds (an empty "$or" never), "$not"
//   when some item does not hold (an empty "$not" never), any other operator
//   ("$and" included) when every item holds (an empty one always). Evaluation
//   stops at the first item that decides the group.
// - Negation applies to the finished result of a condition or group: a
//   negated condition on an absent field holds.
// - "$exists" with a boolean value holds when presence equals it, with any
//   other value when the field is present. On an absent field only "$eq" with
//   no value holds.
// - A list field fans out: a condition holds when one element satisfies it;
//   "$eq" also holds when the whole list equals the value. "$contains" holds
//   only on list fields, when an element equals the value.
// - Range operators and "$between" never match across value classes; texts
//   compare bytewise, case-insensitively only on fields covered by a text
//   index. "$starts_with", "$ends_with" and "$has_substring" test text fields
//   against the value (a non-text value by its default rendering).
// - "$text" matches the field's own value with the field's full-text
//   analyzer (the neutral analyzer when the field has none); a malformed
//   search value matches nothing.
//
// Thread-safety: an evaluator caches compiled "$text" conditions while it
// runs, so one evaluator serves one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/jsonpath.h"
#include "quilla/condition.h"
#include "quilla/db/index_kinds.h"
#include "quilla/index.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {

// ---------------------------------------------------------------------------
// Full-text analysis. A full-text analyzer compiles "$text" search
// expressions into matchers; a full-text index brings the analyzer of its
// language, and the neutral analyzer serves every field without one.

// A compiled search expression; immutable, safe for concurrent use.
class TextMatcher {
 public:
  virtual ~TextMatcher() = default;
  // Whether a field value (a text or a list of texts) satisfies the
  // expression; values of other kinds never do.
  virtual bool Match(const Any& value) const = 0;
};

class TextAnalyzer {
 public:
  virtual ~TextAnalyzer() = default;
  virtual std::string Language() const = 0;
  // Parses the expression under the operator ("", "and" or "or") and
  // analyzes it; fails only on an unknown operator.
  virtual platform::Result<std::shared_ptr<const TextMatcher>> Compile(
      std::string_view expression, std::string_view op) const = 0;
};

// The language-neutral analyzer: ASCII folding, Unicode word splitting and
// lower-casing, without stop words or stemming.
std::shared_ptr<const TextAnalyzer> neutralTextAnalyzer();

// The analyzer of a full-text index, asked of an Index with dynamic_cast
// (component fields of a compound index come through FieldsIndex).
class TextAnalyzerReporter {
 public:
  virtual ~TextAnalyzerReporter() = default;
  // Null when the index has no analyzer.
  virtual std::shared_ptr<const TextAnalyzer> textAnalyzer() const = 0;
};

// ---------------------------------------------------------------------------

// The value at a dotted path of a document object, and whether it was found
// (a member holding null is found). Never enters lists.
std::pair<const Any*, bool> getNestedValueEx(const Any& doc, std::string_view path);

// The field paths covered by text indices (type 2), with every component
// field of a multi-field text index.
std::set<std::string> textFieldsOf(const std::vector<IndexPtr>& indices);

class ConditionEvaluator {
 public:
  // Where field values come from: a decoded document or its JSON text.
  class FieldSource;

  // No text fields; the neutral analyzer for every "$text" condition.
  ConditionEvaluator();
  ConditionEvaluator(std::set<std::string> textFields,
                     std::map<std::string, std::shared_ptr<const TextAnalyzer>> analyzers,
                     std::shared_ptr<const TextAnalyzer> fallback = nullptr);
  // Built from a collection's indices: text fields from the text indices,
  // analyzers from the full-text indices (a later one on a field wins).
  static ConditionEvaluator ForIndices(const std::vector<IndexPtr>& indices);

  // Whether the document object satisfies the group; no group matches.
  bool Matches(const Any& doc, const ConditionGroup* group);
  bool Matches(const Any& doc, const ConditionGroupPtr& group) { return Matches(doc, group.get()); }
  // The same on a document body given as JSON text, reading only the fields
  // the conditions name; fails when the text is not valid JSON.
  platform::Result<bool> MatchesJSON(std::string_view body, const ConditionGroup* group);

  const std::set<std::string>& textFields() const { return textFields_; }

  // The steps, exposed for the planner's residual checks and for tests.
  bool fieldMatches(const Any& v, std::string_view field, std::string_view op, const Any& q) const;
  static bool scalarMatches(const Any& v, std::string_view op, const Any& q, bool ignoreCase);
  static bool stringMatches(const Any& v, const Any& q, std::string_view op);
  static Any lowerQueryValue(const Any& q);

 private:
  bool matchesGroup(FieldSource& src, const ConditionGroup& group);
  bool textMatches(const std::shared_ptr<const ConditionExpression>& cond, const Any& v);

  std::set<std::string> textFields_;
  std::map<std::string, std::shared_ptr<const TextAnalyzer>> analyzers_;
  std::shared_ptr<const TextAnalyzer> fallback_;
  // Compiled "$text" conditions by condition identity; null: failed.
  std::map<const ConditionExpression*, std::shared_ptr<const TextMatcher>> matchers_;
  // Keeps the compiled conditions alive so their addresses stay unique.
  std::vector<std::shared_ptr<const ConditionExpression>> pinned_;
  // Reused by MatchesJSON (its parser keeps its buffers between documents).
  std::unique_ptr<platform::jsonpath::Reader> reader_;
};

}  // namespace quilla::db
