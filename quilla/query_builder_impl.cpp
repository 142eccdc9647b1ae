#include "quilla/query_builder_impl.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/json.h"
#include "platform/json_member.h"
#include "platform/utf8.h"
#include "quilla/compare.h"
#include "quilla/errors.h"

namespace quilla {

namespace {

// Queries nested deeper than this are refused on import: evaluation, export
// and decoding all recurse over the nesting.
constexpr int kMaxQueryDepth = 512;

constexpr std::string_view kTextOp = "$text";

// The type name a failure message shows for a value.
std::string typeName(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
    case Any::value_t::discarded:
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
      return "[]interface {}";
    case Any::value_t::object:
      return "map[string]interface {}";
    case Any::value_t::binary:
      if (asTime(v)) return "time.Time";
      if (asNumberText(v)) return "json.Number";
      return "[]uint8";
  }
  return "unknown";
}

// The JSON kind name a decoding failure shows.
std::string jsonKind(const Any& v) {
  switch (v.type()) {
    case Any::value_t::null:
      return "null";
    case Any::value_t::boolean:
      return "bool";
    case Any::value_t::string:
      return "string";
    case Any::value_t::array:
      return "array";
    case Any::value_t::object:
      return "object";
    default:
      return "number";
  }
}

platform::Error decodeError(const Any& v, std::string_view target) {
  return platform::errors::Errorf("json: cannot unmarshal %s into %s", jsonKind(v), target);
}

size_t countValues(std::string_view op, size_t n, bool& ok, bool& addDefault) {
  addDefault = false;
  if (op == OpExists) {
    ok = n <= 1;
    addDefault = n == 0;
  } else if (op == OpIn) {
    ok = n >= 1;
  } else if (op == OpBetween) {
    ok = n == 2;
  } else {
    // Every other operator, known or not, takes exactly one value; an
    // unknown operator with no value is refused the same way.
    bool known = op == OpEq || op == OpGt || op == OpGte || op == OpLt || op == OpLte ||
                 op == OpContains || op == OpStartsWith || op == OpEndsWith ||
                 op == OpHasSubstring || op == OpText;
    ok = known ? n == 1 : n >= 1;
  }
  return n;
}

// Every number of a decoded value as a double, as a generic decoder gives
// them.
void numbersToDouble(Any& v) {
  switch (v.type()) {
    case Any::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      return;
    case Any::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return;
    case Any::value_t::array:
    case Any::value_t::object:
      for (auto& e : v) numbersToDouble(e);
      return;
    default:
      return;
  }
}

// The deepest nesting of brackets in a JSON text (strings skipped).
int nestingDepth(std::string_view s) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

// Field decoding with the codec's rules: exact key first, else any case; a
// JSON null leaves the field at its zero value.
const Any* member(const Any& obj, std::string_view key) { return platform::JsonMember(obj, key); }

platform::Status decodeString(const Any& obj, std::string_view key, std::string& out,
                              std::string_view where) {
  const Any* m = member(obj, key);
  if (!m || m->is_null()) return platform::Ok();
  if (!m->is_string())
    return platform::Fail(
        decodeError(*m, std::string(where) + "." + std::string(key) + " (string)"));
  out = m->get<std::string>();
  return platform::Ok();
}

platform::Status decodeBool(const Any& obj, std::string_view key, bool& out,
                            std::string_view where) {
  const Any* m = member(obj, key);
  if (!m || m->is_null()) return platform::Ok();
  if (!m->is_boolean())
    return platform::Fail(decodeError(*m, std::string(where) + "." + std::string(key) + " (bool)"));
  out = m->get<bool>();
  return platform::Ok();
}

platform::Status decodeInt(const Any& obj, std::string_view key, int64_t& out,
                           std::string_view where) {
  const Any* m = member(obj, key);
  if (!m || m->is_null()) return platform::Ok();
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return platform::Ok();
  }
  if (m->is_number_unsigned() &&
      m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(m->get<uint64_t>());
    return platform::Ok();
  }
  return platform::Fail(decodeError(*m, std::string(where) + "." + std::string(key) + " (int)"));
}

// A group object: its operator and its raw items.
platform::Status decodeGroup(const Any& obj, std::string& op, const Any*& items) {
  items = nullptr;
  if (!obj.is_object()) return platform::Fail(decodeError(obj, "query group"));
  if (auto st = decodeString(obj, "operator", op, "group"); !st) return st;
  const Any* c = member(obj, "conditions");
  if (c && !c->is_null()) {
    if (!c->is_array()) return platform::Fail(decodeError(*c, "group.conditions (list)"));
    items = c;
  }
  return platform::Ok();
}

void appendSortFields(platform::JsonWriter& w, const std::vector<SortField>& fields) {
  w.BeginArray();
  for (const auto& f : fields) {
    w.BeginObject();
    w.Key("Field").String(f.Field);
    w.Key("Order").Int(static_cast<int64_t>(f.Order));
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<ConditionMember> ConditionGroupImpl::GetConditions() const {
  std::vector<ConditionMember> out;
  out.reserve(conditions_.size());
  for (const auto& item : conditions_) {
    if (auto* c = std::get_if<std::shared_ptr<ConditionExpressionImpl>>(&item)) {
      out.emplace_back(std::shared_ptr<const ConditionExpression>(*c));
    } else {
      out.emplace_back(std::shared_ptr<const ConditionGroup>(
          std::get<std::shared_ptr<ConditionGroupImpl>>(item)));
    }
  }
  return out;
}

platform::Result<std::pair<std::string, std::string>> textSearchValue(const Any& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (trimSpace(s).empty())
      return platform::Fail(newErr("the %s search expression is empty", kTextOp));
    return std::make_pair(s, std::string());
  }
  if (value.is_object()) {
    std::string search;
    if (auto it = value.find("search"); it != value.end() && it->is_string()) {
      search = it->get<std::string>();
    }
    if (trimSpace(search).empty()) {
      return platform::Fail(newErr("the %s object needs a non empty search string", kTextOp));
    }
    std::string op;
    if (auto it = value.find("operator"); it != value.end()) {
      if (!it->is_string()) {
        return platform::Fail(newErr("the %s operator must be \"and\" or \"or\"", kTextOp));
      }
      op = it->get<std::string>();
      if (auto parsed = parseTextOperator(op); !parsed) return platform::Fail(parsed.error());
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "search" && it.key() != "operator") {
        return platform::Fail(
            newErr("the %s object accepts only search and operator, not %s", kTextOp, it.key()));
      }
    }
    return std::make_pair(std::move(search), std::move(op));
  }
  return platform::Fail(newErr(
      "the %s value must be a search expression string or an object with search and operator, "
      "got %s",
      kTextOp, typeName(value)));
}

platform::Result<bool> validateConditionValues(std::string_view op,
                                               const std::vector<Any>& values) {
  bool ok = false, addDefault = false;
  countValues(op, values.size(), ok, addDefault);
  if (!ok) return platform::Fail(newErr("invalid number of values for operator %s", op));
  if (op == kTextOp) {
    if (auto tv = textSearchValue(values[0]); !tv) return platform::Fail(tv.error());
  }
  return addDefault;
}

Any handleValueForOperatorEx(std::string_view op, std::vector<Any> values) {
  if (values.empty()) return Any();
  if (op == OpBetween) {
    Any list = Any::array();
    list.push_back(std::move(values[0]));
    if (values.size() > 1) list.push_back(std::move(values[1]));
    return list;
  }
  if (op == OpIn) {
    if (values.size() == 1 && values[0].is_array()) return std::move(values[0]);
    Any list = Any::array();
    for (auto& v : values) list.push_back(std::move(v));
    return list;
  }
  return std::move(values[0]);
}

platform::Status conditionGroupToQueryGroup(std::string& out, const ConditionGroupImpl& group) {
  out += "{\"operator\":";
  platform::AppendJsonString(out, group.op());
  out += ",\"conditions\":[";
  bool first = true;
  for (const auto& item : group.items()) {
    if (!first) out += ',';
    first = false;
    if (auto* g = std::get_if<std::shared_ptr<ConditionGroupImpl>>(&item)) {
      if (auto st = conditionGroupToQueryGroup(out, **g); !st) return st;
      continue;
    }
    const ConditionExpressionImpl& c = *std::get<std::shared_ptr<ConditionExpressionImpl>>(item);
    out += '{';
    bool any = false;
    auto key = [&](std::string_view k) {
      if (any) out += ',';
      any = true;
      platform::AppendJsonString(out, k);
      out += ':';
    };
    if (!c.field().empty()) {
      key("field");
      platform::AppendJsonString(out, c.field());
    }
    if (!c.op().empty()) {
      key("operator");
      platform::AppendJsonString(out, c.op());
    }
    if (!isNoValue(c.value())) {
      key("value");
      if (auto st = appendValueJSON(out, c.value()); !st) return st;
    }
    if (c.IsNegated()) {
      key("negated");
      out += "true";
    }
    out += '}';
  }
  out += "]}";
  return platform::Ok();
}

// ---------------------------------------------------------------------------

QueryBuilderImpl::QueryBuilderImpl() { resetTree(false); }

void QueryBuilderImpl::resetTree(bool clearError) {
  rootGroup_ = std::make_shared<ConditionGroupImpl>(LogicalOperator(OpAnd));
  activeGroup_ = rootGroup_;
  if (clearError) err_ = platform::Error();
}

void QueryBuilderImpl::recordError(platform::Error err) {
  if (!err_) err_ = std::move(err);
}

void QueryBuilderImpl::closeOpenGroups() {
  while (activeGroup_ && activeGroup_ != rootGroup_) {
    auto parent = activeGroup_->parent();
    if (!parent) break;
    activeGroup_ = std::move(parent);
  }
}

QueryBuilder& QueryBuilderImpl::addCondition(Attach how, std::string_view field,
                                             std::string_view op, std::vector<Any>&& values,
                                             bool negated) {
  if (err_) return *this;
  if (!activeGroup_) {
    recordError(newErr("no active condition group"));
    return *this;
  }
  auto addDefault = validateConditionValues(op, values);
  if (!addDefault) {
    recordError(addDefault.error());
    return *this;
  }
  if (*addDefault) values.emplace_back(true);
  auto cond = std::make_shared<ConditionExpressionImpl>(
      std::string(field), ComparisonOperator(op), handleValueForOperatorEx(op, std::move(values)),
      negated);

  ConditionGroupImpl& active = *activeGroup_;
  auto newGroup = [&](std::string_view gop, const std::shared_ptr<ConditionGroupImpl>& parent) {
    auto g = std::make_shared<ConditionGroupImpl>(LogicalOperator(gop));
    g->parentGroup_ = parent;
    return g;
  };
  switch (how) {
    case Attach::kWhere:
      active.conditions_.clear();
      active.conditions_.emplace_back(std::move(cond));
      return *this;
    case Attach::kAnd:
    case Attach::kOrNot: {
      std::string_view gop = how == Attach::kAnd ? OpAnd : OpOr;
      if (active.operator_ == gop) {
        active.conditions_.emplace_back(std::move(cond));
        return *this;
      }
      auto g = newGroup(gop, activeGroup_);
      g->conditions_.emplace_back(std::move(cond));
      active.conditions_.emplace_back(g);
      activeGroup_ = std::move(g);
      return *this;
    }
    case Attach::kOr:
      break;
  }

  // Or: the only call that restructures the tree.
  if (active.operator_ == OpOr) {
    active.conditions_.emplace_back(std::move(cond));
    return *this;
  }
  auto parent = active.parent();
  if (active.conditions_.empty()) {
    // No alternative precedes the condition: it stands alone in an "$or".
    if (activeGroup_ == rootGroup_ || !parent) {
      active.operator_ = LogicalOperator(OpOr);
      active.conditions_.emplace_back(std::move(cond));
      return *this;
    }
    auto g = newGroup(OpOr, parent);
    g->conditions_.emplace_back(std::move(cond));
    for (auto& item : parent->conditions_) {
      auto* gi = std::get_if<std::shared_ptr<ConditionGroupImpl>>(&item);
      if (gi && *gi == activeGroup_) {
        item = g;
        break;
      }
    }
    activeGroup_ = std::move(g);
    return *this;
  }
  if (activeGroup_ == rootGroup_ && active.conditions_.size() == 1) {
    active.operator_ = LogicalOperator(OpOr);
    active.conditions_.emplace_back(std::move(cond));
    return *this;
  }
  auto adopt = [](const std::shared_ptr<ConditionGroupImpl>& g) {
    for (auto& item : g->conditions_) {
      if (auto* gi = std::get_if<std::shared_ptr<ConditionGroupImpl>>(&item))
        (*gi)->parentGroup_ = g;
    }
  };
  if (parent) {
    auto g = newGroup(OpOr, parent);
    if (active.conditions_.size() == 1) {
      g->conditions_.push_back(active.conditions_[0]);
    } else {
      auto copy = newGroup(active.operator_, g);
      copy->conditions_ = active.conditions_;
      adopt(copy);
      g->conditions_.emplace_back(copy);
    }
    adopt(g);
    g->conditions_.emplace_back(std::move(cond));
    for (auto& item : parent->conditions_) {
      auto* gi = std::get_if<std::shared_ptr<ConditionGroupImpl>>(&item);
      if (gi && *gi == activeGroup_) {
        item = g;
        break;
      }
    }
    activeGroup_ = std::move(g);
    return *this;
  }
  // The root with two or more items: they become one "$and" alternative.
  auto inner = newGroup(OpAnd, rootGroup_);
  inner->conditions_ = std::move(rootGroup_->conditions_);
  adopt(inner);
  rootGroup_->conditions_.clear();
  rootGroup_->operator_ = LogicalOperator(OpOr);
  rootGroup_->conditions_.emplace_back(inner);
  rootGroup_->conditions_.emplace_back(std::move(cond));
  activeGroup_ = rootGroup_;
  return *this;
}

QueryBuilder& QueryBuilderImpl::Where(std::string_view field, std::string_view op,
                                      std::vector<Any> values) {
  return addCondition(Attach::kWhere, field, op, std::move(values), false);
}
QueryBuilder& QueryBuilderImpl::WhereNot(std::string_view field, std::string_view op,
                                         std::vector<Any> values) {
  return addCondition(Attach::kWhere, field, op, std::move(values), true);
}
QueryBuilder& QueryBuilderImpl::And(std::string_view field, std::string_view op,
                                    std::vector<Any> values) {
  return addCondition(Attach::kAnd, field, op, std::move(values), false);
}
QueryBuilder& QueryBuilderImpl::AndNot(std::string_view field, std::string_view op,
                                       std::vector<Any> values) {
  return addCondition(Attach::kAnd, field, op, std::move(values), true);
}
QueryBuilder& QueryBuilderImpl::Or(std::string_view field, std::string_view op,
                                   std::vector<Any> values) {
  return addCondition(Attach::kOr, field, op, std::move(values), false);
}
QueryBuilder& QueryBuilderImpl::OrNot(std::string_view field, std::string_view op,
                                      std::vector<Any> values) {
  return addCondition(Attach::kOrNot, field, op, std::move(values), true);
}

QueryBuilder& QueryBuilderImpl::openGroup(std::string_view op) {
  if (err_) return *this;
  if (!activeGroup_) {
    recordError(newErr("no active condition group"));
    return *this;
  }
  auto g = std::make_shared<ConditionGroupImpl>(LogicalOperator(op));
  g->parentGroup_ = activeGroup_;
  activeGroup_->conditions_.emplace_back(g);
  activeGroup_ = std::move(g);
  return *this;
}

QueryBuilder& QueryBuilderImpl::openNotGroup(std::string_view wrapperOp) {
  if (err_) return *this;
  if (!activeGroup_) {
    recordError(newErr("no active condition group"));
    return *this;
  }
  auto n = std::make_shared<ConditionGroupImpl>(LogicalOperator(OpNot));
  if (activeGroup_->operator_ == wrapperOp) {
    n->parentGroup_ = activeGroup_;
    activeGroup_->conditions_.emplace_back(n);
  } else {
    auto w = std::make_shared<ConditionGroupImpl>(LogicalOperator(wrapperOp));
    w->parentGroup_ = activeGroup_;
    n->parentGroup_ = w;
    w->conditions_.emplace_back(n);
    activeGroup_->conditions_.emplace_back(w);
  }
  activeGroup_ = std::move(n);
  return *this;
}

QueryBuilder& QueryBuilderImpl::AndGroup() { return openGroup(OpAnd); }
QueryBuilder& QueryBuilderImpl::OrGroup() { return openGroup(OpOr); }
QueryBuilder& QueryBuilderImpl::NotGroup() { return openGroup(OpNot); }
QueryBuilder& QueryBuilderImpl::AndNotGroup() { return openNotGroup(OpAnd); }
QueryBuilder& QueryBuilderImpl::OrNotGroup() { return openNotGroup(OpOr); }

QueryBuilder& QueryBuilderImpl::EndGroup() {
  if (err_) return *this;
  std::shared_ptr<ConditionGroupImpl> parent;
  if (activeGroup_ && activeGroup_ != rootGroup_) parent = activeGroup_->parent();
  if (!parent) {
    recordError(newErr("already at root level, cannot end group"));
    return *this;
  }
  activeGroup_ = std::move(parent);
  return *this;
}

QueryBuilder& QueryBuilderImpl::Skip(int64_t n) {
  skip_ = n;
  return *this;
}
QueryBuilder& QueryBuilderImpl::Limit(int64_t n) {
  limit_ = n;
  return *this;
}
QueryBuilder& QueryBuilderImpl::SortBy(std::string_view field, SortOrder order) {
  sortFields_.assign(1, SortField{std::string(field), order});
  return *this;
}
QueryBuilder& QueryBuilderImpl::ThenBy(std::string_view field, SortOrder order) {
  sortFields_.push_back(SortField{std::string(field), order});
  return *this;
}
QueryBuilder& QueryBuilderImpl::UsingIndex(std::string_view indexName) {
  if (indexName.empty()) {
    err_ = newErr("index name cannot be empty");
  } else {
    usingIndex_ = std::string(indexName);
  }
  return *this;
}
QueryBuilder& QueryBuilderImpl::FailOnTruncation(bool on) {
  failOnTruncation_ = on;
  return *this;
}
QueryBuilder& QueryBuilderImpl::ResumeAfter(std::string_view continuationToken) {
  resumeAfter_ = std::string(continuationToken);
  return *this;
}
QueryBuilder& QueryBuilderImpl::WithTextScore(bool on) {
  includeTextScore_ = on;
  return *this;
}

ConditionGroupPtr QueryBuilderImpl::GetConditionTree() {
  closeOpenGroups();
  return rootGroup_;
}

platform::Result<std::string> QueryBuilderImpl::ExportJSON() {
  if (err_) return platform::Fail(err_);
  closeOpenGroups();
  std::string out = "{\"group\":";
  if (auto st = conditionGroupToQueryGroup(out, *rootGroup_); !st) {
    return platform::Fail(wrapErr(st.error(), "failed to serialize query"));
  }
  out += ",\"options\":";
  platform::JsonWriter w(out);
  w.BeginObject();
  if (skip_ != 0) w.Key("skip").Int(skip_);
  if (limit_ != 0) w.Key("limit").Int(limit_);
  if (!sortFields_.empty()) {
    w.Key("sortFields");
    appendSortFields(w, sortFields_);
  }
  if (failOnTruncation_) w.Key("failOnTruncation").Bool(true);
  if (!resumeAfter_.empty()) w.Key("resumeAfter").String(resumeAfter_);
  if (includeTextScore_) w.Key("includeTextScore").Bool(true);
  w.EndObject();
  if (!usingIndex_.empty()) {
    out += ",\"using_index\":";
    platform::AppendJsonString(out, usingIndex_);
  }
  out += '}';
  return out;
}

platform::Status QueryBuilderImpl::ImportJSON(std::string_view json) {
  auto fail = [](platform::Error e) {
    return platform::Fail(wrapErr(e, "failed to deserialize query"));
  };
  if (nestingDepth(json) > kMaxQueryDepth) {
    return fail(platform::errors::New("json: query nested too deeply"));
  }
  Any doc;
  try {
    doc = Any::parse(json);
  } catch (const std::exception& e) {
    return fail(platform::errors::New(e.what()));
  }
  // The serialized form, checked before anything changes.
  const Any* group = nullptr;
  const Any* options = nullptr;
  std::string groupOp, usingIndex;
  const Any* items = nullptr;
  if (!doc.is_null()) {
    if (!doc.is_object()) return fail(decodeError(doc, "query"));
    if (const Any* g = member(doc, "group"); g && !g->is_null()) {
      group = g;
      if (auto st = decodeGroup(*g, groupOp, items); !st) return fail(st.error());
    }
    if (const Any* o = member(doc, "options"); o && !o->is_null()) {
      if (!o->is_object()) return fail(decodeError(*o, "query.options"));
      options = o;
    }
    if (auto st = decodeString(doc, "using_index", usingIndex, "query"); !st) {
      return fail(st.error());
    }
  }
  int64_t skip = 0, limit = 0, timeout = 0;
  std::vector<SortField> sorts;
  bool failOnTrunc = false, textScore = false;
  std::string resume;
  if (options) {
    const Any& o = *options;
    for (auto st : {decodeInt(o, "skip", skip, "options"), decodeInt(o, "limit", limit, "options"),
                    decodeInt(o, "timeout", timeout, "options"),
                    decodeBool(o, "failOnTruncation", failOnTrunc, "options"),
                    decodeString(o, "resumeAfter", resume, "options"),
                    decodeBool(o, "includeTextScore", textScore, "options")}) {
      if (!st) return fail(st.error());
    }
    if (const Any* sf = member(o, "sortFields"); sf && !sf->is_null()) {
      if (!sf->is_array()) return fail(decodeError(*sf, "options.sortFields (list)"));
      for (const Any& e : *sf) {
        SortField f;
        if (!e.is_null()) {
          if (!e.is_object()) return fail(decodeError(e, "options.sortFields (object)"));
          int64_t order = 0;
          if (auto st = decodeString(e, "Field", f.Field, "sortFields"); !st)
            return fail(st.error());
          if (auto st = decodeInt(e, "Order", order, "sortFields"); !st) return fail(st.error());
          f.Order = static_cast<SortOrder>(order);
        }
        sorts.push_back(std::move(f));
      }
    }
  }

  rootGroup_ = std::make_shared<ConditionGroupImpl>(LogicalOperator(OpAnd));
  activeGroup_ = rootGroup_;
  usingIndex_.clear();
  failOnTruncation_ = false;
  resumeAfter_.clear();
  includeTextScore_ = false;

  if (group) {
    rootGroup_->operator_ = groupOp;
    if (items) {
      // importConditions, depth first; what was imported before a failure
      // stays.
      struct Frame {
        std::shared_ptr<ConditionGroupImpl> group;
        const Any* items;
      };
      std::function<platform::Status(const Frame&)> importConditions =
          [&](const Frame& f) -> platform::Status {
        for (const Any& item : *f.items) {
          if (!item.is_object()) {
            return platform::Fail(
                wrapErr(decodeError(item, "condition (object)"), "failed to decode condition"));
          }
          if (!item.contains("operator")) {
            return platform::Fail(newErr("invalid condition format: missing operator"));
          }
          if (item.contains("conditions")) {
            std::string op;
            const Any* sub = nullptr;
            if (auto st = decodeGroup(item, op, sub); !st) {
              return platform::Fail(wrapErr(st.error(), "failed to parse query group"));
            }
            auto g = std::make_shared<ConditionGroupImpl>(op);
            g->parentGroup_ = f.group;
            f.group->conditions_.emplace_back(g);
            if (sub) {
              if (auto st = importConditions(Frame{g, sub}); !st) return st;
            }
            continue;
          }
          std::string field, op;
          bool negated = false;
          for (auto st : {decodeString(item, "field", field, "condition"),
                          decodeString(item, "operator", op, "condition"),
                          decodeBool(item, "negated", negated, "condition")}) {
            if (!st) return platform::Fail(wrapErr(st.error(), "failed to parse query condition"));
          }
          Any value;
          if (const Any* v = member(item, "value")) {
            value = *v;
            numbersToDouble(value);
          }
          f.group->conditions_.emplace_back(std::make_shared<ConditionExpressionImpl>(
              std::move(field), std::move(op), std::move(value), negated));
        }
        return platform::Ok();
      };
      if (auto st = importConditions(Frame{rootGroup_, items}); !st) return st;
    }
  }
  if (options) {
    skip_ = skip;
    limit_ = limit;
    sortFields_ = std::move(sorts);
    failOnTruncation_ = failOnTrunc;
    resumeAfter_ = std::move(resume);
    includeTextScore_ = textScore;
  }
  usingIndex_ = std::move(usingIndex);
  return platform::Ok();
}

platform::Result<std::string> QueryBuilderImpl::ExportQuillaQL(bool) {
  if (err_) return platform::Fail(err_);
  closeOpenGroups();
  return platform::Fail(newErr("queryBuilderEx cannot print QUILLAQL; use a finderEx instead"));
}

platform::Status QueryBuilderImpl::ImportQuillaQL(std::string_view) {
  return platform::Fail(newErr("queryBuilderEx cannot read QUILLAQL; use a finderEx instead"));
}

QueryRun QueryBuilderImpl::Run(const platform::Ctx&) {
  QueryRun run;
  run.err = newErr("queryBuilderEx cannot execute queries directly; use a finderEx instead");
  return run;
}

platform::Result<std::string> QueryBuilderImpl::Eval() {
  return platform::Fail(
      newErr("queryBuilderEx cannot evaluate query plans; use a finderEx instead"));
}

platform::Result<std::string> parseTextOperator(std::string_view op) {
  std::string t = lowerText(trimSpace(op));
  if (t.empty()) return std::string("and");
  if (t == "and" || t == "or") return t;
  return platform::Fail(platform::errors::New("unknown full text operator: " + std::string(op) +
                                              " (expected and or or)"));
}

bool isSpaceRune(char32_t r) { return platform::IsSpaceRune(r); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = platform::DecodeRune(s);
    if (!isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    auto [r, n] = platform::DecodeRune(s.substr(start));
    if (start + n != s.size() || !isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quilla
