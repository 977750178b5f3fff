// Filter lists, publication scopes and route objects of every origin form for the ROA tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "registry/registry.hpp"
#include "roa/current.hpp"
#include "support/fake_writer.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane::test {

// A data directory with the two filter lists.
struct FilterDir {
  FilterDir(std::string_view v4, std::string_view v6) {
    dir.Write("filter.txt", v4);
    dir.Write("filter6.txt", v6);
  }
  TempDir dir;
  const std::string& path() const { return dir.path(); }
};

// Sets the log level for one test and restores it.
struct ScopedLevel {
  explicit ScopedLevel(log::Level l) : saved(log::GetLevel()) { log::SetLevel(l); }
  ~ScopedLevel() { log::SetLevel(saved); }
  log::Level saved;
};

// Clears the published set and document around a test.
struct ScopedPublication {
  ScopedPublication() { reset(); }
  ~ScopedPublication() { reset(); }
  static void reset() { PublishROA(nullptr); }
};

// The answer of `handler` to a GET with these path variables.
inline FakeWriter Serve(void (*handler)(http::ResponseWriter&, http::Request&),
                        std::vector<std::pair<std::string, std::string>> vars = {}) {
  http::Request r;
  r.method = "GET";
  r.vars = std::move(vars);
  FakeWriter w;
  handler(w, r);
  return w;
}

// The whole document with the current valid, as a client receives it.
inline std::string DocumentText(const ROAJSON& doc) {
  return doc.Head + std::to_string(doc.MetaData.Valid.load()) + std::string(doc.TailText());
}

// The set of the published document, or none.
inline std::shared_ptr<const ROA> PublishedSet() {
  auto doc = CurrentROA();
  return doc ? doc->Set : nullptr;
}

// Route objects whose origins take the forms that the BIRD tables carry or leave out, one per
// prefix: the origin as written and the number a router gets for it (none: left out). Each
// module that serves the entries (tables, RTR, look-ups) must carry exactly the same ones.
struct OriginForm {
  std::string prefix, origin;
  std::optional<uint32_t> asn;
};
inline const std::vector<OriginForm>& OriginForms() {
  static const std::vector<OriginForm> forms = {
      {"172.20.1.0/24", "AS64512", 64512u},
      {"172.20.2.0/24", "as64513", 64513u},
      {"172.20.3.0/24", "XX64514", 64514u},  // the tables drop the first two characters
      {"172.20.4.0/24", "AS0000000000064515", 64515u},
      {"172.20.5.0/24", "AS4294967295", 4294967295u},
      {"172.20.6.0/24", "AS4294967296", std::nullopt},
      {"172.20.7.0/24", "AS", std::nullopt},
      {"172.20.8.0/24", "AS64516 # note", std::nullopt},
      {"172.20.9.0/24", "AS-SET", std::nullopt},
  };
  return forms;
}

// Compiles and publishes the set of OriginForms' objects (maximum length 29); the caller holds
// a ScopedPublication.
inline void PublishOriginForms() {
  RegistryBuilder b;
  for (const auto& f : OriginForms()) {
    std::string name = f.prefix;
    name[name.find('/')] = '_';
    b.Add("route", name, {{"route", f.prefix}, {"origin", f.origin}});
  }
  FilterDir dir("10 permit 172.20.0.0/14 16 29\n", "5 permit fd00::/8 44 64\n");
  ScopedLevel quiet(log::Level::Fatal);
  UpdateROA(*b.Build(), dir.path());
}

}  // namespace morvane::test
