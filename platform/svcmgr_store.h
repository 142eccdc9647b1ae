// The service manager's state folder: where each service's files lie, the
// JSON forms of the records kept there, the lock that orders changes, and
// how a recorded process is recognised. Used by the manager and by the
// dispatcher of a service process; not for other callers.
//
// Files per service, under its lower-case name <key>: "<key>.svc.json"
// (registration), "<key>.pid" (the running process), "<key>.status.json"
// (the state the process last reported, with the count of control
// requests its handler has taken as "acked"), "<key>.log" (its output).
//
// A record that cannot be read (missing, not JSON, members of the wrong
// type) reads as absent.
//
// Thread-safety: pure functions over files; StateLock orders changes
// between threads and processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/svcmgr_types.h"
#include "platform/unique_fd.h"

namespace platform::svcmgr::detail {

// The environment through which a service process finds its service.
inline constexpr const char* kEnvService = "KX_SVCMGR_SERVICE";
inline constexpr const char* kEnvDir = "KX_SVCMGR_DIR";

// "<what>: <reason>" for a failed system call.
Error SysError(std::string_view what, int err);

// A service name is 1..256 bytes without "/", "\" or control characters
// and does not start with ".".
bool ValidName(std::string_view name);
// The key of a name: names compare without regard to ASCII case.
std::string KeyOf(std::string_view name);

struct Paths {
  std::string reg, pid, status, log;
};
Paths PathsOf(const std::string& dir, const std::string& key);

// An exclusive lock on the state folder, held for one change or look-up.
class StateLock {
 public:
  explicit StateLock(const std::string& dir);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  UniqueFd fd_;  // closing releases the lock
};

// A registration as stored.
struct RegRecord {
  std::string name;  // as registered
  Config cfg;
  Recovery recovery;
  bool deletePending = false;
};
std::optional<RegRecord> LoadReg(const std::string& dir, const std::string& key);
Status SaveReg(const std::string& dir, const std::string& key, const RegRecord& r);
// Removes the registration, pid record and status (the log stays).
void RemoveServiceFiles(const std::string& dir, const std::string& key);

// The process recorded for a running service.
struct PidRecord {
  pid_t pid = 0;
  std::string startTime;  // clock ticks after boot, as /proc/<pid>/stat prints it
  std::string bootId;
  std::vector<std::string> args;
};
std::optional<PidRecord> LoadPidRecord(const std::string& path);
Status SavePidRecord(const std::string& path, const PidRecord& r);

// A reported status and the count of requests the handler has taken.
struct StatusRecord {
  ServiceStatus status;
  uint64_t acked = 0;
};
std::optional<StatusRecord> LoadStatus(const std::string& path);
Status SaveStatus(const std::string& path, const StatusRecord& r);

// The boot id of the running system.
std::string BootId();
// What /proc tells of a process: its state letter and its start time as a
// PidRecord holds it.
struct ProcInfo {
  char state = '?';
  std::string startTime;
};
std::optional<ProcInfo> ReadProc(pid_t pid);
// True when the recorded process still runs: same pid, same start time,
// same boot, and not a zombie.
bool RecordAlive(const PidRecord& r);

}  // namespace platform::svcmgr::detail
