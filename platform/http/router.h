// The router: routes by method and path pattern, route groups with their
// own middlewares, a global middleware chain that runs after routing (so
// the matched route is known to every middleware), and one error handler
// that answers every error a handler or middleware returns.
//
// Patterns are "/"-separated segments: a fixed text, ":name" (one
// non-empty segment, available as Param("name")), or a final "*" (the rest
// of the path, possibly empty, as Param("*")). At each segment a fixed text
// wins over a parameter, and a parameter over "*"; when the better branch
// finds no route the next one is tried. A route registered with the method
// "" answers every method its path has no route of its own for. A path
// whose routes all have other methods answers 405 with "Allow".
//
// A group registers, for its prefix and everything below it, a route of
// every method that answers 404; so an unknown path under a group passes
// the group's middlewares before it is refused (a guard answers first).
//
// Requests no route matches pass the global middlewares, then the not-found
// handler (404). Every chain is composed once, when the first request is
// served; routes and middlewares are added before that.
//
// Thread-safety: set up from one thread; Serve is safe for concurrent use
// once set up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/exchange.h"

namespace platform::http {

using Handler = std::function<Status(Exchange&)>;
using Middleware = std::function<Handler(Handler)>;
using ErrorHandler = std::function<void(Exchange&, const Error&)>;
using IPExtractor = std::function<std::string(Exchange&)>;

class Router;

class Group {
 public:
  // Adds middlewares of this group (for routes added afterwards).
  Group& Use(Middleware m);
  // Routes below the group's prefix; path "" is the prefix itself.
  void Add(std::string_view method, std::string_view path, Handler h,
           std::vector<Middleware> routeMiddlewares = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("GET", path, std::move(h), std::move(mw));
  }
  void POST(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("POST", path, std::move(h), std::move(mw));
  }
  void PUT(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("PUT", path, std::move(h), std::move(mw));
  }
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("DELETE", path, std::move(h), std::move(mw));
  }
  void HEAD(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("HEAD", path, std::move(h), std::move(mw));
  }
  // A subgroup: its prefix follows this one's, its middlewares after these.
  Group& Sub(std::string_view prefix, std::vector<Middleware> middlewares = {});

 private:
  friend class Router;
  Group(Router* r, std::string prefix, std::vector<Middleware> mws);
  void AddNotFound();
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mws_;
  std::vector<std::unique_ptr<Group>> subs_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middlewares, in order (the first is the outermost).
  void Use(Middleware m);
  void Add(std::string_view method, std::string_view path, Handler h,
           std::vector<Middleware> routeMiddlewares = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("GET", path, std::move(h), std::move(mw));
  }
  void Any(std::string_view path, Handler h, std::vector<Middleware> mw = {}) {
    Add("", path, std::move(h), std::move(mw));
  }
  Group& NewGroup(std::string_view prefix, std::vector<Middleware> middlewares = {});

  // Default: nothing when the answer is committed, else the error's
  // status and {"message": text}.
  void SetErrorHandler(ErrorHandler h) { errorHandler_ = std::move(h); }
  // Default: the host of the peer address.
  void SetIPExtractor(IPExtractor x) { ipExtractor_ = std::move(x); }

  // Routes, runs the chain and answers errors through the error handler.
  // Exceptions escaping the chain are answered as 500.
  void Serve(Exchange& ex);

  // The registered routes as "METHOD /pattern" ("ANY" for method ""), in
  // registration order; the groups' 404 routes are left out.
  std::vector<std::string> Routes() const;

 private:
  friend class Group;
  struct Node;
  struct Entry;
  void AddRoute(std::string_view method, std::string path, Handler h,
                std::vector<Middleware> mws, bool listed);
  void Compose();
  const Entry* Match(std::string_view path, std::string_view method, Exchange& ex,
                     std::vector<std::string>* allow);

  std::unique_ptr<Node> root_;
  std::vector<Middleware> global_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<std::string> listed_;
  ErrorHandler errorHandler_;
  IPExtractor ipExtractor_;
  Handler notFound_, methodNotAllowed_;
  std::once_flag composed_;
};

// The default error handler's answer.
void DefaultErrorHandler(Exchange& ex, const Error& err);

}  // namespace platform::http
