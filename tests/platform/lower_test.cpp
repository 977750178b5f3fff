#include "platform/lower.hpp"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <random>
#include <string>

namespace morvane {
namespace {

// glibc's towlower in C.UTF-8 is the Unicode simple lower-case mapping, an independent source
// for every code point.
TEST(LowerTest, RuneMappingEqualsTheSimpleMappingForEveryCodePoint) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  ASSERT_NE(utf8, nullptr);
  int differences = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    auto want = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    if (LowerRune(c) != want && ++differences <= 10)
      ADD_FAILURE() << std::hex << "U+" << uint32_t(c) << " gives " << uint32_t(LowerRune(c))
                    << ", want " << uint32_t(want);
  }
  freelocale(utf8);
  EXPECT_EQ(differences, 0);
}

TEST(LowerTest, TextIsMappedPerCodePointAndInvalidBytesStay) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AS4242420001", "as4242420001"},
      {"KYVO-MNT mixed Case @[`{", "kyvo-mnt mixed case @[`{"},  // neighbours of A-Z stay
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "abcdefghijklmnopqrstuvwxyz0123456789"},
      {"ÄÖÜ ÀÞ × ß", "äöü àþ × ß"},      // Latin-1: × has no lower case
      {"ŁÓDŹ Ǆ ǅ", "łódź ǆ ǆ"},          // Latin Extended-A/B
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},            // simple mapping: no final sigma
      {"БОРИС Ёж", "борис ёж"},          // Cyrillic
      {"ԱՐԱՄ", "արամ"},                  // Armenian
      {"ᲒᲔᲝᲠᲒᲘ", "გეორგი"},  // Georgian Mtavruli
      {"ḂḞ Ὀδυσσεύς", "ḃḟ ὀδυσσεύς"},    // Latin / Greek Extended
      {"ＫＹＶＯ", "ｋｙｖｏ"},          // fullwidth
      {"İ", "i"},                        // shorter than its capital
      {"Ⱥ", "ⱥ"},                        // longer than its capital
      {"K Å", "k å"},                    // Kelvin and Ångström signs
      {"𐐀", "𐐨"},                        // four bytes (Deseret)
      {"日本語", "日本語"},
      {"A\xff-B", "a\xff-b"},                            // stray byte
      {"AB\xc3", "ab\xc3"},                              // truncated at the end
      {"\xe2\x82 X", "\xe2\x82 x"},                      // truncated: the blank is not eaten
      {"\xc0\xc1 \xc3\x84", "\xc0\xc1 ä"},               // overlong lead bytes
      {"\xed\xa0\x80Q", "\xed\xa0\x80q"},                // encoded surrogate
      {"\xf4\x90\x80\x80Q", "\xf4\x90\x80\x80q"},        // above U+10FFFF
      {std::string("A\0B", 3), std::string("a\0b", 3)},  // NUL is an ordinary byte
      {"ABCDEFGHÄ", "abcdefghä"},                        // fast path, then the rest
  };
  std::string out = "stale";
  for (const auto& c : cases) {
    ToLower(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The fast path converts eight bytes at a time; every byte value and position must give what
// a byte-by-byte conversion gives.
TEST(LowerTest, FastPathAgreesWithBytewiseConversionOnAllAsciiBytes) {
  std::string in, out;
  for (int b = 0; b < 128; ++b) {
    for (size_t pos = 0; pos < 9; ++pos) {
      in.assign(17, 'Q');
      in[pos] = static_cast<char>(b);
      ToLower(in, out);
      std::string want(17, 'q');
      want[pos] = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ASSERT_EQ(out, want) << b << " at " << pos;
    }
  }
}

// A needle without letters and non-ASCII bytes is searched in the text as it is; that must
// give the same answer as a search in the lower-cased text, whatever the text holds.
TEST(LowerTest, CaseFreeNeedlesFindTheSameInRawAndLowerCasedText) {
  struct Case {
    std::string needle;
    bool caseFree;
  } needles[] = {{"4242", true}, {"1.0/", true},  {"-_ *", true}, {"a1", false},
                 {"Q", false},   {"\xc3", false}, {"", true}};
  for (const auto& n : needles) EXPECT_EQ(CaseFree(n.needle), n.caseFree) << n.needle;

  const std::string pieces[] = {"4",    "2", "1", ".", "0", "/", "İ", "K", "\xff",
                                "\xc3", "A", "a", " ", "-", "_", "*", "Ä", "\xe2\x82"};
  std::mt19937 rng(7);
  std::string text, lower;
  for (int i = 0; i < 20000; ++i) {
    text.clear();
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) text += pieces[rng() % std::size(pieces)];
    ToLower(text, lower);
    for (const char* needle : {"42", "1.0/", "-_", "2*", "0"}) {
      ASSERT_EQ(text.find(needle) != std::string::npos, lower.find(needle) != std::string::npos)
          << text << " / " << needle;
    }
  }
}

}  // namespace
}  // namespace morvane
