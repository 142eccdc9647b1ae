// KeyList: a set of texts (public keys, token identifiers) with a plain and
// a constant-time membership test.
//
// Thread-safety: safe for concurrent use (one read/write lock: queries share
// it, changes take it exclusively).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kitbag {

class KeyList {
 public:
  KeyList() = default;
  KeyList(const KeyList&) = delete;
  KeyList& operator=(const KeyList&) = delete;

  // Adds each text under one lock; duplicates collapse.
  void Add(const std::vector<std::string>& keys);
  // Replaces the whole set under one lock.
  void AtomicReset(const std::vector<std::string>& keys);
  void Clear();
  void Remove(const std::vector<std::string>& keys);
  bool IsEmpty() const;
  // A new list of all keys, in no particular order.
  std::vector<std::string> Keys() const;
  // Exact membership.
  bool Contains(std::string_view key) const;
  // Exact membership for secrets: the query's SHA-256 digest is compared in
  // constant time with the digest of every listed key, without early exit,
  // so the time taken grows with the number of keys but reveals nothing
  // about where or whether a match was found.
  bool ContainsConstantTime(std::string_view key) const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  void AddLocked(const std::string& key);

  mutable std::shared_mutex mu_;
  // Each key with its SHA-256 digest, computed once when it is added.
  std::unordered_map<std::string, Digest, Hash, std::equal_to<>> keys_;
};

// A new, empty list.
std::shared_ptr<KeyList> NewKeyList();

}  // namespace kitbag
