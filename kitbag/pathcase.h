// Path case, links and containment: the path rules on which the local-disk
// storage maps a user's virtual path onto a folder of the machine.
//
// - FoldPathCase / FoldPathWin32: the case-folded key of a path.
// - OnDiskSpellingLinks: the names of a relative path as stored on disk, and
//   whether any of them is a link.
// - IsPathInsideRoot: the containment test (whole elements).
// - ResolveLinks / ResolveLinksUnder: link resolution within a root, at most
//   40 links per call.
// - RelPath: a relative path computation that always finishes.
//
// Disk paths follow the native rules (POSIX on Linux, where a path compares
// case-sensitively); the lexical operations also take PathStyle::Windows
// (drive letters, UNC shares, case-insensitive comparison). The links these
// rules follow are symbolic links; Linux has no junctions.
//
// Thread-safety: nothing keeps state; all functions are safe for concurrent
// use. File-system answers are snapshots.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/oserror.h"
#include "kitbag/pathlex.h"
#include "platform/errors.h"

namespace kitbag {

using platform::Error;
using platform::Result;

inline constexpr int kMaxLinkHops = 40;

// The text upper-cased by the Unicode simple upper-case mapping; the key of
// every case-insensitive path comparison.
std::string FoldPathCase(std::string_view s);
// The text lower-cased by the Unicode simple lower-case mapping.
std::string FoldPathLower(std::string_view s);
// The folded key of a "/" virtual path: each element loses an
// alternate-stream suffix (from its first ":") and trailing dots and blanks
// (an element that would become empty stays as given), then the whole text
// is upper-cased.
std::string FoldPathWin32(std::string_view virtualPath);

struct SpelledPath {
  std::string path;  // the relative path with stored names
  bool linkFree = true;
};

// One stored entry as a directory search finds it.
struct StoredEntry {
  std::string name;  // the name as stored (may be empty: keep the given one)
  bool isLink = false;
};
// Looks up the entry at a full path: ErrNotExist (through any wrap) when it
// does not exist, another error on failure.
using EntryLookup = std::function<Result<StoredEntry>(const std::string& fullPath)>;

// The entry look-up on the local disk: an exact look-up without following a
// final link. With foldCase, a missing name is searched for in its folder
// without regard to case, so a case-sensitive disk answers as a
// case-insensitive volume does.
Result<StoredEntry> StoredEntryOnDisk(const std::string& fullPath, bool foldCase = false);

// The stored names of rel below root, and whether the walk met no link and
// never stopped early. A missing element and everything after it pass
// through unchanged.
Result<SpelledPath> OnDiskSpellingLinks(std::string_view root, std::string_view rel,
                                        bool foldCase = false);
// The element walk behind it, with the rules and the look-up passed in.
Result<SpelledPath> spellAndCheckElements(PathStyle style, std::string_view root,
                                          std::string_view rel, const EntryLookup& lookup);

// True when path is root or lies below it (whole elements). Windows rules
// compare without regard to case; "/" rules compare exactly.
bool IsPathInsideRoot(std::string_view root, std::string_view path, PathStyle style = kNativeStyle);

struct ResolvedPath {
  std::string path;
  bool inside = false;    // the result lies inside the root
  bool followed = false;  // a link was followed
};

// Called with the cleaned absolute target of each link; an error stops the
// resolution with that error.
using LinkCallback = std::function<Error(const std::string& target)>;

// The link test and reader a resolution uses.
struct LinkOps {
  // true for a link, false for anything else, ErrNotExist when missing.
  std::function<Result<bool>(const std::string& path)> isLink;
  std::function<Result<std::string>(const std::string& path)> readLink;
};
// The local disk's link test (lstat) and reader (readlink).
const LinkOps& DiskLinkOps();

// Resolves the links of rel below root. A link whose target lies outside
// the root ends the resolution with that target joined with the rest
// (inside false); one inside restarts from the root. A missing element ends
// it with the rest appended. rel must not climb above the root.
Result<ResolvedPath> ResolveLinksUnder(std::string_view root, std::string_view rel,
                                       const LinkCallback& cb = {});
// ResolveLinksUnder from the volume root of an absolute path.
Result<ResolvedPath> ResolveLinks(std::string_view path, const LinkCallback& cb = {});
// The walk behind ResolveLinksUnder, with the rules and link operations
// passed in.
Result<ResolvedPath> resolveLinksUnder(PathStyle style, std::string_view root, std::string_view rel,
                                       const LinkCallback& cb, const LinkOps& ops);

// The target relative to the base: "." for the same place, an error when the
// target cannot be made relative to the base (another volume, one rooted and
// one not, a base that climbs with "..").
Result<std::string> RelPath(std::string_view base, std::string_view target,
                            PathStyle style = kNativeStyle);
// Whether a literal relative-path computation would never finish for these
// two paths although they name the same place element by element.
bool relNeverReturns(PathStyle style, std::string_view base, std::string_view target);

// The elements of a relative path: cleaned, split, without empty and "."
// elements.
std::vector<std::string> splitPathElements(PathStyle style, std::string_view rel);

// True when the error is, or wraps, the system's invalid-name error (on
// Linux: a name too long, or one the file system cannot store).
bool IsInvalidName(const Error& err);

// The long-path form of a Windows path of 248 bytes or more ("\\?\" or
// "\\?\UNC\"); shorter paths and prefixed ones are returned unchanged.
// Linux paths need no prefix.
std::string LongPathPrefix(std::string_view path);

}  // namespace kitbag
