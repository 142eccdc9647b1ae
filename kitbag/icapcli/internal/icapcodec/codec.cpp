#include "kitbag/icapcli/internal/icapcodec/codec.h"

#include <algorithm>
#include <cstring>

#include "platform/ascii.h"
#include "platform/format.h"

namespace kitbag::icapcli::icapcodec {

using platform::ErrEOF;
using platform::Error;
using platform::ErrUnexpectedEOF;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::errors::Errorf;
using platform::errors::Is;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool ParseDecimal(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kLimit) return false;
  }
  if (!neg && v == kLimit) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

Error Malformed(std::string detail) { return Errorf("%w: %s", ErrMalformed, detail); }

Result<std::string> ReadLine(BufReader& br, size_t limit) {
  std::string line;
  for (;;) {
    auto b = br.Buffered();
    const void* nl = b.empty() ? nullptr : std::memchr(b.data(), '\n', b.size());
    if (nl != nullptr) {
      size_t take = static_cast<size_t>(static_cast<const std::byte*>(nl) - b.data()) + 1;
      if (line.size() + take > limit) return Fail(ErrLineTooLong);
      line.append(reinterpret_cast<const char*>(b.data()), take - 1);
      br.Consume(take);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() + b.size() > limit) return Fail(ErrLineTooLong);
    line.append(reinterpret_cast<const char*>(b.data()), b.size());
    br.Consume(b.size());
    if (auto st = br.Fill(); !st) {
      if (Is(st.error(), ErrEOF)) return Fail(line.empty() ? ErrEOF : ErrUnexpectedEOF);
      return Fail(st.error());
    }
  }
}

Status ReadHeaders(BufReader& br, int64_t& budget, icapcli::Header& h) {
  int lines = 0;
  std::string last;  // canonical name of the last header line
  for (;;) {
    size_t limit = static_cast<size_t>(std::clamp<int64_t>(budget, 0, kMaxLine));
    auto line = ReadLine(br, limit);
    if (!line) {
      if (Is(line.error(), ErrLineTooLong) && budget < static_cast<int64_t>(kMaxLine))
        return Fail(ErrHeadTooLong);
      return Fail(line.error());
    }
    budget -= static_cast<int64_t>(line->size()) + 2;
    if (budget < 0) return Fail(ErrHeadTooLong);
    if (line->empty()) return Ok();
    if ((*line)[0] == ' ' || (*line)[0] == '\t') {
      auto* values = last.empty() ? nullptr : h.MutableValues(last);
      if (values == nullptr || values->empty())
        return Fail(Malformed("continuation line before any header"));
      values->back() += ' ';
      values->back() += TrimSpace(*line);
      continue;
    }
    if (++lines > kMaxHeaderLines) return Fail(ErrHeadTooLong);
    size_t colon = line->find(':');
    std::string_view name = colon == std::string::npos
                                ? std::string_view()
                                : TrimSpace(std::string_view(*line).substr(0, colon));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
      return Fail(Malformed("header line without a name"));
    h.Add(name, std::string(TrimSpace(std::string_view(*line).substr(colon + 1))));
    last = CanonicalHeaderKey(name);
  }
}

Result<ResponseHead> ReadResponseHead(BufReader& br) {
  auto line = ReadLine(br, kMaxLine);
  if (!line) return Fail(line.error());
  int64_t budget = kMaxHead - (static_cast<int64_t>(line->size()) + 2);
  std::string_view l = *line;
  size_t sp = l.find(' ');
  if (sp == std::string_view::npos || !l.substr(0, sp).starts_with("ICAP/"))
    return Fail(Malformed("status line is not ICAP"));
  std::string_view rest = l.substr(sp + 1);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  size_t end = rest.find(' ');
  std::string_view code = rest.substr(0, end);
  int64_t status = 0;
  bool digits = code.size() == 3 &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !ParseDecimal(code, status) || status < 100)
    return Fail(Malformed(platform::Sprintf("status code %q", code)));
  ResponseHead head;
  head.Status = static_cast<int>(status);
  head.Reason =
      std::string(TrimSpace(end == std::string_view::npos ? std::string_view() : rest.substr(end)));
  if (auto st = ReadHeaders(br, budget, head.Header); !st) return Fail(st.error());
  return head;
}

Result<std::vector<Section>> ParseEncapsulated(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return Fail(Malformed("empty Encapsulated header"));
  std::vector<std::string_view> entries;
  for (size_t start = 0;;) {
    size_t comma = value.find(',', start);
    entries.push_back(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (entries.size() > kMaxEncapsulatedEntries)
    return Fail(Malformed("too many Encapsulated entries"));
  std::vector<Section> out;
  int64_t prev = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = TrimSpace(entries[i]);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
      return Fail(Malformed(platform::Sprintf("Encapsulated entry %q", entry)));
    std::string name = platform::ToLowerASCII(TrimSpace(entry.substr(0, eq)));
    std::string_view offText = entry.substr(eq + 1);
    int64_t off = 0;
    if (!ParseDecimal(TrimSpace(offText), off) || off < prev || off > kMaxEncapsulatedOffset)
      return Fail(Malformed(platform::Sprintf("Encapsulated offset %q", offText)));
    bool last = i + 1 == entries.size();
    if (name == "req-hdr" || name == "res-hdr") {
      if (last) return Fail(Malformed("Encapsulated ends with a header section"));
    } else if (name == "req-body" || name == "res-body" || name == "opt-body" ||
               name == "null-body") {
      if (!last) return Fail(Malformed("Encapsulated body entry is not last"));
    } else {
      return Fail(Malformed(platform::Sprintf("Encapsulated entry name %q", name)));
    }
    if (i == 0 && off != 0) return Fail(Malformed("Encapsulated does not start at offset 0"));
    out.push_back(Section{std::move(name), off});
    prev = off;
  }
  return out;
}

Result<HTTPHead> ParseHTTPHead(std::string_view bytes) {
  MemReader src(bytes);
  BufReader br(src, 4096);
  auto start = ReadLine(br, kMaxLine);
  if (!start) return Fail(Malformed("encapsulated head start line"));
  HTTPHead head;
  head.StartLine = std::move(*start);
  if (head.StartLine.starts_with("HTTP/")) {
    std::vector<std::string_view> fields;
    std::string_view s = head.StartLine;
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    while (fields.size() < 2) {
      size_t b = s.find_first_not_of(kSpace);
      if (b == std::string_view::npos) break;
      s.remove_prefix(b);
      size_t e = std::min(s.size(), s.find_first_of(kSpace));
      fields.push_back(s.substr(0, e));
      s.remove_prefix(e);
    }
    if (fields.size() < 2) return Fail(Malformed("encapsulated status line"));
    int64_t status = 0;
    if (!ParseDecimal(fields[1], status) || status < 100 || status > 999)
      return Fail(Malformed(platform::Sprintf("encapsulated status code %q", fields[1])));
    head.Status = static_cast<int>(status);
  }
  int64_t budget = static_cast<int64_t>(bytes.size()) + 4;
  if (auto st = ReadHeaders(br, budget, head.Header); !st) {
    if (!Is(st.error(), ErrEOF) && !Is(st.error(), ErrUnexpectedEOF)) return Fail(st.error());
  }
  return head;
}

Status WriteChunk(ByteWriter& w, std::span<const std::byte> data) {
  if (data.empty()) return Ok();
  std::string size = platform::Sprintf("%x\r\n", static_cast<uint64_t>(data.size()));
  if (auto st = w.Write(AsBytes(size)); !st) return st;
  if (auto st = w.Write(data); !st) return st;
  return w.Write(AsBytes("\r\n"));
}

Status WriteLastChunk(ByteWriter& w, bool ieof) {
  return w.Write(
      AsBytes(ieof ? std::string_view("0; ieof\r\n\r\n") : std::string_view("0\r\n\r\n")));
}

Error ChunkedReader::Stick(Error err) {
  if (Is(err, ErrEOF) && !Is(err, ErrUnexpectedEOF)) err = ErrUnexpectedEOF;
  err_ = err;
  return err;
}

namespace {

bool ParseChunkSize(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > kMaxChunkSizeDigits) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  int64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v * 16 + d;  // at most 15 digits: no overflow
  }
  if (neg && v != 0) return false;
  out = v;
  return true;
}

}  // namespace

Result<size_t> ChunkedReader::Read(std::span<std::byte> buf) {
  if (err_) return Fail(err_);
  if (done_) return Fail(ErrEOF);
  if (buf.empty()) return size_t{0};
  if (left_ == 0) {
    auto line = ReadLine(src_, kMaxChunkLine);
    if (!line) return Fail(Stick(line.error()));
    std::string_view text = *line;
    text = TrimSpace(text.substr(0, text.find(';')));
    int64_t size = 0;
    if (!ParseChunkSize(text, size))
      return Fail(Stick(Malformed(platform::Sprintf("chunk size %q", text))));
    if (size == 0) {
      int64_t budget = kMaxTrailer;
      icapcli::Header trailer;
      if (auto st = ReadHeaders(src_, budget, trailer); !st) return Fail(Stick(st.error()));
      done_ = true;
      return Fail(ErrEOF);
    }
    left_ = size;
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  auto n = src_.Read(buf.first(want));
  if (!n) return Fail(Stick(n.error()));
  left_ -= static_cast<int64_t>(*n);
  if (left_ == 0) {
    auto line = ReadLine(src_, 2);
    if (!line)
      (void)Stick(line.error());  // reported by the next Read; this call's bytes count
    else if (!line->empty())
      (void)Stick(Malformed("chunk data is not followed by a line ending"));
  }
  return *n;
}

}  // namespace kitbag::icapcli::icapcodec
