// Reading every certificate of a PEM bundle.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/tls.h"

namespace logweave::syshelp {

// The "CERTIFICATE" blocks of pem, parsed, in input order; blocks of other
// types and text around blocks are skipped. Fails with "parse certificate:
// %w" at the first certificate that does not parse, and with "certificate
// bundle: the PEM input contains no usable certificate" when there is none.
platform::Result<std::vector<platform::X509Ref>> ParsePEMCertificates(std::string_view pem);

}  // namespace logweave::syshelp
