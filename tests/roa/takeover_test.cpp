// After an incremental reload, the ROA set takes over what no changed object feeds: both
// families and every answer made from them when no route or route6 object changed, the other
// family's entries and BIRD tables when one did. Its answers are those of a full compilation
// of the same registry but for the times that name the compilation.
#include <gtest/gtest.h>

#include <regex>

#include "roa/formatapi.hpp"
#include "roa/roaapi.hpp"
#include "roa_fixture.hpp"

namespace morvane {
namespace {

using test::FilterDir;
using test::ScopedPublication;

// Every prepared answer of the published document, with the compilation's times blanked.
std::string answers() {
  using Handler = void (*)(http::ResponseWriter&, http::Request&);
  const std::pair<Handler, std::vector<std::pair<std::string, std::string>>> asked[] = {
      {roaJSONHandler, {}},
      {roaBirdHandler, {{"birdv", "1"}, {"ipv", "4"}}},
      {roaBirdHandler, {{"birdv", "2"}, {"ipv", "6"}}},
      {roaBirdHandler, {{"birdv", "2"}, {"ipv", "46"}}},
      {roaFilterHandler, {{"ipv", "46"}}},
      {roaRejectedHandler, {}},
      {roaRoutesHandler, {{"type", "route6"}, {"name", "fd00:1::_48"}}},
      {roaOpenBGPDHandler, {}},
      {roaCSVHandler, {}},
      {roaSlurmHandler, {}},
      {roaRpkiClientHandler, {}},
  };
  std::string out;
  for (const auto& [handler, vars] : asked) {
    auto w = test::Serve(handler, vars);
    out += std::to_string(w.Status()) + " " + std::string(w.headers.Get("ETag")) + "\n" + w.body +
           "\n";
  }
  static const std::regex times(
      "(\"(generated|valid|expires|buildtime)\":)\"?[0-9TZ:-]+\"?|Last Updated: [^\n]*");
  return std::regex_replace(out, times, "$1#");
}

class RoaTakeOver : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RegistryBuilder b;
    b.SetCommit("1111111111111111111111111111111111111111");
    b.Add("route", "172.20.1.0_24", {{"route", "172.20.1.0/24"}, {"origin", "AS64512"}});
    b.Add("route", "172.20.2.0_24", {{"route", "172.20.2.0/24"}, {"origin", "AS64513"}});
    b.Add("route", "172.21.0.0_16", {{"route", "172.21.0.0/16"}});  // without origin
    b.Add("route6", "fd00:1::_48", {{"route6", "fd00:1::/48"}, {"origin", "AS64514"}});
    b.Add("route6", "fd00:2::_48", {{"route6", "fd00:2::/48"}, {"origin", "AS64515"}});
    b.Add("person", "ANNA-KYVO", {{"person", "Anna"}});
    base = b.Build();
    DeriveROA(base, dir.path());
    before = CurrentROA();
    ASSERT_TRUE(before);
  }

  // A registry that shares the base's objects but those `changed` replaces, made by an
  // incremental reload from `from` (the base by default), with a commit of its own.
  std::shared_ptr<Registry> next(const test::RegistryBuilder& changed,
                                 std::shared_ptr<const Registry> from = nullptr) {
    auto extra = changed.Build();
    auto reg = test::SharedRegistry(
        base, [&](const RegObject& o) { return !extra->GetObject(o.Ref); }, extra);
    reg->Commit = "2222222222222222222222222222222222222222";
    reg->Delta = std::make_shared<RegistryDelta>(test::DeltaBetween(from ? *from : *base, *reg));
    return reg;
  }

  // Derives the set of `reg` from the current one, and beside it one compiled whole; expects
  // their answers to be equal and returns the derived one.
  std::shared_ptr<const ROAJSON> deriveAndCompare(std::shared_ptr<Registry> reg) {
    DeriveROA(reg, dir.path());
    auto derived = CurrentROA();
    std::string got = answers();
    // The same registry as a full load makes it.
    auto delta = std::move(reg->Delta);
    DeriveROA(reg, dir.path());
    reg->Delta = std::move(delta);
    EXPECT_EQ(got, answers());
    EXPECT_NE(got.find("# Commit: " + reg->Commit), std::string::npos);
    PublishROA(derived);
    return derived;
  }

  test::ScopedLevel quiet{log::Level::Fatal};
  ScopedPublication clean;
  FilterDir dir{"10 permit 172.20.0.0/14 16 29\n", "5 permit fd00::/8 44 64\n"};
  std::shared_ptr<const Registry> base;
  std::shared_ptr<const ROAJSON> before;
};

TEST_F(RoaTakeOver, NoRouteChangedTakesBothFamiliesAndTheirAnswers) {
  test::RegistryBuilder b;
  b.Add("person", "ANNA-KYVO", {{"person", "Anna Other"}});
  auto after = deriveAndCompare(next(b));
  EXPECT_TRUE(after->Set->Shared);
  EXPECT_EQ(after->Set->Families[0], before->Set->Families[0]);
  EXPECT_EQ(after->Set->Families[1], before->Set->Families[1]);
}

TEST_F(RoaTakeOver, Route6ChangedKeepsTheIPv4Family) {
  test::RegistryBuilder b;
  b.Add("route6", "fd00:2::_48", {{"route6", "fd00:2::/48"}, {"origin", "AS64999"}});
  b.Add("route6", "fd00:3::_48", {{"route6", "fd00:3::/48"}, {"origin", "AS64516"}});
  auto after = deriveAndCompare(next(b));
  EXPECT_FALSE(after->Set->Shared);
  EXPECT_EQ(after->Set->Families[0], before->Set->Families[0]);
  EXPECT_NE(after->Set->Families[1], before->Set->Families[1]);
  EXPECT_EQ(after->Set->BirdTable(1, 0), before->Set->BirdTable(1, 0));
}

TEST_F(RoaTakeOver, RouteChangedKeepsTheIPv6Family) {
  test::RegistryBuilder b;
  b.Add("route", "172.20.1.0_24", {{"route", "172.20.1.0/24"}, {"origin", "AS64999"}});
  auto after = deriveAndCompare(next(b));
  EXPECT_NE(after->Set->Families[0], before->Set->Families[0]);
  EXPECT_EQ(after->Set->Families[1], before->Set->Families[1]);
}

// A reload from a registry the current set was not compiled from, or under other rules,
// compiles whole.
TEST_F(RoaTakeOver, OtherBaseOrOtherRulesCompileWhole) {
  test::RegistryBuilder b;
  b.Add("person", "ANNA-KYVO", {{"person", "Anna Other"}});
  auto other = test::SharedRegistry(base, [](const RegObject&) { return true; });
  auto fromOther = deriveAndCompare(next(b, other));
  EXPECT_NE(fromOther->Set->Families[0], before->Set->Families[0]);

  DeriveROA(base, dir.path());
  before = CurrentROA();
  dir.dir.Write("filter6.txt", "5 permit fd00::/8 40 64\n");
  auto otherRules = deriveAndCompare(next(b));
  EXPECT_NE(otherRules->Set->Families[1], before->Set->Families[1]);
}

}  // namespace
}  // namespace morvane
