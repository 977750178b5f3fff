#include "query/view.hpp"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "query/regapi.hpp"
#include "registry/current.hpp"
#include "support/registry_builder.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

// A registry with one empty type named `type`.
std::shared_ptr<const Registry> registryWith(const char* type) {
  return test::RegistryBuilder().Type(type).Build();
}

class RegistryViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PublishRegistryView(nullptr);
    PublishRegistry(nullptr);
  }
};

// A request keeps the view it took, and the registry under it, across the publication of the
// next one; requests after it see the next one.
TEST_F(RegistryViewTest, ARequestKeepsItsSnapshotAcrossAPublication) {
  auto first = registryWith("first");
  std::weak_ptr<const Registry> firstAlive = first;
  PublishRegistryView(std::make_shared<const RegistryView>(std::move(first)));
  auto taken = CurrentRegistryView();
  PublishRegistryView(std::make_shared<const RegistryView>(registryWith("second")));
  EXPECT_EQ(*taken->TypeCounts(), R"({"first":0})");
  EXPECT_FALSE(firstAlive.expired());
  EXPECT_EQ(*CurrentRegistryView()->TypeCounts(), R"({"second":0})");

  // Once the request lets go, the replaced view and its registry are released off the request
  // path, by the helper that waited for it.
  taken.reset();
  for (int i = 0; i < 500 && !firstAlive.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(firstAlive.expired());
}

// A view that no request holds is released by the publication that replaces it.
TEST_F(RegistryViewTest, AnUnheldViewIsReleasedByItsReplacement) {
  auto reg = registryWith("gone");
  std::weak_ptr<const Registry> alive = reg;
  PublishRegistryView(std::make_shared<const RegistryView>(std::move(reg)));
  PublishRegistryView(std::make_shared<const RegistryView>(registryWith("next")));
  EXPECT_TRUE(alive.expired());
}

// The "RegistryUpdate" listener publishes the view of the new registry while the registry is
// being published, so no request has to make it; before any, a view without types answers.
TEST_F(RegistryViewTest, UpdateListenerPublishesTheViewOfTheNewRegistry) {
  EXPECT_EQ(*CurrentRegistryView()->TypeCounts(), "{}");
  auto current = registryWith("current");
  auto next = registryWith("next");
  PublishRegistry(current);
  RegistryAPIUpdate({std::any(next), std::any(std::string("/registry/data"))});
  auto view = CurrentRegistryView();
  EXPECT_EQ(&view->Reg(), next.get());
  EXPECT_EQ(CurrentRegistryView().get(), view.get());
  EXPECT_EQ(*view->TypeCounts(), R"({"next":0})");
}

// A registry whose delta names the registry of the published view as its base has its view
// patched from that view, which shares its indexes' shards; any other is built whole.
TEST_F(RegistryViewTest, UpdateListenerPatchesTheViewOfTheDeltasBase) {
  test::RegistryBuilder b;
  for (int i = 0; i < 40; ++i)
    b.Add("person", "P" + std::to_string(i), {{"person", "Someone " + std::to_string(i)}});
  std::shared_ptr<const Registry> first = b.Build(), other = registryWith("other");
  std::vector<const RegObject*> objects;
  for (const auto& [name, o] : first->Types.at("person")->Objects) objects.push_back(o);
  const std::pair<const Registry*, bool> bases[] = {
      {first.get(), true}, {other.get(), false}, {nullptr, false}};
  for (const auto& [base, patched] : bases) {
    auto was = std::make_shared<const RegistryView>(first);
    PublishRegistryView(was);
    std::shared_ptr<Registry> next = test::RegistryHolding(*first, objects);
    if (base)
      next->Delta = std::make_shared<const RegistryDelta>(
          RegistryDelta{.base = base, .removed = {}, .added = {}, .types = {}});
    RegistryAPIUpdate(
        {std::any(std::shared_ptr<const Registry>(next)), std::any(std::string("/registry/data"))});
    auto view = CurrentRegistryView();
    EXPECT_EQ(&view->Reg(), next.get());
    EXPECT_EQ(view->AllObjects(), was->AllObjects());
    EXPECT_EQ(*view->TypeCounts(), R"({"person":40})");
    EXPECT_EQ(view->ValueIndex()->SharedShards(*was->ValueIndex()) == 1, patched)
        << (base == first.get() ? "the published view's registry"
            : base              ? "another"
                                : "none");
  }
}

TEST_F(RegistryViewTest, UpdateListenerWithoutARegistryLogsAndGoesOn) {
  test::LogCapture capture;
  RegistryAPIUpdate({});
  RegistryAPIUpdate({std::any(std::string("not a registry")), std::any(std::string("/d"))});
  RegistryAPIUpdate({std::any(std::shared_ptr<const Registry>()), std::any(std::string("/d"))});
  auto found = capture.Find("Event parameters not as the listener takes them");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Get("level"), "error");
  EXPECT_EQ(*CurrentRegistryView()->TypeCounts(), "{}");
}

}  // namespace
}  // namespace morvane
