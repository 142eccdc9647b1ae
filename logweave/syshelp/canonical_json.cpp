#include "logweave/syshelp/canonical_json.h"

#include "kitbag/hashes.h"
#include "logweave/syshelp/trim.h"
#include "platform/json.h"

namespace logweave::syshelp {
namespace {

// Numbers become 64-bit floats, as a generic decoding gives them.
void FloatNumbers(nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
      j = static_cast<double>(j.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      j = static_cast<double>(j.get<uint64_t>());
      break;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& v : j) FloatNumbers(v);
      break;
    default:
      break;
  }
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

platform::Result<nlohmann::json> GenericFromJSONText(std::string_view json) {
  nlohmann::json j;
  if (auto st = kitbag::DecodeJSON(json, &j); !st) return platform::Fail(st.error());
  FloatNumbers(j);
  return j;
}

platform::Result<std::string> CanonicalGenericJSON(const nlohmann::json& generic) {
  return platform::MarshalJson(generic);
}

std::string WeakETagOfCanonical(std::string_view canonical) {
  return "W/\"" + kitbag::SHA256Hex(canonical).substr(0, 32) + "\"";
}

std::string normalizeETag(std::string_view tag) {
  tag = TrimWhiteSpace(tag);
  if (tag.size() > 1 && tag.starts_with("W/")) tag.remove_prefix(2);
  return std::string(TrimQuotes(tag));
}

bool ETagMatches(std::string_view header, std::string_view etag) {
  header = TrimWhiteSpace(header);
  if (header.empty()) return false;
  if (header == "*") return !etag.empty();
  const std::string want = normalizeETag(etag);
  if (want.empty()) return false;
  for (size_t start = 0;;) {
    size_t comma = header.find(',', start);
    std::string_view part = header.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (normalizeETag(part) == want) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace logweave::syshelp
