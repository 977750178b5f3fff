#include "platform/http/router.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

namespace morvane::http {

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// One piece of a path template: literal text, or a variable matching a non-empty run of bytes
// other than "/".
struct Token {
  bool isVar = false;
  std::string text;  // the literal, or the variable's name
};

std::vector<Token> parseTemplate(std::string_view tmpl) {
  std::vector<Token> tokens;
  while (!tmpl.empty()) {
    size_t open = tmpl.find('{');
    size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
    if (close == std::string_view::npos) {
      tokens.push_back({false, std::string(tmpl)});
      break;
    }
    if (open > 0) tokens.push_back({false, std::string(tmpl.substr(0, open))});
    tokens.push_back({true, std::string(tmpl.substr(open + 1, close - open - 1))});
    tmpl.remove_prefix(close + 1);
  }
  return tokens;
}

// Matches tokens[i..] against path[pos..]. With `full`, the match must end at the end of the
// path; otherwise it may end anywhere and `end` receives where it ended.
bool matchTokens(const std::vector<Token>& tokens, size_t i, std::string_view path, size_t pos,
                 bool full, Vars& vars, size_t& end) {
  if (i == tokens.size()) {
    end = pos;
    return !full || pos == path.size();
  }
  const Token& t = tokens[i];
  if (!t.isVar) {
    if (path.compare(pos, t.text.size(), t.text) != 0) return false;
    return matchTokens(tokens, i + 1, path, pos + t.text.size(), full, vars, end);
  }
  size_t segEnd = path.find('/', pos);
  if (segEnd == std::string_view::npos) segEnd = path.size();
  // Longest first, so a variable followed by "/" or the end takes its whole segment; followed
  // by the end or by a literal that begins with "/", nothing shorter can match.
  const bool wholeOnly =
      i + 1 == tokens.size() || (!tokens[i + 1].isVar && tokens[i + 1].text.starts_with('/'));
  const size_t shortest = wholeOnly ? segEnd : pos + 1;
  for (size_t e = segEnd; e > pos && e >= shortest; --e) {
    vars.emplace_back(t.text, std::string(path.substr(pos, e - pos)));
    if (matchTokens(tokens, i + 1, path, e, full, vars, end)) return true;
    vars.pop_back();
  }
  return false;
}

// A clean path starts with "/" and has no empty, "." or ".." segment; only the last segment may
// be empty (a trailing slash).
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t pos = 1;
  while (true) {
    size_t slash = p.find('/', pos);
    std::string_view seg = p.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    pos = slash + 1;
  }
}

enum class Outcome { None, Match, MethodMismatch };

}  // namespace

struct Route::Impl {
  bool isPrefix = false;
  std::string prefix;
  std::string tmpl;  // as written, for Paths
  std::vector<Token> tokens;
  std::vector<std::string> methods;
  Handler handler;
  std::unique_ptr<Router> sub;
  // The handler inside every middleware above it, built once before the first request.
  Handler composed;

  bool methodAllowed(std::string_view m) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), m) != methods.end();
  }
};

struct Router::Impl {
  bool isRoot = true;
  std::deque<Route> routes;  // a deque keeps the references handed out valid
  std::vector<Middleware> middleware;
  std::once_flag prepared;

  // On a method mismatch, `allowed` receives the methods of the routes that took the path.
  Outcome match(std::string_view path, size_t pos, const std::string& method, Vars& vars,
                const Route::Impl*& found, std::vector<std::string>& allowed) const;
  void compose(std::vector<Middleware>& chain);
};

Route& Route::Methods(std::vector<std::string> methods) {
  for (auto& m : methods) {
    std::transform(m.begin(), m.end(), m.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  impl_->methods = std::move(methods);
  return *this;
}

Route& Route::SetHandler(Handler h) {
  impl_->handler = std::move(h);
  return *this;
}

Router& Route::Subrouter() {
  if (!impl_->sub) {
    impl_->sub = std::make_unique<Router>();
    impl_->sub->impl_->isRoot = false;
  }
  return *impl_->sub;
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

Route& Router::PathPrefix(std::string prefix) {
  Route& r = impl_->routes.emplace_back();
  r.impl_ = std::make_shared<Route::Impl>();
  r.impl_->isPrefix = true;
  r.impl_->prefix = std::move(prefix);
  return r;
}

Route& Router::Path(std::string tmpl) {
  Route& r = impl_->routes.emplace_back();
  r.impl_ = std::make_shared<Route::Impl>();
  r.impl_->tokens = parseTemplate(tmpl);
  r.impl_->tmpl = std::move(tmpl);
  return r;
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  for (const Route& r : impl_->routes) {
    const Route::Impl& route = *r.impl_;
    const std::string& path = route.isPrefix ? route.prefix : route.tmpl;
    if (route.sub) {
      for (const std::string& below : route.sub->Paths()) out.push_back(path + below);
    } else if (route.handler) {
      out.push_back(route.isPrefix ? path + "*" : path);
    }
  }
  return out;
}

void Router::Use(Middleware m) {
  impl_->middleware.push_back(std::move(m));
}

Outcome Router::Impl::match(std::string_view path, size_t pos, const std::string& method,
                            Vars& vars, const Route::Impl*& found,
                            std::vector<std::string>& allowed) const {
  bool mismatch = false;
  for (const Route& route : routes) {
    const Route::Impl& ri = *route.impl_;
    size_t mark = vars.size();
    size_t end = pos;
    bool pathOk;
    if (ri.isPrefix) {
      pathOk = path.compare(pos, ri.prefix.size(), ri.prefix) == 0;
      end = pos + ri.prefix.size();
    } else {
      pathOk = matchTokens(ri.tokens, 0, path, pos, !ri.sub, vars, end);
    }
    if (!pathOk) continue;
    Outcome o = Outcome::None;
    const Route::Impl* leaf = &ri;
    if (ri.sub) {
      o = ri.sub->impl_->match(path, end, method, vars, leaf, allowed);
    } else if (ri.handler) {
      o = Outcome::Match;
    }
    if (o == Outcome::Match && ri.methodAllowed(method)) {
      found = leaf;
      return Outcome::Match;
    }
    vars.resize(mark);
    if (o == Outcome::None) continue;
    mismatch = true;
    // A route limited to methods allows only those, whatever the routes below it allow.
    if (o == Outcome::Match) {
      for (const std::string& m : ri.methods)
        if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
    }
  }
  return mismatch ? Outcome::MethodMismatch : Outcome::None;
}

void Router::Impl::compose(std::vector<Middleware>& chain) {
  size_t mark = chain.size();
  chain.insert(chain.end(), middleware.begin(), middleware.end());
  for (Route& route : routes) {
    Route::Impl& ri = *route.impl_;
    if (ri.sub) {
      ri.sub->impl_->compose(chain);
      continue;
    }
    Handler h = ri.handler;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
    ri.composed = std::move(h);
  }
  chain.resize(mark);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Routes are complete before the first request; composing them once keeps the request path
  // free of allocations for the middleware chain.
  std::call_once(impl_->prepared, [this] {
    std::vector<Middleware> chain;
    impl_->compose(chain);
  });
  if (impl_->isRoot && !isClean(r.path)) {
    std::string location = EscapePath(CleanPath(r.path));
    if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  r.vars.clear();
  const Route::Impl* found = nullptr;
  std::vector<std::string> allowed;
  switch (impl_->match(r.path, 0, r.method, r.vars, found, allowed)) {
    case Outcome::Match:
      if (found->composed)
        found->composed(w, r);
      else
        found->handler(w, r);
      return;
    case Outcome::MethodMismatch: {
      std::string allow;
      for (const std::string& m : allowed) allow.append(allow.empty() ? "" : ", ").append(m);
      if (!allow.empty()) w.Header().Set("Allow", allow);
      w.WriteHeader(405);
      return;
    }
    case Outcome::None:
      Error(w, "404 page not found", 404);
      return;
  }
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segs) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace morvane::http
