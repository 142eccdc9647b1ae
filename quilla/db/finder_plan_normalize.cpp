#include "quilla/db/finder_plan_normalize.h"

#include <utility>
#include <variant>

#include "quilla/db/lexencode.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {

bool isNegatedExpr(const ConditionExpression& expr) {
  auto* r = dynamic_cast<const NegationReporter*>(&expr);
  return r && r->IsNegated();
}

bool isNegatedGroup(const ConditionGroup& group) {
  auto* r = dynamic_cast<const NegationReporter*>(&group);
  return r && r->IsNegated();
}

namespace {

void addLeaf(NormalizedQuery& nq, const std::shared_ptr<const ConditionExpression>& leaf,
             bool inheritedNeg, bool requiredPath) {
  const bool negated = inheritedNeg != isNegatedExpr(*leaf);
  NormalizedCondition c;
  c.expr = leaf;
  c.field = leaf->GetField();
  c.op = leaf->GetOperator();
  c.value = leaf->GetValue();
  if (c.op == OpIn) {
    auto [elems, isList] = extractSliceValues(c.value);
    if (isList) {
      c.value = Any::array();
      for (auto& e : elems) c.value.push_back(std::move(e));
    } else {
      Any one = Any::array();
      one.push_back(std::move(c.value));
      c.value = std::move(one);
    }
    c.negated = negated;
    c.required = requiredPath && !negated;
  } else if (c.op == OpExists) {
    const bool requested = c.value.is_boolean() ? c.value.get<bool>() : true;
    c.exists = requested != negated;
    c.value = c.exists;
    c.negated = false;
    c.required = requiredPath;
  } else {
    c.negated = negated;
    c.required = requiredPath && !negated;
  }
  nq.conditions.push_back(std::move(c));
}

void walk(NormalizedQuery& nq, const ConditionGroup& group, bool inheritedNeg, bool requiredPath,
          bool isRoot) {
  if (isNegatedGroup(group)) inheritedNeg = !inheritedNeg;
  const auto op = group.GetOperator();
  if (op == OpNot) inheritedNeg = !inheritedNeg;
  const bool plainAnd = op == OpAnd && !isNegatedGroup(group);
  if (!isRoot && !plainAnd) nq.rootIsPlainAnd = false;
  const bool childRequired = requiredPath && plainAnd;
  for (const auto& member : group.GetConditions()) {
    if (auto* leaf = std::get_if<std::shared_ptr<const ConditionExpression>>(&member)) {
      if (*leaf) addLeaf(nq, *leaf, inheritedNeg, childRequired);
    } else if (auto* sub = std::get_if<std::shared_ptr<const ConditionGroup>>(&member)) {
      if (*sub) walk(nq, **sub, inheritedNeg, childRequired, false);
    }
  }
}

}  // namespace

NormalizedQuery normalizeQuery(const ConditionGroup* root) {
  NormalizedQuery nq;
  if (!root) return nq;
  const auto op = root->GetOperator();
  if (op != OpAnd || isNegatedGroup(*root)) nq.rootIsPlainAnd = false;
  if (op == OpOr && !isNegatedGroup(*root)) {
    nq.rootIsFlatOr = true;
    for (const auto& member : root->GetConditions()) {
      auto* leaf = std::get_if<std::shared_ptr<const ConditionExpression>>(&member);
      if (!leaf || !*leaf || isNegatedExpr(**leaf)) {
        nq.rootIsFlatOr = false;
        break;
      }
    }
  }
  walk(nq, *root, false, true, true);
  for (const auto& c : nq.conditions) {
    if (c.required) nq.required.push_back(c);
  }
  return nq;
}

}  // namespace quilla::db
