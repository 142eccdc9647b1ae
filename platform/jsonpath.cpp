#include "platform/jsonpath.h"

#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/hex.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace platform::jsonpath {

namespace od = simdjson::ondemand;

namespace {

Error Invalid(size_t offset, std::string_view why) {
  return errors::Errorf("%w at offset %d: %s", ErrInvalidJSON, offset, why);
}

Error InvalidSimd(simdjson::error_code code) {
  return errors::Errorf("%w: %s", ErrInvalidJSON, simdjson::error_message(code));
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsWs(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      segs.push_back(path.substr(start));
      return segs;
    }
    segs.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// ---------------------------------------------------------------------------
// Reads on simdjson on-demand.

}  // namespace platform::jsonpath

namespace platform::jsonpath::detail {

struct ReaderState {
  od::parser parser;
  std::string buf;  // the text followed by simdjson's padding
  size_t len = 0;
  od::document doc;
  bool ready = false;
};

}  // namespace platform::jsonpath::detail

namespace platform::jsonpath {

using State = detail::ReaderState;

namespace {

// A found value inside the padded copy.
struct Hit {
  bool found = false;
  Kind kind = Kind::kNull;
  std::string_view text;
};

simdjson::error_code KindOf(od::value& v, Kind& kind) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object:
      kind = Kind::kObject;
      break;
    case od::json_type::array:
      kind = Kind::kArray;
      break;
    case od::json_type::number:
      kind = Kind::kNumber;
      break;
    case od::json_type::string:
      kind = Kind::kString;
      break;
    case od::json_type::boolean:
      kind = Kind::kBool;
      break;
    case od::json_type::null:
      kind = Kind::kNull;
      break;
  }
  return simdjson::SUCCESS;
}

// Takes the whole value's text, checking the grammar of a scalar.
simdjson::error_code Capture(od::value& v, Hit& hit) {
  Kind kind;
  if (auto e = KindOf(v, kind)) return e;
  hit.found = true;
  hit.kind = kind;
  switch (kind) {
    case Kind::kObject: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      return o.raw_json().get(hit.text);
    }
    case Kind::kArray: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      return a.raw_json().get(hit.text);
    }
    default:
      break;
  }
  hit.text = TrimRight(v.raw_json_token());
  switch (kind) {
    case Kind::kNumber: {
      od::number n;
      auto e = v.get_number().get(n);
      // Integers beyond 64 bits are still numbers (decoders read them as
      // doubles) although simdjson refuses them.
      return e && !IsJSONNumber(hit.text) ? e : simdjson::SUCCESS;
    }
    case Kind::kString: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case Kind::kBool: {
      bool b;
      return v.get_bool().get(b);
    }
    default: {
      bool isNull = false;
      if (auto e = v.is_null().get(isNull)) return e;
      return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
}

// Looks segs[i..] up in obj, walking every member so the last occurrence of
// a key wins.
simdjson::error_code FindIn(od::object obj, const std::vector<std::string_view>& segs, size_t i,
                            Hit& out) {
  out = Hit{};
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (key != segs[i]) continue;
    od::value v;
    if (auto e = field.value().get(v)) return e;
    if (i + 1 == segs.size()) {
      Hit h;
      if (auto e = Capture(v, h)) return e;
      out = h;
      continue;
    }
    od::json_type t;
    if (auto e = v.type().get(t)) return e;
    if (t != od::json_type::object) {
      out = Hit{};
      continue;
    }
    od::object child;
    if (auto e = v.get_object().get(child)) return e;
    Hit h;
    if (auto e = FindIn(child, segs, i + 1, h)) return e;
    out = h;
  }
  return simdjson::SUCCESS;
}

// After the root object has been walked, nothing may follow it.
Status CheckEnd(State& s) {
  const char* at = nullptr;
  if (s.doc.current_location().get(at) == simdjson::SUCCESS) {
    return Fail(
        Invalid(static_cast<size_t>(at - s.buf.data()), "content after the top-level value"));
  }
  return Ok();
}

Result<Hit> FindInDoc(State& s, std::string_view path) {
  if (!s.ready) return Fail(errors::Errorf("%w: no document", ErrInvalidJSON));
  s.doc.rewind();
  od::json_type t;
  if (auto e = s.doc.type().get(t)) return Fail(InvalidSimd(e));
  if (t != od::json_type::object) return Hit{};
  od::object root;
  if (auto e = s.doc.get_object().get(root)) return Fail(InvalidSimd(e));
  auto segs = SplitPath(path);
  Hit hit;
  if (auto e = FindIn(root, segs, 0, hit)) return Fail(InvalidSimd(e));
  if (auto st = CheckEnd(s); !st) return Fail(st.error());
  return hit;
}

simdjson::error_code ToJson(od::value v, nlohmann::json& out, int depth);

simdjson::error_code NumberToJson(od::value& v, nlohmann::json& out) {
  std::string_view token = TrimRight(v.raw_json_token());
  od::number n;
  if (auto e = v.get_number().get(n)) {
    // An integer too large for 64 bits: read it as a double, as decoders do.
    if (!IsJSONNumber(token)) return e;
    std::string tmp(token);
    out = std::strtod(tmp.c_str(), nullptr);
    return simdjson::SUCCESS;
  }
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      out = n.get_int64();
      break;
    case od::number_type::unsigned_integer:
      out = n.get_uint64();
      break;
    default:
      out = n.get_double();
      break;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code ToJson(od::value v, nlohmann::json& out, int depth) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      out = nlohmann::json::object();
      for (auto field : o) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        std::string k(key);
        od::value fv;
        if (auto e = field.value().get(fv)) return e;
        nlohmann::json child;
        if (auto e = ToJson(fv, child, depth + 1)) return e;
        out[k] = std::move(child);
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      out = nlohmann::json::array();
      for (auto elem : a) {
        od::value ev;
        if (auto e = elem.get(ev)) return e;
        nlohmann::json child;
        if (auto e = ToJson(ev, child, depth + 1)) return e;
        out.push_back(std::move(child));
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number:
      return NumberToJson(v, out);
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      out = std::string(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return e;
      out = b;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (auto e = v.is_null().get(isNull)) return e;
      if (!isNull) return simdjson::N_ATOM_ERROR;
      out = nullptr;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// Like FindIn, converting the last occurrence at once (its value cannot be
// revisited after the walk moves on).
simdjson::error_code GetIn(od::object obj, const std::vector<std::string_view>& segs, size_t i,
                           std::optional<nlohmann::json>& out) {
  out.reset();
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (key != segs[i]) continue;
    od::value v;
    if (auto e = field.value().get(v)) return e;
    if (i + 1 == segs.size()) {
      nlohmann::json j;
      if (auto e = ToJson(v, j, static_cast<int>(i) + 1)) return e;
      out = std::move(j);
      continue;
    }
    od::json_type t;
    if (auto e = v.type().get(t)) return e;
    if (t != od::json_type::object) {
      out.reset();
      continue;
    }
    od::object child;
    if (auto e = v.get_object().get(child)) return e;
    std::optional<nlohmann::json> sub;
    if (auto e = GetIn(child, segs, i + 1, sub)) return e;
    out = std::move(sub);
  }
  return simdjson::SUCCESS;
}

Result<std::optional<nlohmann::json>> GetInDoc(State& s, std::string_view path) {
  if (!s.ready) return Fail(errors::Errorf("%w: no document", ErrInvalidJSON));
  s.doc.rewind();
  od::json_type t;
  if (auto e = s.doc.type().get(t)) return Fail(InvalidSimd(e));
  if (t != od::json_type::object) return std::optional<nlohmann::json>();
  od::object root;
  if (auto e = s.doc.get_object().get(root)) return Fail(InvalidSimd(e));
  auto segs = SplitPath(path);
  std::optional<nlohmann::json> out;
  if (auto e = GetIn(root, segs, 0, out)) return Fail(InvalidSimd(e));
  if (auto st = CheckEnd(s); !st) return Fail(st.error());
  return out;
}

Status ResetState(State& s, std::string_view json) {
  s.ready = false;
  s.len = json.size();
  s.buf.resize(json.size() + simdjson::SIMDJSON_PADDING);
  if (!json.empty()) std::memcpy(s.buf.data(), json.data(), json.size());
  std::memset(s.buf.data() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  if (auto e = s.parser.iterate(s.buf.data(), s.len, s.buf.size()).get(s.doc)) {
    return Fail(InvalidSimd(e));
  }
  s.ready = true;
  return Ok();
}

State& ThreadState() {
  thread_local State state;
  return state;
}

}  // namespace

Reader::Reader() : s_(std::make_unique<detail::ReaderState>()) {}
Reader::~Reader() = default;

Status Reader::Reset(std::string_view json) { return ResetState(*s_, json); }

Result<std::optional<RawValue>> Reader::Find(std::string_view path) {
  auto hit = FindInDoc(*s_, path);
  if (!hit) return Fail(hit.error());
  if (!hit->found) return std::optional<RawValue>();
  return std::optional<RawValue>(RawValue{hit->kind, hit->text});
}

Result<std::optional<nlohmann::json>> Reader::Get(std::string_view path) {
  return GetInDoc(*s_, path);
}

Result<std::optional<RawValue>> Find(std::string_view json, std::string_view path) {
  State& s = ThreadState();
  if (auto st = ResetState(s, json); !st) return Fail(st.error());
  auto hit = FindInDoc(s, path);
  s.ready = false;
  if (!hit) return Fail(hit.error());
  if (!hit->found) return std::optional<RawValue>();
  // Map the view back from the padded copy into the caller's text.
  size_t off = static_cast<size_t>(hit->text.data() - s.buf.data());
  return std::optional<RawValue>(RawValue{hit->kind, json.substr(off, hit->text.size())});
}

Result<std::optional<nlohmann::json>> Get(std::string_view json, std::string_view path) {
  State& s = ThreadState();
  if (auto st = ResetState(s, json); !st) return Fail(st.error());
  auto out = GetInDoc(s, path);
  s.ready = false;
  return out;
}

// ---------------------------------------------------------------------------
// The validating scanner: one pass over the text that checks the grammar,
// hands out the members of the root object with their exact texts, and
// records the objects along a path for the writes.

namespace {

// A member of an object on a traced path.
struct Member {
  size_t keyStart = 0;
  size_t valueStart = 0;
  size_t valueEnd = 0;
  std::string key;  // unescaped
  bool valueIsObject = false;
};

struct ObjSpan {
  size_t open = 0;   // offset of '{'
  size_t close = 0;  // offset of '}'
  std::vector<Member> members;
};

// Appends the code point of a \u escape run at s[p] (just after "\u") to
// out and advances p; under the stored grammar a lone surrogate becomes
// U+FFFD. Returns the failure reason, or nullptr.
const char* UnescapeU(std::string_view s, size_t& p, Grammar grammar, std::string* out);

class Scanner {
 public:
  Scanner(std::string_view s, Grammar grammar)
      : s_(s),
        grammar_(grammar),
        maxDepth_(grammar == Grammar::kStored ? kStoredMaxDepth : kMaxDepth) {}

  // Traces the objects along segs (the root must then be an object, else
  // rootNotObject is set).
  void TracePath(const std::vector<std::string_view>* segs) { segs_ = segs; }
  // Hands each member of the root object to fn (the root must be an object).
  void ReportMembers(detail::MemberFn fn, void* ctx) {
    onMember_ = fn;
    memberCtx_ = ctx;
  }

  // Validates the whole text as one value.
  bool Document() {
    Ws();
    const bool rootObject = p_ < s_.size() && s_[p_] == '{';
    if (onMember_ && !rootObject) return Fail("the text is not an object");
    if (segs_ && !rootObject) {
      if (!Value(0)) return false;
      rootNotObject_ = true;
    } else if (rootObject) {
      if (!Object(0, segs_ ? 0 : -1, onMember_ != nullptr)) return false;
    } else if (!Value(0)) {
      return false;
    }
    Ws();
    if (p_ != s_.size()) return Fail("content after the top-level value");
    return true;
  }

  // The text is exactly one string; out gets it unescaped.
  bool WholeString(std::string& out) {
    if (s_.empty() || s_[0] != '"') return false;
    return String(&out) && p_ == s_.size();
  }

  const char* err() const { return err_; }
  size_t errAt() const { return errAt_; }
  bool rootNotObject() const { return rootNotObject_; }
  std::vector<ObjSpan>& objs() { return objs_; }

 private:
  bool Fail(const char* why) {
    if (!err_) {
      err_ = why;
      errAt_ = p_;
    }
    return false;
  }

  void Ws() {
    while (p_ < s_.size() && IsWs(s_[p_])) ++p_;
  }

  // At '"'. With out, the unescaped text is stored there; escaped tells
  // whether the string holds an escape sequence.
  bool String(std::string* out, bool* escaped = nullptr) {
    ++p_;
    size_t runStart = p_;
    while (true) {
      if (p_ >= s_.size()) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        if (out) out->append(s_.substr(runStart, p_ - runStart));
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("control character in string");
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (escaped) *escaped = true;
      if (out) out->append(s_.substr(runStart, p_ - runStart));
      ++p_;
      if (p_ >= s_.size()) return Fail("unterminated string");
      char e = s_[p_++];
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          if (const char* why = UnescapeU(s_, p_, grammar_, out)) return Fail(why);
          runStart = p_;
          continue;
        default:
          --p_;
          return Fail("invalid escape in string");
      }
      if (out) *out += simple;
      runStart = p_;
    }
  }

  bool Digits() {
    size_t start = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ > start;
  }

  bool Number() {
    if (s_[p_] == '-') ++p_;
    if (p_ >= s_.size()) return Fail("invalid number");
    if (s_[p_] == '0') {
      ++p_;
    } else if (!Digits()) {
      return Fail("invalid number");
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (!Digits()) return Fail("invalid number");
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!Digits()) return Fail("invalid number");
    }
    return true;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return Fail("invalid literal");
    p_ += word.size();
    return true;
  }

  // depth: how many arrays and objects enclose the value.
  bool Value(int depth) {
    if (p_ >= s_.size()) return Fail("unexpected end of text");
    switch (s_[p_]) {
      case '{':
        return Object(depth, -1, false);
      case '[':
        return Array(depth);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9')) return Number();
        return Fail("unexpected character");
    }
  }

  bool Array(int depth) {
    if (depth + 1 > maxDepth_) return Fail("nesting too deep");
    ++p_;
    Ws();
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return true;
    }
    while (true) {
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (p_ >= s_.size()) return Fail("unterminated array");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == ']') {
        ++p_;
        return true;
      }
      return Fail("expected ',' or ']'");
    }
  }

  // level: the path segment this object is searched for (its index in
  // objs_), or -1 when the object is off the path. report: hand the
  // members to onMember_.
  bool Object(int depth, int level, bool report) {
    if (depth + 1 > maxDepth_) return Fail("nesting too deep");
    const bool onPath = level >= 0;
    if (onPath) {
      objs_.resize(static_cast<size_t>(level) + 1);
      objs_[level] = ObjSpan{};
      objs_[level].open = p_;
    }
    ++p_;
    Ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      if (onPath) objs_[level].close = p_;
      ++p_;
      return true;
    }
    const bool deeper = onPath && static_cast<size_t>(level) + 1 < segs_->size();
    std::string key;
    while (true) {
      Ws();
      if (p_ >= s_.size() || s_[p_] != '"') return Fail("expected a member name");
      size_t keyStart = p_;
      key.clear();
      bool escaped = false;
      if (!String(onPath ? &key : nullptr, &escaped)) return false;
      size_t keyEnd = p_;
      Ws();
      if (p_ >= s_.size() || s_[p_] != ':') return Fail("expected ':'");
      ++p_;
      Ws();
      size_t valueStart = p_;
      bool isObject = p_ < s_.size() && s_[p_] == '{';
      if (deeper && key == (*segs_)[level]) {
        // A later occurrence of the key replaces what an earlier one traced.
        objs_.resize(static_cast<size_t>(level) + 1);
        if (isObject) {
          if (!Object(depth + 1, level + 1, false)) return false;
        } else if (!Value(depth + 1)) {
          return false;
        }
      } else if (!Value(depth + 1)) {
        return false;
      }
      if (onPath) {
        objs_[level].members.push_back(Member{keyStart, valueStart, p_, key, isObject});
      }
      if (report) {
        onMember_(memberCtx_, RawMember{s_.substr(keyStart, keyEnd - keyStart), escaped,
                                        s_.substr(valueStart, p_ - valueStart)});
      }
      Ws();
      if (p_ >= s_.size()) return Fail("unterminated object");
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == '}') {
        if (onPath) objs_[level].close = p_;
        ++p_;
        return true;
      }
      return Fail("expected ',' or '}'");
    }
  }

  std::string_view s_;
  Grammar grammar_;
  int maxDepth_;
  const std::vector<std::string_view>* segs_ = nullptr;
  detail::MemberFn onMember_ = nullptr;
  void* memberCtx_ = nullptr;
  size_t p_ = 0;
  const char* err_ = nullptr;
  size_t errAt_ = 0;
  bool rootNotObject_ = false;
  std::vector<ObjSpan> objs_;
};

bool Hex4(std::string_view s, size_t& p, uint32_t& v) {
  if (p + 4 > s.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexDigitValue(s[p + i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  p += 4;
  return true;
}

const char* UnescapeU(std::string_view s, size_t& p, Grammar grammar, std::string* out) {
  const bool stored = grammar == Grammar::kStored;
  uint32_t cp;
  if (p + 4 > s.size()) return "truncated \\u escape";
  if (!Hex4(s, p, cp)) return "invalid \\u escape";
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const size_t afterHigh = p;
    uint32_t lo = 0;
    bool paired = false;
    if (p + 2 <= s.size() && s[p] == '\\' && s[p + 1] == 'u') {
      p += 2;
      if (p + 4 > s.size() && !stored) return "truncated \\u escape";
      if (Hex4(s, p, lo)) {
        paired = lo >= 0xDC00 && lo <= 0xDFFF;
      } else if (!stored) {
        return "invalid \\u escape";
      }
    }
    if (paired) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else if (stored) {
      // What follows the lone high surrogate is read on its own.
      p = afterHigh;
      cp = 0xFFFD;
    } else {
      return "unpaired surrogate escape";
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    if (!stored) return "unpaired surrogate escape";
    cp = 0xFFFD;
  }
  if (out) *out += EncodeRune(static_cast<char32_t>(cp));
  return nullptr;
}

bool Utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

Error InvalidUtf8() { return errors::Errorf("%w: invalid UTF-8", ErrInvalidJSON); }

// Checks text under grammar with sc; the failure as Validate reports it.
Status Run(Scanner& sc, std::string_view text, Grammar grammar) {
  if (grammar == Grammar::kStandard && !Utf8(text)) return Fail(InvalidUtf8());
  if (!sc.Document()) return Fail(Invalid(sc.errAt(), sc.err()));
  return Ok();
}

// Scans json along path; the traced objects, or the failure.
Result<std::vector<ObjSpan>> Trace(std::string_view json,
                                   const std::vector<std::string_view>& segs) {
  Scanner sc(json, Grammar::kStandard);
  sc.TracePath(&segs);
  if (auto st = Run(sc, json, Grammar::kStandard); !st) return Fail(st.error());
  if (sc.rootNotObject()) {
    return Fail(errors::Errorf("%w: the document is not an object", ErrNotObject));
  }
  return std::move(sc.objs());
}

// The index of the last member named key, or -1.
int LastMember(const ObjSpan& o, std::string_view key) {
  for (int i = static_cast<int>(o.members.size()) - 1; i >= 0; --i) {
    if (o.members[i].key == key) return i;
  }
  return -1;
}

}  // namespace

bool Valid(std::string_view text, Grammar grammar) {
  if (grammar == Grammar::kStandard && !Utf8(text)) return false;
  Scanner sc(text, grammar);
  return sc.Document();
}

Status Validate(std::string_view text, Grammar grammar) {
  Scanner sc(text, grammar);
  return Run(sc, text, grammar);
}

namespace detail {

Status ScanObject(std::string_view text, Grammar grammar, MemberFn fn, void* ctx) {
  Scanner sc(text, grammar);
  sc.ReportMembers(fn, ctx);
  return Run(sc, text, grammar);
}

}  // namespace detail

bool Unquote(std::string_view quoted, std::string& out) {
  out.clear();
  Scanner sc(quoted, Grammar::kStored);
  return sc.WholeString(out);
}

std::string RawMember::Key() const {
  if (!escaped) return std::string(quotedKey.substr(1, quotedKey.size() - 2));
  std::string k;
  Unquote(quotedKey, k);
  return k;
}

bool RawMember::KeyIs(std::string_view k) const {
  if (!escaped) return quotedKey.substr(1, quotedKey.size() - 2) == k;
  return Key() == k;
}

Result<Edit> Set(std::string_view json, std::string_view path, std::string_view value) {
  if (!Utf8(value)) return Fail(InvalidUtf8());
  {
    Scanner vs(value, Grammar::kStandard);
    if (!vs.Document()) {
      return Fail(
          errors::Errorf("%w: the value: offset %d: %s", ErrInvalidJSON, vs.errAt(), vs.err()));
    }
  }
  size_t b = 0, e = value.size();
  while (b < e && IsWs(value[b])) ++b;
  while (e > b && IsWs(value[e - 1])) --e;
  value = value.substr(b, e - b);

  auto segs = SplitPath(path);
  auto traced = Trace(json, segs);
  if (!traced) return Fail(traced.error());
  std::vector<ObjSpan>& objs = *traced;
  const size_t level = objs.size() - 1;
  const ObjSpan& obj = objs[level];
  int idx = LastMember(obj, segs[level]);

  Edit out;
  if (level + 1 == segs.size() && idx >= 0) {
    const Member& m = obj.members[idx];
    out.json.reserve(json.size() - (m.valueEnd - m.valueStart) + value.size());
    out.json.append(json.substr(0, m.valueStart));
    out.json.append(value);
    out.json.append(json.substr(m.valueEnd));
  } else {
    if (idx >= 0) {
      return Fail(errors::Errorf("%w: member %s holds a value that is not an object", ErrNotObject,
                                 Quote(segs[level])));
    }
    std::string insert;
    if (!obj.members.empty()) insert += ',';
    for (size_t i = level; i < segs.size(); ++i) {
      AppendJsonString(insert, segs[i]);
      insert += ':';
      if (i + 1 < segs.size()) insert += '{';
    }
    insert.append(value);
    insert.append(segs.size() - 1 - level, '}');
    out.json.reserve(json.size() + insert.size());
    // Appended right after the last member (or the opening brace), so the
    // white space before the closing brace stays where it was.
    size_t at = obj.members.empty() ? obj.open + 1 : obj.members.back().valueEnd;
    out.json.append(json.substr(0, at));
    out.json.append(insert);
    out.json.append(json.substr(at));
  }
  out.changed = out.json != json;
  return out;
}

Result<Edit> SetValue(std::string_view json, std::string_view path, const nlohmann::json& value) {
  auto text = MarshalJson(value);
  if (!text) return Fail(text.error());
  return Set(json, path, *text);
}

Result<Edit> Remove(std::string_view json, std::string_view path) {
  auto segs = SplitPath(path);
  auto traced = Trace(json, segs);
  if (!traced) return Fail(traced.error());
  std::vector<ObjSpan>& objs = *traced;
  Edit out;
  const size_t level = objs.size() - 1;
  if (level + 1 != segs.size() || LastMember(objs[level], segs[level]) < 0) {
    out.json.assign(json);
    return out;
  }
  const ObjSpan& obj = objs[level];
  const auto& ms = obj.members;
  out.json.reserve(json.size());
  out.json.append(json.substr(0, obj.open + 1));
  // Kept members keep the separator that preceded them; the first kept one
  // takes the white space that followed the opening brace.
  bool any = false;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].key == segs[level]) continue;
    if (!any) {
      out.json.append(json.substr(obj.open + 1, ms[0].keyStart - obj.open - 1));
    } else {
      out.json.append(json.substr(ms[i - 1].valueEnd, ms[i].keyStart - ms[i - 1].valueEnd));
    }
    out.json.append(json.substr(ms[i].keyStart, ms[i].valueEnd - ms[i].keyStart));
    any = true;
  }
  if (any) out.json.append(json.substr(ms.back().valueEnd, obj.close - ms.back().valueEnd));
  out.json.append(json.substr(obj.close));
  out.changed = true;
  return out;
}

}  // namespace platform::jsonpath
