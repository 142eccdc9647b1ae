#include "kx-shared/model/validation_rules.h"

#include "kitbag/ipaddr.h"

namespace kxshared::model {

std::string NotEmptyMessage(std::string_view title) {
  return std::string(title) + " can't be empty";
}
std::string MustBeEmptyMessage(std::string_view title) {
  return std::string(title) + " must be empty";
}
std::string NotValidMessage(std::string_view title) { return std::string(title) + " is not valid"; }
std::string EqualToMessage(std::string_view title, std::string_view expected) {
  return std::string(title) + " must be equal to \"" + std::string(expected) + "\"";
}

std::string HumanizeKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i == 0) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(' ');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validateEmptyOrIPAddr(std::string_view text) {
  return text.empty() || kitbag::IPAddr::Parse(text).has_value();
}

}  // namespace kxshared::model
