#include "storlay/endpoint_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace storlay {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

struct FakeClock {
  Clock::time_point base = Clock::now();
  std::atomic<int64_t> offsetMs{0};
  Clock::time_point Now() const { return base + std::chrono::milliseconds(offsetMs.load()); }
  void Advance(Clock::duration d) {
    offsetMs += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "+key" opened, "-key" closed
  void Add(const std::string& key, bool opened) {
    std::lock_guard lk(mu);
    seen.push_back((opened ? "+" : "-") + key);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return seen.size() >= n; });
  }
  bool Has(const std::string& e) {
    std::lock_guard lk(mu);
    return std::find(seen.begin(), seen.end(), e) != seen.end();
  }
};

const Error kDown = kitbag::PathErr("stat", "/mnt/share", EHOSTDOWN);

TEST(EndpointBreaker, OpenProbeCloseOnLinux) {
  FakeClock clock;
  BreakerEnv env;
  env.now = [&] { return clock.Now(); };
  EndpointBreaker b(env);
  Events ev;
  b.SetObserver([&](const std::string& k, bool opened, const Error&) { ev.Add(k, opened); });

  EXPECT_TRUE(isEndpointUnavailableError(kDown));
  EXPECT_FALSE(isEndpointUnavailableError(kitbag::PathErr("stat", "/x", ENOENT)));
  EXPECT_TRUE(
      isEndpointUnavailableError(platform::errors::Wrap(ErrStorageEndpointUnavailable, "x")));

  auto a = b.Allows("/mnt/share");
  EXPECT_TRUE(a.allowed);
  EXPECT_EQ(a.probeKey, "");
  b.Report("/mnt/share", "", kDown);
  ASSERT_TRUE(ev.WaitFor(1));
  EXPECT_TRUE(ev.Has("+/mnt/share"));
  a = b.Allows("/mnt/share");
  EXPECT_FALSE(a.allowed);
  EXPECT_TRUE(a.err == kDown);
  EXPECT_TRUE(b.Allows("/mnt/other").allowed) << "without network paths a key covers only itself";
  b.Report("/mnt/share", "", kDown);  // re-arming an open breaker is not a new opening

  clock.Advance(31s);
  a = b.Allows("/mnt/share");
  ASSERT_TRUE(a.allowed);
  EXPECT_EQ(a.probeKey, "/mnt/share");
  EXPECT_FALSE(b.Allows("/mnt/share").allowed) << "one probe at a time";
  clock.Advance(121s);
  auto again = b.Allows("/mnt/share");
  EXPECT_TRUE(again.allowed) << "a stale probe no longer blocks";
  EXPECT_EQ(again.probeKey, "/mnt/share");
  b.Report("/mnt/share", again.probeKey, Error());
  ASSERT_TRUE(ev.WaitFor(2));
  EXPECT_TRUE(ev.Has("-/mnt/share"));
  EXPECT_EQ(ev.seen.size(), 2u);
  EXPECT_TRUE(b.Allows("/mnt/share").allowed);
  auto probe = b.ProbeEndpoint("/mnt/share");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe) << "no server to dial on Linux";
}

struct NetEnv {
  FakeClock clock;
  std::atomic<int> dials{0};
  std::atomic<bool> dialOK{false};
  std::string lastAddress;
  std::mutex mu;
  BreakerEnv Env() {
    BreakerEnv e;
    e.networkPaths = true;
    e.now = [this] { return clock.Now(); };
    e.dial = [this](const std::string& addr, Clock::duration) -> Status {
      ++dials;
      {
        std::lock_guard lk(mu);
        lastAddress = addr;
      }
      if (dialOK) return platform::Ok();
      return platform::Fail(kitbag::Errno(ECONNREFUSED));
    };
    e.isDomainName = [](const std::string& host) { return host == "corp.example"; };
    e.dfsFolderOf = [](const std::string& path) -> std::pair<std::string, bool> {
      if (path.starts_with("\\\\corp.example\\ns\\f1")) return {"\\\\corp.example\\ns\\f1", true};
      return {"", false};
    };
    return e;
  }
};

TEST(EndpointBreaker, ServerProbeOnUncRoots) {
  NetEnv n;
  EndpointBreaker b(n.Env());
  EXPECT_EQ(EndpointBreaker::UncHost("\\\\srv\\share"), "srv");
  EXPECT_EQ(EndpointBreaker::UncHost("\\\\?\\unc\\srv\\share"), "srv");
  EXPECT_EQ(EndpointBreaker::UncHost("\\\\.\\C:"), "");
  EXPECT_EQ(EndpointBreaker::UncHost("C:"), "");

  auto r = b.ProbeEndpoint("\\\\srv\\share\\data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrStorageEndpointUnavailable));
  EXPECT_NE(r.error().Message().find("host srv is not reachable on TCP port 445: "),
            std::string::npos);
  EXPECT_EQ(n.lastAddress, "srv:445");
  b.ReportHost("\\\\srv\\share\\data", "", r.error());
  EXPECT_FALSE(b.Allows("\\\\SRV\\share\\other").allowed) << "the share's breaker covers the share";
  EXPECT_TRUE(b.Allows("\\\\srv\\share2").allowed);
  EXPECT_TRUE(b.Allows("C:\\x").allowed) << "a drive is never dialled";
  EXPECT_TRUE(*b.ProbeEndpoint("C:\\x") == false);

  n.dialOK = true;
  int before = n.dials;
  EXPECT_TRUE(b.ProbeEndpoint("\\\\up\\s"));
  EXPECT_EQ(n.dials, before + 1);
  n.clock.Advance(4s);
  EXPECT_TRUE(b.ProbeEndpoint("\\\\up\\s"));
  EXPECT_EQ(n.dials, before + 1) << "reached 4 s ago: not dialled again";
  n.clock.Advance(2s);
  EXPECT_TRUE(b.ProbeEndpoint("\\\\up\\s"));
  EXPECT_EQ(n.dials, before + 2);
  EXPECT_TRUE(b.ProbeEndpoint("\\\\::1\\s"));
  EXPECT_EQ(n.lastAddress, "[::1]:445");

  // A domain name: the failed dial waits for the domain answer.
  n.dialOK = false;
  auto dom = b.ProbeEndpoint("\\\\corp.example\\ns");
  ASSERT_TRUE(dom) << dom.error().Message();
  EXPECT_TRUE(*dom);
  before = n.dials;
  EXPECT_TRUE(*b.ProbeEndpoint("\\\\CORP.example.\\ns"));
  EXPECT_EQ(n.dials, before) << "a cached domain answer is not dialled";
}

TEST(EndpointBreaker, NarrowsToDfsFolder) {
  NetEnv n;
  EndpointBreaker b(n.Env());
  Events ev;
  b.SetObserver([&](const std::string& k, bool opened, const Error&) { ev.Add(k, opened); });
  Error down = platform::errors::Wrap(ErrStorageEndpointUnavailable, "share");
  b.ReportHost("\\\\corp.example\\ns\\f1\\x", "", down);
  ASSERT_TRUE(ev.WaitFor(1));
  EXPECT_TRUE(ev.Has("+\\\\corp.example\\ns"));
  n.clock.Advance(31s);
  auto a = b.Allows("\\\\corp.example\\ns\\f1\\x");
  ASSERT_TRUE(a.allowed);
  EXPECT_EQ(a.probeKey, "\\\\corp.example\\ns");
  b.Report("\\\\corp.example\\ns\\f1\\x", a.probeKey, down);
  ASSERT_TRUE(ev.WaitFor(3));
  EXPECT_TRUE(ev.Has("+\\\\corp.example\\ns\\f1"));
  EXPECT_TRUE(ev.Has("-\\\\corp.example\\ns"));
  EXPECT_TRUE(b.Allows("\\\\corp.example\\ns\\f2\\y").allowed) << "other folders work again";
  EXPECT_FALSE(b.Allows("\\\\corp.example\\ns\\f1\\y").allowed);
  EXPECT_TRUE(b.Covers("C:", "c:\\any"));
}

}  // namespace
}  // namespace storlay
