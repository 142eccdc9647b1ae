// Lexical path operations under two sets of rules: "/" paths (the virtual
// paths of users, and disk paths on Linux) and Windows paths (drive letters,
// UNC shares, device prefixes, both separators). Nothing here touches the
// file system.
//
// The native rules are those of the machine the program runs on (POSIX on
// Linux); storage code calls the native forms, and the Windows forms are kept
// for paths that arrive in Windows notation and for their tests.
//
// Thread-safety: all functions are pure and safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kitbag {

enum class PathStyle { Posix, Windows };

inline constexpr PathStyle kNativeStyle = PathStyle::Posix;

namespace lexpath {

char Separator(PathStyle s);
bool IsSeparator(PathStyle s, char c);
// The volume name: "C:", "\\host\share", "\\.\device"; empty under "/" rules.
std::string_view VolumeName(PathStyle s, std::string_view p);
bool IsAbs(PathStyle s, std::string_view p);
// The shortest equivalent path: repeated separators collapsed, "." elements
// dropped, ".." resolved against the element before it (never above the
// root), no trailing separator except for a root; "." for an empty result.
std::string Clean(PathStyle s, std::string_view p);
// Joins the non-empty elements with the separator and cleans the result;
// empty when all are empty.
std::string Join(PathStyle s, const std::vector<std::string_view>& elems);
inline std::string Join(PathStyle s, std::string_view a, std::string_view b) {
  return Join(s, std::vector<std::string_view>{a, b});
}
// Everything up to the last separator, cleaned ("." when there is none).
std::string Dir(PathStyle s, std::string_view p);
// The last element, trailing separators ignored; "." for empty, the
// separator for a root.
std::string Base(PathStyle s, std::string_view p);
// (directory part with its trailing separator, last element).
std::pair<std::string, std::string> Split(PathStyle s, std::string_view p);

}  // namespace lexpath

// "/" paths (the virtual paths of users): Clean, Join, Dir and Base under the
// "/" rules.
namespace slashpath {
inline std::string Clean(std::string_view p) { return lexpath::Clean(PathStyle::Posix, p); }
inline std::string Join(std::string_view a, std::string_view b) {
  return lexpath::Join(PathStyle::Posix, a, b);
}
inline std::string Dir(std::string_view p) { return lexpath::Dir(PathStyle::Posix, p); }
inline std::string Base(std::string_view p) { return lexpath::Base(PathStyle::Posix, p); }
}  // namespace slashpath

// Disk paths under the native rules.
namespace diskpath {
inline char Separator() { return lexpath::Separator(kNativeStyle); }
inline std::string Clean(std::string_view p) { return lexpath::Clean(kNativeStyle, p); }
inline std::string Join(std::string_view a, std::string_view b) {
  return lexpath::Join(kNativeStyle, a, b);
}
inline std::string Dir(std::string_view p) { return lexpath::Dir(kNativeStyle, p); }
inline std::string Base(std::string_view p) { return lexpath::Base(kNativeStyle, p); }
inline bool IsAbs(std::string_view p) { return lexpath::IsAbs(kNativeStyle, p); }
inline std::string_view VolumeName(std::string_view p) {
  return lexpath::VolumeName(kNativeStyle, p);
}
}  // namespace diskpath

}  // namespace kitbag
