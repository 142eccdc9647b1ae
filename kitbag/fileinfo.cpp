#include "kitbag/fileinfo.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace kitbag {

SysTime ToSysTime(const struct timespec& ts) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

FileMode ModeFromStat(uint32_t stMode) {
  FileMode m = stMode & ModePerm;
  switch (stMode & S_IFMT) {
    case S_IFDIR:
      m |= ModeDir;
      break;
    case S_IFLNK:
      m |= ModeSymlink;
      break;
    case S_IFIFO:
      m |= ModeNamedPipe;
      break;
    case S_IFSOCK:
      m |= ModeSocket;
      break;
    case S_IFCHR:
      m |= ModeDevice | ModeCharDevice;
      break;
    case S_IFBLK:
      m |= ModeDevice;
      break;
    default:
      break;
  }
  return m;
}

FileInfo FileInfoFromStat(std::string name, const struct stat& st) {
  StatSys sys;
  sys.dev = st.st_dev;
  sys.ino = st.st_ino;
  sys.nlink = st.st_nlink;
  sys.uid = st.st_uid;
  sys.gid = st.st_gid;
  sys.rawMode = st.st_mode;
  sys.atime = ToSysTime(st.st_atim);
  sys.ctime = ToSysTime(st.st_ctim);
  return FileInfo(std::move(name), st.st_size, ModeFromStat(st.st_mode), ToSysTime(st.st_mtim),
                  sys);
}

FileMode FindDataMode(uint32_t attrs, uint32_t tag, bool legacy) {
  FileMode m = (attrs & kAttrReadOnly) ? 0444 : 0666;
  bool dirAttr = (attrs & kAttrDirectory) != 0;
  bool reparse = (attrs & kAttrReparsePoint) != 0;
  if (!reparse) tag = 0;
  auto addDir = [&m] { m |= ModeDir | 0111; };
  if (!reparse) {
    if (dirAttr) addDir();
    return m;
  }
  switch (tag) {
    case kTagSymlink:
      m |= ModeSymlink;
      return m;
    case kTagMountPoint:
      m |= legacy ? ModeSymlink : ModeIrregular;
      return m;
    case kTagAfUnix:
      m |= ModeSocket;
      if (dirAttr) addDir();
      return m;
    case kTagDedup:
      if (dirAttr) addDir();
      return m;
    default:
      break;
  }
  if (legacy) {
    if (dirAttr)
      addDir();
    else
      m |= ModeIrregular;
    return m;
  }
  m |= ModeIrregular;
  if (!(tag & kTagNameSurrogate) && dirAttr) addDir();
  return m;
}

bool LegacyLinkRuleFrom(const std::string& compat, const std::string& buildDefault) {
  auto lookup = [](std::string_view list, std::optional<std::string>& out) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string_view item =
          list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      while (!item.empty() && isspace(static_cast<unsigned char>(item.front())))
        item.remove_prefix(1);
      while (!item.empty() && isspace(static_cast<unsigned char>(item.back())))
        item.remove_suffix(1);
      size_t eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == "legacylink")
        out = std::string(item.substr(eq + 1));
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  };
  std::optional<std::string> v;
  lookup(compat, v);
  if (!v) lookup(buildDefault, v);
  return v && *v == "0";
}

bool LegacyLinkRule() {
  static const bool legacy = [] {
    const char* env = std::getenv("KX_COMPAT");
    // The build records no default of its own.
    return LegacyLinkRuleFrom(env ? env : "", "");
  }();
  return legacy;
}

}  // namespace kitbag
