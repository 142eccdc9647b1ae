#include "kx-shared/util/text.h"

#include <algorithm>

#include "quilla/ids.h"

namespace kxshared::util {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view Trim(std::string_view s, std::string_view blanks = " \t\r\n\v\f") {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// RFC 5322 atext; bytes above 0x7f (UTF-8) are accepted as well.
bool IsAtext(char c) {
  return IsAlnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A reader of one address, position by position.
class AddressReader {
 public:
  explicit AddressReader(std::string_view s) : s_(s) {}

  bool Address() {
    SkipCFWS();
    size_t start = i_;
    // addr-spec alone?
    if (AddrSpec() && (SkipCFWS(), Done())) return true;
    i_ = start;
    // [display-name] "<" addr-spec ">"
    while (!Done() && Peek() != '<') {
      if (!Word()) return false;
      SkipCFWS();
    }
    if (!Eat('<') || !AddrSpec() || !Eat('>')) return false;
    SkipCFWS();
    return Done();
  }

 private:
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void SkipCFWS() {
    for (;;) {
      while (!Done() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) ++i_;
      if (Peek() != '(') return;
      int depth = 0;
      while (!Done()) {
        char c = s_[i_++];
        if (c == '\\' && !Done()) {
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return;
    }
  }
  bool Atom() {
    size_t start = i_;
    while (!Done() && IsAtext(Peek())) ++i_;
    return i_ > start;
  }
  bool DotAtom() {
    if (!Atom()) return false;
    while (Peek() == '.') {
      ++i_;
      if (!Atom()) return false;
    }
    return true;
  }
  bool QuotedString() {
    if (!Eat('"')) return false;
    while (!Done()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (Done()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  bool Word() { return Peek() == '"' ? QuotedString() : Atom(); }
  bool DomainLiteral() {
    if (!Eat('[')) return false;
    while (!Done() && Peek() != ']' && Peek() != '[' && Peek() != '\\') ++i_;
    return Eat(']');
  }
  bool AddrSpec() {
    SkipCFWS();
    if (!(Peek() == '"' ? QuotedString() : DotAtom())) return false;
    SkipCFWS();
    if (!Eat('@')) return false;
    SkipCFWS();
    if (!(Peek() == '[' ? DomainLiteral() : DotAtom())) return false;
    SkipCFWS();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool Allowed(char c, int kind) {
  if (IsAlnum(c)) return true;
  switch (kind) {
    case kSanitizeName:
      return c == '_' || c == '-';
    case kSanitizeFileName:
      return c == '_' || c == '-' || c == '.';
    case kSanitizeText:
      return std::string_view("_/,.!~@#$%^&()+={};\"'[]-").find(c) != std::string_view::npos;
    default:
      return false;
  }
}

}  // namespace

bool IsHostname(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return IsAlnum(c) || c == '-' || c == '.'; });
}

bool IsValidSSH2SoftwareID(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return IsAlnum(c) || std::string_view("._{}%[]-").find(c) != std::string_view::npos;
  });
}

bool IsValidEmail(std::string_view text) { return AddressReader(text).Address(); }

bool IsStringInSlice(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    std::string_view part = Trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string SanitizeString(std::string_view text, std::string_view replacement, int kind) {
  if (kind != kSanitizeName && kind != kSanitizeFileName && kind != kSanitizeText) return "";
  std::string out;
  bool inRun = false;
  for (char c : text) {
    if (Allowed(c, kind)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.append(replacement);
      inRun = true;
    }
  }
  return out;
}

std::string LongUID() { return quilla::UID() + quilla::UID(); }

}  // namespace kxshared::util
