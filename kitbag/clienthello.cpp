#include "kitbag/clienthello.h"

#include <cstdint>
#include <set>

namespace kitbag {

using platform::Error;
using platform::errors::Errorf;
using platform::errors::New;

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kMsgClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384 + 2048;
constexpr size_t kMaxHandshake = 65536;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtALPN = 16;
constexpr size_t kReadChunk = 4096;

using Bytes = std::span<const uint8_t>;

Error Malformed() { return New("tls: malformed ClientHello"); }

// Big-endian fields and length-prefixed vectors from a byte range; every
// method returns false (and consumes nothing) when the data runs out.
class Reader {
 public:
  explicit Reader(Bytes d) : d_(d) {}
  bool Empty() const { return d_.empty(); }
  bool Uint(size_t n, uint32_t& v) {
    if (d_.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | d_[i];
    d_ = d_.subspan(n);
    return true;
  }
  bool Take(size_t n, Bytes& out) {
    if (d_.size() < n) return false;
    out = d_.first(n);
    d_ = d_.subspan(n);
    return true;
  }
  // A vector whose length is given by the next n bytes.
  bool Vec(size_t n, Bytes& out) {
    Reader save = *this;
    uint32_t len;
    if (Uint(n, len) && Take(len, out)) return true;
    *this = save;
    return false;
  }

 private:
  Bytes d_;
};

std::string Text(Bytes s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// server_name (RFC 6066 3): the first host_name entry; one of each type.
bool ParseServerName(Bytes ext, std::string& name) {
  Reader r(ext);
  Bytes list;
  if (!r.Vec(2, list) || !r.Empty()) return false;
  Reader l(list);
  if (l.Empty()) return false;
  bool have = false;
  while (!l.Empty()) {
    uint32_t type;
    Bytes n;
    if (!l.Uint(1, type) || !l.Vec(2, n)) return false;
    if (type != 0) continue;
    if (have || n.empty()) return false;
    have = true;
    name = Text(n);
  }
  return true;
}

// application_layer_protocol_negotiation (RFC 7301 3.1).
bool ParseALPN(Bytes ext, std::vector<std::string>& protos) {
  Reader r(ext);
  Bytes list;
  if (!r.Vec(2, list) || !r.Empty()) return false;
  Reader l(list);
  if (l.Empty()) return false;
  while (!l.Empty()) {
    Bytes p;
    if (!l.Vec(1, p) || p.empty()) return false;
    protos.push_back(Text(p));
  }
  return true;
}

ClientHelloProgress ParseBody(Bytes body) {
  Reader r(body);
  uint32_t legacyVersion;
  Bytes random, sid, suites, comp;
  if (!r.Uint(2, legacyVersion) || !r.Take(32, random) || !r.Vec(1, sid) || sid.size() > 32 ||
      !r.Vec(2, suites) || suites.empty() || suites.size() % 2 != 0 || !r.Vec(1, comp) ||
      comp.empty())
    return {std::nullopt, Malformed()};
  PeekedHello hello;
  if (r.Empty()) return {std::move(hello), Error()};  // no extensions at all
  Bytes exts;
  if (!r.Vec(2, exts) || !r.Empty()) return {std::nullopt, Malformed()};
  Reader e(exts);
  std::set<uint32_t> seen;
  while (!e.Empty()) {
    uint32_t type;
    Bytes data;
    if (!e.Uint(2, type) || !e.Vec(2, data)) return {std::nullopt, Malformed()};
    if (!seen.insert(type).second)
      return {std::nullopt, Errorf("tls: duplicate extension %d in ClientHello", type)};
    if (type == kExtServerName && !ParseServerName(data, hello.ServerName))
      return {std::nullopt, Malformed()};
    if (type == kExtALPN && !ParseALPN(data, hello.SupportedProtos))
      return {std::nullopt, Malformed()};
  }
  return {std::move(hello), Error()};
}

// Incremental framing: feed bytes as they arrive; each complete record is
// parsed once and its fragment appended to the handshake buffer.
class HelloReader {
 public:
  ClientHelloProgress Feed(Bytes more) {
    buf_.insert(buf_.end(), more.begin(), more.end());
    for (;;) {
      Bytes rest = Bytes(buf_).subspan(off_);
      if (rest.empty()) return {};
      if (rest[0] != kRecordHandshake) {
        if (off_ == 0)
          return {std::nullopt, New("tls: first record does not look like a TLS handshake")};
        return {
            std::nullopt,
            Errorf("tls: unexpected record type %d before the end of the ClientHello", rest[0])};
      }
      if (rest.size() >= 2 && rest[1] != 3)
        return {std::nullopt, New("tls: first record does not look like a TLS handshake")};
      if (rest.size() < kRecordHeader) return {};
      size_t len = size_t(rest[3]) << 8 | rest[4];
      if (len > kMaxRecord)
        return {std::nullopt, Errorf("tls: oversized record received with length %d", len)};
      if (len == 0) return {std::nullopt, New("tls: empty handshake record")};
      if (rest.size() < kRecordHeader + len) return {};
      Bytes frag = rest.subspan(kRecordHeader, len);
      hs_.insert(hs_.end(), frag.begin(), frag.end());
      off_ += kRecordHeader + len;
      if (hs_.size() < 4) continue;
      if (hs_[0] != kMsgClientHello)
        return {
            std::nullopt,
            Errorf("tls: unexpected handshake message of type %d; expected a ClientHello", hs_[0])};
      size_t msgLen = size_t(hs_[1]) << 16 | size_t(hs_[2]) << 8 | hs_[3];
      if (msgLen > kMaxHandshake)
        return {std::nullopt, Errorf("tls: ClientHello of %d bytes exceeds the limit of %d", msgLen,
                                     kMaxHandshake)};
      if (hs_.size() >= 4 + msgLen) return ParseBody(Bytes(hs_).subspan(4, msgLen));
    }
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;  // bytes of buf_ that formed complete records
  std::vector<uint8_t> hs_;
};

Bytes AsBytes(std::span<const std::byte> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

ClientHelloProgress ParseClientHelloBytes(std::span<const std::byte> data) {
  HelloReader r;
  return r.Feed(AsBytes(data));
}

ParsedClientHello ParseClientHello(platform::Conn& c) {
  ParsedClientHello out;
  HelloReader parser;
  std::byte chunk[kReadChunk];
  for (;;) {
    auto n = c.Read(chunk);
    if (!n) {
      Error err = n.error();
      if (err == platform::ErrEOF && !out.consumed.empty()) err = platform::ErrUnexpectedEOF;
      out.err = err;
      return out;
    }
    std::span<const std::byte> got(chunk, *n);
    out.consumed.insert(out.consumed.end(), got.begin(), got.end());
    ClientHelloProgress p = parser.Feed(AsBytes(got));
    if (p.err) {
      out.err = p.err;
      return out;
    }
    if (p.hello) {
      out.hello = std::move(p.hello);
      return out;
    }
  }
}

}  // namespace kitbag
