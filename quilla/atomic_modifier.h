// Atomic field operations on documents.
//
// Conventions of the database interfaces: quilla/interfaces.h.
#pragma once

#include <string_view>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/records.h"
#include "quilla/timestamp.h"

namespace quilla {

// Atomic field operations. Each builder call records one operation on
// (collection, document id, field path) and returns the same modifier; the
// Res forms also fill *target with the field's value after the operation
// (the target must outlive Do). Do runs them all.
class AtomicModifier {
 public:
  virtual ~AtomicModifier() = default;
  using Str = std::string_view;
  virtual AtomicModifier& Add(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& AddRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& AddTime(Str coll, Str id, Str field, Duration d) = 0;
  virtual AtomicModifier& AddTimeRes(Str coll, Str id, Str field, Duration d, Time* target) = 0;
  virtual AtomicModifier& Append(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& AppendRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& Divide(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& DivideRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual platform::Status Do(const platform::Ctx& ctx, bool failOnMissingDocument) = 0;
  virtual AtomicModifier& Multiply(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& MultiplyRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& Prepend(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& PrependRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& RemoveValue(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& RemoveValueRes(Str coll, Str id, Str field, const Any& v,
                                         Any* target) = 0;
  virtual AtomicModifier& Set(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& Subtract(Str coll, Str id, Str field, const Any& v) = 0;
  virtual AtomicModifier& SubtractRes(Str coll, Str id, Str field, const Any& v, Any* target) = 0;
  virtual AtomicModifier& SubtractTime(Str coll, Str id, Str field, Duration d) = 0;
  virtual AtomicModifier& SubtractTimeRes(Str coll, Str id, Str field, Duration d,
                                          Time* target) = 0;
  virtual AtomicModifier& Unset(Str coll, Str id, Str field) = 0;
};

}  // namespace quilla
