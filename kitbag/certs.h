// Trust material helpers: a self-signed server certificate for listeners
// without a configured one, a private certificate pool from PEM text, the
// check that a peer's certificate chains directly to that pool, and a
// tolerant reader of PKCS#1 RSA private keys that first rewrites the
// non-minimal DER some key writers produce.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/ipaddr.h"
#include "platform/tls.h"

namespace kitbag {

struct SelfSignedCert {
  std::string CertPEM;  // one "CERTIFICATE" block
  std::string KeyPEM;   // one private key block in the form asked for
};

// How the private key of a self-signed certificate is written.
enum class KeyPEMForm {
  SEC1,   // "EC PRIVATE KEY" (RFC 5915)
  PKCS8,  // "PRIVATE KEY" (RFC 5208)
};

// One attribute of a distinguished name: its short name as OpenSSL knows it
// ("C", "ST", "L", "street", "postalCode", "O", "CN", ...) and its value.
struct NameAttribute {
  std::string Type;
  std::string Value;
};

struct SelfSignedOptions {
  // Subject and issuer, attributes in this order.
  std::vector<NameAttribute> Subject;
  // Every value a PrintableString written exactly as given, empty values
  // too; otherwise UTF-8 strings within the lengths OpenSSL's attribute
  // table allows (an empty common name is refused).
  bool PrintableNames = false;
  // Subject alternative names: the DNS names, then the IP addresses, each
  // in the given order; none when both are empty.
  std::vector<std::string> DNSNames;
  std::vector<IPAddr> IPs;
  // Valid from this long before now until Validity after now.
  std::chrono::seconds Backdate{0};
  std::chrono::seconds Validity{0};
  KeyPEMForm KeyForm = KeyPEMForm::SEC1;
};

// A new ECDSA P-256 key and a certificate signed with it (ECDSA-SHA256) as
// opts describes; key usage digital signature and key encipherment;
// extended key usage server authentication only; not a CA; a random
// 128-bit serial number. Failures: "generate key: %w", "generate serial:
// %w", "create certificate: %w", "marshal key: %w".
platform::Result<SelfSignedCert> BuildSelfSignedCert(const SelfSignedOptions& opts);

// BuildSelfSignedCert with a subject and issuer of only the common name
// (UTF-8), valid from 5 minutes ago (clock differences) for `validity`, and
// the key as "EC PRIVATE KEY".
platform::Result<SelfSignedCert> GenerateSelfSignedCert(std::string_view commonName,
                                                        const std::vector<std::string>& dnsNames,
                                                        const std::vector<IPAddr>& ips,
                                                        std::chrono::seconds validity);

// A pool of every usable certificate in the PEM text (the system's roots
// are not included); other blocks are skipped. Fails with "certificate
// authority: the PEM input contains no usable certificate" when none is.
platform::Result<std::shared_ptr<platform::CertPool>> CertPoolFromPEM(std::string_view pem);

struct VerifiedPeer {
  platform::X509Ref Cert;  // set whenever the DER parsed, also with Err
  platform::Error Err;
};

// Checks a peer's certificate: it must be within its validity ("peer
// certificate is not valid yet or has expired") and chain to a certificate
// of the pool, which act as the only trust anchors (intermediates in the
// pool count), with no intermediates supplied, no host name and any
// extended key usage ("peer certificate was not issued by a known CA: %w").
// An unparsable certificate fails with "parse peer certificate: %w" and no
// certificate.
VerifiedPeer VerifyChainToCA(std::span<const uint8_t> der, const platform::CertPool& pool);

struct LenientRSAKey {
  platform::PKeyRef Key;
  std::string PEM;  // "RSA PRIVATE KEY" holding the strict DER; store this
};

// Reads the first PEM block (text around it and later blocks are ignored),
// which must be "RSA PRIVATE KEY" ("PEM block is %q, not an RSA PRIVATE
// KEY"), repairs its DER ("normalize the key encoding: %w"), parses and
// checks the key. "no PEM block found" when there is none.
platform::Result<LenientRSAKey> ParseRSAPrivateKeyPEMLenient(std::string_view pem);

// Rewrites a PKCS#1 RSAPrivateKey in strict DER without changing its
// values: minimal lengths everywhere and minimal two's-complement INTEGERs.
// Nested structures are copied unchanged.
platform::Result<std::vector<uint8_t>> NormalizePKCS1PrivateKeyDER(std::span<const uint8_t> der);

namespace detail {
struct DERElement {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;
};
// The front element of DER data; accepts long-form and zero-padded lengths.
// Errors, checked in this order: "truncated element", "multi octet tags are
// not supported", "indefinite length is not DER", "length is too long or
// truncated", "content is truncated".
platform::Result<DERElement> readDERElement(std::span<const uint8_t> data);
}  // namespace detail

}  // namespace kitbag
