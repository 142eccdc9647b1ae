#include "kitbag/pgpx/packet.h"

#include <algorithm>
#include <cstring>

#include "kitbag/pgpx/pkcrypto.h"
#include "platform/hex.h"

namespace kitbag::pgpx::packet {

using platform::ErrEOF;
using platform::Fail;
using platform::Ok;
namespace errors = platform::errors;

namespace {

Error Bad(std::string_view what) { return errors::Errorf("%w: %s", ErrStructural, what); }

// A cursor over a byte string with bounds-checked reads.
class Cursor {
 public:
  explicit Cursor(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - p_ >= n; }
  size_t Left() const { return d_.size() - p_; }
  size_t Pos() const { return p_; }
  int U8() { return static_cast<uint8_t>(d_[p_++]); }
  uint32_t U16() {
    uint32_t v = (uint32_t(uint8_t(d_[p_])) << 8) | uint8_t(d_[p_ + 1]);
    p_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(d_[p_ + i]);
    p_ += 4;
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(d_[p_ + i]);
    p_ += 8;
    return v;
  }
  std::string_view Take(size_t n) {
    auto v = d_.substr(p_, n);
    p_ += n;
    return v;
  }
  std::string_view Rest() const { return d_.substr(p_); }

 private:
  std::string_view d_;
  size_t p_ = 0;
};

uint64_t BigEndian64(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | uint8_t(c);
  return v;
}

// Reads one MPI; its value bytes.
Result<std::string> ReadMPI(Cursor& c) {
  if (!c.Has(2)) return Fail(Bad("short MPI"));
  uint32_t bits = c.U16();
  size_t n = (bits + 7) / 8;
  if (!c.Has(n)) return Fail(Bad("short MPI"));
  return std::string(c.Take(n));
}

Result<std::string> ReadOID(Cursor& c) {
  if (!c.Has(1)) return Fail(Bad("short curve OID"));
  size_t n = c.U8();
  if (n == 0 || n == 0xFF || !c.Has(n)) return Fail(Bad("bad curve OID"));
  return std::string(c.Take(n));
}

// Reads exactly one byte from a stream; nullopt at the end.
Result<std::optional<uint8_t>> ReadByte(Reader& r) {
  std::byte b;
  auto n = r.Read(std::span<std::byte>(&b, 1));
  if (!n) {
    if (n.error().Is(ErrEOF)) return std::optional<uint8_t>();
    return Fail(n.error());
  }
  return std::optional<uint8_t>(static_cast<uint8_t>(b));
}

Result<uint8_t> MustByte(Reader& r) {
  auto b = ReadByte(r);
  if (!b) return Fail(b.error());
  if (!*b) return Fail(Bad("unexpected end of data in a packet header"));
  return **b;
}

struct Length {
  uint64_t n = 0;
  bool partial = false;
  bool indeterminate = false;
};

// A new-format length, given its first octet.
Result<Length> NewLength(Reader& r, uint8_t first, bool allowPartial) {
  Length l;
  if (first < 192) {
    l.n = first;
  } else if (first < 224) {
    auto b = MustByte(r);
    if (!b) return Fail(b.error());
    l.n = (uint64_t(first - 192) << 8) + *b + 192;
  } else if (first == 255) {
    for (int i = 0; i < 4; ++i) {
      auto b = MustByte(r);
      if (!b) return Fail(b.error());
      l.n = (l.n << 8) | *b;
    }
  } else {
    if (!allowPartial) return Fail(Bad("partial length where none is allowed"));
    l.n = uint64_t(1) << (first & 0x1F);
    l.partial = true;
  }
  return l;
}

}  // namespace

bool AlgCanSign(int alg) {
  switch (alg) {
    case 1:
    case 3:
    case 17:
    case 19:
    case 22:
    case 27:
    case 28:
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
      return true;
    default:
      return false;
  }
}

bool AlgCanEncrypt(int alg) {
  switch (alg) {
    case 1:
    case 2:
    case 16:
    case 18:
    case 25:
    case 26:
    case 35:
    case 36:
      return true;
    default:
      return false;
  }
}

std::string KeyIDText(uint64_t id) {
  std::string raw(8, '\0');
  for (int i = 7; i >= 0; --i) {
    raw[i] = char(id & 0xFF);
    id >>= 8;
  }
  return platform::HexEncode(raw, platform::HexCase::Upper);
}

// ------------------------------------------------------------ PacketReader

class PacketReader::BodyReader : public Reader {
 public:
  BodyReader(Reader& r, Length l)
      : r_(r), left_(l.n), partial_(l.partial), open_(l.indeterminate) {}

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return size_t{0};
    if (open_) {
      auto n = r_.Read(buf);
      if (!n && n.error().Is(ErrEOF)) open_ = false;
      return n;
    }
    while (left_ == 0) {
      if (!partial_) return Fail(ErrEOF);
      auto b = MustByte(r_);
      if (!b) return Fail(b.error());
      auto l = NewLength(r_, *b, true);
      if (!l) return Fail(l.error());
      left_ = l->n;
      partial_ = l->partial;
    }
    size_t want = size_t(std::min<uint64_t>(buf.size(), left_));
    auto n = r_.Read(buf.first(want));
    if (!n) {
      if (n.error().Is(ErrEOF)) return Fail(Bad("unexpected end of data in a packet body"));
      return Fail(n.error());
    }
    left_ -= *n;
    return n;
  }

  // Reads and drops the rest of the body.
  Status Drain() {
    char buf[16384];
    for (;;) {
      auto n = Read(std::as_writable_bytes(std::span<char>(buf, sizeof buf)));
      if (!n) {
        if (n.error().Is(ErrEOF)) return Ok();
        return Fail(n.error());
      }
    }
  }

 private:
  Reader& r_;
  uint64_t left_;
  bool partial_;
  bool open_;
};

PacketReader::PacketReader(Reader& r) : r_(r) {}
PacketReader::~PacketReader() = default;

Result<std::optional<Header>> PacketReader::Next() {
  if (body_) {
    auto st = body_->Drain();
    body_.reset();
    if (!st) return Fail(st.error());
  }
  auto first = ReadByte(r_);
  if (!first) return Fail(first.error());
  if (!*first) return std::optional<Header>();
  uint8_t ctb = **first;
  if ((ctb & 0x80) == 0) return Fail(Bad("tag byte does not have MSB set"));
  Header h;
  Length len;
  if (ctb & 0x40) {
    h.newFormat = true;
    h.tag = ctb & 0x3F;
    auto b = MustByte(r_);
    if (!b) return Fail(b.error());
    auto l = NewLength(r_, *b, true);
    if (!l) return Fail(l.error());
    len = *l;
  } else {
    h.tag = (ctb >> 2) & 0x0F;
    int type = ctb & 3;
    if (type == 3) {
      len.indeterminate = true;
    } else {
      int bytes = type == 0 ? 1 : type == 1 ? 2 : 4;
      for (int i = 0; i < bytes; ++i) {
        auto b = MustByte(r_);
        if (!b) return Fail(b.error());
        len.n = (len.n << 8) | *b;
      }
    }
  }
  body_ = std::make_unique<BodyReader>(r_, len);
  return std::optional<Header>(h);
}

Reader& PacketReader::Body() { return *body_; }

Result<std::string> PacketReader::ReadBody(size_t limit) {
  auto b = ReadAtMost(*body_, limit + 1);
  if (!b) return Fail(b.error());
  if (b->size() > limit) return Fail(Bad("packet too large"));
  return b;
}

Result<std::vector<RawPacket>> SplitPackets(std::string_view data) {
  StringReader sr(data);
  PacketReader pr(sr);
  std::vector<RawPacket> out;
  for (;;) {
    auto h = pr.Next();
    if (!h) return Fail(h.error());
    if (!*h) return out;
    auto body = pr.ReadBody(data.size());
    if (!body) return Fail(body.error());
    out.push_back({(*h)->tag, std::move(*body)});
  }
}

// ------------------------------------------------------------------ fields

Result<uint64_t> ParsePKESKKeyID(std::string_view body) {
  Cursor c(body);
  if (!c.Has(1)) return Fail(Bad("short session key packet"));
  int v = c.U8();
  if (v == 3) {
    if (!c.Has(8)) return Fail(Bad("short session key packet"));
    return c.U64();
  }
  if (v == 6) {
    // A version 6 packet names its recipient by fingerprint.
    if (!c.Has(1)) return Fail(Bad("short session key packet"));
    size_t n = c.U8();
    if (!c.Has(n) || n == 0) return uint64_t{0};
    auto fp = c.Take(n);
    int kv = uint8_t(fp[0]);
    fp.remove_prefix(1);
    if (kv == 4 && fp.size() >= 8) return BigEndian64(fp.substr(fp.size() - 8));
    if (fp.size() >= 8) return BigEndian64(fp.substr(0, 8));
    return uint64_t{0};
  }
  return Fail(errors::Errorf("%w: unknown session key packet version %d", ErrStructural, v));
}

Result<OnePassSignature> ParseOnePassSignature(std::string_view body) {
  Cursor c(body);
  if (!c.Has(13)) return Fail(Bad("short one-pass signature packet"));
  int v = c.U8();
  if (v != 3) {
    return Fail(errors::Errorf("%w: unknown one-pass signature version %d", ErrStructural, v));
  }
  OnePassSignature o;
  o.type = c.U8();
  o.hashAlg = c.U8();
  o.pubAlg = c.U8();
  o.keyID = c.U64();
  return o;
}

namespace {

Status ReadSubpackets(std::string_view area, bool hashed, Signature& sig) {
  Cursor c(area);
  while (c.Left() > 0) {
    uint64_t len = c.U8();
    if (len >= 192 && len < 255) {
      if (!c.Has(1)) return Fail(Bad("short subpacket"));
      len = ((len - 192) << 8) + c.U8() + 192;
    } else if (len == 255) {
      if (!c.Has(4)) return Fail(Bad("short subpacket"));
      len = c.U32();
    }
    if (len == 0 || !c.Has(len)) return Fail(Bad("short subpacket"));
    int type = c.U8() & 0x7F;
    Cursor d(c.Take(len - 1));
    switch (type) {
      case kSubCreationTime:
        if (hashed && d.Has(4)) sig.created = d.U32();
        break;
      case kSubKeyLifetime:
        if (hashed && d.Has(4)) sig.keyLifetime = d.U32();
        break;
      case kSubIssuer:
        if (d.Has(8) && !sig.issuer) sig.issuer = d.U64();
        break;
      case kSubKeyFlags:
        if (hashed) {
          uint32_t f = d.Left() > 0 ? uint32_t(d.U8()) : 0;
          sig.keyFlags = f;
        }
        break;
      case kSubIssuerFingerprint:
        if (d.Has(1) && sig.issuerFingerprint.empty()) {
          d.U8();  // key version
          sig.issuerFingerprint = std::string(d.Rest());
        }
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace

Result<Signature> ParseSignature(std::string_view body) {
  Cursor c(body);
  if (!c.Has(1)) return Fail(Bad("short signature packet"));
  Signature sig;
  sig.version = c.U8();
  if (sig.version == 2 || sig.version == 3) {
    if (!c.Has(1 + 1 + 4 + 8 + 1 + 1 + 2)) return Fail(Bad("short signature packet"));
    if (c.U8() != 5) return Fail(Bad("bad version 3 signature"));
    size_t start = c.Pos();
    sig.type = c.U8();
    sig.created = c.U32();
    sig.hashedPart = std::string(body.substr(start, 5));
    sig.issuer = c.U64();
    sig.pubAlg = c.U8();
    sig.hashAlg = c.U8();
    sig.left16 = std::string(c.Take(2));
  } else if (sig.version == 4 || sig.version == 5 || sig.version == 6) {
    if (!c.Has(5)) return Fail(Bad("short signature packet"));
    sig.type = c.U8();
    sig.pubAlg = c.U8();
    sig.hashAlg = c.U8();
    size_t hashedLen = sig.version == 6 ? (c.Has(4) ? c.U32() : 0) : c.U16();
    if (!c.Has(hashedLen)) return Fail(Bad("short signature packet"));
    auto hashed = c.Take(hashedLen);
    sig.hashedPart = std::string(body.substr(0, c.Pos()));
    if (auto st = ReadSubpackets(hashed, true, sig); !st) return Fail(st.error());
    size_t unhashedLen = 0;
    if (sig.version == 6) {
      if (!c.Has(4)) return Fail(Bad("short signature packet"));
      unhashedLen = c.U32();
    } else {
      if (!c.Has(2)) return Fail(Bad("short signature packet"));
      unhashedLen = c.U16();
    }
    if (!c.Has(unhashedLen)) return Fail(Bad("short signature packet"));
    if (auto st = ReadSubpackets(c.Take(unhashedLen), false, sig); !st) return Fail(st.error());
    if (!c.Has(2)) return Fail(Bad("short signature packet"));
    sig.left16 = std::string(c.Take(2));
    if (sig.version == 6) {
      if (!c.Has(1)) return Fail(Bad("short signature packet"));
      size_t saltLen = c.U8();
      if (!c.Has(saltLen)) return Fail(Bad("short signature packet"));
      c.Take(saltLen);
    }
  } else {
    return Fail(errors::Errorf("%w: unknown signature version %d", ErrStructural, sig.version));
  }
  if (sig.pubAlg == kEd25519 || sig.pubAlg == kEd448) {
    // Native signatures are fixed-size byte strings.
    sig.mpis.emplace_back(c.Rest());
    return sig;
  }
  while (c.Left() > 0) {
    auto m = ReadMPI(c);
    if (!m) return Fail(m.error());
    sig.mpis.push_back(std::move(*m));
  }
  return sig;
}

std::string Trailer(const Signature& sig) {
  if (sig.version < 4) return sig.hashedPart;
  std::string t = sig.hashedPart;
  t.push_back(char(sig.version));
  t.push_back(char(0xFF));
  t += BE32(uint32_t(sig.hashedPart.size()));
  return t;
}

Result<Key> ParseKey(int tag, std::string_view body) {
  Cursor c(body);
  Key k;
  k.tag = tag;
  if (!c.Has(6)) return Fail(Bad("short key packet"));
  k.version = c.U8();
  if (k.version == 2 || k.version == 3) {
    k.created = c.U32();
    if (!c.Has(3)) return Fail(Bad("short key packet"));
    c.U16();  // validity days
    k.alg = c.U8();
  } else if (k.version == 4 || k.version == 5 || k.version == 6) {
    k.created = c.U32();
    k.alg = c.U8();
    if (k.version != 4) {
      if (!c.Has(4)) return Fail(Bad("short key packet"));
      c.U32();  // material length
    }
  } else {
    return Fail(errors::Errorf("%w: unknown key version %d", ErrStructural, k.version));
  }
  auto mpi = [&]() -> Status {
    auto m = ReadMPI(c);
    if (!m) return Fail(m.error());
    k.mpis.push_back(std::move(*m));
    return Ok();
  };
  auto native = [&](size_t n) -> Status {
    if (!c.Has(n)) return Fail(Bad("short key material"));
    k.mpis.emplace_back(c.Take(n));
    return Ok();
  };
  Status st = Ok();
  switch (k.alg) {
    case kRSA:
    case kRSAEncryptOnly:
    case kRSASignOnly:
      st = mpi();
      if (st) st = mpi();
      break;
    case kDSA:
      for (int i = 0; i < 4 && st; ++i) st = mpi();
      break;
    case kElGamal:
    case kElGamalSignOrEncrypt:
      for (int i = 0; i < 3 && st; ++i) st = mpi();
      break;
    case kECDSA:
    case kEdDSA:
    case kECDH: {
      auto oid = ReadOID(c);
      if (!oid) return Fail(oid.error());
      k.oid = std::move(*oid);
      st = mpi();
      if (st && k.alg == kECDH) {
        if (!c.Has(1)) return Fail(Bad("short KDF parameters"));
        size_t n = c.U8();
        if (!c.Has(n)) return Fail(Bad("short KDF parameters"));
        c.Take(n);
      }
      break;
    }
    case kX25519:
      st = native(32);
      break;
    case kX448:
      st = native(56);
      break;
    case kEd25519:
      st = native(32);
      break;
    case kEd448:
      st = native(57);
      break;
    default:
      return Fail(errors::Errorf("%w: unknown public key algorithm %d", ErrStructural, k.alg));
  }
  if (!st) return Fail(st.error());
  k.publicBody = std::string(body.substr(0, c.Pos()));
  if (k.version == 4) {
    k.fingerprint = Digest(kSHA1, KeyHashPrefix(k));
    k.keyID = BigEndian64(std::string_view(k.fingerprint).substr(12));
  } else if (k.version >= 5) {
    std::string pre;
    pre.push_back(char(k.version == 5 ? 0x9A : 0x9B));
    pre += BE32(uint32_t(k.publicBody.size()));
    k.fingerprint = Digest(kSHA256, pre + k.publicBody);
    k.keyID = BigEndian64(std::string_view(k.fingerprint).substr(0, 8));
  } else {
    // Version 3: MD5 over the RSA values; the key id is the modulus' low 64 bits.
    std::string mat;
    for (auto& m : k.mpis) mat += m;
    k.fingerprint = Digest(kMD5, mat);
    const std::string& n = k.mpis.empty() ? std::string() : k.mpis[0];
    k.keyID = BigEndian64(n.size() >= 8 ? std::string_view(n).substr(n.size() - 8) : n);
  }
  if (k.IsSecret()) k.secretPart = std::string(c.Rest());
  return k;
}

// ---------------------------------------------------------------- building

std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i) {
    s[i] = char(v & 0xFF);
    v >>= 8;
  }
  return s;
}

std::string BE16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

std::string EncodePacket(int tag, std::string_view body) {
  std::string out;
  out.push_back(char(0xC0 | tag));
  size_t n = body.size();
  if (n < 192) {
    out.push_back(char(n));
  } else if (n < 8384) {
    n -= 192;
    out.push_back(char((n >> 8) + 192));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(0xFF));
    out += BE32(uint32_t(body.size()));
  }
  out += body;
  return out;
}

std::string EncodeMPI(std::string_view v) {
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  uint32_t bits = 0;
  if (!v.empty()) {
    uint8_t top = uint8_t(v[0]);
    int tb = 0;
    while (top) {
      ++tb;
      top >>= 1;
    }
    bits = uint32_t((v.size() - 1) * 8 + tb);
  }
  return BE16(uint16_t(bits)) + std::string(v);
}

std::string EncodeSubpacket(int type, std::string_view data) {
  std::string out;
  size_t n = data.size() + 1;
  if (n < 192) {
    out.push_back(char(n));
  } else {
    out.push_back(char(0xFF));
    out += BE32(uint32_t(n));
  }
  out.push_back(char(type));
  out += data;
  return out;
}

std::string KeyHashPrefix(const Key& key) {
  std::string s;
  s.push_back(char(0x99));
  s += BE16(uint16_t(key.publicBody.size()));
  s += key.publicBody;
  return s;
}

std::string UserIDHashPrefix(std::string_view uid) {
  std::string s;
  s.push_back(char(0xB4));
  s += BE32(uint32_t(uid.size()));
  s += uid;
  return s;
}

std::string Digest(int hashAlg, std::string_view data) {
  pkcrypto::Hasher h(hashAlg);
  if (!h.Valid()) return {};
  h.Update(data);
  return h.FinalWith({});
}

}  // namespace kitbag::pgpx::packet
