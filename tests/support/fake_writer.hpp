// A ResponseWriter that records the answer, for handler tests without the transport: the status,
// headers and body, and how the body came (copied, or shared with its owner kept alive).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace morvane::test {

class FakeWriter : public http::ResponseWriter {
 public:
  using http::ResponseWriter::WriteShared;
  http::Headers& Header() override { return headers; }
  // The first status stands; a body written first means 200.
  void WriteHeader(int s) override {
    if (!wroteHeader) status = s;
    wroteHeader = true;
  }
  void Write(std::string_view data) override {
    wroteHeader = true;
    body.append(data);
    ++copies;
  }
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data) override {
    wroteHeader = true;
    owners.push_back(std::move(owner));
    shared.push_back(data.data());
    body.append(data);
    ++sharedWrites;
  }
  int Status() const { return status; }

  int status = 200;
  bool wroteHeader = false;
  http::Headers headers;
  std::string body;
  int copies = 0;        // pieces written with Write
  int sharedWrites = 0;  // pieces written with WriteShared
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<const char*> shared;  // start of each shared piece, to prove nothing was copied
};

}  // namespace morvane::test
