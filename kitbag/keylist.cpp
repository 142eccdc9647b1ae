#include "kitbag/keylist.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <mutex>

namespace kitbag {

std::shared_ptr<KeyList> NewKeyList() { return std::make_shared<KeyList>(); }

void KeyList::AddLocked(const std::string& key) {
  auto [it, inserted] = keys_.try_emplace(key);
  if (inserted) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), it->second.data());
  }
}

void KeyList::Add(const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  for (const std::string& k : keys) AddLocked(k);
}

void KeyList::AtomicReset(const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  keys_.clear();
  for (const std::string& k : keys) AddLocked(k);
}

void KeyList::Clear() {
  std::unique_lock lock(mu_);
  keys_.clear();
}

void KeyList::Remove(const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  for (const std::string& k : keys) keys_.erase(k);
}

bool KeyList::IsEmpty() const {
  std::shared_lock lock(mu_);
  return keys_.empty();
}

std::vector<std::string> KeyList::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const auto& [k, d] : keys_) out.push_back(k);
  return out;
}

bool KeyList::Contains(std::string_view key) const {
  std::shared_lock lock(mu_);
  return keys_.find(key) != keys_.end();
}

bool KeyList::ContainsConstantTime(std::string_view key) const {
  Digest want;
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), want.data());
  int found = 0;
  std::shared_lock lock(mu_);
  for (const auto& [k, d] : keys_) {
    found |= CRYPTO_memcmp(d.data(), want.data(), want.size()) == 0;
  }
  return found != 0;
}

}  // namespace kitbag
