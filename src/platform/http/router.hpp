// Request router: routes tried in registration order, each a path prefix or a path template
// (with {name} variables matching one non-empty, percent-decoded segment), optionally limited
// to methods, with a handler or a sub-router whose templates continue the route's path.
// The root router answers unclean paths with 301, unmatched paths with 404 and
// matched paths with the wrong method with 405; middleware runs only for matched routes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.hpp"

namespace morvane::http {

class Router;

class Route {
 public:
  // Limits the route to these methods.
  Route& Methods(std::vector<std::string> methods);
  Route& SetHandler(Handler h);
  // Turns the route into a sub-router: its routes match the rest of the path after this
  // route's prefix or template.
  Router& Subrouter();

 private:
  friend class Router;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for every path that begins with `prefix` (plain text prefix).
  Route& PathPrefix(std::string prefix);
  // A route for exactly the paths that `tmpl` matches, e.g. "/{type}/{object}".
  Route& Path(std::string tmpl);
  Route& HandleFunc(std::string tmpl, Handler h) {
    return Path(std::move(tmpl)).SetHandler(std::move(h));
  }
  // Middleware of this router, applied outermost first, to handlers of matched routes.
  void Use(Middleware m);

  // Dispatches one request, with the defaults above. The first call wraps every route's
  // handler in its middleware once, so routes and middleware must be complete before it.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The path of every route with a handler, in registration order, the routes of a
  // sub-router under their route's path: a template as written ("/api/registry/{type}"), a
  // prefix followed by "*". What the server logs at start, and its man page lists.
  std::vector<std::string> Paths() const;

 private:
  friend class Route;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The path with empty, "." and ".." segments resolved; "/" for an empty path; a trailing
// slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace morvane::http
