/*
 * Maps GET requests at the root of the router to the files of one directory, or adds nothing when
 * no directory is set. The path is checked before the route is made, so a wrong setting stops the
 * process here.
 */
#include "server/static_routes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/http/file_server.hpp"
#include "platform/log.hpp"

namespace morvane {

void InstallStaticRoutes(http::Router& router, const std::string& staticPath) {
  if (staticPath.empty()) {
    log::Info("Disabling static route serving");
    return;
  }
  struct stat st {};
  if (::stat(staticPath.c_str(), &st) != 0) {
    std::string err = "stat " + staticPath + ": " + std::strerror(errno);
    log::Fatal("Unable to find static page directory (set --StaticRoot, or --StaticRoot= for none)",
               {{"error", err}, {"path", staticPath}});
  }
  // Relies on log::Fatal not returning: st is filled in only when stat succeeded.
  if (!S_ISDIR(st.st_mode))
    log::Fatal("Static path is not a directory (set --StaticRoot, or --StaticRoot= for none)",
               {{"path", staticPath}});
  router.PathPrefix("/").Methods({"GET"}).SetHandler(http::FileServer(staticPath));
  log::Info("Static route installed", {{"path", staticPath}});
}

}  // namespace morvane
