/*
 * Compares the JSON writer's output byte for byte with expected text. The escaping tests go
 * through one helper that returns a single quoted string, and one of them lets nlohmann::json read
 * the result back as an independent judge. The rest cover separators in nested values and key
 * order.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace morvane {
namespace {

std::string str(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    // Each byte that can't be part of a valid sequence becomes its own U+FFFD, so the surrogate ED
    // A0 80 gives three.
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<b>", "\"\\u003cb\\u003e\""},
      {"a&b", "\"a\\u0026b\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

// Long runs of plain bytes are scanned in blocks: a byte to escape is found at any place in
// or after a block.
TEST(JsonTest, EscapesFoundAtEveryPlaceInALongText) {
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f",
                                  "\xC3\xA9", "\xff", "\xE2\x80\xA8"};
  for (const std::string& special : specials) {
    std::string alone = str(special);
    alone = alone.substr(1, alone.size() - 2);
    for (size_t pos = 0; pos <= 40; ++pos) {
      std::string in = std::string(pos, 'a') + special + std::string(40 - pos, 'b');
      EXPECT_EQ(str(in), "\"" + std::string(pos, 'a') + alone + std::string(40 - pos, 'b') + "\"")
          << pos << " " << alone;
    }
  }
}

TEST(JsonTest, EscapedTextParsesBackToValidUtf8) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Bytes 128 to 255 in rising order never form a valid sequence, and parse() throws on invalid
  // UTF-8, so parsing is itself a check.
  auto parsed = nlohmann::json::parse(str(all));
  std::string back = parsed.get<std::string>();
  EXPECT_EQ(back.substr(0, 128), all.substr(0, 128));
}

TEST(JsonTest, WriterPlacesSeparators) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(2);
  // A pair is written as a two-element array.
  w.Pair("k", "v");
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.Null();
  w.Key("d");
  w.Bool(true);
  w.Key("e");
  w.Raw("[1]");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,2,["k","v"],[]],"b":{},"c":null,"d":true,"e":[1]})");
}

TEST(JsonTest, SortedKeysInByteOrder) {
  // The map iterates b, a, A, so the rising order must come from SortedKeys.
  std::map<std::string, int, std::greater<>> m{{"b", 1}, {"A", 2}, {"a", 3}};
  auto keys = json::SortedKeys(m);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], "A");
  EXPECT_EQ(keys[1], "a");
  EXPECT_EQ(keys[2], "b");
}

}  // namespace
}  // namespace morvane
