#include <sys/stat.h>

#include "httpmw/httpmw.h"
#include "httpratelim/httpratelim.h"
#include "kitbag/ipnetlist.h"
#include "kitbag/limit_listener.h"
#include "platform/ascii.h"
#include "platform/fileio.h"
#include "platform/http/http_error.h"
#include "platform/http/middleware.h"
#include "platform/http/prometheus.h"
#include "platform/tls.h"
#include "quillasrv/console/internal.h"

namespace quillasrv::console {

namespace bhttp = boost::beast::http;
using platform::Fail;
using platform::Ok;
using platform::http::Handler;
using platform::http::Middleware;
using platform::http::NewHTTPError;

namespace {

// Trimmed, unquoted, non-empty items of a comma-separated text.
std::vector<std::string> CommaList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
        item.back() == item.front()) {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

Middleware AllowList(const std::vector<std::string>& entries) {
  auto list = kitbag::NewIPNetList();
  list->AtomicReset(entries);
  return [list](Handler next) -> Handler {
    return [list, next](Exchange& ex) -> Status {
      if (!list->IsEmpty() && !list->Contains(ex.RealIP())) {
        return Fail(NewHTTPError(403, "forbidden"));
      }
      return next(ex);
    };
  };
}

// The routes that take multipart uploads, bounded by maxUploadBytes.
bool IsUploadRoute(std::string_view pattern) {
  return pattern.find("/restore/binary") != std::string_view::npos ||
         pattern.find("/import/") != std::string_view::npos ||
         pattern.find("/utils/analyze/") != std::string_view::npos;
}

bool DirExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status Msg(Exchange& ex, int code, std::string_view message, std::string_view type) {
  nlohmann::ordered_json j;
  j["message"] = message;
  j["type"] = type;
  return ex.JSON(code, j);
}

Console::Console(std::shared_ptr<Backend> b, Options o)
    : b_(std::move(b)), opts_(std::move(o)), log_(b_->Logger()) {
  if (!log_) log_ = logweave::NewDiscard();
}

Console::~Console() { Stop(); }

platform::Status Console::Setup() {
  server::ServerConfig cfg = b_->Config();
  server::WebUISettings w = cfg.webUISettings ? *cfg.webUISettings : server::NewDefaultWebUISettings();
  key_ = b_->WebTokenKey();
  if (key_.empty()) return Fail(platform::errors::New("web token signing secret is not set"));

  router_.SetIPExtractor(httpmw::DualIPExtractor(w.trustedProxies));

  // The request log's server address from the listen address.
  std::string host = "127.0.0.1";
  int port = 31173;
  if (auto hp = platform::SplitHostPort(w.listenAddress); hp && !w.listenAddress.empty()) {
    if (!hp->first.empty()) host = hp->first;
    try {
      size_t used = 0;
      int p = std::stoi(hp->second, &used);
      if (used == hp->second.size()) port = p;
    } catch (...) {
      port = 31173;  // not a number
    }
  }
  auto reqLog = httplog::New(
      {httplog::WithLogger(log_), httplog::WithSvcName("quilla-srv-webui"),
       httplog::WithSrvIP(host), httplog::WithSrvPort(port),
       httplog::WithLevelSelector([](Exchange& ex) -> std::pair<int, bool> {
         if (ex.RoutePath().starts_with("/metrics")) return {1, true};
         return {0, false};
       })});
  if (!reqLog) {
    log_->Err().Svc("quilla-srv").Fn("setupRouter").Tag("httplog.New").Error(reqLog.error()).Write();
    return Fail(reqLog.error());
  }
  reqLog_ = *reqLog;

  router_.Use(reqLog_->Middleware());
  router_.Use(platform::http::Recover([log = log_](Exchange& ex, std::string_view what) {
    log->Err()
        .Svc("quilla-srv")
        .Fn("recover")
        .Str("path", ex.Req().Path())
        .Comment("handler failed: %s", std::string(what))
        .Write();
  }));
  router_.Use(httpratelim::RateLimiterWithConfig(
      {.IdentifierExtractor = httpratelim::ExtrGlobal,
       .Store = httpratelim::NewRateLimiterMemoryStoreWithConfig(
           static_cast<double>(w.globalRateLimit), w.globalRateLimit, {})}));
  router_.Use(httpratelim::RateLimiterWithConfig(
      {.IdentifierExtractor = httpratelim::ExtrClientIP,
       .Store = httpratelim::NewRateLimiterMemoryStoreWithConfig(
           static_cast<double>(w.perIPRateLimit), w.perIPRateLimit, {})}));
  // JSON bodies are bounded by maxRequestSize, uploads by their own bound.
  int64_t maxRequest = w.maxRequestSize;
  router_.Use(httpmw::BodyLimitWithProvider([maxRequest]() -> httpmw::BodyLimitConfig {
    return {[](Exchange& ex) { return IsUploadRoute(ex.RoutePath()); }, maxRequest};
  }));
  if (w.metricsEnabled) {
    router_.Use(platform::http::RequestMetrics(
        {.subsystem = "quilla-webui",
         .skipper = [](Exchange& ex) { return ex.RoutePath().starts_with("/metrics"); }}));
  }
  if (w.useCSRF) router_.Use(platform::http::CSRF());
  if (w.corsConfig && w.corsConfig->enable) {
    httpmw::CORSConfig c;
    c.AllowOrigins = CommaList(w.corsConfig->origins);
    c.AllowMethods = CommaList(w.corsConfig->methods);
    c.AllowHeaders = CommaList(w.corsConfig->requestHeaders);
    c.ExposeHeaders = CommaList(w.corsConfig->exposedHeaders);
    c.AllowCredentials = true;
    c.MaxAge = static_cast<int>(w.corsConfig->maxAgeSeconds);
    // A listed "*" grants every origin and is answered with the wildcard.
    bool wildcard = std::find(c.AllowOrigins.begin(), c.AllowOrigins.end(), "*") !=
                    c.AllowOrigins.end();
    if (wildcard) c.AllowCredentials = false;
    router_.Use(httpmw::CORSWithProvider([c] { return c; }));
  }
  if (w.securityConfig && w.securityConfig->enable) {
    const server::SecConfig& s = *w.securityConfig;
    httpmw::SecureConfig sc;
    sc.XSSProtection = s.xssProtection;
    sc.ContentTypeNosniff = !s.contentTypeOpts.empty();
    std::string frame = s.frameOpts;
    if (platform::EqualFoldASCII(frame, "deny")) {
      sc.FrameDeny = true;
    } else {
      sc.CustomFrameOptions = frame;
    }
    sc.STSSeconds = static_cast<int>(s.hstsMaxAge);
    sc.STSIncludeSubdomains = s.hstsIncludeSubDomains;
    sc.ContentSecurityPolicy = s.csp;
    router_.Use(httpmw::SecureWithProvider([sc] { return sc; }));
  }
  router_.SetErrorHandler([](Exchange& ex, const platform::Error& err) {
    if (ex.Res().Committed()) return;
    if (!err) {
      ex.Res().WriteHeader(500);
      return;
    }
    (void)Msg(ex, platform::http::StatusOf(err), err.Message());  // the client may be gone
  });
  revoked_ = std::make_unique<RevokedTokens>(log_);
  embedded_ = platform::http::EmbeddedFS(EmbeddedWebFiles(), std::chrono::system_clock::now());
  Routes(w);
  return Ok();
}

void Console::Routes(const server::WebUISettings& w) {
  auto bind = [this](Status (Console::*fn)(Exchange&)) -> Handler {
    return [this, fn](Exchange& ex) { return (this->*fn)(ex); };
  };
  // The application tree: the folder on disk when it exists, else the
  // embedded files.
  auto appTree = [this]() -> std::shared_ptr<platform::http::FileSystem> {
    if (!opts_.overrideDir.empty() && DirExists(opts_.overrideDir)) {
      return platform::http::DirFS(opts_.overrideDir);
    }
    return embedded_;
  };
  auto fixedTree = appTree();
  auto gzip = platform::http::Gzip(
      {[](Exchange& ex) { return ex.Req().Path().find("/backup/") != std::string_view::npos; }});
  Handler vueApp = [appTree](Exchange& ex) -> Status {
    auto tree = appTree();
    auto f = tree->Open("index.html");
    if (!f) return ex.String(404, "Vue app not found");
    std::string page((*f)->Size(), '\0');
    size_t got = 0;
    while (got < page.size()) {
      auto n = (*f)->ReadAt(std::span<char>(page.data() + got, page.size() - got),
                            static_cast<int64_t>(got));
      if (!n || *n == 0) return ex.String(500, "Failed to read Vue app");
      got += *n;
    }
    return ex.HTML(200, page);
  };

  // Token check of "/api/auth/logout", "/api/auth/refresh" and "/api/v1".
  Middleware tokenCheck = [this](Handler next) -> Handler {
    return [this, next](Exchange& ex) -> Status {
      std::string token;
      std::string_view auth = ex.Req().Header("Authorization");
      if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") {
        token = std::string(auth.substr(7));
      } else if (auto c = ex.Req().Cookie("quilladb_token"); c && !c->empty()) {
        token = *c;
      }
      if (token.empty()) return Fail(NewHTTPError(401, "missing or malformed jwt"));
      auto claims = ParseWebToken(token, key_, *revoked_);
      if (!claims) return Fail(NewHTTPError(401, "invalid or expired jwt", claims.error()));
      ex.Set("userID", claims->sub);
      ex.Set(httplog::kUserKey, claims->sub);
      ex.Set("user", std::move(*claims));
      return next(ex);
    };
  };

  if (w.metricsEnabled) {
    router_.GET(
        "/metrics",
        [](Exchange& ex) {
          return ex.Blob(200, platform::http::kPrometheusContentType,
                         platform::http::DefaultMetricsRegistry().Render());
        },
        {AllowList(w.metricsAllowList)});
  }
  auto& api = router_.NewGroup("/api", {AllowList(w.ipAllowList), gzip});
  auto& auth = api.Sub("/auth");
  auth.POST("/login", bind(&Console::Login));
  auth.POST("/logout", bind(&Console::Logout), {tokenCheck});
  auth.GET("/refresh", bind(&Console::Refresh), {tokenCheck});
  auto& v1 = api.Sub("/v1", {tokenCheck});
  v1.GET("/databases", bind(&Console::ListDatabases));
  v1.POST("/databases", bind(&Console::CreateDatabase));
  v1.GET("/databases/:name", bind(&Console::GetDatabase));
  v1.DELETE("/databases/:name", bind(&Console::DropDatabase));
  v1.GET("/databases/:name/collections",
         [this](Exchange& ex) { return ListCollections(ex, false); });
  v1.GET("/databases/:name/collectionsex",
         [this](Exchange& ex) { return ListCollections(ex, true); });
  v1.POST("/databases/:name/collections", bind(&Console::CreateCollection));
  v1.GET("/databases/:name/collections/:collection", bind(&Console::GetCollection));
  v1.DELETE("/databases/:name/collections/:collection", bind(&Console::DeleteCollection));
  const std::string docs = "/databases/:name/collections/:collection/documents";
  v1.GET(docs, bind(&Console::ListDocuments));
  v1.POST(docs, [this](Exchange& ex) { return WriteDocument(ex, false); });
  v1.GET(docs + "/:id", bind(&Console::GetDocument));
  v1.PUT(docs + "/:id", [this](Exchange& ex) { return WriteDocument(ex, true); });
  v1.DELETE(docs + "/:id", bind(&Console::DeleteDocument));
  v1.HEAD(docs + "/:id", bind(&Console::DocumentExists));
  v1.DELETE(docs, bind(&Console::DeleteManyDocuments));
  v1.GET(docs + "/count", bind(&Console::CountDocuments));
  v1.POST(docs + "/query", [this](Exchange& ex) { return QueryDocuments(ex, false); });
  v1.POST(docs + "/query/json", [this](Exchange& ex) { return QueryDocuments(ex, true); });
  v1.GET("/users", bind(&Console::ListUsers));
  v1.POST("/users", bind(&Console::CreateUser));
  v1.GET("/users/:id", bind(&Console::GetUser));
  v1.PUT("/users/:id", bind(&Console::UpdateUser));
  v1.DELETE("/users/:id", bind(&Console::DeleteUser));
  v1.GET("/config", bind(&Console::GetConfig));
  v1.GET("/stats", bind(&Console::GetStats));
  v1.GET("/utils/generate-uid", bind(&Console::GenerateUID));
  v1.POST("/utils/analyze/json-import", [this](Exchange& ex) { return Upload(ex, 3); });
  v1.POST("/utils/analyze/v5-backup", [this](Exchange& ex) { return Upload(ex, 4); });
  v1.POST("/databases/:name/backup/binary", [this](Exchange& ex) { return Download(ex, false); });
  v1.POST("/databases/:name/restore/binary", [this](Exchange& ex) { return Upload(ex, 0); });
  v1.POST("/databases/:name/backup/json", [this](Exchange& ex) { return Download(ex, true); });
  v1.POST("/databases/:name/import/json", [this](Exchange& ex) { return Upload(ex, 1); });
  v1.POST("/databases/:name/import/v5-backup", [this](Exchange& ex) { return Upload(ex, 2); });

  router_.GET(
      "/assets/*",
      [fixedTree](Exchange& ex) {
        std::string_view path = ex.Req().Path();
        auto name = platform::http::PathUnescape(path.substr(1));
        return platform::http::ServeFile(ex, *fixedTree, name ? *name : std::string());
      },
      {gzip});
  router_.GET("/favicon.png", [fixedTree](Exchange& ex) -> Status {
    auto f = fixedTree->Open("favicon.png");
    if (!f) return ex.Blob(200, "image/x-icon", "");
    ex.Res().Header().set(bhttp::field::content_type, "image/png");
    return platform::http::ServeContent(ex, **f, "favicon.png");
  });
  router_.GET("/favicon.ico", [](Exchange& ex) { return ex.Redirect(301, "/favicon.png"); });
  router_.GET("/", vueApp, {gzip});
  router_.Any("/*", vueApp, {gzip});
}

platform::Status Console::Start() {
  server::ServerConfig cfg = b_->Config();
  server::WebUISettings w = cfg.webUISettings ? *cfg.webUISettings : server::NewDefaultWebUISettings();
  if (!w.enabled) {
    log_->Inf().Svc("quilla-srv").Fn("start").Comment("Web UI is disabled, not starting web server").Write();
    return Ok();
  }
  std::shared_ptr<platform::TLSConfig> tls;
  if (w.tlsEnabled) {
    if (w.tlsCertFile.empty() || w.tlsKeyFile.empty()) {
      auto err = platform::errors::New("TLS is enabled but cert/key files are not provided");
      log_->Err().Svc("quilla-srv").Fn("start").Error(err).Write();
      return Fail(err);
    }
    auto cert = platform::ReadFile(w.tlsCertFile);
    auto key = cert ? platform::ReadFile(w.tlsKeyFile) : platform::Result<std::string>();
    platform::Result<platform::TLSCertificate> pair =
        !cert ? platform::Result<platform::TLSCertificate>(Fail(cert.error()))
        : !key ? platform::Result<platform::TLSCertificate>(Fail(key.error()))
               : platform::X509KeyPair(*cert, *key);
    if (!pair) {
      log_->Err().Svc("quilla-srv").Fn("start").Tag("tls.LoadX509KeyPair").Error(pair.error()).Write();
      return Fail(pair.error());
    }
    tls = std::make_shared<platform::TLSConfig>();
    tls->Certificates = {*pair};
    tls->MinVersion = platform::VersionTLS12;
    tls->CipherSuites = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8};
    tls->NextProtos = {"http/1.1"};
  }
  auto l = platform::Listen(platform::Background(), "tcp", w.listenAddress);
  if (!l) {
    log_->Err().Svc("quilla-srv").Fn("start").Tag("e.Start").Error(l.error()).Write();
    return Fail(l.error());
  }
  addr_ = (*l)->Addr().String();
  // One thread per connection: the connections open at once are bounded.
  kitbag::ListenerLimits limits;
  limits.MaxTotal = w.maxConnections;
  limits.MaxPerIP = w.maxConnectionsPerIP;
  std::unique_ptr<platform::Listener> ln = kitbag::LimitListener(std::move(*l), limits);
  if (tls) ln = platform::TLSListen(std::move(ln), tls);
  server_ = std::make_unique<platform::http::Server>(router_);
  serveTask_ = std::jthread([this, ln = std::move(ln)]() mutable {
    platform::Status st = server_->Serve(std::move(ln));
    if (!st && !st.error().Is(platform::http::ErrServerClosed)) {
      log_->Err().Svc("quilla-srv").Fn("start").Tag("e.Start").Error(st.error()).Write();
      std::lock_guard g(errMu_);
      err_ = st.error();
    }
  });
  log_->Inf().Svc("quilla-srv").Fn("start").Comment("Web UI started on %s", w.listenAddress).Write();
  return Ok();
}

void Console::Stop() {
  if (!server_) return;
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), std::chrono::seconds(10));
  (void)server_->Shutdown(ctx);  // what is left after 10 s is cut; nothing to report
  cancel();
  if (serveTask_.joinable()) serveTask_.join();
  server_.reset();
}

std::string Console::ListenAddress() { return addr_; }

platform::Error Console::CheckError() {
  std::lock_guard g(errMu_);
  return std::exchange(err_, platform::Error());
}

platform::Result<std::unique_ptr<WebConsole>> New(std::shared_ptr<Backend> backend, Options opts) {
  auto c = std::make_unique<Console>(std::move(backend), std::move(opts));
  if (auto st = c->Setup(); !st) return Fail(st.error());
  return std::unique_ptr<WebConsole>(std::move(c));
}

}  // namespace quillasrv::console
