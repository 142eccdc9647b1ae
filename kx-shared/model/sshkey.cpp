#include "kx-shared/model/sshkey.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <charconv>
#include <memory>

#include "kx-shared/model/textutil.h"
#include "platform/base64.h"

namespace kxshared::model {
namespace {

using platform::Fail;
using platform::errors::Errorf;
using platform::errors::New;

// Reader of the SSH wire encoding (RFC 4251).
class Wire {
 public:
  explicit Wire(std::string_view data) : d_(data) {}
  bool String(std::string_view& out) {
    if (d_.size() < 4) return false;
    uint32_t n = (uint32_t(uint8_t(d_[0])) << 24) | (uint32_t(uint8_t(d_[1])) << 16) |
                 (uint32_t(uint8_t(d_[2])) << 8) | uint32_t(uint8_t(d_[3]));
    if (d_.size() - 4 < n) return false;
    out = d_.substr(4, n);
    d_.remove_prefix(4 + n);
    return true;
  }
  bool empty() const { return d_.empty(); }

 private:
  std::string_view d_;
};

void PutString(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(s);
}

// A non-negative mpint in canonical form (no redundant leading zero bytes).
bool Mpint(Wire& w, std::string& canonical) {
  std::string_view raw;
  if (!w.String(raw)) return false;
  if (!raw.empty() && (uint8_t(raw[0]) & 0x80)) return false;  // negative
  while (!raw.empty() && raw[0] == 0) raw.remove_prefix(1);
  canonical.clear();
  if (!raw.empty() && (uint8_t(raw[0]) & 0x80)) canonical.push_back('\0');
  canonical.append(raw);
  return true;
}

const platform::Error& ShortRead() {
  static const platform::Error e = New("ssh: short read");
  return e;
}

bool CurvePointValid(int nid, std::string_view point, size_t fieldBytes) {
  if (point.size() != 1 + 2 * fieldBytes || point[0] != 0x04) return false;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> g(EC_GROUP_new_by_curve_name(nid),
                                                        EC_GROUP_free);
  if (!g) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(g.get()), EC_POINT_free);
  if (!p) return false;
  return EC_POINT_oct2point(g.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                            point.size(), nullptr) == 1 &&
         EC_POINT_is_on_curve(g.get(), p.get(), nullptr) == 1;
}

struct Curve {
  std::string_view name;
  int nid;
  size_t bytes;
};

const Curve* CurveByName(std::string_view n) {
  static const Curve kCurves[] = {{"nistp256", NID_X9_62_prime256v1, 32},
                                  {"nistp384", NID_secp384r1, 48},
                                  {"nistp521", NID_secp521r1, 66}};
  for (const auto& c : kCurves) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

size_t IndexBlank(std::string_view s) { return s.find_first_of(" \t"); }

// "<base64> [comment]" after the key type field.
platform::Result<AuthorizedKey> ParseKeyAndComment(std::string_view in) {
  in = TrimASCIISpace(in);
  size_t i = IndexBlank(in);
  if (i == std::string_view::npos) i = in.size();
  auto raw = platform::Base64Decode(in.substr(0, i));
  if (!raw) return Fail(raw.error());
  auto key = ParseSSHPublicKey(*raw);
  if (!key) return Fail(key.error());
  AuthorizedKey out;
  out.key = std::move(*key);
  out.comment = std::string(TrimASCIISpace(in.substr(i)));
  return out;
}

}  // namespace

std::string SSHPublicKey::FingerprintSHA256() const {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), d);
  return "SHA256:" + platform::Base64Encode(std::string_view(reinterpret_cast<char*>(d), sizeof d),
                                            platform::Base64Form::RawStd);
}

std::string SSHPublicKey::AuthorizedKeyLine() const {
  return type + " " + platform::Base64Encode(wire) + "\n";
}

platform::Result<SSHPublicKey> ParseSSHPublicKey(std::string_view data) {
  Wire w(data);
  std::string_view algo;
  if (!w.String(algo)) return Fail(ShortRead());
  SSHPublicKey k;
  k.type = std::string(algo);
  PutString(k.wire, algo);

  if (algo == "ssh-rsa") {
    std::string e, n;
    if (!Mpint(w, e) || !Mpint(w, n)) return Fail(ShortRead());
    std::string_view eb = e;
    while (!eb.empty() && eb[0] == 0) eb.remove_prefix(1);
    if (eb.size() > 3) return Fail(New("ssh: exponent too large"));
    uint32_t ev = 0;
    for (char c : eb) ev = (ev << 8) | uint8_t(c);
    if (ev < 3 || (ev & 1) == 0) return Fail(New("ssh: incorrect exponent"));
    if (n.empty()) return Fail(New("ssh: invalid RSA modulus"));
    PutString(k.wire, e);
    PutString(k.wire, n);
  } else if (algo == "ssh-dss") {
    for (int i = 0; i < 4; ++i) {
      std::string v;
      if (!Mpint(w, v)) return Fail(ShortRead());
      PutString(k.wire, v);
    }
  } else if (algo.rfind("ecdsa-sha2-", 0) == 0 || algo == "sk-ecdsa-sha2-nistp256@openssh.com") {
    bool sk = algo.rfind("sk-", 0) == 0;
    std::string_view curveName, point;
    if (!w.String(curveName) || !w.String(point)) return Fail(ShortRead());
    const Curve* c = CurveByName(curveName);
    std::string_view expectAlgo = sk ? "sk-ecdsa-sha2-" : "ecdsa-sha2-";
    if (c == nullptr || (sk && curveName != "nistp256") ||
        algo != std::string(expectAlgo) + std::string(curveName) + (sk ? "@openssh.com" : "")) {
      return Fail(New("ssh: unsupported curve"));
    }
    if (!CurvePointValid(c->nid, point, c->bytes)) return Fail(New("ssh: invalid curve point"));
    PutString(k.wire, curveName);
    PutString(k.wire, point);
    if (sk) {
      std::string_view app;
      if (!w.String(app)) return Fail(ShortRead());
      PutString(k.wire, app);
    }
  } else if (algo == "ssh-ed25519" || algo == "sk-ssh-ed25519@openssh.com") {
    std::string_view pub;
    if (!w.String(pub)) return Fail(ShortRead());
    if (pub.size() != 32) {
      return Fail(Errorf("ssh: invalid size %d for Ed25519 public key", pub.size()));
    }
    PutString(k.wire, pub);
    if (algo != "ssh-ed25519") {
      std::string_view app;
      if (!w.String(app)) return Fail(ShortRead());
      PutString(k.wire, app);
    }
  } else {
    return Fail(Errorf("ssh: unknown key algorithm: %v", algo));
  }
  if (!w.empty()) return Fail(New("ssh: trailing junk in public key"));
  return k;
}

platform::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view in) {
  while (!in.empty()) {
    std::string_view line = in, rest;
    if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
      line = in.substr(0, nl);
      rest = in.substr(nl + 1);
    }
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimASCIISpace(line);
    if (line.empty() || line[0] == '#') {
      in = rest;
      continue;
    }
    size_t i = IndexBlank(line);
    if (i == std::string_view::npos) {
      in = rest;
      continue;
    }
    if (auto k = ParseKeyAndComment(line.substr(i))) {
      k->rest = std::string(rest);
      return k;
    }
    // No key type recognised: maybe an options field comes first.
    std::vector<std::string> options;
    bool inQuote = false;
    size_t optionStart = 0;
    size_t pos = 0;
    for (; pos < line.size(); ++pos) {
      char b = line[pos];
      bool isEnd = !inQuote && (b == ' ' || b == '\t');
      if ((b == ',' && !inQuote) || isEnd) {
        if (pos > optionStart) options.emplace_back(line.substr(optionStart, pos - optionStart));
        optionStart = pos + 1;
      }
      if (isEnd) break;
      if (b == '"' && (pos == 0 || line[pos - 1] != '\\')) inQuote = !inQuote;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) {  // only options, or an unmatched quote
      in = rest;
      continue;
    }
    std::string_view keyPart = line.substr(pos);
    i = IndexBlank(keyPart);
    if (i == std::string_view::npos) {
      in = rest;
      continue;
    }
    if (auto k = ParseKeyAndComment(keyPart.substr(i))) {
      k->options = std::move(options);
      k->rest = std::string(rest);
      return k;
    }
    in = rest;
  }
  return Fail(New("ssh: no key found"));
}

platform::Result<AuthorizedKey> ParseSSH2OrAuthorizedKey(std::string_view text) {
  std::string norm(TrimSpace(text));
  std::string unified;
  for (size_t i = 0; i < norm.size(); ++i) {
    if (norm[i] == '\r') {
      unified.push_back('\n');
      if (i + 1 < norm.size() && norm[i + 1] == '\n') ++i;
    } else {
      unified.push_back(norm[i]);
    }
  }
  auto lines = SplitString(unified, '\n');
  if (lines.size() == 1) return ParseAuthorizedKey(lines[0]);

  std::string body;
  bool continued = false;
  for (const auto& l : lines) {
    bool header = continued || l.find(':') != std::string::npos || l.find('-') != std::string::npos;
    if (header) {
      continued = !l.empty() && l.back() == '\\';
      continue;
    }
    continued = false;
    body += std::string(TrimASCIISpace(l));
  }
  auto raw = platform::Base64Decode(body);
  if (!raw) {
    return Fail(
        Errorf("detected SSH2 format, but contains invalid base64 content: %v", raw.error()));
  }
  auto key = ParseSSHPublicKey(*raw);
  if (!key) return Fail(Errorf("failed to parse public key from SSH2 format: %v", key.error()));
  std::string line =
      key->type + " " + platform::Base64Encode(key->wire) + " " + std::string(kSSH2ImportComment);
  return ParseAuthorizedKey(line);
}

platform::Result<PuttyKeyFile> ReadPuttyKeyFile(std::string_view text) {
  std::string unified;
  for (char c : text) {
    if (c != '\r') unified.push_back(c);
  }
  auto lines = SplitString(unified, '\n');
  size_t i = 0;
  auto field = [&](std::string_view name, std::string& value) -> bool {
    if (i >= lines.size()) return false;
    std::string_view l = lines[i];
    if (l.size() < name.size() + 2 || l.substr(0, name.size()) != name ||
        l.substr(name.size(), 2) != ": ") {
      return false;
    }
    value = std::string(l.substr(name.size() + 2));
    ++i;
    return true;
  };
  PuttyKeyFile f;
  std::string v;
  if (field("PuTTY-User-Key-File-2", v)) {
    f.version = 2;
  } else if (field("PuTTY-User-Key-File-3", v)) {
    f.version = 3;
  } else {
    return Fail(New("putty: not a PuTTY private key file (version 2 or 3)"));
  }
  f.algorithm = v;
  if (!field("Encryption", f.encryption)) return Fail(New("putty: missing Encryption field"));
  if (f.encryption != "none" && f.encryption != "aes256-cbc") {
    return Fail(Errorf("putty: unsupported encryption %q", f.encryption));
  }
  if (!field("Comment", f.comment)) return Fail(New("putty: missing Comment field"));
  if (!field("Public-Lines", v)) return Fail(New("putty: missing Public-Lines field"));
  int count = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), count);
  if (ec != std::errc() || p != v.data() + v.size() || count < 1 || count > 1024) {
    return Fail(Errorf("putty: invalid Public-Lines value %q", v));
  }
  if (i + count > lines.size()) return Fail(New("putty: truncated public lines"));
  std::string b64;
  for (int n = 0; n < count; ++n) b64 += std::string(TrimASCIISpace(lines[i++]));
  auto blob = platform::Base64Decode(b64);
  if (!blob) return Fail(platform::errors::Wrap(blob.error(), "putty: invalid public lines"));
  bool hasPrivate = false, hasMac = false;
  for (; i < lines.size(); ++i) {
    if (lines[i].rfind("Private-Lines: ", 0) == 0) hasPrivate = true;
    if (lines[i].rfind("Private-MAC: ", 0) == 0) hasMac = true;
  }
  if (!hasPrivate || !hasMac) return Fail(New("putty: missing private key section"));
  Wire w(*blob);
  std::string_view algo;
  if (!w.String(algo) || algo != f.algorithm) {
    return Fail(New("putty: the public key does not match the file's key type"));
  }
  f.publicBlob = std::move(*blob);
  return f;
}

}  // namespace kxshared::model
