#include "quilla/db/envelope.h"

#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "kitbag/jsonx.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "quilla/db/db_errors.h"

namespace quilla::db {
namespace {

// A validating scanner over raw JSON text that reports the members of the
// top-level object with their exact text, so bodies are never re-encoded.
struct Member {
  std::string_view quotedKey;  // the key's exact text, quotes included
  bool escaped = false;        // the key holds an escape sequence
  std::string_view raw;        // the value's exact text

  // The key unescaped.
  std::string Key() const;
  bool KeyIs(std::string_view k) const {
    if (!escaped) return quotedKey.substr(1, quotedKey.size() - 2) == k;
    return Key() == k;
  }
};

// Most objects have few members: these stay off the heap.
using Members = boost::container::small_vector<Member, 16>;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // The whole text is one value.
  bool Whole() {
    Ws();
    if (!Value(0)) return false;
    Ws();
    return i_ == s_.size();
  }
  // The whole text is one object; fills its members in order.
  bool WholeObject(Members& members) {
    Ws();
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    if (!Object(0, &members)) return false;
    Ws();
    return i_ == s_.size();
  }
  // Unescapes the JSON string at the start of raw (which must be one).
  static bool Unescape(std::string_view raw, std::string& out) {
    Scanner sc(raw);
    return sc.String(&out) && sc.i_ == raw.size();
  }

 private:
  static constexpr int kMaxDepth = 10000;

  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool Value(int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return Object(depth + 1, nullptr);
      case '[':
        return Array(depth + 1);
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }
  bool Literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool U4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s_[i_ + k]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    i_ += 4;
    return true;
  }
  // A string at i_; out gets it unescaped, *escaped whether it holds an
  // escape sequence.
  bool String(std::string* out, bool* escaped = nullptr) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      if (escaped) *escaped = true;
      ++i_;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!U4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            uint32_t lo;
            if (U4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) *out += platform::EncodeRune(static_cast<char32_t>(cp));
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }
  bool Array(int depth) {
    ++i_;
    Ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Ws();
      if (!Value(depth)) return false;
      Ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }
  bool Object(int depth, Members* members) {
    ++i_;
    Ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Ws();
      const size_t keyStart = i_;
      bool escaped = false;
      if (!String(nullptr, &escaped)) return false;
      const std::string_view quotedKey = s_.substr(keyStart, i_ - keyStart);
      Ws();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Ws();
      size_t start = i_;
      if (!Value(depth)) return false;
      if (members) members->push_back({quotedKey, escaped, s_.substr(start, i_ - start)});
      Ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string Member::Key() const {
  if (!escaped) return std::string(quotedKey.substr(1, quotedKey.size() - 2));
  std::string k;
  Scanner::Unescape(quotedKey, k);
  return k;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The member under key: the last exact match, else the last case-insensitive
// one (a decoder fills a field from every matching member, the last wins).
const Member* Find(const Members& members, std::string_view key) {
  const Member* exact = nullptr;
  const Member* folded = nullptr;
  for (const auto& m : members) {
    if (!m.escaped) {
      std::string_view k = m.quotedKey.substr(1, m.quotedKey.size() - 2);
      if (k == key) {
        exact = &m;
      } else if (EqualFold(k, key)) {
        folded = &m;
      }
      continue;
    }
    std::string k = m.Key();
    if (k == key) {
      exact = &m;
    } else if (EqualFold(k, key)) {
      folded = &m;
    }
  }
  return exact ? exact : folded;
}

platform::Error InvalidJSONSyntax() {
  return platform::errors::New("invalid character in JSON input");
}

platform::Status DecodeInt(std::string_view raw, std::string_view field, int64_t& out) {
  if (raw == "null") return platform::Ok();
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec != std::errc() || p != raw.data() + raw.size()) {
    return platform::Fail(platform::errors::New(
        platform::Sprintf("json: cannot unmarshal %s into field %s of type int64", raw, field)));
  }
  return platform::Ok();
}

platform::Status DecodeMeta(std::string_view raw, DocumentMetadata& meta) {
  meta = {};
  if (raw == "null") return platform::Ok();
  Members members;
  Scanner sc(raw);
  if (!sc.WholeObject(members)) {
    return platform::Fail(platform::errors::New(platform::Sprintf(
        "json: cannot unmarshal %s into Go value of type DocumentMetadata", raw)));
  }
  if (auto* m = Find(members, "ts")) {
    if (auto st = DecodeInt(m->raw, "ts", meta.Timestamp); !st) return st;
  }
  if (auto* m = Find(members, "exp")) {
    if (auto st = DecodeInt(m->raw, "exp", meta.Expiration); !st) return st;
  }
  if (auto* m = Find(members, "ext")) meta.Extended.assign(m->raw);
  return platform::Ok();
}

// Sets the top-level "_id" of an object body to the string id: a present
// member's value is replaced in place, a missing one is added at the end.
platform::Result<std::string> SetIDInBody(std::string_view body, std::string_view id) {
  Members members;
  Scanner sc(body);
  if (!sc.WholeObject(members)) {
    return platform::Fail(platform::errors::New("the document body is not a JSON object"));
  }
  std::string quoted = platform::JsonQuote(id);
  for (const auto& m : members) {
    if (m.KeyIs("_id")) {
      size_t off = static_cast<size_t>(m.raw.data() - body.data());
      std::string out;
      out.reserve(body.size() + quoted.size());
      out.append(body.substr(0, off));
      out += quoted;
      out.append(body.substr(off + m.raw.size()));
      return out;
    }
  }
  size_t close = body.find_last_of('}');
  std::string out(body.substr(0, close));
  if (!members.empty()) out += ',';
  out += "\"_id\":";
  out += quoted;
  out.append(body.substr(close));
  return out;
}

}  // namespace

int64_t nowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isValidJSON(std::string_view text) { return Scanner(text).Whole(); }

std::pair<std::string, bool> extractIDFromJSON(std::string_view body) {
  Members members;
  if (!Scanner(body).WholeObject(members)) return {{}, false};
  for (const auto& m : members) {
    if (!m.KeyIs("_id")) continue;
    if (m.raw.empty() || m.raw[0] != '"') return {{}, false};
    std::string id;
    if (!Scanner::Unescape(m.raw, id) || id.empty()) return {{}, false};
    return {std::move(id), true};
  }
  return {{}, false};
}

std::string indentJSON(std::string_view text) {
  if (!isValidJSON(text)) return {};
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        out.append(text.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < text.size() &&
               (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r'))
          ++j;
        if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
          out += c;
          out += text[j];
          i = j;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

platform::Status document::Decode(Any* target) const {
  if (target == nullptr) return platform::Fail(newErr("target object cannot be nil"));
  return kitbag::DecodeJSON(Doc, target);
}

platform::Status document::DecodeExtended(Any* target) const {
  if (target == nullptr) return platform::Fail(newErr("target object cannot be nil"));
  return kitbag::DecodeJSON(Meta.Extended, target);
}

bool document::Expired() const { return Meta.Expiration > 0 && Meta.Expiration < nowUnixNano(); }

std::string document::Export() const {
  std::string_view body = Doc.empty() ? std::string_view("null") : std::string_view(Doc);
  if (!isValidJSON(body)) return {};
  if (!Meta.Extended.empty() && !isValidJSON(Meta.Extended)) return {};
  std::string out;
  out.reserve(body.size() + Meta.Extended.size() + 64);
  out += "{\"meta\":{\"ts\":";
  out += std::to_string(Meta.Timestamp);
  if (Meta.Expiration != 0) {
    out += ",\"exp\":";
    out += std::to_string(Meta.Expiration);
  }
  if (!Meta.Extended.empty()) {
    out += ",\"ext\":";
    out += Meta.Extended;
  }
  out += "},\"doc\":";
  out += body;
  out += '}';
  return out;
}

std::string document::ExportPretty() const {
  std::string e = Export();
  return e.empty() ? std::string() : indentJSON(e);
}

std::string document::ID() const {
  Members members;
  if (!Scanner(Doc).WholeObject(members)) return {};
  for (const auto& m : members) {
    if (!m.KeyIs("_id")) continue;
    if (!m.raw.empty() && m.raw[0] == '"') {
      std::string id;
      Scanner::Unescape(m.raw, id);
      return id;
    }
    return std::string(m.raw);
  }
  return {};
}

std::string document::JSONPretty() const { return indentJSON(Doc); }

std::string document::JSONStringOrEllipsis(int maxLen) const {
  size_t n = maxLen > 0 ? static_cast<size_t>(maxLen) : 0;
  if (Doc.size() < n) return Doc;
  std::string_view head = std::string_view(Doc).substr(0, n);
  size_t cut = head.find_last_of(" .,:;-");
  if (cut == std::string_view::npos) {
    // No cut character: cut at n, backing off to a whole UTF-8 character.
    cut = n;
    while (cut > 0 && (static_cast<unsigned char>(Doc[cut]) & 0xC0) == 0x80) --cut;
  }
  return Doc.substr(0, cut) + "...";
}

Any document::Map() const {
  Any j = Any::parse(Doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Any::object();
  return j;
}

void document::ReTimestamp() { Meta.Timestamp = nowUnixNano(); }

void document::ReplaceJSON(std::string body) {
  Doc = std::move(body);
  mapCache.reset();
}

platform::Status document::SetExtended(const Any& value) {
  auto encoded = kitbag::EncodeJSON(value);
  if (!encoded)
    return platform::Fail(wrapErr(encoded.error(), "failed to encode extended metadata"));
  Meta.Extended = std::move(*encoded);
  return platform::Ok();
}

platform::Status document::SetExtendedJSON(std::string_view json) {
  if (!isValidJSON(json)) return platform::Fail(newErr("invalid JSON"));
  Meta.Extended.assign(json);
  return platform::Ok();
}

std::optional<Any> document::Field(std::string_view path) const {
  Any cur = Map();
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur.is_object()) return std::nullopt;
    auto it = cur.find(part);
    if (it == cur.end()) return std::nullopt;
    Any next = *it;
    cur = std::move(next);
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

Any document::mapForFinder() const { return mapCache ? *mapCache : Map(); }

platform::Result<documentPtr> wrapInDoc(std::string_view body, std::chrono::nanoseconds ttl,
                                        bool failOnMissingID, const UIDGenerator& gen) {
  auto [id, found] = extractIDFromJSON(body);
  if (!found && failOnMissingID) {
    return platform::Fail(newErr("failed to extract _id field from JSON"));
  }
  std::string finalBody;
  if (found) {
    finalBody.assign(body);
  } else {
    auto set = SetIDInBody(body, gen ? gen() : UID());
    if (!set) return platform::Fail(wrapErr(set.error(), "failed to set _id field in JSON"));
    finalBody = std::move(*set);
  }
  int64_t now = nowUnixNano();
  DocumentMetadata meta;
  meta.Timestamp = now;
  if (ttl.count() > 0) meta.Expiration = now + ttl.count();
  return std::make_shared<document>(std::move(meta), std::move(finalBody));
}

platform::Result<documentPtr> wrapJSONInDoc(std::string_view body, std::chrono::nanoseconds ttl,
                                            bool failOnMissingID, const UIDGenerator& gen) {
  if (!isValidJSON(body)) return platform::Fail(newErr("invalid JSON"));
  return wrapInDoc(body, ttl, failOnMissingID, gen);
}

platform::Result<documentPtr> NewDocumentFromJSON(std::string_view body) {
  if (!isValidJSON(body)) return platform::Fail(newErr("invalid JSON"));
  DocumentMetadata meta;
  meta.Timestamp = nowUnixNano();
  return std::make_shared<document>(std::move(meta), std::string(body));
}

namespace {

// Reads a stored envelope's metadata into doc; the raw text of its "doc"
// member (a view into stored), or nullopt when it has none.
platform::Result<std::optional<std::string_view>> DecodeEnvelope(std::string_view stored,
                                                                 document& doc) {
  Members members;
  if (!Scanner(stored).WholeObject(members)) {
    return platform::Fail(wrapErr(InvalidJSONSyntax(), "failed to decode raw JSON into document"));
  }
  if (auto* m = Find(members, "meta")) {
    if (auto st = DecodeMeta(m->raw, doc.Meta); !st) {
      return platform::Fail(wrapErr(st.error(), "failed to decode raw JSON into document"));
    }
  }
  if (auto* m = Find(members, "doc")) return std::optional<std::string_view>(m->raw);
  return std::optional<std::string_view>();
}

}  // namespace

platform::Result<documentPtr> NewDocumentFromRawBytes(std::string_view stored) {
  auto doc = std::make_shared<document>();
  auto body = DecodeEnvelope(stored, *doc);
  if (!body) return platform::Fail(body.error());
  if (*body) doc->Doc.assign(**body);
  return doc;
}

platform::Result<documentPtr> newDocumentFromOwnedRawBytes(std::string&& stored) {
  auto doc = std::make_shared<document>();
  auto body = DecodeEnvelope(stored, *doc);
  if (!body) return platform::Fail(body.error());
  if (*body) {
    // The body is cut out of the stored bytes in place: no second buffer.
    const size_t off = static_cast<size_t>((*body)->data() - stored.data());
    const size_t len = (*body)->size();
    doc->Doc = std::move(stored);
    doc->Doc.resize(off + len);
    doc->Doc.erase(0, off);
  }
  return doc;
}

platform::Result<std::pair<documentPtr, Any>> newDocumentAndMapFromRawBytes(
    std::string_view stored) {
  Members members;
  if (!Scanner(stored).WholeObject(members)) {
    return platform::Fail(wrapErr(InvalidJSONSyntax(), "failed to decode raw JSON into document"));
  }
  const Member* body = Find(members, "doc");
  if (!body) return platform::Fail(newErr("missing document body"));
  auto doc = std::make_shared<document>();
  if (auto* m = Find(members, "meta")) {
    if (auto st = DecodeMeta(m->raw, doc->Meta); !st) {
      return platform::Fail(wrapErr(st.error(), "failed to decode raw JSON metadata"));
    }
  }
  Any map = Any::parse(body->raw, nullptr, false);
  if (map.is_discarded() || !map.is_object()) {
    return platform::Fail(
        wrapErr(platform::errors::New(platform::Sprintf(
                    "json: cannot unmarshal %s into a field map", body->raw.substr(0, 32))),
                "failed to decode raw JSON document body"));
  }
  doc->Doc.assign(body->raw);
  doc->mapCache = map;
  return std::make_pair(doc, std::move(map));
}

}  // namespace quilla::db
