#include "query/view.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>

#include "query/regapi.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

// A registry with one empty type named `type` (a literal, so the name outlives it).
std::shared_ptr<const Registry> registryWith(const char* type) {
  auto reg = std::make_shared<Registry>();
  auto t = std::make_unique<RegType>();
  t->Ref = type;
  reg->Types.emplace(type, std::move(t));
  return reg;
}

class RegistryViewTest : public ::testing::Test {
 protected:
  void TearDown() override { PublishRegistry(nullptr); }
};

// A request that took its registry just before a reload published the next one still finds
// the view of its registry, and does not put it in place of the new registry's view, which
// every later request would then have to make again.
TEST_F(RegistryViewTest, LateReaderDoesNotDisplaceTheCurrentView) {
  auto first = registryWith("first");
  auto second = registryWith("second");
  PublishRegistry(first);
  auto firstView = RegistryView::Of(first);
  PublishRegistry(second);
  auto secondView = RegistryView::Of(second);
  EXPECT_EQ(RegistryView::Of(first).get(), firstView.get());
  EXPECT_EQ(RegistryView::Of(second).get(), secondView.get());
  EXPECT_EQ(*RegistryView::Of(second)->TypeCounts(), R"({"second":0})");
}

// The "RegistryUpdate" listener makes the view while the registry is being published, so no
// request has to: every request on the new registry finds that one view.
TEST_F(RegistryViewTest, UpdateListenerMakesTheViewBeforePublication) {
  auto current = registryWith("current");
  auto next = registryWith("next");
  PublishRegistry(current);
  RegistryAPIUpdate({std::any(next), std::any(std::string("/registry/data"))});
  auto view = RegistryView::Of(next);
  EXPECT_EQ(RegistryView::Of(next).get(), view.get());
  EXPECT_EQ(*view->TypeCounts(), R"({"next":0})");
  // Requests still on the registry it replaces keep theirs meanwhile.
  auto currentView = RegistryView::Of(current);
  EXPECT_EQ(RegistryView::Of(current).get(), currentView.get());
  PublishRegistry(next);
  EXPECT_EQ(RegistryView::Of(next).get(), view.get());
}

TEST_F(RegistryViewTest, UpdateListenerWithoutARegistryLogsAndGoesOn) {
  test::LogCapture capture;
  RegistryAPIUpdate({});
  RegistryAPIUpdate({std::any(std::string("not a registry")), std::any(std::string("/d"))});
  RegistryAPIUpdate({std::any(std::shared_ptr<const Registry>()), std::any(std::string("/d"))});
  auto found = capture.Find("Registry API update without a registry");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Get("level"), "error");
}

}  // namespace
}  // namespace morvane
