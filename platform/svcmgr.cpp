#include "platform/svcmgr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/context.h"

extern char** environ;

namespace platform::svcmgr {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kEnvService = "KX_SVCMGR_SERVICE";
constexpr const char* kEnvDir = "KX_SVCMGR_DIR";
constexpr auto kDependencyWait = std::chrono::seconds(30);
constexpr auto kKillWait = std::chrono::seconds(5);
constexpr auto kControlWait = std::chrono::seconds(30);
constexpr int kMaxDependencyDepth = 16;

Error SysError(std::string_view what, int err) {
  return errors::Errorf("%s: %s", what, std::strerror(err));
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string KeyOf(std::string_view name) {
  std::string k(name);
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

std::string ReadFileText(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (exists) *exists = false;
    return {};
  }
  if (exists) *exists = true;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file whole through a temporary name and a rename, so readers
// never see half a record.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                    std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("write " + path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(SysError("write " + path, e));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("write " + path, e));
  }
  return Ok();
}

std::optional<json> ReadJson(const std::string& path) {
  bool exists = false;
  std::string text = ReadFileText(path, &exists);
  if (!exists) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string BootId() {
  std::string id = ReadFileText("/proc/sys/kernel/random/boot_id", nullptr);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

struct ProcInfo {
  char state = '?';
  std::string startTime;  // clock ticks after boot, as the kernel prints it
};

std::optional<ProcInfo> ReadProc(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  bool exists = false;
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat", &exists);
  if (!exists) return std::nullopt;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  // Fields after the command name start at field 3 (state); the start time
  // is field 22.
  if (fields.size() < 20) return std::nullopt;
  ProcInfo info;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  info.startTime = fields[19];
  return info;
}

// The process recorded for a running service.
struct PidRecord {
  pid_t pid = 0;
  std::string startTime;
  std::string bootId;
  std::vector<std::string> args;
};

json ToJson(const PidRecord& r) {
  return json{{"pid", r.pid}, {"startTime", r.startTime}, {"bootId", r.bootId}, {"args", r.args}};
}

std::optional<PidRecord> PidRecordFromJson(const json& j) {
  PidRecord r;
  try {
    r.pid = j.at("pid").get<pid_t>();
    r.startTime = j.at("startTime").get<std::string>();
    r.bootId = j.at("bootId").get<std::string>();
    if (j.contains("args")) r.args = j.at("args").get<std::vector<std::string>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

// True when the recorded process still runs: same pid, same start time,
// same boot, and not a zombie.
bool RecordAlive(const PidRecord& r) {
  auto info = ReadProc(r.pid);
  if (!info || info->state == 'Z' || info->state == 'X') return false;
  return info->startTime == r.startTime && r.bootId == BootId();
}

json ToJson(const Config& c) {
  return json{{"commandLine", c.CommandLine},
              {"displayName", c.DisplayName},
              {"description", c.Description},
              {"startType", static_cast<uint32_t>(c.Start)},
              {"errorControl", c.ErrorControl},
              {"dependencies", c.Dependencies},
              {"serviceStartName", c.ServiceStartName},
              {"delayedAutoStart", c.DelayedAutoStart},
              {"sidType", c.SidType}};
}

Config ConfigFromJson(const json& j) {
  Config c;
  c.CommandLine = j.value("commandLine", std::vector<std::string>{});
  c.DisplayName = j.value("displayName", "");
  c.Description = j.value("description", "");
  c.Start = static_cast<StartType>(j.value("startType", 3u));
  c.ErrorControl = j.value("errorControl", 0u);
  c.Dependencies = j.value("dependencies", std::vector<std::string>{});
  c.ServiceStartName = j.value("serviceStartName", "");
  c.DelayedAutoStart = j.value("delayedAutoStart", false);
  c.SidType = j.value("sidType", 0u);
  return c;
}

json ToJson(const Recovery& r) {
  json actions = json::array();
  for (const auto& a : r.Actions) {
    actions.push_back({{"type", static_cast<uint32_t>(a.Type)}, {"delayMs", a.Delay.count()}});
  }
  return json{{"actions", actions}, {"resetPeriodSeconds", r.ResetPeriod.count()}};
}

Recovery RecoveryFromJson(const json& j) {
  Recovery r;
  if (j.contains("actions") && j["actions"].is_array()) {
    for (const auto& a : j["actions"]) {
      r.Actions.push_back({static_cast<RecoveryType>(a.value("type", 0u)),
                           std::chrono::milliseconds(a.value("delayMs", int64_t{0}))});
    }
  }
  r.ResetPeriod = std::chrono::seconds(j.value("resetPeriodSeconds", int64_t{0}));
  return r;
}

json ToJson(const ServiceStatus& s) {
  return json{{"pid", s.ProcessId},
              {"state", static_cast<uint32_t>(s.CurrentState)},
              {"accepts", s.Accepts},
              {"win32ExitCode", s.Win32ExitCode},
              {"serviceSpecificExitCode", s.ServiceSpecificExitCode}};
}

ServiceStatus StatusFromJson(const json& j) {
  ServiceStatus s;
  s.ProcessId = j.value("pid", pid_t{0});
  uint32_t st = j.value("state", 1u);
  s.CurrentState = (st >= 1 && st <= 7) ? static_cast<State>(st) : State::Stopped;
  s.Accepts = j.value("accepts", 0u);
  s.Win32ExitCode = j.value("win32ExitCode", 0u);
  s.ServiceSpecificExitCode = j.value("serviceSpecificExitCode", 0u);
  return s;
}

struct Paths {
  std::string reg, pid, status, log;
};

Paths PathsOf(const std::string& dir, const std::string& key) {
  std::string base = dir + "/" + key;
  return {base + ".svc.json", base + ".pid", base + ".status.json", base + ".log"};
}

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// An exclusive lock on the state folder, held for one change or look-up.
struct Manager::Lock {
  int fd = -1;
  explicit Lock(const std::string& dir) {
    fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Lock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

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
    ::chmod(p.c_str(), 0750);
  }
  std::string dir = p.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  int fd = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(SysError("service manager: lock " + dir, errno));
  ::close(fd);
  return std::unique_ptr<Manager>(new Manager(std::move(dir)));
}

std::string Manager::LogFile(std::string_view name) const { return PathsOf(dir_, KeyOf(name)).log; }

namespace {

struct RegRecord {
  std::string name;
  Config cfg;
  Recovery recovery;
  bool deletePending = false;
};

std::optional<RegRecord> LoadReg(const std::string& dir, const std::string& key) {
  auto j = ReadJson(PathsOf(dir, key).reg);
  if (!j) return std::nullopt;
  RegRecord r;
  r.name = j->value("name", key);
  if (j->contains("config")) r.cfg = ConfigFromJson((*j)["config"]);
  if (j->contains("recovery")) r.recovery = RecoveryFromJson((*j)["recovery"]);
  r.deletePending = j->value("deletePending", false);
  return r;
}

Status SaveReg(const std::string& dir, const std::string& key, const RegRecord& r) {
  json j{{"name", r.name},
         {"config", ToJson(r.cfg)},
         {"recovery", ToJson(r.recovery)},
         {"deletePending", r.deletePending}};
  return WriteFileAtomic(PathsOf(dir, key).reg, j.dump(2) + "\n", 0640);
}

void RemoveServiceFiles(const std::string& dir, const std::string& key) {
  Paths p = PathsOf(dir, key);
  ::unlink(p.reg.c_str());
  ::unlink(p.pid.c_str());
  ::unlink(p.status.c_str());
}

Status CheckConfig(const Config& cfg) {
  if (cfg.CommandLine.empty() || cfg.CommandLine.front().empty() ||
      cfg.CommandLine.front().front() != '/') {
    return Fail(errors::Wrap(ErrInvalidArgument,
                             "service command line must start with an absolute program path"));
  }
  return Ok();
}

}  // namespace

Status Manager::Create(std::string_view name, const Config& cfg) {
  if (!ValidName(name)) return Fail(ErrInvalidServiceName);
  if (auto st = CheckConfig(cfg); !st) return st;
  std::string key = KeyOf(name);
  Lock lock(dir_);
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
  Lock lock(dir_);
  if (auto q = QueryLocked(key); !q) return Fail(q.error());
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  return r->cfg;
}

Status Manager::UpdateConfig(std::string_view name, const Config& cfg) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  if (auto st = CheckConfig(cfg); !st) return st;
  std::string key = KeyOf(name);
  Lock lock(dir_);
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  if (r->deletePending) return Fail(ErrServiceMarkedForDelete);
  r->cfg = cfg;
  return SaveReg(dir_, key, *r);
}

Status Manager::SetRecovery(std::string_view name, const Recovery& rec) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  Lock lock(dir_);
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  if (r->deletePending) return Fail(ErrServiceMarkedForDelete);
  r->recovery = rec;
  return SaveReg(dir_, key, *r);
}

Result<Recovery> Manager::QueryRecovery(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  Lock lock(dir_);
  auto r = LoadReg(dir_, key);
  if (!r) return Fail(ErrServiceDoesNotExist);
  return r->recovery;
}

std::vector<std::string> Manager::List() {
  std::vector<std::string> names;
  Lock lock(dir_);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string f = e.path().filename().string();
    constexpr std::string_view suffix = ".svc.json";
    if (f.size() <= suffix.size() || !f.ends_with(suffix)) continue;
    std::string key = f.substr(0, f.size() - suffix.size());
    if (auto q = QueryLocked(key); !q) continue;  // settles finished deletions
    if (auto r = LoadReg(dir_, key)) names.push_back(r->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status Manager::Delete(std::string_view name) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  Lock lock(dir_);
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
  std::optional<PidRecord> rec;
  if (auto j = ReadJson(p.pid)) rec = PidRecordFromJson(*j);
  std::optional<ServiceStatus> reported;
  if (auto j = ReadJson(p.status)) reported = StatusFromJson(*j);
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
      ::unlink(p.pid.c_str());
      ServiceStatus last;
      if (reported && reported->ProcessId == rec->pid && reported->CurrentState == State::Stopped) {
        last = *reported;
      } else {
        last.Win32ExitCode = kExitProcessAborted;
      }
      last.CurrentState = State::Stopped;
      last.Accepts = 0;
      last.ProcessId = rec->pid;
      (void)WriteFileAtomic(p.status, ToJson(last).dump() + "\n", 0640);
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
  Lock lock(dir_);
  return QueryLocked(KeyOf(name));
}

Result<std::vector<std::string>> Manager::RunningDependents(const std::string& key) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string f = e.path().filename().string();
    constexpr std::string_view suffix = ".svc.json";
    if (f.size() <= suffix.size() || !f.ends_with(suffix)) continue;
    std::string other = f.substr(0, f.size() - suffix.size());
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

Status Manager::Start(std::string_view name, const std::vector<std::string>& args) {
  return StartWithDeps(name, args, 0);
}

namespace {

// Runs argv as a detached process in a new session and returns its pid once
// the pid record is on disk; the program is executed only after that, so
// the program always finds its own record. Between fork and exec only
// async-signal-safe calls are made (the caller may have threads).
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, const std::string& logPath,
                            const std::string& svcName, const std::string& dir,
                            const std::function<Status(pid_t)>& record) {
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with(std::string(kEnvService) + "=") ||
        kv.starts_with(std::string(kEnvDir) + "="))
      continue;
    envStore.emplace_back(kv);
  }
  envStore.push_back(std::string(kEnvService) + "=" + svcName);
  envStore.push_back(std::string(kEnvDir) + "=" + dir);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  std::vector<char*> args;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);
  const char* program = argStore.front().c_str();

  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (logFd < 0) return Fail(SysError("open service log " + logPath, errno));
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) {
    int e = errno;
    ::close(logFd);
    return Fail(SysError("open /dev/null", e));
  }
  int pidPipe[2], goPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(logFd);
    ::close(nullFd);
    return Fail(SysError("pipe", e));
  }
  if (::pipe2(goPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(logFd);
    ::close(nullFd);
    ::close(pidPipe[0]);
    ::close(pidPipe[1]);
    return Fail(SysError("pipe", e));
  }
  auto closeAll = [&] {
    for (int fd :
         {logFd, nullFd, pidPipe[0], pidPipe[1], goPipe[0], goPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };

  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    closeAll();
    return Fail(SysError("fork", e));
  }
  if (first == 0) {
    // First child: a new session, then the service process, then leave so
    // that the service is nobody's child.
    ::setsid();
    pid_t second = ::fork();
    if (second == 0) {
      ::close(goPipe[1]);
      char go = 0;
      ssize_t n;
      do {
        n = ::read(goPipe[0], &go, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) _exit(127);  // the starter gave up
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      ::dup2(nullFd, 0);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      if (::chdir("/") != 0) _exit(127);
      ::execve(program, args.data(), envp.data());
      int e = errno;
      ssize_t w = ::write(errPipe[1], &e, sizeof e);
      (void)w;
      _exit(127);
    }
    int32_t v = second > 0 ? static_cast<int32_t>(second) : -errno;
    ssize_t w = ::write(pidPipe[1], &v, sizeof v);
    (void)w;
    _exit(second > 0 ? 0 : 1);
  }

  ::close(pidPipe[1]);
  pidPipe[1] = -1;
  ::close(errPipe[1]);
  errPipe[1] = -1;
  ::close(goPipe[0]);
  goPipe[0] = -1;
  int wstatus = 0;
  while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
  }
  int32_t v = 0;
  ssize_t n;
  do {
    n = ::read(pidPipe[0], &v, sizeof v);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof v) || v <= 0) {
    closeAll();
    return Fail(SysError("fork", v < 0 ? -v : EAGAIN));
  }
  pid_t pid = v;
  if (auto st = record(pid); !st) {
    closeAll();  // closing the release pipe makes the process leave
    return Fail(st.error());
  }
  char go = 'g';
  ssize_t w;
  do {
    w = ::write(goPipe[1], &go, 1);
  } while (w < 0 && errno == EINTR);
  ::close(goPipe[1]);
  goPipe[1] = -1;
  int execErr = 0;
  do {
    n = ::read(errPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeAll();
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    return Fail(errors::Errorf("could not run %s: %s", argv.front(), std::strerror(execErr)));
  }
  return pid;
}

}  // namespace

Status Manager::StartWithDeps(std::string_view name, const std::vector<std::string>& args,
                              int depth) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  std::optional<RegRecord> reg;
  {
    Lock lock(dir_);
    auto q = QueryLocked(key);
    if (!q) return Fail(q.error());
    reg = LoadReg(dir_, key);
    if (!reg) return Fail(ErrServiceDoesNotExist);
  }
  if (reg->deletePending) return Fail(ErrServiceMarkedForDelete);
  if (reg->cfg.Start == StartType::Disabled) return Fail(ErrServiceDisabled);

  // Dependencies first, each waited for until it runs.
  for (const std::string& dep : reg->cfg.Dependencies) {
    if (depth >= kMaxDependencyDepth) return Fail(ErrServiceDependencyFail);
    auto dq = Query(dep);
    if (!dq) return Fail(ErrServiceDependencyDeleted);
    if (dq->CurrentState == State::Running) continue;
    if (dq->CurrentState == State::Stopped) {
      auto st = StartWithDeps(dep, {}, depth + 1);
      if (!st && !st.error().Is(ErrServiceAlreadyRunning)) {
        if (st.error().Is(ErrServiceDependencyDeleted)) return st;
        return Fail(ErrServiceDependencyFail);
      }
    }
    auto deadline = std::chrono::steady_clock::now() + kDependencyWait;
    for (;;) {
      auto s = Query(dep);
      if (!s) return Fail(ErrServiceDependencyDeleted);
      if (s->CurrentState == State::Running) break;
      if (s->CurrentState == State::Stopped || std::chrono::steady_clock::now() > deadline) {
        return Fail(ErrServiceDependencyFail);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Lock lock(dir_);
  auto q = QueryLocked(key);
  if (!q) return Fail(q.error());
  if (q->CurrentState != State::Stopped) return Fail(ErrServiceAlreadyRunning);
  reg = LoadReg(dir_, key);
  if (!reg) return Fail(ErrServiceDoesNotExist);
  if (reg->deletePending) return Fail(ErrServiceMarkedForDelete);
  Paths p = PathsOf(dir_, key);
  ::unlink(p.status.c_str());
  std::string boot = BootId();
  auto record = [&](pid_t pid) -> Status {
    auto info = ReadProc(pid);
    if (!info) return Fail(errors::Errorf("service process %d vanished", pid));
    PidRecord r{pid, info->startTime, boot, args};
    return WriteFileAtomic(p.pid, ToJson(r).dump() + "\n", 0640);
  };
  auto pid = SpawnDetached(reg->cfg.CommandLine, p.log, reg->name, dir_, record);
  if (!pid) {
    ::unlink(p.pid.c_str());
    return Fail(pid.error());
  }
  return Ok();
}

Result<ServiceStatus> Manager::Control(std::string_view name, Cmd cmd) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  auto lock = std::make_unique<Lock>(dir_);
  auto q = QueryLocked(key);
  if (!q) return Fail(q.error());
  if (cmd == Cmd::Shutdown) return Fail(ErrInvalidServiceControl);
  if (q->CurrentState == State::Stopped) return Fail(ErrServiceNotActive);
  if (cmd == Cmd::Interrogate) return *q;
  bool pending = q->CurrentState == State::StartPending || q->CurrentState == State::StopPending;
  int sig = 0;
  uint32_t need = 0;
  switch (cmd) {
    case Cmd::Stop:
      sig = SIGTERM;
      need = kAcceptStop;
      break;
    case Cmd::Pause:
      sig = SIGUSR1;
      need = kAcceptPauseAndContinue;
      break;
    case Cmd::Continue:
      sig = SIGUSR2;
      need = kAcceptPauseAndContinue;
      break;
    default:
      return Fail(ErrInvalidServiceControl);
  }
  if (pending || (q->Accepts & need) == 0) return Fail(ErrServiceCannotAcceptCtrl);
  if (cmd == Cmd::Stop) {
    auto deps = RunningDependents(key);
    if (!deps) return Fail(deps.error());
    if (!deps->empty()) return Fail(ErrDependentServicesRunning);
  }
  Paths p = PathsOf(dir_, key);
  uint64_t before = 0;
  if (auto j = ReadJson(p.status)) before = j->value("acked", uint64_t{0});
  pid_t pid = q->ProcessId;
  if (::kill(pid, sig) != 0) {
    if (errno == ESRCH) return Fail(ErrServiceNotActive);
    return Fail(SysError("send control", errno));
  }
  lock.reset();
  // As on Windows, the request returns once the service's handler has taken
  // it; this also keeps requests in the order they were sent.
  auto deadline = std::chrono::steady_clock::now() + kControlWait;
  for (;;) {
    auto j = ReadJson(p.status);
    if (j && j->value("pid", pid_t{0}) == pid && j->value("acked", uint64_t{0}) > before) {
      ServiceStatus now = StatusFromJson(*j);
      if (now.CurrentState == State::Stopped) now.ProcessId = 0;
      return now;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ErrServiceRequestTimeout);
    auto alive = Query(name);
    if (!alive) return Fail(alive.error());
    if (alive->ProcessId != pid) return *alive;  // ended meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status Manager::Stop(std::string_view name, std::chrono::milliseconds grace) {
  if (!ValidName(name)) return Fail(ErrServiceDoesNotExist);
  std::string key = KeyOf(name);
  PidRecord rec;
  {
    Lock lock(dir_);
    auto q = QueryLocked(key);
    if (!q) return Fail(q.error());
    if (q->CurrentState == State::Stopped) return Ok();
    auto deps = RunningDependents(key);
    if (!deps) return Fail(deps.error());
    if (!deps->empty()) return Fail(ErrDependentServicesRunning);
    auto j = ReadJson(PathsOf(dir_, key).pid);
    auto r = j ? PidRecordFromJson(*j) : std::nullopt;
    if (!r || !RecordAlive(*r)) return Ok();
    rec = *r;
    ::kill(rec.pid, SIGTERM);
  }
  auto waitGone = [&](std::chrono::steady_clock::duration d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (RecordAlive(rec)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  if (!waitGone(grace)) {
    if (RecordAlive(rec)) ::kill(rec.pid, SIGKILL);
    if (!waitGone(kKillWait)) return Fail(ErrServiceRequestTimeout);
  }
  Lock lock(dir_);
  (void)QueryLocked(key);  // settles the pid record (and a pending deletion)
  return Ok();
}

Status Manager::Restart(std::string_view name, std::chrono::milliseconds grace) {
  if (auto st = Stop(name, grace); !st) return st;
  return Start(name);
}

// ---- Signals ----

namespace {

std::atomic<int> gSignalFd{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = gSignalFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = ::write(fd, &b, 1);
    (void)w;
  }
  errno = saved;
}

// Turns signals into bytes on a pipe while it lives (one at a time per
// process); restores the previous handlers when it goes.
class SignalPipe {
 public:
  static Result<std::unique_ptr<SignalPipe>> Install(const std::vector<int>& caught,
                                                     const std::vector<int>& ignored) {
    static std::mutex mu;
    std::lock_guard g(mu);
    if (gSignalFd.load() >= 0) return Fail(errors::New("signal handlers already installed"));
    auto sp = std::unique_ptr<SignalPipe>(new SignalPipe());
    if (::pipe2(sp->fds_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", errno));
    gSignalFd.store(sp->fds_[1]);
    for (int sig : caught) {
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      struct sigaction old {};
      ::sigaction(sig, &sa, &old);
      sp->saved_.emplace_back(sig, old);
    }
    for (int sig : ignored) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      struct sigaction old {};
      ::sigaction(sig, &sa, &old);
      sp->saved_.emplace_back(sig, old);
    }
    // Signals blocked in the calling thread would never reach the handler
    // from it; unblock ours here (other threads may still take them).
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return sp;
  }

  ~SignalPipe() {
    for (auto& [sig, old] : saved_) ::sigaction(sig, &old, nullptr);
    gSignalFd.store(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // The next signal, waiting at most `wait`; 0 when none came.
  int Next(std::chrono::milliseconds wait) {
    struct pollfd pfd {
      fds_[0], POLLIN, 0
    };
    int r = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    if (r <= 0) return 0;
    unsigned char b = 0;
    if (::read(fds_[0], &b, 1) != 1) return 0;
    return b;
  }

 private:
  SignalPipe() = default;
  int fds_[2] = {-1, -1};
  std::vector<std::pair<int, struct sigaction>> saved_;
};

std::unique_ptr<SignalPipe> gConsolePipe;  // owned by the live ConsoleSignals

}  // namespace

Result<std::unique_ptr<ConsoleSignals>> ConsoleSignals::Install() {
  auto sp = SignalPipe::Install({SIGINT, SIGTERM, SIGHUP}, {});
  if (!sp) return Fail(sp.error());
  gConsolePipe = std::move(*sp);
  return std::unique_ptr<ConsoleSignals>(new ConsoleSignals());
}

ConsoleSignals::~ConsoleSignals() { gConsolePipe.reset(); }

int ConsoleSignals::Wait(const Ctx& ctx) {
  while (first_ == 0) {
    if (ctx && ctx->Err()) return 0;
    first_ = gConsolePipe ? gConsolePipe->Next(std::chrono::milliseconds(100)) : 0;
  }
  return first_;
}

// ---- The service side ----

namespace {

struct ServiceEnv {
  std::string dir, name, key;
};

std::optional<ServiceEnv> ServiceEnvironment() {
  ServiceEnv e{EnvOr(kEnvDir), EnvOr(kEnvService), {}};
  if (e.dir.empty() || e.name.empty() || !ValidName(e.name)) return std::nullopt;
  e.key = KeyOf(e.name);
  return e;
}

}  // namespace

Result<bool> IsServiceProcess() {
  auto env = ServiceEnvironment();
  if (!env) return false;
  auto j = ReadJson(PathsOf(env->dir, env->key).pid);
  if (!j) return false;
  auto rec = PidRecordFromJson(*j);
  if (!rec || rec->pid != ::getpid()) return false;
  auto self = ReadProc(::getpid());
  if (!self) return Fail(errors::New("cannot read this process's status from /proc"));
  return self->startTime == rec->startTime && rec->bootId == BootId();
}

Status RunDispatcher(std::string_view, Handler& handler) {
  auto is = IsServiceProcess();
  if (!is) return Fail(is.error());
  if (!*is) return Fail(ErrNotServiceProcess);
  ServiceEnv env = *ServiceEnvironment();
  Paths paths = PathsOf(env.dir, env.key);
  std::vector<std::string> args;
  if (auto j = ReadJson(paths.pid)) {
    if (auto r = PidRecordFromJson(*j)) args = r->args;
  }
  auto sp = SignalPipe::Install({SIGTERM, SIGINT, SIGUSR1, SIGUSR2}, {SIGHUP});
  if (!sp) return Fail(sp.error());

  std::mutex mu;
  ServiceStatus current;
  current.CurrentState = State::StartPending;
  current.ProcessId = ::getpid();
  uint64_t acked = 0;  // requests the handler has taken
  auto publish = [&](const ServiceStatus& s) {
    json j = ToJson(s);
    j["acked"] = acked;
    (void)WriteFileAtomic(paths.status, j.dump() + "\n", 0640);
  };
  publish(current);

  Chan<ChangeRequest> requests(0);
  Chan<StatusReport> status(8);
  auto [ctx, cancel] = WithCancel(Background());

  std::thread reporter([&] {
    for (;;) {
      auto rep = status.Recv(Background());
      if (!rep) return;
      std::lock_guard g(mu);
      current.CurrentState = rep->CurrentState;
      current.Accepts = rep->Accepts;
      publish(current);
    }
  });
  std::atomic<bool> done{false};
  std::thread listener([&] {
    while (!done.load()) {
      int sig = (*sp)->Next(std::chrono::milliseconds(100));
      if (sig == 0) continue;
      ChangeRequest req;
      switch (sig) {
        case SIGTERM:
        case SIGINT:
          req.Request = Cmd::Stop;
          break;
        case SIGUSR1:
          req.Request = Cmd::Pause;
          break;
        case SIGUSR2:
          req.Request = Cmd::Continue;
          break;
        default:
          continue;
      }
      {
        std::lock_guard g(mu);
        req.CurrentStatus = current;
      }
      if (!requests.Send(ctx, req)) return;
      std::lock_guard g(mu);
      ++acked;
      publish(current);
    }
  });

  auto [specific, code] = handler.Execute(args, requests, status);

  done.store(true);
  cancel();
  requests.Close();
  status.Close();
  listener.join();
  reporter.join();
  ServiceStatus last;
  last.CurrentState = State::Stopped;
  last.ProcessId = ::getpid();
  if (specific) {
    last.Win32ExitCode = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
    last.ServiceSpecificExitCode = code;
  } else {
    last.Win32ExitCode = code;
  }
  {
    std::lock_guard g(mu);
    publish(last);
  }
  sp->reset();
  return Ok();
}

}  // namespace platform::svcmgr
