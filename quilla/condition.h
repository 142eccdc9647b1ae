// Condition trees of queries: groups of conditions joined by a logical
// operator, and single conditions on a field.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quilla/enums.h"
#include "quilla/records.h"

namespace quilla {

class ConditionExpression;
class ConditionGroup;

using ConditionGroupPtr = std::shared_ptr<const ConditionGroup>;

using ConditionMember =
    std::variant<std::shared_ptr<const ConditionExpression>, std::shared_ptr<const ConditionGroup>>;

class ConditionGroup {
 public:
  virtual ~ConditionGroup() = default;
  virtual std::vector<ConditionMember> GetConditions() const = 0;
  virtual LogicalOperator GetOperator() const = 0;
};

class ConditionExpression {
 public:
  virtual ~ConditionExpression() = default;
  virtual std::string GetField() const = 0;
  virtual ComparisonOperator GetOperator() const = 0;
  virtual Any GetValue() const = 0;
};

}  // namespace quilla
