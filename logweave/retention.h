// Retention of rotated log files: after every rotation (and on
// SetRetention) the files of a log are ordered by the time their content
// starts, the oldest are removed until the count, total size and age limits
// hold, and, when asked, the remaining rotated files are compressed to
// ".gz" in the background.
//
// Order: a signed file's content starts at its chain line's time, and all
// files of one chain sort together, by their number in the chain, at the
// start of the chain's first file; other files sort by the time stamp in
// their name. Never removed or compressed (but counted): the file being
// written, the newest name, empty files, and the file the active signing
// writer is chaining into.
//
// Compression writes "<file>.gz.tmp" (gzip level 9, the file's permission
// bits, flushed to disk), renames it to "<file>.gz" and only then deletes
// the file; an existing archive whose gzip trailer records the file's size
// is taken as done.
//
// Thread-safety: the functions are safe for concurrent use on different
// logs; two clean-ups of one log may overlap (a file already gone counts
// as removed). An Archiver is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logweave/timefmt.h"
#include "platform/errors.h"

namespace logweave {

// The limits given to SetRetention.
struct Retention {
  int MaxFiles = 0;                   // rotated files kept besides the newest; negative counts as 0
  int64_t MaxTotalBytes = 0;          // 0 or less: no limit
  std::chrono::nanoseconds MaxAge{};  // 0 or less: no limit
};

// One candidate file of a log.
struct retentionEntry {
  std::string name;  // within the log folder
  int64_t size = 0;
  bool empty = false;  // no first line (or a ".gz" without a readable gzip header)
  bool isSigned = false;
  std::string chainID;
  uint64_t seq = 0;
  std::string start;  // the chain line's "time"

  // When the content starts (in local time or UTC); nullopt when neither
  // the chain line nor the name tells.
  std::optional<SysTime> began(bool local) const;
};

// Reads the first line (at most 64 KiB of content, through gzip for a name
// ending in ".gz") of dir/name.
retentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size);
// The text between the first `"key":"` and the next double quote; empty
// when the key is absent or the value not closed.
std::string rawField(std::string_view line, std::string_view key);
// The name's first time stamp (2026-03-01T08-15-02) as "2026-03-01 08:15:02";
// empty when there is none.
std::string nameTime(std::string_view name);

// What a clean-up run needs to know of its logger.
struct CleanupSettings {
  int maxFilesToKeep = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  // The active signing writer's chain id and file number, when signing.
  std::optional<std::pair<std::string, uint64_t>> signer;
};

// The clean-up of the log whose plain (link) path is basePath over the
// candidate files (full paths): removes what the limits ask for and returns
// the full paths to compress (empty unless gzipOnRotation), oldest first.
std::vector<std::string> CleanLogFiles(const std::string& basePath,
                                       const std::vector<std::string>& files,
                                       const CleanupSettings& s, SysTime now);

// The candidate files of a log in its folder (names starting with the
// logger's name and ".", ending in the extension or the extension and
// ".gz", other than the plain name), as full paths.
std::vector<std::string> ListLogFiles(const std::string& dir, const std::string& loggerName,
                                      const std::string& ext);

// Whether archivePath is a gzip file whose trailer records size mod 2^32.
bool archiveHolds(const std::string& archivePath, int64_t size);
// Compresses path into path + ".gz" and removes path (see the header
// comment); a failure leaves path as it was.
platform::Status archiveRotatedFile(const std::string& path);

// The background compression of one logger: paths handed over are
// compressed one at a time, in order, by a task of the archiver's own.
// Destroying the archiver lets the file in progress finish, leaves the rest
// for a later run, and joins the task.
class Archiver {
 public:
  Archiver() = default;
  ~Archiver();
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // Queues the paths (a path already queued is not queued twice).
  void Add(std::vector<std::string> paths);
  // Waits until every path queued so far was handled.
  void Wait();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::set<std::string> queued_;
  bool busy_ = false;
  bool stop_ = false;
  std::jthread task_;
};

}  // namespace logweave
