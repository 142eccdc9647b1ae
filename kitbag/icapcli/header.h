// Header maps of ICAP and encapsulated HTTP messages: canonical header
// names mapped to their values in the order received.
//
// Names are put in the MIME canonical form (first letter and every letter
// after a hyphen upper case, the rest lower case); a name holding a byte
// that may not appear in a header name is kept as given. Every look-up
// canonicalises its argument the same way, so look-ups are
// case-insensitive and repeated names collect into one list.
//
// Thread-safety: a value type; concurrent reads are safe, writes need
// external synchronisation.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kitbag::icapcli {

// The canonical form of a header name (see the file comment).
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> entries) {
    for (auto& [k, v] : entries) Add(k, v);
  }

  // Appends value to the list of name.
  void Add(std::string_view name, std::string value);
  // The values of name in the order added; nullptr when absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  std::vector<std::string>* MutableValues(std::string_view name);
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }

  const Map& Entries() const { return m_; }
  bool Empty() const { return m_.empty(); }
  size_t Size() const { return m_.size(); }
  bool operator==(const Header&) const = default;

 private:
  Map m_;
};

}  // namespace kitbag::icapcli
