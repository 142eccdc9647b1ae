#include "platform/svcmgr_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ascii.h"
#include "platform/fileio.h"
#include "platform/net.h"

namespace platform::svcmgr::detail {

using json = nlohmann::json;

namespace {

constexpr mode_t kRecordMode = 0640;

// The object in the file at path; nullopt when it is missing or not a JSON
// object.
std::optional<json> ReadJson(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reads a record with from(json); a member of the wrong type makes the
// record unreadable (nullopt) instead of throwing.
template <class T, class From>
std::optional<T> ReadRecord(const std::string& path, From from) {
  auto j = ReadJson(path);
  if (!j) return std::nullopt;
  try {
    return from(*j);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

Status WriteJson(const std::string& path, const json& j, int indent = -1) {
  return WriteFileAtomic(path, j.dump(indent) + "\n", kRecordMode);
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

}  // namespace

Error SysError(std::string_view what, int err) {
  return errors::WrapMsg(ErrnoErr(err), std::string(what));
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string KeyOf(std::string_view name) { return ToLowerASCII(name); }

Paths PathsOf(const std::string& dir, const std::string& key) {
  std::string base = dir + "/" + key;
  return {base + ".svc.json", base + ".pid", base + ".status.json", base + ".log"};
}

StateLock::StateLock(const std::string& dir)
    : fd_(::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRecordMode)) {
  if (fd_) {
    while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

std::optional<RegRecord> LoadReg(const std::string& dir, const std::string& key) {
  return ReadRecord<RegRecord>(PathsOf(dir, key).reg, [&](const json& j) {
    RegRecord r;
    r.name = j.value("name", key);
    if (j.contains("config")) r.cfg = ConfigFromJson(j["config"]);
    if (j.contains("recovery")) r.recovery = RecoveryFromJson(j["recovery"]);
    r.deletePending = j.value("deletePending", false);
    return r;
  });
}

Status SaveReg(const std::string& dir, const std::string& key, const RegRecord& r) {
  json j{{"name", r.name},
         {"config", ToJson(r.cfg)},
         {"recovery", ToJson(r.recovery)},
         {"deletePending", r.deletePending}};
  return WriteJson(PathsOf(dir, key).reg, j, 2);
}

void RemoveServiceFiles(const std::string& dir, const std::string& key) {
  Paths p = PathsOf(dir, key);
  ::unlink(p.reg.c_str());
  ::unlink(p.pid.c_str());
  ::unlink(p.status.c_str());
}

std::optional<PidRecord> LoadPidRecord(const std::string& path) {
  return ReadRecord<PidRecord>(path, [](const json& j) {
    PidRecord r;
    r.pid = j.at("pid").get<pid_t>();
    r.startTime = j.at("startTime").get<std::string>();
    r.bootId = j.at("bootId").get<std::string>();
    if (j.contains("args")) r.args = j.at("args").get<std::vector<std::string>>();
    return r;
  });
}

Status SavePidRecord(const std::string& path, const PidRecord& r) {
  return WriteJson(
      path, json{{"pid", r.pid}, {"startTime", r.startTime}, {"bootId", r.bootId}, {"args", r.args}});
}

std::optional<StatusRecord> LoadStatus(const std::string& path) {
  return ReadRecord<StatusRecord>(path, [](const json& j) {
    StatusRecord r;
    ServiceStatus& s = r.status;
    s.ProcessId = j.value("pid", pid_t{0});
    uint32_t st = j.value("state", 1u);
    s.CurrentState = (st >= 1 && st <= 7) ? static_cast<State>(st) : State::Stopped;
    s.Accepts = j.value("accepts", 0u);
    s.Win32ExitCode = j.value("win32ExitCode", 0u);
    s.ServiceSpecificExitCode = j.value("serviceSpecificExitCode", 0u);
    r.acked = j.value("acked", uint64_t{0});
    return r;
  });
}

Status SaveStatus(const std::string& path, const StatusRecord& r) {
  const ServiceStatus& s = r.status;
  return WriteJson(path, json{{"pid", s.ProcessId},
                              {"state", static_cast<uint32_t>(s.CurrentState)},
                              {"accepts", s.Accepts},
                              {"win32ExitCode", s.Win32ExitCode},
                              {"serviceSpecificExitCode", s.ServiceSpecificExitCode},
                              {"acked", r.acked}});
}

std::string BootId() {
  std::string id = ReadFile("/proc/sys/kernel/random/boot_id").value_or("");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::optional<ProcInfo> ReadProc(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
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

bool RecordAlive(const PidRecord& r) {
  auto info = ReadProc(r.pid);
  if (!info || info->state == 'Z' || info->state == 'X') return false;
  return info->startTime == r.startTime && r.bootId == BootId();
}

}  // namespace platform::svcmgr::detail
