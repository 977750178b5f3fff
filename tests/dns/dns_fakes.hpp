// Small stand-ins for the DNS tests: a response writer that records what a handler wrote, and a
// registry assembled in memory from (type, name, attributes) without the loader.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "registry/registry.hpp"

namespace morvane::test {

class FakeWriter : public http::ResponseWriter {
 public:
  using http::ResponseWriter::WriteShared;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    body += data;
    ++copies;
  }
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data) override {
    owners.push_back(std::move(owner));
    shared.push_back(data.data());
    body += data;
  }
  int Status() const { return status == 0 ? 200 : status; }

  http::Headers headers;
  int status = 0;
  std::string body;
  int copies = 0;
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<const char*> shared;  // start of each shared piece, to prove nothing was copied
};

using Attrs = std::vector<std::pair<std::string, std::string>>;

class FakeRegistry {
 public:
  FakeRegistry() : reg_(std::make_shared<Registry>()) {}

  // Adds the object `type`/`name` with `attrs` (key, raw value) in order; creates the type.
  void Add(std::string_view type, std::string_view name, const Attrs& attrs) {
    std::string_view t = keep(type);
    auto& slot = reg_->Types[t];
    if (!slot) {
      slot = std::make_unique<RegType>();
      slot->Ref = t;
    }
    RegObject& o = reg_->objectStore.emplace_back();
    o.Name = keep(name);
    o.Ref = keep(std::string(type) + "/" + std::string(name));
    std::vector<RegAttribute> data;
    for (const auto& [k, v] : attrs) data.emplace_back(keep(k), keep(v));
    o.Data = reg_->KeepAttributes(std::move(data));
    slot->Objects[o.Name] = &o;
  }
  void SetCommit(std::string c) { reg_->Commit = std::move(c); }
  std::shared_ptr<const Registry> Get() const { return reg_; }

 private:
  std::string_view keep(std::string_view s) { return texts_.emplace_back(s); }

  std::deque<std::string> texts_;  // declared first: outlives the registry's views
  std::shared_ptr<Registry> reg_;
};

}  // namespace morvane::test
