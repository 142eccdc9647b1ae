#include "kitbag/pgpx/armor.h"

#include <array>
#include <cstring>
#include <memory>

#include "kitbag/pgpx/text.h"

namespace kitbag::pgpx {

using platform::ErrEOF;
using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kLineBytes = 48;  // 64 base64 characters per line

Error Bad(std::string_view what) { return errors::Errorf("%w: %s", ErrArmor, what); }

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[uint8_t(a[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = MakeTable();
constexpr const char* kEncode = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One line without its ending. Lines longer than kMaxLine are cut there
// (the rest of such a line is dropped). nullopt at the end of input.
Result<std::optional<std::string>> ReadLine(BufReader& in) {
  std::string line;
  bool cut = false;
  for (;;) {
    auto p = in.Peek(in.Size());
    if (!p) return Fail(p.error());
    if (p->empty()) {
      if (line.empty() && !cut) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    size_t nl = p->find('\n');
    std::string_view part = nl == std::string_view::npos ? *p : p->substr(0, nl);
    if (!cut) {
      size_t room = kMaxLine - line.size();
      if (part.size() > room) {
        line.append(part.substr(0, room));
        cut = true;
      } else {
        line.append(part);
      }
    }
    if (nl != std::string_view::npos) {
      in.Discard(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    in.Discard(p->size());
  }
}

std::string Base64Triple(uint32_t v, int n) {
  std::string s(4, '=');
  s[0] = kEncode[(v >> 18) & 63];
  s[1] = kEncode[(v >> 12) & 63];
  if (n > 1) s[2] = kEncode[(v >> 6) & 63];
  if (n > 2) s[3] = kEncode[v & 63];
  return s;
}

}  // namespace

uint32_t Crc24(uint32_t crc, std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 16;
      for (int k = 0; k < 8; ++k) {
        c <<= 1;
        if (c & 0x1000000) c ^= 0x1864CFB;
      }
      t[i] = c & 0xFFFFFF;
    }
    return t;
  }();
  for (char ch : data) crc = ((crc << 8) ^ table[((crc >> 16) ^ uint8_t(ch)) & 0xFF]) & 0xFFFFFF;
  return crc;
}

// ------------------------------------------------------------- ArmorReader

Result<std::optional<std::unique_ptr<ArmorReader>>> ArmorReader::Next(BufReader& in) {
  using Out = std::optional<std::unique_ptr<ArmorReader>>;
  std::string type;
  for (;;) {
    auto line = ReadLine(in);
    if (!line) return Fail(line.error());
    if (!*line) return Out();
    std::string_view l = TrimRight(**line);
    if (l.starts_with(kBegin) && l.ends_with(kDashes) &&
        l.size() >= kBegin.size() + kDashes.size()) {
      type = std::string(l.substr(kBegin.size(), l.size() - kBegin.size() - kDashes.size()));
      break;
    }
  }
  std::unique_ptr<ArmorReader> r(new ArmorReader(in, std::move(type)));
  // Header lines up to a blank line. A line without a colon is taken as the
  // first body line of a block written without the blank line.
  for (;;) {
    auto line = ReadLine(in);
    if (!line) return Fail(line.error());
    if (!*line) return Fail(Bad("unexpected end of input in the armor headers"));
    std::string_view l = TrimSpace(**line);
    if (l.empty()) break;
    if (l.find(':') != std::string_view::npos) continue;
    // Decode it as body text: put it back in front of the stream's bytes.
    std::string first(l);
    first.push_back('\n');
    r->pendingFirst_ = std::move(first);
    break;
  }
  return Out(std::move(r));
}

Status ArmorReader::DecodeLine(std::string_view l) {
  if (l.starts_with(kEnd)) {
    std::string_view t = l.substr(kEnd.size());
    if (!t.ends_with(kDashes) || t.substr(0, t.size() - kDashes.size()) != type_) {
      return Fail(Bad("the end line does not match the begin line"));
    }
    if (accBits_ >= 6 && !padded_) return Fail(Bad("truncated base64 data"));
    if (sawCrc_ && crcWant_ != crc_) return Fail(Bad("checksum mismatch"));
    done_ = true;
    return Ok();
  }
  if (sawCrc_) return Fail(Bad("data after the checksum line"));
  if (l.size() == 5 && l[0] == '=') {
    uint32_t v = 0;
    for (int i = 1; i < 5; ++i) {
      int8_t d = kDecode[uint8_t(l[i])];
      if (d < 0) return Fail(Bad("invalid checksum line"));
      v = (v << 6) | uint32_t(d);
    }
    sawCrc_ = true;
    crcWant_ = v;
    return Ok();
  }
  size_t start = out_.size();
  for (char ch : l) {
    if (ch == ' ' || ch == '\t') continue;
    if (ch == '=') {
      padded_ = true;
      continue;
    }
    if (padded_) return Fail(Bad("base64 data after padding"));
    int8_t d = kDecode[uint8_t(ch)];
    if (d < 0) return Fail(Bad("invalid base64 data"));
    acc_ = (acc_ << 6) | uint32_t(d);
    accBits_ += 6;
    if (accBits_ >= 8) {
      accBits_ -= 8;
      out_.push_back(char((acc_ >> accBits_) & 0xFF));
    }
  }
  if (padded_) accBits_ = 0;
  crc_ = Crc24(crc_, std::string_view(out_).substr(start));
  return Ok();
}

Status ArmorReader::Fill() {
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  if (!pendingFirst_.empty()) {
    std::string l = std::move(pendingFirst_);
    pendingFirst_.clear();
    if (auto st = DecodeLine(TrimSpace(l)); !st) return st;
  }
  while (!done_ && out_.size() - outPos_ < 32 * 1024) {
    auto line = ReadLine(in_);
    if (!line) return Fail(line.error());
    if (!*line) return Fail(Bad("unexpected end of input in the armored data"));
    if (auto st = DecodeLine(TrimSpace(**line)); !st) return st;
  }
  return Ok();
}

Result<size_t> ArmorReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  while (outPos_ == out_.size()) {
    if (err_) return Fail(err_);
    if (done_) return Fail(ErrEOF);
    if (auto st = Fill(); !st) err_ = st.error();
  }
  size_t n = std::min(buf.size(), out_.size() - outPos_);
  std::memcpy(buf.data(), out_.data() + outPos_, n);
  outPos_ += n;
  return n;
}

// ------------------------------------------------------------- ArmorWriter

Result<std::unique_ptr<ArmorWriter>> ArmorWriter::Open(Writer& out, std::string type) {
  std::unique_ptr<ArmorWriter> w(new ArmorWriter(out, std::move(type)));
  std::string head = std::string(kBegin) + w->type_ + std::string(kDashes) + "\n\n";
  if (auto st = WriteString(out, head); !st) return Fail(st.error());
  return w;
}

Status ArmorWriter::FlushLines(bool final) {
  size_t whole = pending_.size() / kLineBytes * kLineBytes;
  const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
  for (size_t off = 0; off < whole; off += kLineBytes) {
    for (size_t i = 0; i < kLineBytes; i += 3) {
      uint32_t v = (uint32_t(p[off + i]) << 16) | (uint32_t(p[off + i + 1]) << 8) | p[off + i + 2];
      text_.push_back(kEncode[(v >> 18) & 63]);
      text_.push_back(kEncode[(v >> 12) & 63]);
      text_.push_back(kEncode[(v >> 6) & 63]);
      text_.push_back(kEncode[v & 63]);
    }
    text_.push_back('\n');
  }
  pending_.erase(0, whole);
  if (final && !pending_.empty()) {
    size_t i = 0;
    for (; i + 3 <= pending_.size(); i += 3) {
      uint32_t v = (uint32_t(uint8_t(pending_[i])) << 16) |
                   (uint32_t(uint8_t(pending_[i + 1])) << 8) | uint8_t(pending_[i + 2]);
      text_ += Base64Triple(v, 3);
    }
    size_t rest = pending_.size() - i;
    if (rest > 0) {
      uint32_t v = uint32_t(uint8_t(pending_[i])) << 16;
      if (rest > 1) v |= uint32_t(uint8_t(pending_[i + 1])) << 8;
      text_ += Base64Triple(v, int(rest));
    }
    text_.push_back('\n');
    pending_.clear();
  }
  if (text_.size() >= 64 * 1024 || final) {
    auto st = WriteString(out_, text_);
    text_.clear();
    if (!st) return st;
  }
  return Ok();
}

Result<size_t> ArmorWriter::Write(std::span<const std::byte> buf) {
  if (closed_) return Fail(Bad("write after close"));
  std::string_view s = AsText(buf);
  crc_ = Crc24(crc_, s);
  while (!s.empty()) {
    size_t take = std::min(s.size(), size_t(48 * 1024));
    pending_.append(s.substr(0, take));
    s.remove_prefix(take);
    if (auto st = FlushLines(false); !st) return Fail(st.error());
  }
  return buf.size();
}

Status ArmorWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (auto st = FlushLines(true); !st) return st;
  std::string tail =
      "=" + Base64Triple(crc_, 3) + "\n" + std::string(kEnd) + type_ + std::string(kDashes) + "\n";
  return WriteString(out_, tail);
}

std::string Armor(std::string_view type, std::string_view data) {
  std::string out;
  StringWriter sw(&out);
  auto w = ArmorWriter::Open(sw, std::string(type));
  if (!w) return out;                // a string writer never fails
  (void)(*w)->Write(AsBytes(data));  // a string writer never fails
  (void)(*w)->Close();               // a string writer never fails
  return out;
}

}  // namespace kitbag::pgpx
