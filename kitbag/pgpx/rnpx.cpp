#include "kitbag/pgpx/rnpx.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/ascii.h"

namespace kitbag::pgpx::rnpx {

using platform::ErrEOF;
using platform::Fail;

std::string RnpError::Message() const {
  const char* s = rnp_result_to_string(code_);
  return platform::ToLowerASCII(std::string(s ? s : "unknown error"));
}

Error Err(rnp_result_t code) { return Error(std::make_shared<RnpError>(code)); }

rnp_result_t CodeOf(const Error& err) {
  if (auto* e = err.As<RnpError>()) return e->Code();
  return RNP_SUCCESS;
}

std::string Take(char* s) {
  std::string out = s ? std::string(s) : std::string();
  rnp_buffer_destroy(s);
  return out;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<Ffi> NewFfi() {
  rnp_ffi_t f = nullptr;
  if (auto st = Check(rnp_ffi_create(&f, "GPG", "GPG")); !st) return Fail(st.error());
  return Ffi(f);
}

Result<Input> MemoryInput(std::string_view data) {
  rnp_input_t in = nullptr;
  static const uint8_t kEmpty = 0;
  const uint8_t* p = data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data());
  if (auto st = Check(rnp_input_from_memory(&in, p, data.size(), false)); !st) {
    return Fail(st.error());
  }
  return Input(in);
}

InputBridge::InputBridge(Reader& r, std::string* tee, size_t teeLimit)
    : r_(r), tee_(tee), teeLimit_(teeLimit) {
  rnp_input_t in = nullptr;
  if (rnp_input_from_callback(&in, &InputBridge::ReadCb, nullptr, this) == RNP_SUCCESS) {
    in_.reset(in);
  }
}

bool InputBridge::ReadCb(void* ctx, void* buf, size_t len, size_t* read) {
  auto* self = static_cast<InputBridge*>(ctx);
  *read = 0;
  if (self->err_) return false;
  if (len == 0) return true;
  auto n = self->r_.Read(std::span<std::byte>(static_cast<std::byte*>(buf), len));
  if (!n) {
    if (n.error().Is(ErrEOF)) return true;
    self->err_ = n.error();
    return false;
  }
  *read = *n;
  self->read_ += *n;
  if (self->tee_ && self->tee_->size() < self->teeLimit_) {
    size_t take = std::min(*n, self->teeLimit_ - self->tee_->size());
    self->tee_->append(static_cast<const char*>(buf), take);
  }
  return true;
}

OutputBridge::OutputBridge(Writer& w) : w_(w) {
  rnp_output_t out = nullptr;
  if (rnp_output_to_callback(&out, &OutputBridge::WriteCb, nullptr, this) == RNP_SUCCESS) {
    out_.reset(out);
  }
}

bool OutputBridge::WriteCb(void* ctx, const void* buf, size_t len) {
  auto* self = static_cast<OutputBridge*>(ctx);
  if (self->err_) return false;
  if (len == 0) return true;
  auto n = self->w_.Write(std::span<const std::byte>(static_cast<const std::byte*>(buf), len));
  if (!n) {
    self->err_ = n.error();
    return false;
  }
  self->written_ += len;
  return true;
}

Result<std::string> Import(rnp_ffi_t ffi, std::string_view data) {
  auto in = MemoryInput(data);
  if (!in) return Fail(in.error());
  char* report = nullptr;
  auto st = Check(rnp_import_keys(ffi, in->get(),
                                  RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &report));
  std::string out = Take(report);
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> Export(rnp_key_handle_t key, uint32_t flags) {
  rnp_output_t out = nullptr;
  if (auto st = Check(rnp_output_to_memory(&out, 0)); !st) return Fail(st.error());
  Output owned(out);
  if (auto st = Check(rnp_key_export(key, out, flags)); !st) return Fail(st.error());
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (auto st = Check(rnp_output_memory_get_buf(out, &buf, &len, false)); !st) {
    return Fail(st.error());
  }
  std::string data(reinterpret_cast<const char*>(buf), len);
  if (flags & RNP_KEY_EXPORT_SECRET) rnp_buffer_clear(buf, len);
  return data;
}

KeyHandle Locate(rnp_ffi_t ffi, std::string_view fingerprintHex) {
  rnp_key_handle_t k = nullptr;
  std::string fp(fingerprintHex);
  if (rnp_locate_key(ffi, "fingerprint", fp.c_str(), &k) != RNP_SUCCESS) return nullptr;
  return KeyHandle(k);
}

KeyHandle LocateKeyID(rnp_ffi_t ffi, std::string_view keyIDHex) {
  rnp_key_handle_t k = nullptr;
  std::string id(keyIDHex);
  if (rnp_locate_key(ffi, "keyid", id.c_str(), &k) != RNP_SUCCESS) return nullptr;
  return KeyHandle(k);
}

std::string Fingerprint(rnp_key_handle_t key) {
  char* s = nullptr;
  if (rnp_key_get_fprint(key, &s) != RNP_SUCCESS) return {};
  return platform::ToUpperASCII(Take(s));
}

std::string KeyID(rnp_key_handle_t key) {
  char* s = nullptr;
  if (rnp_key_get_keyid(key, &s) != RNP_SUCCESS) return {};
  return platform::ToUpperASCII(Take(s));
}

bool Flag(rnp_result_t (*fn)(rnp_key_handle_t, bool*), rnp_key_handle_t key) {
  bool v = false;
  return fn(key, &v) == RNP_SUCCESS && v;
}

bool AllowsUsage(rnp_key_handle_t key, const char* usage) {
  bool v = false;
  return rnp_key_allows_usage(key, usage, &v) == RNP_SUCCESS && v;
}

std::string ProtectionType(rnp_key_handle_t key) {
  char* s = nullptr;
  if (rnp_key_get_protection_type(key, &s) != RNP_SUCCESS) return {};
  return Take(s);
}

uint32_t Creation(rnp_key_handle_t key) {
  uint32_t v = 0;
  if (rnp_key_get_creation(key, &v) != RNP_SUCCESS) return 0;
  return v;
}

uint64_t ValidTill(rnp_key_handle_t key) {
  uint64_t v = 0;
  if (rnp_key_valid_till64(key, &v) != RNP_SUCCESS) return 0;
  return v;
}

}  // namespace kitbag::pgpx::rnpx
