#include "logweave/syshelp/versions.h"

#include <charconv>

namespace logweave::syshelp {
namespace {

const platform::Error ErrInvalidSemVer = platform::Error::Sentinel("invalid semantic version");
const platform::Error ErrSegmentStartsZero =
    platform::Error::Sentinel("version segment starts with 0");
const platform::Error ErrVersionsRequired =
    platform::Error::Sentinel("both versions are required to compare them");

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return !s.empty();
}

// A run of digits at s[i] as a number; false when none or it overflows.
bool Number(std::string_view s, size_t& i, uint64_t* out) {
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == start) return false;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, *out);
  return ec == std::errc() && p == s.data() + i;
}

// Dot-separated identifiers at s[i] up to `stop` (or the end).
bool Identifiers(std::string_view s, size_t& i, char stop, std::vector<std::string>* out) {
  for (;;) {
    size_t start = i;
    while (i < s.size() && IsIdentChar(s[i])) ++i;
    if (i == start) return false;
    out->emplace_back(s.substr(start, i - start));
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return i == s.size() || s[i] == stop;
  }
}

// Numeric identifiers compare by value: longer digit strings (without
// leading zeros) are larger.
int CompareNumeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ComparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c;
    if (an && bn) {
      c = CompareNumeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a[i].compare(b[i]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

platform::Result<SemVersion> ParseSemVersion(std::string_view s) {
  SemVersion v;
  size_t i = 0;
  if (i < s.size() && s[i] == 'v') ++i;
  if (!Number(s, i, &v.Major)) return platform::Fail(ErrInvalidSemVer);
  for (uint64_t* part : {&v.Minor, &v.Patch}) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!Number(s, i, part)) return platform::Fail(ErrInvalidSemVer);
    }
  }
  if (i < s.size() && s[i] == '-') {
    ++i;
    if (!Identifiers(s, i, '+', &v.PreRelease)) return platform::Fail(ErrInvalidSemVer);
    for (const auto& id : v.PreRelease) {
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') {
        return platform::Fail(ErrSegmentStartsZero);
      }
    }
  }
  if (i < s.size() && s[i] == '+') {
    ++i;
    std::vector<std::string> build;
    size_t start = i;
    if (!Identifiers(s, i, '\0', &build) || i != s.size()) return platform::Fail(ErrInvalidSemVer);
    v.Build = std::string(s.substr(start));
  }
  if (i != s.size()) return platform::Fail(ErrInvalidSemVer);
  return v;
}

int CompareSemVersions(const SemVersion& a, const SemVersion& b) {
  for (auto [x, y] : {std::pair{a.Major, b.Major}, {a.Minor, b.Minor}, {a.Patch, b.Patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePre(a.PreRelease, b.PreRelease);
}

platform::Result<bool> VersionLess(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return platform::Fail(ErrVersionsRequired);
  auto va = ParseSemVersion(a);
  if (!va) return platform::Fail(platform::errors::Errorf("parse version %q: %w", a, va.error()));
  auto vb = ParseSemVersion(b);
  if (!vb) return platform::Fail(platform::errors::Errorf("parse version %q: %w", b, vb.error()));
  return CompareSemVersions(*va, *vb) < 0;
}

bool CompareVersions(std::string_view version, std::string_view op, std::string_view reference) {
  if (version.empty() || op.empty() || reference.empty()) return false;
  // The constraint text: operator, optional blanks, version.
  std::string constraint(op);
  constraint += reference;
  std::string_view c = constraint;
  static constexpr std::string_view kOps[] = {">=", "=>", "<=", "=<", "!=", "==", ">", "<", "="};
  std::string_view found;
  for (std::string_view o : kOps) {
    if (c.starts_with(o)) {
      found = o;
      break;
    }
  }
  if (found.empty()) return false;
  c.remove_prefix(found.size());
  while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
  auto ref = ParseSemVersion(c);
  if (!ref) return false;
  auto v = ParseSemVersion(version);
  if (!v) return false;
  const int cmp = CompareSemVersions(*v, *ref);
  const bool ordering = found != "=" && found != "==" && found != "!=";
  if (ordering && !v->PreRelease.empty() && ref->PreRelease.empty()) return false;
  if (found == ">") return cmp > 0;
  if (found == ">=" || found == "=>") return cmp >= 0;
  if (found == "<") return cmp < 0;
  if (found == "<=" || found == "=<") return cmp <= 0;
  if (found == "!=") return cmp != 0;
  return cmp == 0;
}

}  // namespace logweave::syshelp
