#include "quilla/db/atomic.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "platform/format.h"
#include "platform/json.h"
#include "platform/jsonpath.h"
#include "platform/numeric.h"
#include "quilla/db/database.h"
#include "quilla/db/db_errors.h"
#include "quilla/db/keys.h"
#include "quilla/write_options.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
namespace errors = platform::errors;
namespace jp = platform::jsonpath;

namespace {

bool isResOp(AtomicOpType t) { return static_cast<int64_t>(t) >= 8; }

// --- printing -------------------------------------------------------------

std::string typeName(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
      return "<nil>";
    case Any::value_t::boolean:
      return "bool";
    case Any::value_t::number_integer:
      return "int64";
    case Any::value_t::number_unsigned:
      return "uint64";
    case Any::value_t::number_float:
      return "float64";
    case Any::value_t::string:
      return "string";
    case Any::value_t::array:
      return "[]any";
    case Any::value_t::object:
      return "map[string]any";
    default:
      return "binary";
  }
}

std::string holderTypeName(const ResultHolder& h) {
  if (std::holds_alternative<Any*>(h)) return std::get<Any*>(h) ? "*Any" : "<nil>";
  if (std::holds_alternative<Time*>(h)) return std::get<Time*>(h) ? "*Time" : "<nil>";
  return "<nil>";
}

// A value in its natural printed form: texts bare, lists in brackets and
// objects as map[key:value ...], separated by blanks.
std::string valueText(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
      return "<nil>";
    case Any::value_t::string:
      return v.get<std::string>();
    case Any::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Any::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Any::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Any::value_t::number_float:
      return platform::FormatJsonNumber(v.get<double>());
    case Any::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += valueText(v[i]);
      }
      return out + "]";
    }
    case Any::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + valueText(it.value());
      }
      return out + "]";
    }
    default:
      return "<binary>";
  }
}

// --- writing values -------------------------------------------------------

// The shortest decimal text that reads back as v, without an exponent.
Result<std::string> plainFloat(double v) {
  if (!std::isfinite(v)) {
    return Fail(errors::New("json: unsupported value: " + platform::FormatJsonNumber(v)));
  }
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return Fail(errors::New("json: unsupported value"));
  return std::string(buf, r.ptr);
}

// The JSON text a value is written as into a body.
Result<std::string> valueJSON(const Any& v) {
  switch (v.type()) {
    case Any::value_t::number_float:
      return plainFloat(v.get<double>());
    case Any::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Any::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Any::value_t::string:
      return platform::JsonQuote(v.get_ref<const std::string&>());
    case Any::value_t::boolean:
      return std::string(v.get<bool>() ? "true" : "false");
    case Any::value_t::null:
      return std::string("null");
    default:
      return platform::MarshalJson(v);
  }
}

// --- reading the current value --------------------------------------------

std::string unquote(std::string_view jsonString) {
  try {
    return Any::parse(jsonString).get<std::string>();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The current value read as an integer: a JSON number truncated toward zero
// (integers exactly) and saturating, a text holding a number likewise, true
// 1, anything else 0.
int64_t asInt(const jp::RawValue& v) {
  switch (v.kind) {
    case jp::Kind::kNumber: {
      std::string_view t = v.text;
      if (t.find_first_of(".eE") == std::string_view::npos) {
        int64_t n = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        if (r.ec == std::errc()) return n;
        if (r.ec == std::errc::result_out_of_range) {
          return !t.empty() && t[0] == '-' ? std::numeric_limits<int64_t>::min()
                                           : std::numeric_limits<int64_t>::max();
        }
      }
      auto d = parseFloat(t);
      return d ? platform::ClampToInt64(*d) : 0;
    }
    case jp::Kind::kString: {
      std::string s = unquote(v.text);
      if (auto n = parseInt(s)) return *n;
      if (auto d = parseFloat(s)) return platform::ClampToInt64(*d);
      return 0;
    }
    case jp::Kind::kBool:
      return v.text == "true" ? 1 : 0;
    default:
      return 0;
  }
}

// The current value read as a float: a JSON number, a text that parses as
// one, true 1, anything else 0.
double asFloat(const jp::RawValue& v) {
  switch (v.kind) {
    case jp::Kind::kNumber: {
      auto d = parseFloat(v.text);
      return d ? *d : 0;
    }
    case jp::Kind::kString: {
      auto d = parseFloat(unquote(v.text));
      return d ? *d : 0;
    }
    case jp::Kind::kBool:
      return v.text == "true" ? 1 : 0;
    default:
      return 0;
  }
}

// Numbers of a decoded value as 64-bit floats, all the way down.
void numbersToFloat(Any& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToFloat(e);
  }
}

// The elements of a JSON list, decoded with numbers as 64-bit floats.
Result<Any> decodeList(const jp::RawValue& v) {
  try {
    Any list = Any::parse(v.text);
    numbersToFloat(list);
    return list;
  } catch (const std::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

// --- result holders -------------------------------------------------------

using ResultValue = std::variant<Any, Time>;

Status setResultValue(const ResultHolder& holder, const ResultValue& value) {
  if (std::holds_alternative<std::monostate>(holder)) return Ok();
  if (auto* p = std::get_if<Any*>(&holder)) {
    if (!*p) return Fail(errors::New("result variable pointer is nil"));
    if (const Time* t = std::get_if<Time>(&value)) {
      **p = t->RFC3339();
    } else {
      **p = std::get<Any>(value);
    }
    return Ok();
  }
  Time* t = std::get<Time*>(holder);
  if (!t) return Fail(errors::New("result variable pointer is nil"));
  if (const Time* tv = std::get_if<Time>(&value)) {
    *t = *tv;
    return Ok();
  }
  return Fail(errors::Errorf("cannot convert %s to %s", typeName(std::get<Any>(value)), "Time"));
}

bool isZeroNumber(const Any& v) {
  if (v.is_number_integer()) return v.get<int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operand rules

Any negateValue(const Any& v) {
  if (v.is_number_unsigned()) {
    return static_cast<int64_t>(0 - v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    return static_cast<int64_t>(0 - static_cast<uint64_t>(v.get<int64_t>()));
  }
  if (v.is_number_float()) return -v.get<double>();
  return v;
}

Any invertValue(const Any& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u == 0 ? v : Any(1.0 / static_cast<double>(u));
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n == 0 ? v : Any(1.0 / static_cast<double>(n));
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return d == 0 ? v : Any(1.0 / d);
  }
  return v;
}

bool valuesEqual(const Any& a, const Any& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.is_number_unsigned()  ? static_cast<double>(a.get<uint64_t>())
               : a.is_number_integer() ? static_cast<double>(a.get<int64_t>())
                                       : a.get<double>();
    double y = b.is_number_unsigned()  ? static_cast<double>(b.get<uint64_t>())
               : b.is_number_integer() ? static_cast<double>(b.get<int64_t>())
                                       : b.get<double>();
    return x == y;
  }
  if (a.is_structured() || b.is_structured()) {
    if (a.type() != b.type()) return false;
    Any x = a, y = b;
    numbersToFloat(x);
    numbersToFloat(y);
    return x == y;
  }
  return a.type() == b.type() && a == b;
}

std::string atomicOperationText(const AtomicOperation& op) {
  bool timeOp = op.opType == AtomicOpType::AddTime || op.opType == AtomicOpType::AddTimeRes;
  return "{" + op.collection + " " + op.document + " " + op.field + " " +
         std::to_string(static_cast<int64_t>(op.opType)) + " " +
         (timeOp ? platform::FormatDuration(op.duration) : valueText(op.value)) + " " +
         holderTypeName(op.resultVar) + "}";
}

// ---------------------------------------------------------------------------
// One operation

Result<std::string> applyOperation(std::string_view body, const AtomicOperation& op) {
  const std::string& field = op.field;
  auto found = jp::Find(body, field);
  if (!found) return Fail(found.error());
  const std::optional<jp::RawValue>& cur = *found;

  // Writes text at the field, or fails with the operation's wrapper.
  auto write = [&](std::string_view wrapper,
                   const Result<std::string>& text) -> Result<std::string> {
    if (!text) return Fail(errors::Errorf(wrapper, field, text.error()));
    auto edit = jp::Set(body, field, *text);
    if (!edit) return Fail(errors::Errorf(wrapper, field, edit.error()));
    return std::move(edit->json);
  };
  auto deliver = [&](const ResultValue& v) -> Status {
    if (auto st = setResultValue(op.resultVar, v); !st) {
      return Fail(errors::Errorf("failed to set result for field %s: %w", field, st.error()));
    }
    return Ok();
  };

  switch (op.opType) {
    case AtomicOpType::Set:
      return write("failed to set field %s: %w", valueJSON(op.value));

    case AtomicOpType::Unset: {
      if (!cur) return std::string(body);
      auto edit = jp::Remove(body, field);
      if (!edit) return Fail(errors::Errorf("failed to unset field %s: %w", field, edit.error()));
      return std::move(edit->json);
    }

    case AtomicOpType::Add:
    case AtomicOpType::AddRes:
    case AtomicOpType::Multiply:
    case AtomicOpType::MultiplyRes: {
      bool add = op.opType == AtomicOpType::Add || op.opType == AtomicOpType::AddRes;
      Any next;
      if (!cur) {
        next = add ? op.value : Any(int64_t{0});
      } else if (op.value.is_number_integer()) {
        uint64_t a = static_cast<uint64_t>(asInt(*cur));
        uint64_t b = op.value.is_number_unsigned() ? op.value.get<uint64_t>()
                                                   : static_cast<uint64_t>(op.value.get<int64_t>());
        next = static_cast<int64_t>(add ? a + b : a * b);
      } else if (op.value.is_number_float()) {
        double a = asFloat(*cur);
        double b = op.value.get<double>();
        next = add ? a + b : a * b;
      } else {
        return Fail(errors::Errorf(add ? "unsupported increment type for field %s"
                                       : "unsupported multiplication type for field %s",
                                   field));
      }
      if (isResOp(op.opType)) {
        if (auto st = deliver(next); !st) return Fail(st.error());
      }
      return write(add ? "failed to increment field %s: %w" : "failed to multiply field %s: %w",
                   valueJSON(next));
    }

    case AtomicOpType::AddTime:
    case AtomicOpType::AddTimeRes: {
      if (!cur) return Fail(errors::Errorf("cannot add time to non-existent field %s", field));
      std::string text = cur->kind == jp::Kind::kString ? unquote(cur->text)
                         : cur->kind == jp::Kind::kNull ? std::string()
                                                        : std::string(cur->text);
      auto t = Time::Parse(text);
      if (!t) {
        auto cause = errors::Errorf("cannot parse %q as an RFC 3339 time", text);
        return Fail(
            errors::Errorf("field %s does not contain a valid time value: %w", field, cause));
      }
      Time next = t->Add(op.duration);
      if (op.opType == AtomicOpType::AddTimeRes) {
        if (!std::holds_alternative<Time*>(op.resultVar)) {
          return Fail(errors::Errorf("result variable for field %s must reference a time, got %s",
                                     field, holderTypeName(op.resultVar)));
        }
        if (auto st = deliver(next); !st) return Fail(st.error());
      }
      std::string written = Time::FromUnix(next.Unix(), 0, next.Offset()).RFC3339();
      return write("failed to add time to field %s: %w", platform::JsonQuote(written));
    }

    case AtomicOpType::Append:
    case AtomicOpType::AppendRes:
    case AtomicOpType::Prepend:
    case AtomicOpType::PrependRes: {
      bool append = op.opType == AtomicOpType::Append || op.opType == AtomicOpType::AppendRes;
      std::string_view wrapper =
          append ? "failed to append to field %s: %w" : "failed to prepend to field %s: %w";
      Any list = Any::array();
      if (cur) {
        if (cur->kind != jp::Kind::kArray) {
          return Fail(errors::Errorf("field %s is not an array", field));
        }
        auto decoded = decodeList(*cur);
        if (!decoded) return Fail(errors::Errorf(wrapper, field, decoded.error()));
        list = std::move(*decoded);
      }
      if (append) {
        list.push_back(op.value);
      } else {
        list.insert(list.begin(), op.value);
      }
      if (isResOp(op.opType)) {
        if (auto st = deliver(list); !st) return Fail(st.error());
      }
      return write(wrapper, platform::MarshalJson(list));
    }

    case AtomicOpType::RemoveValue:
    case AtomicOpType::RemoveValueRes: {
      Any kept = Any::array();
      if (!cur) {
        if (op.opType == AtomicOpType::RemoveValue) return std::string(body);
      } else {
        if (cur->kind != jp::Kind::kArray) {
          return Fail(errors::Errorf("field %s is not an array", field));
        }
        auto decoded = decodeList(*cur);
        if (!decoded) {
          return Fail(errors::Errorf("failed to remove from field %s: %w", field, decoded.error()));
        }
        for (auto& e : *decoded) {
          if (!valuesEqual(e, op.value)) kept.push_back(std::move(e));
        }
      }
      if (isResOp(op.opType)) {
        if (auto st = deliver(kept); !st) return Fail(st.error());
      }
      return write("failed to remove from field %s: %w", platform::MarshalJson(kept));
    }
  }
  return Fail(errors::Errorf("unsupported operation type: %d", static_cast<int64_t>(op.opType)));
}

// ---------------------------------------------------------------------------
// The modifier

AtomicModifierImpl::AtomicModifierImpl(std::shared_ptr<DatabaseImpl> db) : db_(std::move(db)) {}

std::unique_ptr<AtomicModifier> newAtomicModifier(std::shared_ptr<DatabaseImpl> db) {
  return std::make_unique<AtomicModifierImpl>(std::move(db));
}

AtomicModifier& AtomicModifierImpl::queue(Str coll, Str id, Str field, AtomicOpType t, Any v,
                                          ResultHolder holder, bool divideByZero) {
  AtomicOperation op;
  op.collection = std::string(coll);
  op.document = std::string(id);
  op.field = std::string(field);
  op.opType = t;
  op.value = std::move(v);
  op.resultVar = holder;
  op.divideByZero = divideByZero;
  operations_.push_back(std::move(op));
  return *this;
}

AtomicModifier& AtomicModifierImpl::queueTime(Str coll, Str id, Str field, AtomicOpType t,
                                              Duration d, ResultHolder holder) {
  queue(coll, id, field, t, Any(), holder);
  operations_.back().duration = d;
  return *this;
}

AtomicModifier& AtomicModifierImpl::Set(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Set, v, {});
}
AtomicModifier& AtomicModifierImpl::Unset(Str c, Str i, Str f) {
  return queue(c, i, f, AtomicOpType::Unset, Any(), {});
}
AtomicModifier& AtomicModifierImpl::Add(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Add, v, {});
}
AtomicModifier& AtomicModifierImpl::AddRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::AddRes, v, target);
}
AtomicModifier& AtomicModifierImpl::Subtract(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Add, negateValue(v), {});
}
AtomicModifier& AtomicModifierImpl::SubtractRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::AddRes, negateValue(v), target);
}
AtomicModifier& AtomicModifierImpl::Multiply(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Multiply, v, {});
}
AtomicModifier& AtomicModifierImpl::MultiplyRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::MultiplyRes, v, target);
}
AtomicModifier& AtomicModifierImpl::Divide(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Multiply, invertValue(v), {}, isZeroNumber(v));
}
AtomicModifier& AtomicModifierImpl::DivideRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::MultiplyRes, invertValue(v), target, isZeroNumber(v));
}
AtomicModifier& AtomicModifierImpl::AddTime(Str c, Str i, Str f, Duration d) {
  return queueTime(c, i, f, AtomicOpType::AddTime, d, {});
}
AtomicModifier& AtomicModifierImpl::AddTimeRes(Str c, Str i, Str f, Duration d, Time* target) {
  return queueTime(c, i, f, AtomicOpType::AddTimeRes, d, target);
}
AtomicModifier& AtomicModifierImpl::SubtractTime(Str c, Str i, Str f, Duration d) {
  return queueTime(c, i, f, AtomicOpType::AddTime, -d, {});
}
AtomicModifier& AtomicModifierImpl::SubtractTimeRes(Str c, Str i, Str f, Duration d, Time* target) {
  return queueTime(c, i, f, AtomicOpType::AddTimeRes, -d, target);
}
AtomicModifier& AtomicModifierImpl::Append(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Append, v, {});
}
AtomicModifier& AtomicModifierImpl::AppendRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::AppendRes, v, target);
}
AtomicModifier& AtomicModifierImpl::Prepend(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::Prepend, v, {});
}
AtomicModifier& AtomicModifierImpl::PrependRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::PrependRes, v, target);
}
AtomicModifier& AtomicModifierImpl::RemoveValue(Str c, Str i, Str f, const Any& v) {
  return queue(c, i, f, AtomicOpType::RemoveValue, v, {});
}
AtomicModifier& AtomicModifierImpl::RemoveValueRes(Str c, Str i, Str f, const Any& v, Any* target) {
  return queue(c, i, f, AtomicOpType::RemoveValueRes, v, target);
}

Status AtomicModifierImpl::Do(const Ctx& ctx, bool failOnMissingDocument) {
  if (operations_.empty()) return Ok();
  for (size_t i = 0; i < operations_.size(); ++i) {
    const auto& op = operations_[i];
    if (isResOp(op.opType) && holderTypeName(op.resultVar) == "<nil>") {
      return Fail(errors::Errorf("operation %d: result variable must be a pointer, got %s",
                                 static_cast<int64_t>(i), holderTypeName(op.resultVar)));
    }
    if (op.divideByZero) {
      return Fail(errors::Errorf("operation %d: cannot divide field %s by zero",
                                 static_cast<int64_t>(i), op.field));
    }
    if (auto st = checkKeyPart("collection name", op.collection); !st) return st;
    if (auto st = checkKeyPart("document id", op.document); !st) return st;
  }

  // The lock map, and the groups of operations per document in the order
  // their documents first appear in the queue.
  std::map<std::string, std::vector<std::string>> lockIDs;
  std::map<std::pair<std::string, std::string>, size_t> groupOf;
  std::vector<std::vector<const AtomicOperation*>> groups;
  for (const auto& op : operations_) {
    lockIDs[op.collection].push_back(op.document);
    auto [it, added] = groupOf.try_emplace({op.collection, op.document}, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&op);
  }

  return db_->withDocumentWriteLocksByCollection(ctx, lockIDs, [&](const Ctx& c) -> Status {
    for (const auto& g : groups) {
      if (auto st = applyGroup(c, failOnMissingDocument, g); !st) return st;
    }
    return Ok();
  });
}

Status AtomicModifierImpl::applyGroup(const Ctx& ctx, bool failOnMissingDocument,
                                      const std::vector<const AtomicOperation*>& group) {
  const std::string& coll = group.front()->collection;
  const std::string& id = group.front()->document;
  auto doc = db_->get(ctx, coll, id, nullptr);
  if (!doc) {
    if (!failOnMissingDocument) return Ok();
    return Fail(
        errors::Errorf("document %s in collection %s does not exist: %w", id, coll, doc.error()));
  }
  const std::string& body = (*doc)->Doc;
  if (body.empty()) {
    return Fail(errors::Errorf("invalid document structure for %s in collection %s", id, coll));
  }
  std::string next = body;
  for (const AtomicOperation* op : group) {
    auto r = applyOperation(next, *op);
    if (!r) {
      return Fail(errors::Errorf("failed to apply operation %s to document %s: %w",
                                 atomicOperationText(*op), id, r.error()));
    }
    next = std::move(*r);
  }
  if (next == body) return Ok();
  if (auto st = save(ctx, coll, next, (*doc)->Meta); !st) {
    return Fail(
        errors::Errorf("failed to save document %s in collection %s: %w", id, coll, st.error()));
  }
  return Ok();
}

// Writes the new body through the write path (indices kept in step) in a
// batch of its own, carrying over the expiry instant and the extended
// metadata of the version that was read. The caller holds the locks.
Status AtomicModifierImpl::save(const Ctx& ctx, std::string_view coll, std::string_view body,
                                const DocumentMetadata& was) {
  if (db_->engineClosed()) return Fail(ErrEngineClosed);
  auto b = db_->engine()->EngineBatch(0);
  if (!b) return Fail(wrapErr(b.error(), "failed to create batch writer"));
  std::unique_ptr<EngineBatch> batch = std::move(*b);
  struct RollbackGuard {
    EngineBatch& b;
    // After a commit there is nothing left to roll back; before one, the
    // staged writes are dropped either way.
    ~RollbackGuard() { (void)b.Rollback(); }
  } guard{*batch};

  SetOptionsPtr opts = SetOpt();
  if (!was.Extended.empty()) opts->WithExtMetaJSON(was.Extended);
  auto r = db_->setJsonInternalWithBatch(ctx, opts, coll, *batch, body);
  if (!r) return Fail(r.error());
  if (was.Expiration != 0) {
    // The write path set no expiry (and staged the removal of the old expiry
    // rows): put the old instant back on the new envelope and its rows.
    std::string key = makeDocIdForEngine(coll, r->id);
    auto staged = batch->Get(ensureCtx(ctx), key);
    if (!staged) return Fail(wrapErr(staged.error(), "failed to read the staged document"));
    auto d = NewDocumentFromRawBytes(*staged);
    if (!d) return Fail(d.error());
    (*d)->Meta.Expiration = was.Expiration;
    std::string env = (*d)->Export();
    if (env.empty()) return Fail(newErr("could not wrap object in document"));
    if (auto st = batch->Put(key, env); !st) {
      return Fail(wrapErr(st.error(), "failed to write document to engine"));
    }
    if (auto st = db_->addOrUpdateTTLItemsWithBatch(was.Expiration, key, *batch); !st) return st;
  }
  if (auto st = batch->Commit(ensureCtx(ctx)); !st) {
    return Fail(wrapErr(st.error(), "failed to commit batch"));
  }
  if (!r->existed) db_->counters().inc(coll, 1);
  return Ok();
}

}  // namespace quilla::db
