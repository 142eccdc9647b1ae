// The file-information record shared by the directory listing, the tree walk
// and the storage library: name, size, mode word, modification time and the
// platform's own record.
//
// Mode word: the nine permission bits plus type flags. Links and junctions
// never carry the directory flag, so nothing that descends by the directory
// flag follows them.
//
// Thread-safety: a FileInfo is a plain value; copies are independent.
#pragma once

#include <sys/stat.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <string>

namespace kitbag {

using FileMode = uint32_t;

inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeAppend = 1u << 30;
inline constexpr FileMode ModeExclusive = 1u << 29;
inline constexpr FileMode ModeTemporary = 1u << 28;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeIrregular = 1u << 19;
// Union of the type flags: 0x8F280000.
inline constexpr FileMode ModeType = ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket |
                                     ModeDevice | ModeCharDevice | ModeIrregular;
inline constexpr FileMode ModePerm = 0777;

using SysTime = std::chrono::system_clock::time_point;

// The platform record of an entry on Linux: its identity and the raw
// status fields that the listing and the tree walk read from stat. A zero
// record is the "empty" record.
struct StatSys {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t rawMode = 0;
  SysTime atime{};
  SysTime ctime{};
};

class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, int64_t size, FileMode mode, SysTime modTime, std::any sys = {})
      : name_(std::move(name)), size_(size), mode_(mode), modTime_(modTime), sys_(std::move(sys)) {}

  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  FileMode Mode() const { return mode_; }
  SysTime ModTime() const { return modTime_; }
  bool IsDir() const { return (mode_ & ModeDir) != 0; }
  bool IsRegular() const { return (mode_ & ModeType) == 0; }
  const std::any& Sys() const { return sys_; }
  // The Linux record when the entry came from the file system, else nullptr.
  const StatSys* Stat() const { return std::any_cast<StatSys>(&sys_); }

  void SetName(std::string n) { name_ = std::move(n); }
  void SetSize(int64_t s) { size_ = s; }
  void SetMode(FileMode m) { mode_ = m; }
  void SetModTime(SysTime t) { modTime_ = t; }

 private:
  std::string name_;
  int64_t size_ = 0;
  FileMode mode_ = 0;
  SysTime modTime_{};
  std::any sys_;
};

// The mode word of a Linux status record the way Linux programs see it:
// permission bits, and directory, link, pipe, socket or device flags.
FileMode ModeFromStat(uint32_t stMode);
// File information from a status record under the given name.
FileInfo FileInfoFromStat(std::string name, const struct stat& st);
SysTime ToSysTime(const struct timespec& ts);

// Windows attribute bits and reparse tags used by the listing's mode rule.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrReparsePoint = 0x400;
inline constexpr uint32_t kTagSymlink = 0xA000000C;
inline constexpr uint32_t kTagMountPoint = 0xA0000003;
inline constexpr uint32_t kTagAfUnix = 0x80000023;
inline constexpr uint32_t kTagDedup = 0x80000013;
inline constexpr uint32_t kTagNameSurrogate = 0x20000000;

// The mode word of a directory entry from its Windows attributes and reparse
// tag, under the current rule or the legacy link rule (junctions read as
// links). Used for entries described in Windows terms; the Linux listing maps
// its entries onto it.
FileMode FindDataMode(uint32_t attrs, uint32_t tag, bool legacyLinkRule);

// Whether the process uses the legacy link rule: decided once from
// KX_COMPAT (comma-separated key=value items; "legacylink=0" selects it).
bool LegacyLinkRule();
// The decision for a given compatibility text (exposed for tests).
bool LegacyLinkRuleFrom(const std::string& compat, const std::string& buildDefault);

}  // namespace kitbag
