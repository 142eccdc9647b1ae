#include "storlay/endpoint_breaker.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "kitbag/breaker.h"
#include "kitbag/notifier.h"
#include "kitbag/pathcase.h"
#include "kitbag/pathlex.h"
#include "platform/ascii.h"
#include "platform/background.h"
#include "platform/unique_fd.h"

namespace storlay {

using platform::Clock;
using platform::TimePoint;

namespace {

// Concurrent callers with the same key share one execution and its result.
// The execution runs on a thread of its own that holds only the table and
// what fn holds, so a look-up that outlives its waiters finishes alone; fn
// that throws is reported and answers onThrow.
template <class T>
class SingleFlight {
 public:
  std::shared_future<T> Do(const std::string& key, std::function<T()> fn, T onThrow) {
    auto core = core_;
    std::lock_guard lk(core->mu);
    if (auto it = core->inflight.find(key); it != core->inflight.end()) return it->second;
    auto p = std::make_shared<std::promise<T>>();
    std::shared_future<T> f = p->get_future().share();
    core->inflight[key] = f;
    std::thread([core, key, p, fn = std::move(fn), onThrow = std::move(onThrow)] {
      T v = onThrow;
      platform::RunGuarded("endpoint breaker look-up", [&] { v = fn(); });
      {
        std::lock_guard g(core->mu);
        core->inflight.erase(key);
      }
      p->set_value(std::move(v));
    }).detach();
    return f;
  }

 private:
  struct Core {
    std::mutex mu;
    std::map<std::string, std::shared_future<T>> inflight;
  };
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

Status DialTCP(const std::string& address, Clock::duration timeout) {
  std::string host = address, port;
  size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return platform::Fail(platform::errors::New("dial tcp " + address + ": " + gai_strerror(rc)));
  Error last = platform::errors::New("dial tcp " + address + ": no address");
  auto deadline = Clock::now() + timeout;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    platform::UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    int rc = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd.Get(), POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      int n = ::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count())));
      if (n <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    fd.Reset();
    if (err == 0) {
      ::freeaddrinfo(res);
      return platform::Ok();
    }
    last = platform::errors::Errorf("dial tcp %s: %w", address, kitbag::Errno(err));
  }
  ::freeaddrinfo(res);
  return platform::Fail(last);
}

std::string DomainKey(std::string host) {
  platform::LowerASCIIInPlace(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

BreakerEnv DefaultBreakerEnv() {
  BreakerEnv e;
  e.now = [] { return Clock::now(); };
  e.networkPaths = false;
  e.dfsFolderOf = [](const std::string&) { return std::pair<std::string, bool>{"", false}; };
  e.isDomainName = [](const std::string&) { return false; };
  e.dial = DialTCP;
  return e;
}

struct EndpointBreaker::State {
  BreakerEnv env;

  // The breaker of one key: it exists only while open (one failure opens
  // it, for kBreakerOpenWindow; a probe is given up after
  // kBreakerProbeBudget). probeDone reports the outcome of the probe it let
  // through last.
  struct Entry {
    std::unique_ptr<kitbag::Breaker> breaker;
    kitbag::BreakerDone probeDone;
  };
  std::mutex breakerMu;  // guards breakers and every Entry
  std::map<std::string, Entry> breakers;

  std::mutex reachMu;
  std::map<std::string, TimePoint> lastReached;

  struct DomainAnswer {
    bool domain = false;
    TimePoint expires;
  };
  std::mutex answerMu;
  std::map<std::string, DomainAnswer> answers;

  SingleFlight<std::pair<std::string, bool>> dfsFlight;
  SingleFlight<Error> dialFlight;
  SingleFlight<bool> domainFlight;

  std::mutex obsMu;
  std::shared_ptr<BreakerObserver> observer;

  TimePoint Now() const { return env.now(); }

  std::string Volume(const std::string& path) const {
    if (!env.networkPaths) return "";
    return std::string(kitbag::lexpath::VolumeName(kitbag::PathStyle::Windows, path));
  }

  bool Covers(std::string key, const std::string& path) const {
    if (!env.networkPaths) return key == path;
    if (key.size() == 2 && key[1] == ':' && std::isalpha(static_cast<unsigned char>(key[0])))
      key += "\\";
    return kitbag::IsPathInsideRoot(key, path, kitbag::PathStyle::Windows);
  }

  // Tells the observer on the process's notifier thread.
  void Notify(const std::string& key, bool opened, const Error& err) {
    std::shared_ptr<BreakerObserver> obs;
    {
      std::lock_guard lk(obsMu);
      obs = observer;
    }
    if (!obs) return;
    kitbag::Notifier::Shared().Post([obs, key, opened, err] { (*obs)(key, opened, err); });
  }

  // Under breakerMu: holds err against the entry. A new entry opens; an
  // open one ends its probe and starts a new open window.
  void Fail(Entry& e, const Error& err) {
    if (!e.breaker) {
      e.breaker = std::make_unique<kitbag::Breaker>(
          kitbag::BreakerOptions{
              .Threshold = 1, .Cooldown = kBreakerOpenWindow, .MaxProbe = kBreakerProbeBudget},
          env.now);
      if (auto done = e.breaker->Allow()) (*done)(err);
      return;
    }
    if (kitbag::BreakerDone probe = std::exchange(e.probeDone, nullptr)) {
      probe(err);
      return;
    }
    e.breaker->ReportFailure(err);
  }

  void Open(const std::string& key, const std::string& probeKey, const Error& err) {
    bool isNew = false, probeRemoved = false;
    {
      std::lock_guard lk(breakerMu);
      auto [it, inserted] = breakers.try_emplace(key);
      isNew = inserted;
      Fail(it->second, err);
      if (!probeKey.empty() && probeKey != key) {
        if (auto p = breakers.find(probeKey); p != breakers.end()) {
          if (Covers(probeKey, key)) {
            breakers.erase(p);
            probeRemoved = true;
          } else {
            Fail(p->second, err);
          }
        }
      }
    }
    if (isNew) Notify(key, true, err);
    if (probeRemoved) Notify(probeKey, false, Error());
  }

  void Close(const std::string& path) {
    std::vector<std::string> closed;
    {
      std::lock_guard lk(breakerMu);
      for (auto it = breakers.begin(); it != breakers.end();) {
        if (Covers(it->first, path)) {
          closed.push_back(it->first);
          it = breakers.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& k : closed) Notify(k, false, Error());
  }

  std::pair<std::string, bool> DfsFolderFor(const std::string& path) {
    if (!env.networkPaths) return {"", false};
    auto lookup = env.dfsFolderOf;
    auto f = dfsFlight.Do(
        path, [lookup, path] { return lookup(path); }, std::pair<std::string, bool>{"", false});
    if (f.wait_for(kBreakerDFSWait) != std::future_status::ready) return {"", false};
    auto [folder, found] = f.get();
    if (!found || folder.empty()) return {"", false};
    return {folder, Covers(folder, path)};
  }

  std::optional<bool> CachedDomainAnswer(const std::string& host) {
    std::lock_guard lk(answerMu);
    auto it = answers.find(DomainKey(host));
    if (it == answers.end() || Now() >= it->second.expires) return std::nullopt;
    return it->second.domain;
  }

  std::shared_future<bool> AskIsDomain(const std::shared_ptr<State>& self,
                                       const std::string& host) {
    std::string key = DomainKey(host);
    std::weak_ptr<State> weak = self;
    auto ask = env.isDomainName;
    return domainFlight.Do(
        key,
        [weak, ask, host, key] {
          bool domain = ask(host);
          if (auto s = weak.lock()) {
            std::lock_guard lk(s->answerMu);
            s->answers[key] = {
                domain,
                s->Now() +
                    (domain ? std::chrono::duration_cast<Clock::duration>(kDomainAnswerLife)
                            : std::chrono::duration_cast<Clock::duration>(kNotDomainAnswerLife))};
          }
          return domain;
        },
        false);
  }
};

EndpointBreaker::EndpointBreaker(BreakerEnv env) : s_(std::make_shared<State>()) {
  BreakerEnv d = DefaultBreakerEnv();
  if (!env.now) env.now = d.now;
  if (!env.dfsFolderOf) env.dfsFolderOf = d.dfsFolderOf;
  if (!env.isDomainName) env.isDomainName = d.isDomainName;
  if (!env.dial) env.dial = d.dial;
  s_->env = std::move(env);
}

EndpointBreaker::~EndpointBreaker() = default;

EndpointBreaker& EndpointBreaker::Global() {
  static EndpointBreaker* b = new EndpointBreaker(DefaultBreakerEnv());
  return *b;
}

bool EndpointBreaker::Covers(const std::string& key, const std::string& path) const {
  return s_->Covers(key, path);
}

void EndpointBreaker::SetObserver(BreakerObserver obs) {
  std::lock_guard lk(s_->obsMu);
  s_->observer = obs ? std::make_shared<BreakerObserver>(std::move(obs)) : nullptr;
}

EndpointBreaker::Allowance EndpointBreaker::Allows(const std::string& path) {
  State& s = *s_;
  std::lock_guard lk(s.breakerMu);
  const std::string* blockKey = nullptr;
  const State::Entry* blocking = nullptr;
  const std::string* probeKey = nullptr;
  State::Entry* probe = nullptr;
  for (auto& [key, e] : s.breakers) {
    if (!s.Covers(key, path)) continue;
    if (!e.breaker->Admits()) {
      if (!blockKey || key.size() > blockKey->size()) {
        blockKey = &key;
        blocking = &e;
      }
    } else if (!probeKey || key.size() > probeKey->size()) {
      probeKey = &key;
      probe = &e;
    }
  }
  if (blocking) return Allowance{"", false, blocking->breaker->State().LastErr};
  if (probe) {
    auto done = probe->breaker->Allow();
    if (done) {
      probe->probeDone = std::move(*done);
      return Allowance{*probeKey, true, Error()};
    }
  }
  return Allowance{};
}

void EndpointBreaker::Report(const std::string& path, const std::string& probeKey,
                             const Error& outcome) {
  State& s = *s_;
  if (!isEndpointUnavailableError(outcome)) {
    s.Close(path);
    return;
  }
  std::string key = probeKey;
  auto [folder, covers] = s.DfsFolderFor(path);
  if (!folder.empty() && covers && (probeKey.empty() || s.Covers(probeKey, folder))) key = folder;
  if (key.empty()) {
    key = s.Volume(path);
    if (key.empty()) key = path;
  }
  s.Open(key, probeKey, outcome);
}

void EndpointBreaker::ReportHost(const std::string& path, const std::string& probeKey,
                                 const Error& outcome) {
  State& s = *s_;
  if (!isEndpointUnavailableError(outcome)) {
    s.Close(path);
    return;
  }
  std::string key = s.Volume(path);
  if (key.empty()) key = path;
  s.Open(key, probeKey, outcome);
}

std::string EndpointBreaker::UncHost(std::string_view v) {
  std::string_view rest;
  if (platform::HasPrefixFoldASCII(v, "\\\\?\\UNC\\")) {
    rest = v.substr(8);
  } else if (v.starts_with("\\\\") && !v.starts_with("\\\\?\\") && !v.starts_with("\\\\.\\")) {
    rest = v.substr(2);
  } else {
    return "";
  }
  return std::string(rest.substr(0, rest.find_first_of("\\/")));
}

Result<bool> EndpointBreaker::ProbeEndpoint(const std::string& root) {
  State& s = *s_;
  std::string volume = s.Volume(root);
  std::string host = UncHost(volume);
  if (host.empty()) return false;
  if (auto cached = s.CachedDomainAnswer(host); cached && *cached) return true;
  {
    std::lock_guard lk(s.reachMu);
    if (auto it = s.lastReached.find(volume);
        it != s.lastReached.end() && s.Now() - it->second < kBreakerReachMemory)
      return false;
  }
  auto deadline = Clock::now() + kBreakerDialTimeout;
  std::optional<std::shared_future<bool>> question;
  if (!s.CachedDomainAnswer(host)) question = s.AskIsDomain(s_, host);
  std::string address = host.find(':') != std::string::npos ? "[" + host + "]:445" : host + ":445";
  auto dial = s.env.dial;
  std::weak_ptr<State> weak = s_;
  Error dialErr =
      s.dialFlight
          .Do(
              volume,
              [dial, address, volume, host, weak]() -> Error {
                Status st = dial(address, kBreakerDialTimeout);
                auto self = weak.lock();
                if (!self) return st ? Error() : st.error();
                std::lock_guard lk(self->reachMu);
                if (st) {
                  self->lastReached[volume] = self->Now();
                  return Error();
                }
                self->lastReached.erase(volume);
                return platform::errors::Errorf("%w: host %s is not reachable on TCP port 445: %v",
                                                ErrStorageEndpointUnavailable, host, st.error());
              },
              platform::errors::Errorf("%w: host %s could not be probed",
                                       ErrStorageEndpointUnavailable, host))
          .get();
  if (!dialErr) return false;
  if (!question) return platform::Fail(dialErr);
  if (question->wait_until(deadline) == std::future_status::ready && question->get()) return true;
  return platform::Fail(dialErr);
}

bool isEndpointUnavailableError(const Error& err) {
  if (!err) return false;
  if (err.Is(ErrStorageEndpointUnavailable)) return true;
  switch (kitbag::ErrnoOf(err)) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ENOTCONN:
    case ESTALE:
    case ECONNRESET:
    case ENETDOWN:
    case ENOMEDIUM:
      return true;
    default:
      return false;
  }
}

}  // namespace storlay
