#include "quilla/db/atomic_json.h"

#include <deque>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "kitbag/jsonx.h"
#include "platform/format.h"

namespace quilla::db {

using platform::Ctx;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
namespace errors = platform::errors;

namespace {

enum class ResultKind { none, number, list, time };

struct OpName {
  std::string_view name;
  ResultKind result;
  bool duration;
};

constexpr OpName kOpNames[] = {
    {"set", ResultKind::none, false},           {"unset", ResultKind::none, false},
    {"add", ResultKind::none, false},           {"subtract", ResultKind::none, false},
    {"multiply", ResultKind::none, false},      {"divide", ResultKind::none, false},
    {"append", ResultKind::none, false},        {"prepend", ResultKind::none, false},
    {"removeValue", ResultKind::none, false},   {"addTime", ResultKind::none, true},
    {"subtractTime", ResultKind::none, true},   {"addRes", ResultKind::number, false},
    {"subtractRes", ResultKind::number, false}, {"multiplyRes", ResultKind::number, false},
    {"divideRes", ResultKind::number, false},   {"appendRes", ResultKind::list, false},
    {"prependRes", ResultKind::list, false},    {"removeValueRes", ResultKind::list, false},
    {"addTimeRes", ResultKind::time, true},     {"subtractTimeRes", ResultKind::time, true},
};

const OpName* findOp(std::string_view name) {
  for (const auto& o : kOpNames) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The name of a decoded JSON value's type as the refusals print it.
std::string jsonTypeName(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
      return "<nil>";
    case Any::value_t::boolean:
      return "bool";
    case Any::value_t::string:
      return "string";
    case Any::value_t::array:
      return "[]interface {}";
    case Any::value_t::object:
      return "map[string]interface {}";
    default:
      return "float64";
  }
}

void numbersToFloat(Any& v) {
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToFloat(e);
  }
}

// Queues one checked entry on m.
void queueEntry(AtomicModifier& m, std::string_view op, const AtomicOperationJSON& e, Duration d,
                Any* anyHolder, Time* timeHolder) {
  const auto& c = e.Collection;
  const auto& id = e.Document;
  const auto& f = e.Field;
  const Any& v = e.Value;
  if (op == "set")
    m.Set(c, id, f, v);
  else if (op == "unset")
    m.Unset(c, id, f);
  else if (op == "add")
    m.Add(c, id, f, v);
  else if (op == "subtract")
    m.Subtract(c, id, f, v);
  else if (op == "multiply")
    m.Multiply(c, id, f, v);
  else if (op == "divide")
    m.Divide(c, id, f, v);
  else if (op == "append")
    m.Append(c, id, f, v);
  else if (op == "prepend")
    m.Prepend(c, id, f, v);
  else if (op == "removeValue")
    m.RemoveValue(c, id, f, v);
  else if (op == "addTime")
    m.AddTime(c, id, f, d);
  else if (op == "subtractTime")
    m.SubtractTime(c, id, f, d);
  else if (op == "addRes")
    m.AddRes(c, id, f, v, anyHolder);
  else if (op == "subtractRes")
    m.SubtractRes(c, id, f, v, anyHolder);
  else if (op == "multiplyRes")
    m.MultiplyRes(c, id, f, v, anyHolder);
  else if (op == "divideRes")
    m.DivideRes(c, id, f, v, anyHolder);
  else if (op == "appendRes")
    m.AppendRes(c, id, f, v, anyHolder);
  else if (op == "prependRes")
    m.PrependRes(c, id, f, v, anyHolder);
  else if (op == "removeValueRes")
    m.RemoveValueRes(c, id, f, v, anyHolder);
  else if (op == "addTimeRes")
    m.AddTimeRes(c, id, f, d, timeHolder);
  else if (op == "subtractTimeRes")
    m.SubtractTimeRes(c, id, f, d, timeHolder);
}

}  // namespace

// ---------------------------------------------------------------------------
// Server side

Result<std::string> DoAtomicJSON(const Ctx& ctx, AtomicModifier& modifier, std::string_view request,
                                 bool failIfNotExist) {
  AtomicOperationsJSON ops;
  if (auto st = kitbag::DecodeJSON(request, &ops); !st) {
    return Fail(errors::Wrap(st.error(), "failed to decode atomic operations"));
  }

  struct Checked {
    const OpName* op;
    Duration d{0};
  };
  std::vector<Checked> entries;
  entries.reserve(ops.Operations.size());
  for (auto& e : ops.Operations) {
    const OpName* op = findOp(e.OpType);
    if (!op) return Fail(errors::Errorf("unsupported atomic operation type: %s", e.OpType));
    numbersToFloat(e.Value);
    if (op->result != ResultKind::none && e.OperationId.empty()) {
      return Fail(errors::Errorf("%s operation requires operationId", op->name));
    }
    Checked c{op};
    if (op->duration) {
      if (!e.Value.is_string()) {
        return Fail(errors::Errorf("%s operation requires duration as string, got %s", op->name,
                                   jsonTypeName(e.Value)));
      }
      const std::string& text = e.Value.get_ref<const std::string&>();
      auto d = platform::ParseDuration(text);
      if (!d) {
        auto cause = errors::Errorf("time: invalid duration %q", text);
        return Fail(
            errors::Errorf("invalid duration format for %s operation: %w", op->name, cause));
      }
      c.d = *d;
    }
    entries.push_back(c);
  }

  // Result holders: stable addresses, one per Res entry; an id names the
  // holder of its latest entry.
  std::deque<Any> anyHolders;
  std::deque<Time> timeHolders;
  struct Named {
    ResultKind kind;
    size_t index;
  };
  std::map<std::string, Named> byID;
  std::vector<std::string> idOrder;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = ops.Operations[i];
    const OpName* op = entries[i].op;
    Any* anyHolder = nullptr;
    Time* timeHolder = nullptr;
    if (op->result == ResultKind::time) {
      timeHolders.emplace_back();
      timeHolder = &timeHolders.back();
    } else if (op->result != ResultKind::none) {
      anyHolders.emplace_back(op->result == ResultKind::number ? Any(0.0) : Any());
      anyHolder = &anyHolders.back();
    }
    if (op->result != ResultKind::none) {
      size_t index =
          op->result == ResultKind::time ? timeHolders.size() - 1 : anyHolders.size() - 1;
      if (!byID.count(e.OperationId)) idOrder.push_back(e.OperationId);
      byID[e.OperationId] = Named{op->result, index};
    }
    queueEntry(modifier, op->name, e, entries[i].d, anyHolder, timeHolder);
  }

  if (auto st = modifier.Do(ctx, failIfNotExist); !st) return Fail(st.error());
  if (idOrder.empty()) return std::string();

  AtomicOperationResultsJSON out;
  for (const auto& id : idOrder) {
    const Named& n = byID[id];
    AtomicOperationResult r;
    r.OperationId = id;
    r.Success = true;
    if (n.kind == ResultKind::time) {
      r.Value = timeHolders[n.index].RFC3339();
    } else {
      r.Value = anyHolders[n.index];
      if (n.kind == ResultKind::number) {
        r.Value = r.Value.is_number() ? Any(r.Value.get<double>())
                  : r.Value.is_null() ? Any(0.0)
                                      : r.Value;
      }
    }
    out.Results.push_back(std::move(r));
  }
  return kitbag::EncodeJSON(out);
}

// ---------------------------------------------------------------------------
// Client side

namespace {

class AtomicJSONClient final : public AtomicModifier {
  using ResultHolder = std::variant<std::monostate, Any*, Time*>;

 public:
  AtomicJSONClient(AtomicJSONSender send, UIDGenerator gen)
      : send_(std::move(send)), gen_(std::move(gen)) {}

  AtomicModifier& Add(Str c, Str i, Str f, const Any& v) override { return put("add", c, i, f, v); }
  AtomicModifier& AddRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("addRes", c, i, f, v, t);
  }
  AtomicModifier& AddTime(Str c, Str i, Str f, Duration d) override {
    return put("addTime", c, i, f, platform::FormatDuration(d));
  }
  AtomicModifier& AddTimeRes(Str c, Str i, Str f, Duration d, Time* t) override {
    return putRes("addTimeRes", c, i, f, platform::FormatDuration(d), t);
  }
  AtomicModifier& Append(Str c, Str i, Str f, const Any& v) override {
    return put("append", c, i, f, v);
  }
  AtomicModifier& AppendRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("appendRes", c, i, f, v, t);
  }
  AtomicModifier& Divide(Str c, Str i, Str f, const Any& v) override {
    return put("divide", c, i, f, v);
  }
  AtomicModifier& DivideRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("divideRes", c, i, f, v, t);
  }
  AtomicModifier& Multiply(Str c, Str i, Str f, const Any& v) override {
    return put("multiply", c, i, f, v);
  }
  AtomicModifier& MultiplyRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("multiplyRes", c, i, f, v, t);
  }
  AtomicModifier& Prepend(Str c, Str i, Str f, const Any& v) override {
    return put("prepend", c, i, f, v);
  }
  AtomicModifier& PrependRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("prependRes", c, i, f, v, t);
  }
  AtomicModifier& RemoveValue(Str c, Str i, Str f, const Any& v) override {
    return put("removeValue", c, i, f, v);
  }
  AtomicModifier& RemoveValueRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("removeValueRes", c, i, f, v, t);
  }
  AtomicModifier& Set(Str c, Str i, Str f, const Any& v) override { return put("set", c, i, f, v); }
  AtomicModifier& Subtract(Str c, Str i, Str f, const Any& v) override {
    return put("subtract", c, i, f, v);
  }
  AtomicModifier& SubtractRes(Str c, Str i, Str f, const Any& v, Any* t) override {
    return putRes("subtractRes", c, i, f, v, t);
  }
  AtomicModifier& SubtractTime(Str c, Str i, Str f, Duration d) override {
    return put("subtractTime", c, i, f, platform::FormatDuration(d));
  }
  AtomicModifier& SubtractTimeRes(Str c, Str i, Str f, Duration d, Time* t) override {
    return putRes("subtractTimeRes", c, i, f, platform::FormatDuration(d), t);
  }
  AtomicModifier& Unset(Str c, Str i, Str f) override { return put("unset", c, i, f, Any()); }

  Status Do(const Ctx& ctx, bool failOnMissingDocument) override {
    if (ops_.Operations.empty()) return Ok();
    for (size_t i = 0; i < ops_.Operations.size(); ++i) {
      const auto& id = ops_.Operations[i].OperationId;
      if (id.empty()) continue;
      const ResultHolder& h = holders_.at(id);
      bool nil = std::visit(
          [](auto p) {
            if constexpr (std::is_same_v<decltype(p), std::monostate>) {
              return true;
            } else {
              return p == nullptr;
            }
          },
          h);
      if (nil) {
        return Fail(errors::Errorf("operation %d: result variable must be a pointer, got <nil>",
                                   static_cast<int64_t>(i)));
      }
    }
    auto request = kitbag::EncodeJSON(ops_);
    if (!request) return Fail(request.error());
    auto response = send_(ctx, *request, failOnMissingDocument);
    if (!response) return Fail(response.error());
    if (response->empty()) return Ok();
    AtomicOperationResultsJSON results;
    if (auto st = kitbag::DecodeJSON(*response, &results); !st) {
      return Fail(errors::Wrap(st.error(), "failed to decode atomic operation results"));
    }
    for (const auto& r : results.Results) {
      auto it = holders_.find(r.OperationId);
      if (it == holders_.end()) continue;
      if (!r.Success) {
        return Fail(errors::Errorf("atomic operation %s failed: %s", r.OperationId, r.Error));
      }
      if (Any** a = std::get_if<Any*>(&it->second)) {
        **a = r.Value;
      } else if (Time** t = std::get_if<Time*>(&it->second)) {
        auto parsed = r.Value.is_string() ? Time::Parse(r.Value.get<std::string>()) : std::nullopt;
        if (!parsed) {
          return Fail(errors::Errorf("atomic operation %s gave no valid time", r.OperationId));
        }
        **t = *parsed;
      }
    }
    return Ok();
  }

 private:
  AtomicModifier& put(std::string_view op, Str c, Str i, Str f, Any v) {
    ops_.Operations.push_back(AtomicOperationJSON{std::string(op), std::string(c), std::string(i),
                                                  std::string(f), std::move(v), std::string()});
    return *this;
  }
  AtomicModifier& putRes(std::string_view op, Str c, Str i, Str f, Any v, ResultHolder holder) {
    put(op, c, i, f, std::move(v));
    std::string id = gen_();
    ops_.Operations.back().OperationId = id;
    holders_[id] = holder;
    return *this;
  }

  AtomicJSONSender send_;
  UIDGenerator gen_;
  AtomicOperationsJSON ops_;
  std::map<std::string, ResultHolder> holders_;
};

}  // namespace

std::unique_ptr<AtomicModifier> NewAtomicJSONClient(AtomicJSONSender send, UIDGenerator gen) {
  return std::make_unique<AtomicJSONClient>(std::move(send), std::move(gen));
}

}  // namespace quilla::db
