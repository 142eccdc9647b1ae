// The thin layer over librnp that the rest of the package uses: owning
// handles, the library's result codes as errors, streams bridged to our
// readers and writers, and key import and export.
//
// Thread-safety: an FFI object and everything made from it belong to one
// thread at a time; separate FFI objects are independent.
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kitbag/pgpx/io.h"

namespace kitbag::pgpx::rnpx {

// A failed librnp call: its result code and the library's description in
// lower case ("bad password", "no suitable key").
class RnpError : public platform::ErrorNode {
 public:
  explicit RnpError(rnp_result_t code) : code_(code) {}
  std::string Message() const override;
  rnp_result_t Code() const { return code_; }

 private:
  rnp_result_t code_;
};
Error Err(rnp_result_t code);
// The librnp code inside err, or RNP_SUCCESS when err holds none.
rnp_result_t CodeOf(const Error& err);
inline Status Check(rnp_result_t code) {
  if (code == RNP_SUCCESS) return platform::Ok();
  return platform::Fail(Err(code));
}

struct FfiDeleter {
  void operator()(rnp_ffi_st* p) const { rnp_ffi_destroy(p); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_st* p) const { rnp_key_handle_destroy(p); }
};
struct InputDeleter {
  void operator()(rnp_input_st* p) const { rnp_input_destroy(p); }
};
struct OutputDeleter {
  void operator()(rnp_output_st* p) const { rnp_output_destroy(p); }
};
struct SigDeleter {
  void operator()(rnp_signature_handle_st* p) const { rnp_signature_handle_destroy(p); }
};
struct EncryptOpDeleter {
  void operator()(rnp_op_encrypt_st* p) const { rnp_op_encrypt_destroy(p); }
};
struct VerifyOpDeleter {
  void operator()(rnp_op_verify_st* p) const { rnp_op_verify_destroy(p); }
};
struct SignOpDeleter {
  void operator()(rnp_op_sign_st* p) const { rnp_op_sign_destroy(p); }
};
struct GenerateOpDeleter {
  void operator()(rnp_op_generate_st* p) const { rnp_op_generate_destroy(p); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using EncryptOp = std::unique_ptr<rnp_op_encrypt_st, EncryptOpDeleter>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, VerifyOpDeleter>;
using SignOp = std::unique_ptr<rnp_op_sign_st, SignOpDeleter>;
using GenerateOp = std::unique_ptr<rnp_op_generate_st, GenerateOpDeleter>;
using KeyHandle = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;
using SigHandle = std::unique_ptr<rnp_signature_handle_st, SigDeleter>;

// A library-owned string, copied out and freed. Null gives "".
std::string Take(char* s);

Result<Ffi> NewFfi();

// A memory input that reads data in place; data must outlive the input.
Result<Input> MemoryInput(std::string_view data);

// Bridges a Reader into a librnp input. The first error of the reader is
// kept (the library only learns that reading failed). The optional tee
// receives the first teeLimit bytes read.
class InputBridge {
 public:
  explicit InputBridge(Reader& r, std::string* tee = nullptr, size_t teeLimit = 0);
  rnp_input_t Get() const { return in_.get(); }
  bool Ok() const { return in_ != nullptr; }
  const Error& ReadError() const { return err_; }
  uint64_t BytesRead() const { return read_; }

 private:
  static bool ReadCb(void* ctx, void* buf, size_t len, size_t* read);
  Reader& r_;
  std::string* tee_;
  size_t teeLimit_;
  Input in_;
  Error err_;
  uint64_t read_ = 0;
};

// Bridges a Writer into a librnp output; keeps the writer's first error and
// counts what was written.
class OutputBridge {
 public:
  explicit OutputBridge(Writer& w);
  rnp_output_t Get() const { return out_.get(); }
  bool Ok() const { return out_ != nullptr; }
  const Error& WriteError() const { return err_; }
  uint64_t BytesWritten() const { return written_; }

 private:
  static bool WriteCb(void* ctx, const void* buf, size_t len);
  Writer& w_;
  Output out_;
  Error err_;
  uint64_t written_ = 0;
};

// Imports public and secret keys from binary or armoured data; the
// library's JSON report of what was imported.
Result<std::string> Import(rnp_ffi_t ffi, std::string_view data);
// Exports a key (binary); flags as rnp_key_export's.
Result<std::string> Export(rnp_key_handle_t key, uint32_t flags);
// The key with the given fingerprint (upper or lower hexadecimal), or none.
KeyHandle Locate(rnp_ffi_t ffi, std::string_view fingerprintHex);
KeyHandle LocateKeyID(rnp_ffi_t ffi, std::string_view keyIDHex);

// Small queries that cannot fail on a valid handle; failures read as false,
// zero or empty.
std::string Fingerprint(rnp_key_handle_t key);
std::string KeyID(rnp_key_handle_t key);
bool Flag(rnp_result_t (*fn)(rnp_key_handle_t, bool*), rnp_key_handle_t key);
bool AllowsUsage(rnp_key_handle_t key, const char* usage);
std::string ProtectionType(rnp_key_handle_t key);
uint32_t Creation(rnp_key_handle_t key);
// Until when the key is valid: 0 never, UINT64_MAX forever.
uint64_t ValidTill(rnp_key_handle_t key);

// Overwrites a string holding secret bytes before it is released.
void Wipe(std::string& s);

}  // namespace kitbag::pgpx::rnpx
