// The rotating file writer of log files.
//
// It writes to a file named after the path with its creation time inserted
// before the extension (logs/kx-wrk.jsonl -> logs/kx-wrk.2026-03-01T08-15-02.jsonl),
// keeps the plain path as a symbolic link to the current file, appends the
// header before any record of each new file, starts a new file when the size
// limit is exceeded or on Rotate, and after each opening hands the rotated
// files (oldest first) to the clean-up function on the writer's clean-up
// task. A file name that exists already (a second opening within one
// second) is continued.
//
// Thread-safety: writes, rotations and closing are serialised by the writer.
// The clean-up task is the writer's own: destroying the writer lets a
// listing already handed over finish, then joins the task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logweave/timefmt.h"
#include "logweave/writer.h"
#include "platform/unique_fd.h"

namespace logweave {

struct FileWriterOptions {
  std::string Path;  // the plain path: folder, name and extension
  uint32_t FileMode = 0644;
  int64_t MaxSize = 0;       // bytes; 0 never rotates by size
  int MaxBackups = 0;        // handed to the clean-up function
  bool LocalTime = false;    // the stamp in local time instead of UTC
  bool EnsureFolder = true;  // create the missing folders (0755) of the path
  // Called at every opening; its text goes before any record.
  std::function<std::string()> Header;
  // Called after every opening, on the writer's clean-up task, with the
  // plain path, MaxBackups and the rotated files of the folder, oldest
  // first. A listing still waiting when a newer one comes is replaced by it
  // (the newer listing holds every file the older one held). What it throws
  // is reported (platform::ReportCurrentException).
  std::function<void(const std::string& path, int backups, const std::vector<std::string>& files)>
      Cleaner;
};

// Creates every missing folder of dir, from the top down, each with exactly
// mode (the umask does not apply); folders that exist keep their mode. Fails
// with "mkdir <folder>: <reason>".
platform::Status MakeMissingFolders(const std::string& dir, uint32_t mode);

class RotatingFileWriter final : public Writer, public Closer {
 public:
  explicit RotatingFileWriter(FileWriterOptions opts);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Opens a file when none is open (a failure is returned; the next write
  // tries again), writes p, and rotates when the size limit is exceeded.
  platform::Result<size_t> Write(std::string_view p) override;
  // Starts a new file now.
  platform::Status Rotate();
  platform::Status Close() override;
  void SetHeader(std::function<std::string()> header);
  // The full path of the file being written; empty before the first opening.
  std::string CurrentFile() const;

  // Path with the stamp of t before the extension.
  static std::string StampedName(const std::string& path, SysTime t, bool local);

 private:
  platform::Status OpenLocked();
  void StartCleaner();
  void CleanLoop();

  FileWriterOptions opts_;
  mutable std::mutex mu_;
  platform::UniqueFd fd_;
  int64_t size_ = 0;
  std::string current_;

  // The clean-up task and the listing waiting for it.
  std::mutex cleanMu_;
  std::condition_variable cleanCv_;
  std::optional<std::vector<std::string>> cleanPending_;
  bool cleanStop_ = false;
  std::jthread cleaner_;
};

}  // namespace logweave
