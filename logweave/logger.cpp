#include "logweave/logger.h"

#include <unistd.h>

#include <filesystem>

#include "logweave/console.h"
#include "logweave/file_writer.h"
#include "logweave/syslog.h"
#include "logweave/timefmt.h"
#include "logweave/w3c.h"
#include "platform/background.h"

namespace logweave {
namespace {

namespace fs = std::filesystem;
using platform::Fail;
platform::Error NewErr(std::string msg) { return platform::errors::New(std::move(msg)); }

constexpr int kDefaultBufferSize = 5000;
constexpr int kDefaultMaxFiles = 365;
constexpr int64_t kDefaultMaxSize = 8 * 1024 * 1024;

// The gate: bit 63 set when the current chain builds records; bits 32..39
// its threshold; bits 0..31 its severity.
constexpr uint64_t kGateOpen = uint64_t{1} << 63;
uint64_t GateOf(const detail::Chain& c) {
  if (c.discards) return 0;
  return kGateOpen | (uint64_t(uint8_t(c.threshold)) << 32) | uint32_t(c.severity);
}
Severity GateSeverity(uint64_t g) { return static_cast<Severity>(static_cast<int32_t>(g)); }
Severity GateThreshold(uint64_t g) { return static_cast<Severity>((g >> 32) & 0xFF); }

bool ChainKeySet(const LoggerConfig& c) { return !c.chainSecret.empty() || c.chainKeyForFile; }

platform::Status Validate(LoggerConfig& c) {
  if (c.severity == SeverityNone) {
    return Fail(NewErr("severity level must be set, and cannot be set to SeverityNone"));
  }
  if (c.severity < SeverityTrace || c.severity > SeverityError) {
    return Fail(NewErr("severity level must be set to one of the predefined values"));
  }
  if (c.bufferSize < 0) c.bufferSize = kDefaultBufferSize;
  if (c.dest == DstFile) {
    if (c.logDir.empty()) return Fail(NewErr("log directory must be set when logging to file"));
    if (c.maxFilesToKeep < 0) c.maxFilesToKeep = kDefaultMaxFiles;
    if (c.maxSizeInBytes < 0) c.maxSizeInBytes = kDefaultMaxSize;
  }
  if (c.dest == DstSyslog) {
    if (c.network.empty()) return Fail(NewErr("network must be set when logging to syslog"));
    if (c.address.empty()) return Fail(NewErr("address must be set when logging to syslog"));
  }
  if ((c.dest == DstCustom || c.dest == DstRawCustom) && !c.customWriter) {
    return Fail(NewErr("the OptIOWriter setter must be used when logging to custom writer"));
  }
  if (c.dest == DstSingleFile && c.singleFilePath.empty()) {
    return Fail(NewErr("file path must be set when using DstSingleFile; use OptSingleFile"));
  }
  if (c.dest < DstDiscard || c.dest > DstSingleFile) {
    return Fail(
        platform::errors::Errorf("log destination %d is not one of the predefined values", c.dest));
  }
  if (ChainKeySet(c)) {
    if (c.dest == DstSyslog) return Fail(NewErr("chain signature is not supported with DstSyslog"));
    if (c.formatW3C) return Fail(NewErr("chain signature is not supported with W3C format"));
  }
  return platform::Ok();
}

struct Built {
  std::unique_ptr<detail::Chain> chain;
  std::shared_ptr<SigningWriter> signer;
};

std::shared_ptr<Writer> StdStream(int fd) { return std::make_shared<BorrowedFdWriter>(fd); }

// newSigner: the signing writer over inner, its chain line written at once.
platform::Result<std::shared_ptr<SigningWriter>> MakeSigner(const LoggerConfig& c,
                                                            std::shared_ptr<Writer> inner) {
  SigningWriter::Options o;
  o.inner = std::move(inner);
  o.key = c.chainSecret;
  o.serviceName = c.logName;
  o.useLocalTime = c.useLocalTime;
  o.keyForFile = c.chainKeyForFile;
  o.anchorSink = c.chainAnchorSink;
  auto s = SigningWriter::New(std::move(o));
  if (!s) return platform::Fail(s.error());
  (*s)->writeSOAToInner();
  return *s;
}

}  // namespace

std::string SanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      out += c;
  }
  return out.empty() ? std::string("log") : out;
}

LoggerImpl::~LoggerImpl() {
  Close();
  // The chains' tasks (writer tasks, closes, the file clean-up, which holds
  // this logger) are joined here, while every member is still alive.
  gate_.store(0);
  current_.store(nullptr);
  signer_.reset();
  retiring_.clear();
}

void LoggerImpl::TakeDrainedLocked(std::vector<std::shared_ptr<detail::Chain>>& released) {
  std::erase_if(retiring_, [&](std::shared_ptr<detail::Chain>& c) {
    if (!c->async->Closed()) return false;
    released.push_back(std::move(c));
    return true;
  });
}

LogEntry LoggerImpl::Sev(Severity s) {
  // Entries below the severity cost one load.
  uint64_t g = gate_.load(std::memory_order_acquire);
  if (!(g & kGateOpen) || s < GateSeverity(g)) return LogEntry();
  Severity level = RecordLevel(s);
  if (level < GateThreshold(g)) return LogEntry();
  std::shared_ptr<detail::Chain> c = current_.load(std::memory_order_acquire);
  // A Reconfigure between the two loads: the chain's own settings decide.
  if (!c || s < c->severity || c->discards || level < c->threshold) return LogEntry();
  // Each thread keeps one spare record buffer; an entry takes it (or a new
  // one when it is in use) and Write gives it back.
  std::string* buf = detail::AcquireBuffer();
  buf->append("{\"time\":\"", 9);
  AppendRecordTime(*buf, std::chrono::system_clock::now(), c->localTime);
  buf->append(c->prefix[level]);
  return LogEntry(this, std::move(c), buf, level);
}

void LoggerImpl::WriteEntry(detail::Chain* c, Severity level, std::string_view rec) {
  if (c->rotateDaily && c->daily &&
      fileWriterRef_.load(std::memory_order_acquire) == c->daily.get()) {
    int64_t today = DayKey(std::chrono::system_clock::now(), c->localTime);
    int64_t cur = currentDay_.load(std::memory_order_acquire);
    if (today != cur && currentDay_.compare_exchange_strong(cur, today)) {
      // The entry goes on into the current file; the failure cannot be
      // returned to the entry's writer, so it is reported.
      if (auto st = c->daily->Rotate(); !st) {
        platform::ReportBackgroundFailure("logweave: daily rotation of the log file",
                                          st.error().Message());
      }
    }
  }
  if (!c->async->WriteRecord(level, rec)) lost_.fetch_add(1, std::memory_order_relaxed);
}

void LoggerImpl::NoteDropped(detail::Chain* c, uint64_t dropped) {
  std::string rec = "{\"time\":\"";
  AppendRecordTime(rec, std::chrono::system_clock::now(), c->localTime);
  rec += c->prefix[SeverityWarning];
  rec += ",\"subsystem\":\"logweave\",\"droppedLines\":";
  platform::AppendJsonUint(rec, dropped);
  rec +=
      ",\"comment\":\"the previous log destination stopped accepting lines and was abandoned "
      "with lines still queued; those lines were dropped\"}\n";
  if (!c->async->WriteRecord(SeverityWarning, rec)) lost_.fetch_add(1, std::memory_order_relaxed);
}

void LoggerImpl::Close() {
  std::vector<std::shared_ptr<detail::Chain>> released;  // let go after unlocking
  std::lock_guard g(mu_);
  TakeDrainedLocked(released);
  if (closed_) return;
  closed_ = true;
  std::shared_ptr<detail::Chain> c = current_.load();
  if (c && !c->retired) {
    c->retired = true;
    if (c->discards) {
      // Nothing to drain that could stall: close at once, without starting
      // a writer task for a chain that never had a record.
      (void)c->async->Close();
    } else {
      c->async->Retire(cfg_.progressAllowance);
    }
  }
}

bool LoggerImpl::ChainSignatureActive() {
  std::lock_guard g(mu_);
  return signer_ != nullptr;
}

void LoggerImpl::RequestAnchor() {
  std::shared_ptr<SigningWriter> s;
  {
    std::lock_guard g(mu_);
    s = signer_;
  }
  if (s) s->RequestAnchor();
}

LoggerConfig LoggerImpl::Settings() {
  std::lock_guard g(mu_);
  return cfg_;
}

bool LoggerImpl::SetRetention(Retention r) {
  std::string dir, name, ext;
  {
    std::lock_guard g(mu_);
    if (cfg_.dest != DstFile) return false;
    cfg_.maxFilesToKeep = r.MaxFiles < 0 ? 0 : r.MaxFiles;
    cfg_.maxTotalBytes = r.MaxTotalBytes;
    cfg_.maxAge = r.MaxAge;
    dir = cfg_.logDir;
    name = cfg_.logName;
    ext = cfg_.formatW3C ? ".log" : ".jsonl";
  }
  fileCleaner((fs::path(dir) / (name + ext)).string(), 0, ListLogFiles(dir, name, ext));
  return true;
}

void LoggerImpl::fileCleaner(const std::string& basePath, int /*backups*/,
                             const std::vector<std::string>& files) {
  CleanupSettings s;
  std::shared_ptr<SigningWriter> signer;
  {
    std::lock_guard g(mu_);
    s.maxFilesToKeep = cfg_.maxFilesToKeep;
    s.maxTotalBytes = cfg_.maxTotalBytes;
    s.maxAge = cfg_.maxAge;
    s.gzipOnRotation = cfg_.gzipOnRotation;
    s.useLocalTime = cfg_.useLocalTime;
    signer = signer_;
  }
  if (signer) s.signer = signer->position();
  auto compress = CleanLogFiles(basePath, files, s, std::chrono::system_clock::now());
  if (!compress.empty()) archives_.Add(std::move(compress));
}

platform::Status LoggerImpl::Reconfigure(std::vector<LoggerOption> opts) {
  std::vector<std::shared_ptr<detail::Chain>> released;  // let go after unlocking
  std::lock_guard g(mu_);
  LoggerConfig next = cfg_;
  for (auto& o : opts) {
    if (o) o(next);
  }
  // Where signing is not possible (syslog, or the W3C form whatever the
  // destination) the key goes, unless the chain is required.
  if (ChainKeySet(next) && !next.chainRequired && (next.dest == DstSyslog || next.formatW3C)) {
    next.chainSecret.clear();
    next.chainKeyForFile = nullptr;
  }
  if (auto st = Validate(next); !st) return st;

  std::shared_ptr<detail::Chain> old = current_.load();
  bool drained = true;
  if (old && !old->retired && !old->discards) {
    drained = old->async->FlushUnlessStalled(next.progressAllowance);
  }

  const bool local = next.useLocalTime;
  std::shared_ptr<Writer> dest;
  std::shared_ptr<SigningWriter> signer;
  std::shared_ptr<RotatingFileWriter> daily;
  const bool keyed = ChainKeySet(next);

  switch (next.dest) {
    case DstDiscard:
      dest = std::make_shared<ConsoleWriter>(std::make_shared<DiscardWriter>(), next.colorOutput);
      break;
    case DstStdout:
    case DstStderr: {
      auto stream = StdStream(next.dest == DstStdout ? STDOUT_FILENO : STDERR_FILENO);
      if (keyed) {
        auto s = MakeSigner(next, stream);
        if (!s) return Fail(s.error());
        signer = *s;
        dest = signer;
      } else {
        dest = std::make_shared<ConsoleWriter>(stream, next.colorOutput);
      }
      break;
    }
    case DstFile: {
      // Only folders made here get the mode: an existing folder (shared,
      // sticky, owned by another account) stays as it is.
      if (auto st = MakeMissingFolders(next.logDir, next.dirMode ? (next.dirMode & 0777) : 0755);
          !st) {
        return Fail(platform::errors::Errorf("logweave: create log directory %s: %w", next.logDir,
                                             st.error()));
      }
      FileWriterOptions fo;
      fo.Path =
          (fs::path(next.logDir) / (next.logName + (next.formatW3C ? ".log" : ".jsonl"))).string();
      fo.FileMode = next.fileMode ? (next.fileMode & 0777) : 0644;
      fo.MaxSize = next.maxSizeInBytes;
      fo.MaxBackups = next.maxFilesToKeep;
      fo.LocalTime = local;
      fo.EnsureFolder = true;
      // Runs on the file writer's clean-up task, which the writer joins
      // when it is destroyed with its chain, before the logger is gone.
      fo.Cleaner = [this](const std::string& base, int backups,
                          const std::vector<std::string>& files) {
        fileCleaner(base, backups, files);
      };
      if (next.formatW3C) fo.Header = W3CHeader(next.logName);
      auto fw = std::make_shared<RotatingFileWriter>(std::move(fo));
      std::shared_ptr<Writer> top = fw;
      if (next.formatW3C) {
        top = std::make_shared<W3CWriter>(fw);
      } else if (keyed) {
        auto s = MakeSigner(next, fw);
        if (!s) return Fail(s.error());
        signer = *s;
        top = signer;
        // The first file is open now: later openings only mark the signer.
        fw->SetHeader([w = std::weak_ptr<SigningWriter>(signer)] {
          if (auto sp = w.lock()) sp->MarkRotated();
          return std::string();
        });
      }
      if (next.debugToStderr) {
        top = std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{
            top, std::make_shared<ConsoleWriter>(StdStream(STDERR_FILENO), next.colorOutput)});
      }
      if (next.rotateDaily) daily = fw;
      dest = top;
      break;
    }
    case DstSyslog: {
      dest = std::make_shared<SyslogWriter>(next.network, next.address, next.tag, next.marker,
                                            next.facility);
      break;
    }
    case DstCustom:
      if (keyed) {
        auto s = MakeSigner(next, next.customWriter);
        if (!s) return Fail(s.error());
        signer = *s;
        dest = signer;
      } else {
        dest = std::make_shared<ConsoleWriter>(next.customWriter, next.colorOutput);
      }
      break;
    case DstRawCustom: {
      // The owner closes the custom writer, never the chain.
      auto borrowed = std::make_shared<BorrowedWriter>(next.customWriter);
      if (keyed) {
        auto s = MakeSigner(next, borrowed);
        if (!s) return Fail(s.error());
        signer = *s;
        dest = signer;
      } else {
        dest = borrowed;
      }
      break;
    }
    case DstSingleFile: {
      FileWriterOptions fo;
      fo.Path = next.singleFilePath;
      fo.FileMode = 0600;
      fo.LocalTime = false;
      fo.EnsureFolder = true;
      dest = std::make_shared<RotatingFileWriter>(std::move(fo));
      break;
    }
  }
  if (next.customMultiWriter) {
    dest = std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{
        dest, std::make_shared<BorrowedWriter>(next.customMultiWriter)});
  }

  auto chain = std::make_shared<detail::Chain>();
  AsyncWriter::Options ao;
  ao.Writer = dest;
  ao.ChannelSize = static_cast<size_t>(next.bufferSize);
  ao.StallLimit = next.progressAllowance;
  chain->async = std::make_unique<AsyncWriter>(std::move(ao));
  chain->severity = next.severity;
  chain->threshold = RecordLevel(next.severity);
  chain->localTime = local;
  chain->rotateDaily = next.rotateDaily && daily != nullptr;
  chain->discards = next.dest == DstDiscard && !next.customMultiWriter;
  chain->daily = daily;
  std::string service;
  platform::AppendJsonString(service, next.logName, platform::JsonEscape::kLog);
  for (Severity l = 0; l <= SeverityError; ++l) {
    chain->prefix[l] = "\",\"level\":\"";
    chain->prefix[l] += LevelName(RecordLevel(l));
    chain->prefix[l] += "\",\"service\":";
    chain->prefix[l] += service;
  }

  currentDay_.store(0);
  cfg_ = next;
  signer_ = signer;
  fileWriterRef_.store(daily.get());
  if (daily) currentDay_.store(DayKey(std::chrono::system_clock::now(), local));
  detail::Chain* fresh = chain.get();
  gate_.store(GateOf(*chain), std::memory_order_release);
  current_.store(std::move(chain), std::memory_order_release);
  closed_ = false;

  if (old && !old->retired) {
    old->retired = true;
    if (old->discards) {
      (void)old->async->Close();  // nothing was queued; the result says nothing
    } else {
      uint64_t dropped = old->async->CloseWatched(next.progressAllowance, drained);
      if (dropped > 0) NoteDropped(fresh, dropped);
    }
  }
  // The replaced chain stays only until its close has ended (and while
  // entries made with it are pending).
  if (old) retiring_.push_back(std::move(old));
  TakeDrainedLocked(released);
  return platform::Ok();
}

platform::Result<std::shared_ptr<Logger>> New(std::string_view name,
                                              std::vector<LoggerOption> opts) {
  std::shared_ptr<LoggerImpl> l(new LoggerImpl());
  l->cfg_.logName = SanitizeSoftwareName(name);
  l->cfg_.dest = DstStderr;
  l->cfg_.severity = SeverityInfo;
  l->cfg_.colorOutput = false;
  if (auto st = l->Reconfigure(std::move(opts)); !st) return Fail(st.error());
  return std::shared_ptr<Logger>(std::move(l));
}

std::shared_ptr<Logger> NewDiscard() {
  auto l = New("log", {OptDestination(DstDiscard)});
  return *l;
}

}  // namespace logweave
