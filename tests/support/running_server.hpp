// An in-process HTTP server on a loopback port, serving from a thread of its own and shut
// down at the end of the test: for the transport's tests, which link the HTTP library.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/server.hpp"

namespace morvane::test {

// A server on a loopback port in a thread of its own, stopped at the end of the test.
class Running {
 public:
  explicit Running(http::ServerOptions opt) : server_(std::move(opt)) {
    thread_ = std::thread([this] { result_ = server_.ListenAndServe(); });
    port_ = server_.WaitUntilListening(std::chrono::seconds(5));
  }
  ~Running() {
    server_.Shutdown(std::chrono::milliseconds(0));
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  http::Server& server() { return server_; }
  // Waits for ListenAndServe to return and gives its result.
  std::string Join() {
    thread_.join();
    return result_;
  }

 private:
  http::Server server_;
  std::thread thread_;
  std::string result_ = "not returned";
  int port_ = 0;
};

}  // namespace morvane::test
