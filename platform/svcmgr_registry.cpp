// The registry of services: registrations, their removal, and the status
// of each service as its files in the state folder tell it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/svcmgr_manager.h"
#include "platform/svcmgr_store.h"

namespace platform::svcmgr {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr std::string_view kRegSuffix = ".svc.json";

Status CheckConfig(const Config& cfg) {
  if (cfg.CommandLine.empty() || cfg.CommandLine.front().empty() ||
      cfg.CommandLine.front().front() != '/') {
    return Fail(errors::Wrap(ErrInvalidArgument,
                             "service command line must start with an absolute program path"));
  }
  return Ok();
}

// The keys of the registrations in the state folder.
std::vector<std::string> RegisteredKeys(const std::string& dir) {
  std::vector<std::string> keys;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string f = e.path().filename().string();
    if (f.size() <= kRegSuffix.size() || !f.ends_with(kRegSuffix)) continue;
    keys.push_back(f.substr(0, f.size() - kRegSuffix.size()));
  }
  return keys;
}

// Applies change to the registration of an existing service that is not
// marked for deletion, under the state folder's lock.
Status ChangeRegistration(const std::string& dir, std::string_view name,
                          const std::function<void(RegRecord&)>& change) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  StateLock lock(dir);
  auto r = LoadReg(dir, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  if (r->deletePending) return Fail(ErrServiceMarkedForDelete);
  change(*r);
  return SaveReg(dir, key, *r);
}

}  // namespace

Manager::Manager(std::string dir) : dir_(std::move(dir)) {}
Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::Open(std::string stateDir) {
  if (stateDir.empty()) return Fail(errors::New("service manager: empty state folder"));
  std::error_code ec;
  fs::path p = fs::absolute(stateDir, ec);
  if (ec) return Fail(errors::Errorf("service manager: %s: %s", stateDir, ec.message()));
  if (!fs::is_directory(p, ec)) {
    fs::create_directories(p, ec);
    if (ec) return Fail(errors::Errorf("service manager: create %s: %s", p.string(), ec.message()));
    ::chmod(p.c_str(), 0750);  // narrows what the umask left; the folder works either way
  }
  std::string dir = p.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  UniqueFd lock(::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  if (!lock) return Fail(SysError("service manager: lock " + dir, errno));
  return std::unique_ptr<Manager>(new Manager(std::move(dir)));
}

std::string Manager::LogFile(std::string_view name) const { return PathsOf(dir_, KeyOf(name)).log; }

Status Manager::Create(std::string_view name, const Config& cfg) {
  if (!ValidName(name)) return Fail(ErrInvalidServiceName);
  if (auto st = CheckConfig(cfg); !st) return st;
  std::string key = KeyOf(name);
  StateLock lock(dir_);
  if (LoadReg(dir_, key)) {
    // A service marked for deletion goes away once it has stopped.
    auto q = QueryLocked(key);
    if (q || !q.error().Is(ErrServiceDoesNotExist)) return Fail(ErrServiceExists);
  }
  RegRecord r;
  r.name = std::string(name);
  r.cfg = cfg;
  Paths p = PathsOf(dir_, key);
  ::unlink(p.pid.c_str());
  ::unlink(p.status.c_str());
  return SaveReg(dir_, key, r);
}

Result<Config> Manager::QueryConfig(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  StateLock lock(dir_);
  if (auto q = QueryLocked(key); !q) return Fail(q.error());
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  return r->cfg;
}

Status Manager::UpdateConfig(std::string_view name, const Config& cfg) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  if (auto st = CheckConfig(cfg); !st) return st;
  return ChangeRegistration(dir_, name, [&](RegRecord& r) { r.cfg = cfg; });
}

Status Manager::SetRecovery(std::string_view name, const Recovery& rec) {
  return ChangeRegistration(dir_, name, [&](RegRecord& r) { r.recovery = rec; });
}

Result<Recovery> Manager::QueryRecovery(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  StateLock lock(dir_);
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  return r->recovery;
}

std::vector<std::string> Manager::List() {
  std::vector<std::string> names;
  StateLock lock(dir_);
  for (const std::string& key : RegisteredKeys(dir_)) {
    if (auto q = QueryLocked(key); !q) continue;  // settles finished deletions
    if (auto r = LoadReg(dir_, key)) names.push_back(r->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status Manager::Delete(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  StateLock lock(dir_);
  auto q = QueryLocked(key);
  if (!q) return Fail(q.error());
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  if (r->deletePending) return Fail(ErrServiceMarkedForDelete);
  if (q->CurrentState == State::Stopped) {
    RemoveServiceFiles(dir_, key);
    return Ok();
  }
  r->deletePending = true;
  return SaveReg(dir_, key, *r);
}

Result<ServiceStatus> Manager::QueryLocked(const std::string& key) {
  auto reg = LoadReg(dir_, key);
  if (!reg) return Fail(ErrServiceDoesNotExist);
  Paths p = PathsOf(dir_, key);
  ServiceStatus st;
  std::optional<PidRecord> rec = LoadPidRecord(p.pid);
  std::optional<ServiceStatus> reported;
  if (auto s = LoadStatus(p.status)) reported = s->status;
  if (rec && RecordAlive(*rec)) {
    if (reported && reported->ProcessId == rec->pid) {
      st = *reported;
    } else {
      st.CurrentState = State::StartPending;  // has not reported yet
    }
    st.ProcessId = rec->pid;
    if (st.CurrentState == State::Stopped) st.ProcessId = 0;
  } else {
    if (rec) {
      // The process is gone: settle what it left behind.
      ServiceStatus last;
      if (reported && reported->ProcessId == rec->pid && reported->CurrentState == State::Stopped) {
        last = *reported;
      } else {
        last.Win32ExitCode = kExitProcessAborted;
      }
      last.CurrentState = State::Stopped;
      last.Accepts = 0;
      last.ProcessId = rec->pid;
      // The pid record goes only once the final status is written, so a
      // failed write leaves this to be settled again by the next look-up.
      if (SaveStatus(p.status, {last, 0})) ::unlink(p.pid.c_str());
      reported = last;
    }
    if (reported) {
      st.Win32ExitCode = reported->Win32ExitCode;
      st.ServiceSpecificExitCode = reported->ServiceSpecificExitCode;
    }
    st.CurrentState = State::Stopped;
    st.Accepts = 0;
    st.ProcessId = 0;
  }
  if (reg->deletePending && st.CurrentState == State::Stopped) {
    RemoveServiceFiles(dir_, key);
    return Fail(ErrServiceDoesNotExist);
  }
  return st;
}

Result<ServiceStatus> Manager::Query(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  StateLock lock(dir_);
  return QueryLocked(KeyOf(name));
}

Result<std::vector<std::string>> Manager::RunningDependents(const std::string& key) {
  std::vector<std::string> out;
  for (const std::string& other : RegisteredKeys(dir_)) {
    if (other == key) continue;
    auto r = LoadReg(dir_, other);
    if (!r) continue;
    bool depends = std::any_of(r->cfg.Dependencies.begin(), r->cfg.Dependencies.end(),
                               [&](const std::string& d) { return KeyOf(d) == key; });
    if (!depends) continue;
    auto q = QueryLocked(other);
    if (q && q->CurrentState != State::Stopped) out.push_back(r->name);
  }
  return out;
}

}  // namespace platform::svcmgr
