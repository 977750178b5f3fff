#include "server/morvane.hpp"

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/cli.hpp"
#include "platform/duration.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/http/work_pool.hpp"
#include "platform/log.hpp"
#include "server/answer.hpp"
#include "server/event_bus.hpp"
#include "server/refresh_request.hpp"
#include "server/request_metrics.hpp"
#include "server/response.hpp"
#include "server/static_routes.hpp"
#include "server/version.hpp"

namespace morvane {

namespace {

// Long enough for any answer in progress to be written out.
constexpr std::chrono::seconds kShutdownDeadline{10};

cli::Parser defineOptions() {
  cli::Parser p("morvane");
  p.AddText("LogLevel", 'l', "Info", "Log level");
  p.AddText("RegDir", 'd', "registry", "Registry data directory");
  p.AddText("BindAddress", 'b', "[::]:8042", "Server bind address");
  p.AddText("StaticRoot", 's', "StaticRoot", "Static page directory");
  p.AddText("Refresh", 'i', "60m", "Refresh interval", "duration");
  p.AddText("GitPath", 'g', "/usr/bin/git", "Path to git executable");
  p.AddBool("AutoPull", 'a', true, "Automatically pull the registry");
  p.AddText("Branch", 'p', "master", "git branch to pull");
  p.AddText("GitTimeout", 'o', "", "Time limit of each git run; empty or 0: none", "duration");
  p.AddBool("IncrementalReload", 0, false,
            "Reload only the files a new commit changed, where git can tell which");
  p.AddText("WhoisAddress", 'w', "", "whois service address (empty: off)");
  p.AddVersionFlag("Show the version and the commit built from");
  p.AddText("RTRAddress", 'r', "", "RTR cache bind address; empty: no RTR listener");
  p.AddText("RTRRefresh", 'f', "3600", "RTR refresh interval for routers", "seconds");
  p.AddText("RTRRetry", 't', "600", "RTR retry interval for routers", "seconds");
  p.AddText("RTRExpire", 'e', "7200", "RTR expire interval for routers", "seconds");
  p.AddText("DNSAddress", 0, "", "DNS listener address, UDP and TCP; empty: no DNS listener");
  p.AddText("DNSSOA", 0, "localhost. hostmaster.localhost. 3600 600 1209600 3600",
            "The root zone's SOA: primary name, contact, refresh, retry, expire, minimum");
  p.AddText("DNSApexNS", 0, "localhost.",
            "The root zone's name servers, host[=address] separated by commas");
  p.AddText("DNSTTL", 0, "3600", "TTL of the root zone's records", "seconds");
  p.AddText("DNSNotify", 0, "", "Secondaries to send NOTIFY to, address[:port] by commas");
  p.AddText("DNSAllowTransfer", 0, "127.0.0.0/8,::1/128",
            "Networks allowed to transfer the zone, by commas");
  p.AddText("DNSTSIGKeyFile", 0, "",
            "File with the HMAC-SHA256 key transfers must be signed with; empty: none");
  p.AddText("DNSRateLimit", 0, "200", "UDP answers per second to one network; 0: no limit",
            "count");
  p.AddText("DNSRateSlip", 0, "2", "Every n-th answer over the limit sent truncated; 0: none",
            "count");
  p.AddText("DNSHistory", 0, "16", "Serials an IXFR may start from", "count");
  return p;
}

// Empty or zero: no limit, as without the option.
std::chrono::nanoseconds gitTimeout(const std::string& text) {
  if (text.empty()) return {};
  std::string error;
  auto d = ParseDuration(text, &error);
  if (d && d->count() < 0) error = "a time limit cannot be negative";
  if (!d || d->count() < 0)
    log::Fatal("Unable to parse git timeout", {{"error", error}, {"timeout", text}});
  return *d;
}

void printAndExit(const std::string& message, const cli::Parser& p) {
  if (!message.empty()) std::fprintf(stdout, "%s\n\n", message.c_str());
  std::fputs(p.Usage().c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace

void setLogLevel(const std::string& levelStr) {
  auto level = log::ParseLevel(levelStr);
  if (level) {
    log::SetLevel(*level);
    return;
  }
  log::SetLevel(log::Level::Info);
  std::string err = "not a valid log level: \"" + levelStr + "\"";
  log::Error("Failed to set requested log level", {{"loglevel", levelStr}, {"error", err}});
}

void InstallRoutes(http::Router& root, const std::string& staticRoot) {
  root.Use(requestLogger);
  http::Router& api = root.PathPrefix("/api").Subrouter();
  EventBus().Fire("APIEndpoint", {&api});
  EventBus().Fire("RootEndpoint", {&root});
  InstallStaticRoutes(root, staticRoot);
}

int Main(int argc, char** argv, const RegistryInitialiser& initialiseRegistry) {
  // A load runs on several threads and every thread would keep a malloc arena of its own,
  // whose slack stays resident beside the registry; a few shared arenas keep the server's
  // memory close to the data it holds. Requests allocate little, mostly from per-thread caches.
  // MALLOC_ARENA_MAX in the environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  // A load's large temporary arrays (sort buffers of a few hundred megabytes at a million
  // objects) are mapped apart and unmapped when freed. Left to itself malloc raises this
  // threshold after the first such free, and the next ones are cut from the arenas, where the
  // pages around the registry's own stay resident.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // SIGINT and SIGHUP are taken from a signal set by the main task alone; every thread started
  // from here on inherits the blocked mask, so a later interrupt never ends the process by
  // default, and a hang-up asks for a refresh instead of ending it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  cli::Parser opts = defineOptions();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string message;
  cli::Result parsed = opts.Parse(args, message);
  // A version request is answered before anything is logged, so scripts can read it alone.
  if (parsed == cli::Result::Version) {
    std::fputs(VersionText().c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
  }

  log::SetLevel(log::Level::Info);
  log::Info("KYVO Registry API Server Starting");
  if (parsed != cli::Result::Ok) printAndExit(message, opts);

  setLogLevel(opts.Text("LogLevel"));
  log::Info("morvane version", {{"version", Version()}, {"commit", BuildCommit()}});

  std::string parseError;
  auto refresh = ParseDuration(opts.Text("Refresh"), &parseError);
  if (!refresh) {
    log::Fatal("Unable to parse registry refresh interval",
               {{"error", parseError}, {"interval", opts.Text("Refresh")}});
  }
  // Data that is not there yet comes with a load, at the next refresh at the latest.
  SetNotReadyRetry(std::chrono::duration_cast<std::chrono::seconds>(*refresh));

  initialiseRegistry(opts.Text("RegDir"), *refresh, opts.Text("GitPath"), opts.Bool("AutoPull"),
                     opts.Text("Branch"), gitTimeout(opts.Text("GitTimeout")),
                     opts.Bool("IncrementalReload"));

  static http::Router root;
  InstallRoutes(root, opts.Text("StaticRoot"));
  if (log::Enabled(log::Level::Debug))
    for (const std::string& path : root.Paths()) log::Debug("HTTP route", {{"path", path}});

  // One pool of workers makes the long answers of every listener, so that together they take
  // no more threads than there are cores.
  const unsigned threads = http::WorkPool::DefaultThreads();
  static http::WorkPool workers(threads, http::WorkPool::DefaultQueueLimit(threads));

  const std::string bindAddress = opts.Text("BindAddress");
  http::ServerOptions so;
  so.address = bindAddress;
  so.pool = &workers;
  so.handler =
      MeasureRequests([](http::ResponseWriter& w, http::Request& r) { root.ServeHTTP(w, r); });
  static http::Server server(std::move(so));

  // The further listeners (RTR, whois) start first, so that what they add to the status and
  // the metrics is in place before the first request.
  EventBus().Fire("ServerStart", {static_cast<const cli::Parser*>(&opts), &workers});

  log::Info("Starting server", {{"BindAddress", bindAddress}});
  std::thread listening([bindAddress] {
    std::string err = server.ListenAndServe();
    if (!err.empty())
      log::Fatal("Unable to start server", {{"error", err}, {"BindAddress", bindAddress}});
  });
  listening.detach();
  // The address actually bound: with port 0 the system chose it, and this is where to read it.
  if (server.WaitUntilListening(std::chrono::seconds(30)) > 0) {
    log::Info("Server listening", {{"address", server.Address()}});
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&interrupt, &sig) != 0) continue;
    if (sig == SIGINT) break;
    if (sig == SIGHUP) {
      log::Info("Registry refresh requested", {{"signal", "SIGHUP"}});
      RefreshDemand().Request();
    }
  }

  log::Info("Server shutting down");
  EventBus().Fire("ServerShutdown", {});
  server.Shutdown(kShutdownDeadline);
  log::Info("Shutdown complete, all done");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace morvane
