#include "quilla/envelope.h"

#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "kitbag/jsonx.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/jsonpath.h"
#include "quilla/errors.h"

namespace quilla {
namespace {

namespace jp = platform::jsonpath;

// Most objects have few members: these stay off the heap.
using Members = boost::container::small_vector<jp::RawMember, 16>;

// Stored text (envelopes, bodies read back) is read under the stored
// grammar, so that what an earlier version accepted stays readable.
constexpr jp::Grammar kStored = jp::Grammar::kStored;

// Scans text as one object into members; false when it is not one.
bool ScanMembers(std::string_view text, Members& members) {
  members.clear();
  return jp::ScanObject(text, kStored, [&](const jp::RawMember& m) { members.push_back(m); })
      .has_value();
}

// The member under key: the last exact match, else the last case-insensitive
// one (a decoder fills a field from every matching member, the last wins).
const jp::RawMember* Find(const Members& members, std::string_view key) {
  const jp::RawMember* exact = nullptr;
  const jp::RawMember* folded = nullptr;
  for (const auto& m : members) {
    std::string unescaped;
    std::string_view k = m.quotedKey.substr(1, m.quotedKey.size() - 2);
    if (m.escaped) {
      unescaped = m.Key();
      k = unescaped;
    }
    if (k == key) {
      exact = &m;
    } else if (platform::EqualFoldASCII(k, key)) {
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
  if (!ScanMembers(raw, members)) {
    return platform::Fail(platform::errors::New(
        platform::Sprintf("json: cannot unmarshal %s into the document metadata", raw)));
  }
  if (auto* m = Find(members, "ts")) {
    if (auto st = DecodeInt(m->value, "ts", meta.Timestamp); !st) return st;
  }
  if (auto* m = Find(members, "exp")) {
    if (auto st = DecodeInt(m->value, "exp", meta.Expiration); !st) return st;
  }
  if (auto* m = Find(members, "ext")) meta.Extended.assign(m->value);
  return platform::Ok();
}

// Sets the top-level "_id" of an object body to the string id: a present
// member's value is replaced in place, a missing one is added at the end.
platform::Result<std::string> SetIDInBody(std::string_view body, std::string_view id) {
  Members members;
  if (!ScanMembers(body, members)) {
    return platform::Fail(platform::errors::New("the document body is not a JSON object"));
  }
  std::string quoted = platform::JsonQuote(id);
  for (const auto& m : members) {
    if (m.KeyIs("_id")) {
      size_t off = static_cast<size_t>(m.value.data() - body.data());
      std::string out;
      out.reserve(body.size() + quoted.size());
      out.append(body.substr(0, off));
      out += quoted;
      out.append(body.substr(off + m.value.size()));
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

bool isValidJSON(std::string_view text) { return jp::Valid(text); }

bool isValidStoredJSON(std::string_view text) { return jp::Valid(text, kStored); }

std::pair<std::string, bool> extractIDFromJSON(std::string_view body) {
  Members members;
  if (!ScanMembers(body, members)) return {{}, false};
  for (const auto& m : members) {
    if (!m.KeyIs("_id")) continue;
    if (m.value.empty() || m.value[0] != '"') return {{}, false};
    std::string id;
    if (!jp::Unquote(m.value, id) || id.empty()) return {{}, false};
    return {std::move(id), true};
  }
  return {{}, false};
}

std::string indentJSON(std::string_view text) {
  if (!isValidStoredJSON(text)) return {};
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

platform::Status DocumentImpl::Decode(Any* target) const {
  if (target == nullptr) return platform::Fail(newErr("target object cannot be nil"));
  return kitbag::DecodeJSON(Doc, target);
}

platform::Status DocumentImpl::DecodeExtended(Any* target) const {
  if (target == nullptr) return platform::Fail(newErr("target object cannot be nil"));
  return kitbag::DecodeJSON(Meta.Extended, target);
}

bool DocumentImpl::Expired() const {
  return Meta.Expiration > 0 && Meta.Expiration < nowUnixNano();
}

std::string DocumentImpl::Export() const {
  std::string_view body = Doc.empty() ? std::string_view("null") : std::string_view(Doc);
  if (!isValidStoredJSON(body)) return {};
  if (!Meta.Extended.empty() && !isValidStoredJSON(Meta.Extended)) return {};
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

std::string DocumentImpl::ExportPretty() const {
  std::string e = Export();
  return e.empty() ? std::string() : indentJSON(e);
}

std::string DocumentImpl::ID() const {
  Members members;
  if (!ScanMembers(Doc, members)) return {};
  for (const auto& m : members) {
    if (!m.KeyIs("_id")) continue;
    if (!m.value.empty() && m.value[0] == '"') {
      std::string id;
      jp::Unquote(m.value, id);
      return id;
    }
    return std::string(m.value);
  }
  return {};
}

std::string DocumentImpl::JSONPretty() const { return indentJSON(Doc); }

std::string DocumentImpl::JSONStringOrEllipsis(int maxLen) const {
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

Any DocumentImpl::Map() const {
  Any j = Any::parse(Doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Any::object();
  return j;
}

void DocumentImpl::ReTimestamp() { Meta.Timestamp = nowUnixNano(); }

void DocumentImpl::ReplaceJSON(std::string body) {
  Doc = std::move(body);
  mapCache.reset();
}

platform::Status DocumentImpl::SetExtended(const Any& value) {
  auto encoded = kitbag::EncodeJSON(value);
  if (!encoded)
    return platform::Fail(wrapErr(encoded.error(), "failed to encode extended metadata"));
  Meta.Extended = std::move(*encoded);
  return platform::Ok();
}

platform::Status DocumentImpl::SetExtendedJSON(std::string_view json) {
  if (!isValidJSON(json)) return platform::Fail(newErr("invalid JSON"));
  Meta.Extended.assign(json);
  return platform::Ok();
}

std::optional<Any> DocumentImpl::Field(std::string_view path) const {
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

Any DocumentImpl::mapForFinder() const { return mapCache ? *mapCache : Map(); }

platform::Result<DocumentImplPtr> wrapInDoc(std::string_view body, std::chrono::nanoseconds ttl,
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
  return std::make_shared<DocumentImpl>(std::move(meta), std::move(finalBody));
}

platform::Result<DocumentImplPtr> wrapJSONInDoc(std::string_view body, std::chrono::nanoseconds ttl,
                                                bool failOnMissingID, const UIDGenerator& gen) {
  if (!isValidJSON(body)) return platform::Fail(newErr("invalid JSON"));
  return wrapInDoc(body, ttl, failOnMissingID, gen);
}

platform::Result<DocumentImplPtr> NewDocumentFromJSON(std::string_view body) {
  if (!isValidStoredJSON(body)) return platform::Fail(newErr("invalid JSON"));
  DocumentMetadata meta;
  meta.Timestamp = nowUnixNano();
  return std::make_shared<DocumentImpl>(std::move(meta), std::string(body));
}

namespace {

// Reads a stored envelope's metadata into doc; the raw text of its "doc"
// member (a view into stored), or nullopt when it has none.
platform::Result<std::optional<std::string_view>> DecodeEnvelope(std::string_view stored,
                                                                 DocumentImpl& doc) {
  Members members;
  if (!ScanMembers(stored, members)) {
    return platform::Fail(wrapErr(InvalidJSONSyntax(), "failed to decode raw JSON into document"));
  }
  if (auto* m = Find(members, "meta")) {
    if (auto st = DecodeMeta(m->value, doc.Meta); !st) {
      return platform::Fail(wrapErr(st.error(), "failed to decode raw JSON into document"));
    }
  }
  if (auto* m = Find(members, "doc")) return std::optional<std::string_view>(m->value);
  return std::optional<std::string_view>();
}

}  // namespace

platform::Result<DocumentImplPtr> NewDocumentFromRawBytes(std::string_view stored) {
  auto doc = std::make_shared<DocumentImpl>();
  auto body = DecodeEnvelope(stored, *doc);
  if (!body) return platform::Fail(body.error());
  if (*body) doc->Doc.assign(**body);
  return doc;
}

platform::Result<DocumentImplPtr> newDocumentFromOwnedRawBytes(std::string&& stored) {
  auto doc = std::make_shared<DocumentImpl>();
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

platform::Result<std::pair<DocumentImplPtr, Any>> newDocumentAndMapFromRawBytes(
    std::string_view stored) {
  Members members;
  if (!ScanMembers(stored, members)) {
    return platform::Fail(wrapErr(InvalidJSONSyntax(), "failed to decode raw JSON into document"));
  }
  const jp::RawMember* body = Find(members, "doc");
  if (!body) return platform::Fail(newErr("missing document body"));
  auto doc = std::make_shared<DocumentImpl>();
  if (auto* m = Find(members, "meta")) {
    if (auto st = DecodeMeta(m->value, doc->Meta); !st) {
      return platform::Fail(wrapErr(st.error(), "failed to decode raw JSON metadata"));
    }
  }
  Any map = Any::parse(body->value, nullptr, false);
  if (map.is_discarded() || !map.is_object()) {
    return platform::Fail(
        wrapErr(platform::errors::New(platform::Sprintf(
                    "json: cannot unmarshal %s into a field map", body->value.substr(0, 32))),
                "failed to decode raw JSON document body"));
  }
  doc->Doc.assign(body->value);
  doc->mapCache = map;
  return std::make_pair(doc, std::move(map));
}

}  // namespace quilla
