// Readers racing reloads: each reader takes the current registry once and walks all of it
// while another thread keeps replacing it. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "registry/current.hpp"
#include "registry/loader.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

// Walks one snapshot and checks that it is whole: every path resolves to its own object,
// every back-link and index entry points into the same registry, and the commit is one
// that a load stamped.
size_t walk(const Registry& r) {
  size_t seen = 0;
  for (const auto& [typeName, type] : r.Types) {
    const RegTypeSchema* schema = r.FindSchema(typeName);
    for (const auto& [name, object] : type->Objects) {
      EXPECT_EQ(r.GetObject(object->Ref), object);
      for (const RegObject* b : object->Backlinks) EXPECT_EQ(r.GetObject(b->Ref), b);
      for (const auto& a : object->Data) {
        seen += a.Value().size() >= a.RawValue().size();
        if (schema != nullptr && typeName != "schema") {
          const RegKeyIndex* index = schema->FindIndex(a.Key());
          EXPECT_NE(index, nullptr);
        }
      }
    }
  }
  return seen;
}

TEST(ReloadRaceTest, ReadersSeeWholeRegistriesWhileReloadsReplaceThem) {
  const std::string data = test::FixturePath("registry-basic") + "/data";
  reloadRegistry(data, "commit-0");
  constexpr int kReloads = 60;
  std::atomic<bool> done{false};
  std::atomic<size_t> walks{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&, i] {
      std::shared_ptr<const Registry> kept;
      while (!done.load()) {
        auto r = CurrentRegistry();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->Commit.rfind("commit-", 0), 0u);
        EXPECT_GT(walk(*r), 0u);
        // Some readers hold on to a snapshot across reloads and walk it again later.
        if (i % 2 == 0 && (walks.load() % 7) == 0) kept = r;
        if (kept) walk(*kept);
        walks.fetch_add(1);
      }
    });
  }
  std::thread reloader([&] {
    for (int n = 1; n <= kReloads; ++n) reloadRegistry(data, "commit-" + std::to_string(n));
    done.store(true);
  });
  reloader.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(CurrentRegistry()->Commit, "commit-" + std::to_string(kReloads));
  EXPECT_GT(walks.load(), 0u);
}

}  // namespace
}  // namespace morvane
