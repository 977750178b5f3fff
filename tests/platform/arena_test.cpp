/*
 * Checks that text copied into an arena stays readable through its view while later copies arrive,
 * and that equal strings intern to one address.
 */
#include "platform/arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

TEST(ArenaTest, CopiesAndInternsStayPut) {
  Arena arena;
  std::string big(300000, 'x');
  std::vector<std::string_view> views;
  for (int i = 0; i < 5000; ++i) views.push_back(arena.Copy("value-" + std::to_string(i)));
  std::string_view bigView = arena.Copy(big);
  // Read only after the 300000-byte copy, so bytes moved by it would show.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(views[i], "value-" + std::to_string(i));
  EXPECT_EQ(bigView, big);
  std::string key = "mnt-by";
  EXPECT_EQ(arena.Intern(key).data(), arena.Intern(std::string("mnt-by")).data());
  EXPECT_TRUE(arena.Copy("").empty());
}

}  // namespace
}  // namespace morvane
