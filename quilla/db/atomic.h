// AtomicModifierImpl: field operations on stored documents, run without the
// caller reading and rewriting whole documents. Builders queue operations
// (collection, document id, dotted field path, operand); Do takes the write
// locks of every document named, then per document reads the stored body,
// applies that document's operations in queue order to its JSON text and
// writes the document back once.
//
// Promises of Do:
// - An empty queue succeeds without touching the database. The queue is
//   never emptied: a second Do applies the same operations again.
// - Checked before anything is locked: every Res operation has a result
//   holder ("operation %d: result variable must be a pointer, got <nil>"),
//   no Divide divides by zero ("operation %d: cannot divide field %s by
//   zero"), and collection names and ids hold no key separator bytes.
// - Locks: every collection named, shared, and the stripe of every
//   non-empty id, exclusive, all taken together in the database's lock order
//   with the caller's context and held until every document is done.
// - Per document all or nothing: its operations are applied together and
//   written in one commit, or not at all. A run that fails keeps the
//   documents written before the failure; result holders already filled keep
//   their values.
// - A document whose body text comes out byte for byte unchanged is not
//   written (it keeps its time stamp). A written document gets a new time
//   stamp and keeps its expiry instant and its extended metadata.
// - A missing document (or an expired one) is skipped silently, unless
//   failOnMissingDocument: then "document %s in collection %s does not
//   exist: %w".
//
// Values: operands and results are JSON values. Integer operands (signed or
// unsigned) do 64-bit integer arithmetic that wraps; float operands do 64-bit
// float arithmetic. Numbers are written in plain decimal (a float in the
// shortest form that reads back the same value, never with an exponent: 3.0
// is written 3); lists rebuilt by Append, Prepend and RemoveValue are written
// whole by the platform JSON writer. Points in time are RFC 3339 texts,
// written with seconds precision in the offset they were read with.
//
// Thread-safety: a modifier belongs to one task (builders and Do must not
// run at the same time); several modifiers may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "quilla/atomic_modifier.h"

namespace quilla::db {

class DatabaseImpl;

enum class AtomicOpType : int64_t {
  Set = 0,
  Unset = 1,
  Add = 2,
  Multiply = 3,
  AddTime = 4,
  Append = 5,
  Prepend = 6,
  RemoveValue = 7,
  AddRes = 8,
  MultiplyRes = 9,
  AddTimeRes = 10,
  AppendRes = 11,
  PrependRes = 12,
  RemoveValueRes = 13,
};

// Where a Res operation delivers the field's new value: nothing, a JSON
// value, or a point in time.
using ResultHolder = std::variant<std::monostate, Any*, Time*>;

// One queued operation.
struct AtomicOperation {
  std::string collection;
  std::string document;
  std::string field;
  AtomicOpType opType = AtomicOpType::Set;
  Any value;               // the operand, already negated or inverted
  Duration duration{0};    // the operand of the time operations
  ResultHolder resultVar;  // set for the Res operations
  bool divideByZero = false;
};

class AtomicModifierImpl final : public AtomicModifier {
 public:
  explicit AtomicModifierImpl(std::shared_ptr<DatabaseImpl> db);

  AtomicModifier& Add(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& AddRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  AtomicModifier& AddTime(Str coll, Str id, Str field, Duration d) override;
  AtomicModifier& AddTimeRes(Str coll, Str id, Str field, Duration d, Time* target) override;
  AtomicModifier& Append(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& AppendRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  AtomicModifier& Divide(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& DivideRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  platform::Status Do(const platform::Ctx& ctx, bool failOnMissingDocument) override;
  AtomicModifier& Multiply(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& MultiplyRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  AtomicModifier& Prepend(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& PrependRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  AtomicModifier& RemoveValue(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& RemoveValueRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  AtomicModifier& Set(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& Subtract(Str coll, Str id, Str field, const Any& v) override;
  AtomicModifier& SubtractRes(Str coll, Str id, Str field, const Any& v, Any* target) override;
  AtomicModifier& SubtractTime(Str coll, Str id, Str field, Duration d) override;
  AtomicModifier& SubtractTimeRes(Str coll, Str id, Str field, Duration d, Time* target) override;
  AtomicModifier& Unset(Str coll, Str id, Str field) override;

  const std::vector<AtomicOperation>& operations() const { return operations_; }

 private:
  AtomicModifier& queue(Str coll, Str id, Str field, AtomicOpType t, Any v, ResultHolder holder,
                        bool divideByZero = false);
  AtomicModifier& queueTime(Str coll, Str id, Str field, AtomicOpType t, Duration d,
                            ResultHolder holder);
  platform::Status applyGroup(const platform::Ctx& ctx, bool failOnMissingDocument,
                              const std::vector<const AtomicOperation*>& group);
  platform::Status save(const platform::Ctx& ctx, std::string_view coll, std::string_view body,
                        const DocumentMetadata& was);

  std::shared_ptr<DatabaseImpl> db_;
  std::vector<AtomicOperation> operations_;
};

std::unique_ptr<AtomicModifier> newAtomicModifier(std::shared_ptr<DatabaseImpl> db);

// One operation on one body text: the new text, or the failure (texts of
// the operation messages: "unsupported increment type for field %s",
// "field %s is not an array", "failed to set field %s: %w", ...).
platform::Result<std::string> applyOperation(std::string_view body, const AtomicOperation& op);

// The operand Subtract queues: signed integers negated (wrapping at the
// minimum), unsigned integers as the signed negation, floats with the sign
// flipped; anything else unchanged.
Any negateValue(const Any& v);
// The operand Divide queues: 1/v as a float for a non-zero number; zero and
// anything else unchanged.
Any invertValue(const Any& v);
// Element equality of RemoveValue: texts, booleans and null by content,
// numbers of any kind as 64-bit floats, lists and objects by content;
// values of different kinds never equal.
bool valuesEqual(const Any& element, const Any& operand);

// The text an operation record prints as: "{coll id field code operand
// holder}".
std::string atomicOperationText(const AtomicOperation& op);

}  // namespace quilla::db
