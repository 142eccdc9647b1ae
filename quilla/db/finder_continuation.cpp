#include "quilla/db/finder_continuation.h"

#include <nlohmann/json.hpp>

#include "kitbag/hashes.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "quilla/db/db_errors.h"
#include "quilla/query_builder_impl.h"

namespace quilla::db {

namespace {

// Each byte becomes the code point of the same number, in UTF-8.
std::string bytesToText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// The inverse; false when a code point lies above U+00FF.
bool textToBytes(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

platform::Error mismatch(std::string_view detail) {
  return wrapErr(ErrContinuationMismatch, "%s", std::string(detail));
}

}  // namespace

std::string encodeContinuation(const ContinuationToken& t) {
  std::string json;
  platform::JsonWriter w(json);
  w.BeginObject();
  w.Key("s").String(t.Strategy);
  if (!t.Index.empty()) w.Key("i").String(t.Index);
  w.Key("k").String(bytesToText(t.Key));
  if (t.Reverse) w.Key("r").Bool(true);
  w.Key("q").String(t.QueryHash);
  w.EndObject();
  return platform::Base64Encode(json, platform::Base64Form::RawURL);
}

platform::Result<ContinuationToken> decodeContinuation(std::string_view token) {
  auto raw = platform::Base64Decode(token, platform::Base64Form::RawURL);
  if (!raw) return platform::Fail(mismatch("the continuation token is not decodable"));
  auto malformed = [] { return platform::Fail(mismatch("the continuation token is malformed")); };
  Any doc = Any::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return malformed();
  ContinuationToken t;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string keyText;
  if (!text("s", t.Strategy) || !text("i", t.Index) || !text("k", keyText) ||
      !text("q", t.QueryHash)) {
    return malformed();
  }
  if (auto it = doc.find("r"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return malformed();
    t.Reverse = it->get<bool>();
  }
  if (!textToBytes(keyText, t.Key)) return malformed();
  if (t.Strategy.empty() || t.Key.empty() || t.QueryHash.empty()) return malformed();
  return t;
}

std::string queryFingerprint(const ConditionGroup* root, const std::vector<SortField>& sort,
                             std::string_view usingIndex) {
  auto* group = dynamic_cast<const ConditionGroupImpl*>(root);
  if (!group) return {};
  std::string out = "{\"group\":";
  if (!conditionGroupToQueryGroup(out, *group)) return {};
  out += ",\"options\":";
  platform::JsonWriter w(out);
  w.BeginObject();
  if (!sort.empty()) {
    w.Key("sortFields");
    w.BeginArray();
    for (const auto& f : sort) {
      w.BeginObject();
      w.Key("Field").String(f.Field);
      w.Key("Order").Int(static_cast<int64_t>(f.Order));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  if (!usingIndex.empty()) {
    out += ",\"using_index\":";
    platform::AppendJsonString(out, usingIndex);
  }
  out += '}';
  return kitbag::SHA256Hex(out).substr(0, 16);
}

}  // namespace quilla::db
