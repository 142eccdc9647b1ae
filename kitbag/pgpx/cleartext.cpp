#include "kitbag/pgpx/cleartext.h"

#include "kitbag/pgpx/armor.h"

namespace kitbag::pgpx {

namespace {

constexpr std::string_view kSigBegin = "-----BEGIN PGP SIGNATURE-----";

// The next line of s without its ending; s moves past it. Returns false when
// s is empty.
bool NextLine(std::string_view& s, std::string_view& line) {
  if (s.empty()) return false;
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) {
    line = s;
    s = {};
  } else {
    line = s.substr(0, nl);
    s.remove_prefix(nl + 1);
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

std::string_view TrimBlanksRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ClearSigned> DecodeClearSigned(std::string_view data) {
  std::string_view s = data, line;
  size_t blockStart = 0;
  for (;;) {
    size_t at = data.size() - s.size();
    if (!NextLine(s, line)) return std::nullopt;
    if (TrimBlanksRight(line) == kClearBegin) {
      blockStart = at;
      break;
    }
  }
  // Hash headers up to a blank line.
  for (;;) {
    if (!NextLine(s, line)) return std::nullopt;
    line = TrimBlanksRight(line);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != "Hash") return std::nullopt;
  }
  ClearSigned out;
  bool first = true;
  for (;;) {
    size_t at = data.size() - s.size();
    if (!NextLine(s, line)) return std::nullopt;
    if (TrimBlanksRight(line) == kSigBegin) {
      s = data.substr(at);
      break;
    }
    if (!first) out.canonical += "\r\n";
    first = false;
    if (line.starts_with("- ")) line.remove_prefix(2);
    line = TrimBlanksRight(line);
    out.canonical += line;
    out.plaintext += line;
    out.plaintext.push_back('\n');
  }
  StringReader sr(s);
  BufReader br(sr);
  auto block = ArmorReader::Next(br);
  if (!block || !*block || (**block)->Type() != "PGP SIGNATURE") return std::nullopt;
  auto sig = ReadAll(***block);
  if (!sig) return std::nullopt;
  out.signature = std::move(*sig);
  // What the buffered reader has not handed out is the rest.
  auto left = br.Peek(s.size());
  if (!left) return std::nullopt;
  size_t consumed = s.size() - left->size();
  size_t end = size_t(s.data() - data.data()) + consumed;
  out.block = data.substr(blockStart, end - blockStart);
  out.rest = data.substr(end);
  return out;
}

}  // namespace kitbag::pgpx
