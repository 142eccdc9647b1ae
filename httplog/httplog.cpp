#include "httplog/httplog.h"

#include "platform/http/http_error.h"

namespace httplog {

using platform::Status;
using platform::http::Exchange;
using platform::http::Handler;

Option WithLogger(std::shared_ptr<logweave::Logger> l) {
  return [l](requestLogConfig& c) { c.logger = l; };
}
Option WithLevelSelector(LogLevelSelectorFunc f) {
  return [f](requestLogConfig& c) { c.levelSelector = f; };
}
Option WithSrvIP(std::string ip) {
  return [ip](requestLogConfig& c) { c.srvIP = std::make_shared<const std::string>(ip); };
}
Option WithSrvPort(int port) {
  return [port](requestLogConfig& c) { c.srvPort.store(port); };
}
Option WithSvcName(std::string name) {
  return [name](requestLogConfig& c) { c.svcName = std::make_shared<const std::string>(name); };
}

std::string RedactQueryValues(std::string_view q) {
  if (q.empty()) return {};
  std::string out;
  for (;;) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    out += eq == std::string_view::npos ? part : part.substr(0, eq + 1);
    if (amp == std::string_view::npos) break;
    out += '&';
    q.remove_prefix(amp + 1);
  }
  return out;
}

platform::Result<std::shared_ptr<RequestLogMiddleware>> New(std::vector<Option> opts) {
  auto m = std::shared_ptr<RequestLogMiddleware>(new RequestLogMiddleware());
  for (auto& o : opts) o(m->cfg_);
  if (!m->cfg_.logger) return platform::Fail(platform::errors::New("logger is required"));
  m->svc_.store(m->cfg_.svcName ? m->cfg_.svcName : std::make_shared<const std::string>());
  m->ip_.store(m->cfg_.srvIP ? m->cfg_.srvIP : std::make_shared<const std::string>());
  return m;
}

void RequestLogMiddleware::SetSvcName(std::string name) {
  svc_.store(std::make_shared<const std::string>(std::move(name)));
}
void RequestLogMiddleware::SetSrvIP(std::string ip) {
  ip_.store(std::make_shared<const std::string>(std::move(ip)));
}
void RequestLogMiddleware::SetSrvPort(int port) { cfg_.srvPort.store(port); }

namespace {

int64_t HeaderValueBytes(const platform::http::Fields& f) {
  int64_t n = 0;
  for (const auto& h : f) n += static_cast<int64_t>(h.value().size());
  return n;
}

const std::string* Text(Exchange& ex, std::string_view key) {
  return ex.GetAs<std::string>(key);
}

}  // namespace

void RequestLogMiddleware::Log(Exchange& ex, std::chrono::steady_clock::time_point start,
                               std::string_view path, const std::string& query,
                               const platform::Error& err) {
  int status;
  logweave::Severity level;
  std::string comment;
  if (err) {
    status = platform::http::StatusOf(err);
    level = status >= 500 ? logweave::SeverityError : logweave::SeverityWarning;
  } else {
    status = ex.Res().StatusCode();
    std::pair<int, bool> sel{0, false};
    if (cfg_.levelSelector) sel = cfg_.levelSelector(ex);
    if (sel.second) {
      switch (sel.first) {
        case 1: level = logweave::SeverityTrace; break;
        case 2: level = logweave::SeverityDebug; break;
        case 4: level = logweave::SeverityWarning; break;
        case 5: level = logweave::SeverityError; break;
        default: level = logweave::SeverityInfo;
      }
    } else if (ex.Get(kNoIEMark)) {
      level = logweave::SeverityWarning;
      comment = "Forbidden because Internet Explorer is not supported";
    } else if (const std::string* nb = Text(ex, kNoBotsMark); nb && !nb->empty()) {
      level = logweave::SeverityDebug;
      comment = "Denied by NoBots: " + *nb;
    } else if (status >= 500) {
      level = logweave::SeverityError;
    } else if (status >= 400) {
      level = logweave::SeverityWarning;
    } else {
      level = logweave::SeverityInfo;
    }
  }
  auto e = cfg_.logger->Sev(level);
  if (!e.Enabled()) return;
  if (!err && !comment.empty()) e.Comment("%s", comment);
  const std::string* sess = Text(ex, kSessIDKey);
  const std::string* user = Text(ex, kUserKey);
  int64_t in = HeaderValueBytes(ex.Req().Headers()) +
               static_cast<int64_t>(ex.Req().ContentLength().value_or(0));
  int64_t out = err ? 0 : ex.Res().HeaderValueBytes() + ex.Res().Size();
  e.Str("subsystem", *svc_.load())
      .Str("sessID", sess ? *sess : std::string())
      .CliIPs(ex.RealIP())
      .SrvIPs(*ip_.load())
      .SrvPort(cfg_.srvPort.load())
      .Proto(ex.Req().Version() == 10 ? "HTTP/1.0" : "HTTP/1.1")
      .Str("username", user ? *user : std::string())
      .Mtd(ex.Req().Method())
      .Str("path", path)
      .Str("queryString", query)
      .Status(status)
      .Num("cliToSrvBytes", in < 0 ? int64_t{0} : in)
      .Num("srvToCliBytes", out < 0 ? int64_t{0} : out)
      .Latsh(start)
      .Str("userAgent", ex.Req().Header("User-Agent"));
  if (err) e.Error(err).Comment("request refused with an error return");
  e.Write();
}

platform::http::Middleware RequestLogMiddleware::Middleware() {
  return [self = this](Handler next) -> Handler {
    return [self, next](Exchange& ex) -> Status {
      auto start = std::chrono::steady_clock::now();
      std::string_view path = ex.Req().Path();
      std::string query = RedactQueryValues(ex.Req().RawQuery());
      Status st = next(ex);
      self->Log(ex, start, path, query, st ? platform::Error() : st.error());
      return st;
    };
  };
}

}  // namespace httplog
