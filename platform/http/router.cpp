#include "platform/http/router.h"

#include <exception>
#include <mutex>

#include "platform/background.h"
#include "platform/http/http_error.h"

namespace platform::http {

struct Router::Entry {
  std::string method;  // "" = any
  std::string pattern;
  std::vector<std::string> paramNames;  // in path order; "*" for the rest
  Handler handler;
  std::vector<Middleware> mws;  // group and route middlewares, outermost first
  Handler composed;
};

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;
  std::vector<std::unique_ptr<Entry>> entries;

  const Entry* For(std::string_view method) const {
    const Entry* any = nullptr;
    for (const auto& e : entries) {
      if (e->method == method) return e.get();
      if (e->method.empty()) any = e.get();
    }
    return any;
  }
};

namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (b.empty()) return out.empty() ? "/" : out;
  if (!out.empty() && out.back() == '/' && b.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && b.front() != '/') out += '/';
  out += b;
  return out;
}

Handler Chain(Handler h, const std::vector<Middleware>& mws) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace

void DefaultErrorHandler(Exchange& ex, const Error& err) {
  if (ex.Res().Committed()) return;
  if (!err) {
    ex.Res().WriteHeader(500);
    return;
  }
  nlohmann::json body;
  body["message"] = err.Message();
  (void)ex.JSON(StatusOf(err), body);  // a failed write means the client left
}

// --- Group ---

Group::Group(Router* r, std::string prefix, std::vector<Middleware> mws)
    : router_(r), prefix_(std::move(prefix)), mws_(std::move(mws)) {
  AddNotFound();
}

void Group::AddNotFound() {
  Handler notFound = [](Exchange&) -> Status { return Fail(NewHTTPError(404)); };
  router_->AddRoute("", prefix_, notFound, mws_, false);
  router_->AddRoute("", JoinPath(prefix_, "*"), notFound, mws_, false);
}

Group& Group::Use(Middleware m) {
  mws_.push_back(std::move(m));
  AddNotFound();
  return *this;
}

void Group::Add(std::string_view method, std::string_view path, Handler h,
                std::vector<Middleware> routeMiddlewares) {
  std::vector<Middleware> all = mws_;
  for (auto& m : routeMiddlewares) all.push_back(std::move(m));
  router_->AddRoute(method, JoinPath(prefix_, path), std::move(h), std::move(all), true);
}

Group& Group::Sub(std::string_view prefix, std::vector<Middleware> middlewares) {
  std::vector<Middleware> all = mws_;
  for (auto& m : middlewares) all.push_back(std::move(m));
  subs_.push_back(std::unique_ptr<Group>(new Group(router_, JoinPath(prefix_, prefix), all)));
  return *subs_.back();
}

// --- Router ---

Router::Router() : root_(std::make_unique<Node>()), errorHandler_(DefaultErrorHandler) {
  notFound_ = [](Exchange&) -> Status { return Fail(NewHTTPError(404)); };
  methodNotAllowed_ = [](Exchange& ex) -> Status {
    if (const auto* allow = ex.GetAs<std::string>("http.allow")) {
      ex.Res().Header().set(boost::beast::http::field::allow, *allow);
    }
    return Fail(NewHTTPError(405));
  };
}

Router::~Router() = default;

void Router::Use(Middleware m) { global_.push_back(std::move(m)); }

void Router::Add(std::string_view method, std::string_view path, Handler h,
                 std::vector<Middleware> routeMiddlewares) {
  AddRoute(method, JoinPath("", path), std::move(h), std::move(routeMiddlewares), true);
}

Group& Router::NewGroup(std::string_view prefix, std::vector<Middleware> middlewares) {
  groups_.push_back(
      std::unique_ptr<Group>(new Group(this, JoinPath("", prefix), std::move(middlewares))));
  return *groups_.back();
}

void Router::AddRoute(std::string_view method, std::string path, Handler h,
                      std::vector<Middleware> mws, bool listed) {
  auto e = std::make_unique<Entry>();
  e->method = std::string(method);
  e->pattern = path;
  e->handler = std::move(h);
  e->mws = std::move(mws);
  Node* n = root_.get();
  auto segs = Split(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s == "*" && i + 1 == segs.size()) {
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
      e->paramNames.emplace_back("*");
    } else if (!s.empty() && s.front() == ':') {
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
      e->paramNames.emplace_back(s.substr(1));
    } else {
      auto it = n->statics.find(s);
      if (it == n->statics.end()) {
        it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
      }
      n = it->second.get();
    }
  }
  if (listed) listed_.push_back((method.empty() ? std::string("ANY") : std::string(method)) + " " + path);
  // A later registration of the same method and pattern replaces the
  // earlier one.
  for (auto& old : n->entries) {
    if (old->method == e->method) {
      old = std::move(e);
      return;
    }
  }
  n->entries.push_back(std::move(e));
}

std::vector<std::string> Router::Routes() const { return listed_; }

void Router::Compose() {
  std::vector<Node*> stack{root_.get()};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (auto& e : n->entries) {
      std::vector<Middleware> all = global_;
      all.insert(all.end(), e->mws.begin(), e->mws.end());
      e->composed = Chain(e->handler, all);
    }
    for (auto& [k, c] : n->statics) stack.push_back(c.get());
    if (n->param) stack.push_back(n->param.get());
    if (n->wildcard) stack.push_back(n->wildcard.get());
  }
  notFound_ = Chain(notFound_, global_);
  methodNotAllowed_ = Chain(methodNotAllowed_, global_);
}

const Router::Entry* Router::Match(std::string_view path, std::string_view method, Exchange& ex,
                                   std::vector<std::string>* allow) {
  auto raw = Split(path);
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (auto s : raw) {
    auto d = PathUnescape(s);
    segs.push_back(d ? std::move(*d) : std::string(s));
  }
  std::vector<std::string> vals;
  const Entry* found = nullptr;

  std::function<bool(const Node*, size_t)> walk = [&](const Node* n, size_t i) -> bool {
    if (i == segs.size()) {
      if (!n->entries.empty()) {
        if (const Entry* e = n->For(method)) {
          found = e;
          return true;
        }
        if (allow && allow->empty()) {
          for (const auto& e : n->entries) allow->push_back(e->method);
        }
      }
      if (n->wildcard) {
        if (const Entry* e = n->wildcard->For(method)) {
          vals.emplace_back();
          found = e;
          return true;
        }
      }
      return false;
    }
    auto it = n->statics.find(segs[i]);
    if (it != n->statics.end() && walk(it->second.get(), i + 1)) return true;
    if (n->param && !segs[i].empty()) {
      vals.push_back(segs[i]);
      if (walk(n->param.get(), i + 1)) return true;
      vals.pop_back();
    }
    if (n->wildcard) {
      if (const Entry* e = n->wildcard->For(method)) {
        // The rest of the path as received, decoded as a whole.
        size_t skip = 0;
        std::string_view p = path;
        if (!p.empty() && p.front() == '/') p.remove_prefix(1);
        for (size_t k = 0; k < i; ++k) {
          skip += raw[k].size() + 1;
        }
        std::string_view rest = skip <= p.size() ? p.substr(skip) : std::string_view();
        auto d = PathUnescape(rest);
        vals.push_back(d ? std::move(*d) : std::string(rest));
        found = e;
        return true;
      }
    }
    return false;
  };
  if (!walk(root_.get(), 0)) return nullptr;
  ex.params_.clear();
  for (size_t k = 0; k < vals.size() && k < found->paramNames.size(); ++k) {
    ex.params_.emplace_back(found->paramNames[k], std::move(vals[k]));
  }
  return found;
}

void Router::Serve(Exchange& ex) {
  std::call_once(composed_, [this] { Compose(); });
  ex.ipExtractor_ = &ipExtractor_;
  Status st;
  try {
    std::vector<std::string> allow;
    const Entry* e = Match(ex.Req().Path(), ex.Req().Method(), ex, &allow);
    if (e) {
      ex.routePath_ = e->pattern;
      st = e->composed(ex);
    } else if (!allow.empty()) {
      std::string text;
      for (const auto& m : allow) {
        if (m.empty()) continue;
        if (!text.empty()) text += ", ";
        text += m;
      }
      ex.Set("http.allow", text);
      st = methodNotAllowed_(ex);
    } else {
      st = notFound_(ex);
    }
  } catch (const std::exception& x) {
    st = Fail(NewHTTPError(500, {}, errors::New(x.what())));
  } catch (...) {
    st = Fail(NewHTTPError(500));
  }
  if (!st) {
    try {
      errorHandler_(ex, st.error());
    } catch (...) {
      ReportCurrentException("http error handler");
    }
  }
}

}  // namespace platform::http
