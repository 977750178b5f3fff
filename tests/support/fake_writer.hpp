// A ResponseWriter that records the answer, for handler tests without the transport.
#pragma once

#include <string>

#include "platform/http/http.hpp"

namespace morvane::test {

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!wroteHeader) status = s;
    wroteHeader = true;
  }
  void Write(std::string_view data) override {
    wroteHeader = true;
    body.append(data);
  }
  void WriteShared(std::shared_ptr<const void>, std::string_view data) override {
    wroteHeader = true;
    body.append(data);
    ++sharedWrites;
  }

  int status = 200;
  bool wroteHeader = false;
  int sharedWrites = 0;
  http::Headers headers;
  std::string body;
};

}  // namespace morvane::test
