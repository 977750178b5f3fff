#include "platform/gzip.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/support.hpp"

namespace morvane::gzip {
namespace {

std::string repetitive(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += " route 172.20." + std::to_string(i % 256) + ".0/24 max 29 as 4242420001;\n";
  s.resize(n);
  return s;
}

std::string noise(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A stream as a request sends it: header, then each part as a segment (odd positions as
// stored blocks), then the end.
std::string assemble(const std::vector<std::string>& parts) {
  std::string out(kHeader);
  Stream stream;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i % 2 == 1) {
      for (size_t pos = 0; pos < parts[i].size(); pos += kStoredMax)
        stream.AddStored(std::string_view(parts[i]).substr(pos, kStoredMax), out);
      continue;
    }
    Segment s = Deflate(parts[i]);
    EXPECT_EQ(s.size, parts[i].size());
    stream.Add(s);
    out += s.deflated;
  }
  out.append(stream.End());
  return out;
}

TEST(Gzip, PartsSentOneAfterAnotherReadAsTheirConcatenation) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "", ""},
      {"{\"metadata\":{\"valid\":", "1767225600", "},\"roas\":[]}"},
      {repetitive(200000), "4294967295", repetitive(3000)},
      {noise(70000), noise(70000), noise(10)},  // incompressible, and a stored part over 64 KiB
      {"", "x", ""},
  };
  for (const auto& parts : cases) {
    std::string plain;
    for (const auto& p : parts) plain += p;
    std::optional<std::string> back = test::Gunzip(assemble(parts));
    ASSERT_TRUE(back) << parts.size() << " parts";
    EXPECT_EQ(*back, plain);
  }
}

// Compressed in parts side by side, or joined from segments of its own, a text reads back whole
// with the checksum and size of the whole, also after a segment of another text.
TEST(Gzip, SideBySideAndJoinedSegmentsReadAsTheWhole) {
  const std::string cases[] = {"", "x", repetitive(kSideBySideMin - 1),
                               repetitive(5 * kSideBySideMin + 17), noise(3 * kSideBySideMin)};
  for (const std::string& plain : cases) {
    const Segment parts[] = {Deflate(plain.substr(0, plain.size() / 3)), Deflate(""),
                             Deflate(plain.substr(plain.size() / 3))};
    for (const Segment& s : {DeflateSideBySide(plain), Join({parts[0], parts[1], parts[2]})}) {
      EXPECT_EQ(s.size, plain.size());
      std::string out(kHeader);
      Stream stream;
      const Segment before = Deflate("before ");
      for (const Segment* part : {&before, &s}) {
        stream.Add(*part);
        out += part->deflated;
      }
      out.append(stream.End());
      EXPECT_EQ(test::Gunzip(out), "before " + plain) << plain.size() << " bytes";
    }
  }
}

TEST(Gzip, CompressRoundTripsAndShrinksText) {
  for (const std::string& plain :
       {std::string(), std::string("a"), repetitive(100000), noise(5000)}) {
    for (int level : {kRequestLevel, kPreparedLevel}) {
      std::string z = Compress(plain, level);
      ASSERT_EQ(z.substr(0, kHeader.size()), kHeader);
      EXPECT_EQ(test::Gunzip(z), plain) << plain.size() << " bytes, level " << level;
    }
  }
  EXPECT_LT(Compress(repetitive(100000)).size(), 100000u / 5);
  // Damage is seen: the reader's check is what the tests rely on.
  std::string z = Compress(repetitive(1000));
  z[z.size() - 5] ^= 1;
  EXPECT_FALSE(test::Gunzip(z));
}

TEST(Gzip, DeflaterCompressesAnAnswerPartByPart) {
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"{}"},
      {repetitive(70000), "", repetitive(70000), noise(100)},
      {noise(200000), repetitive(10)},
  };
  for (const auto& parts : cases) {
    Deflater z;
    std::string out, plain;
    for (size_t i = 0; i < parts.size(); ++i) {
      const size_t before = out.size();
      z.Add(parts[i], i + 1 == parts.size(), out);
      plain += parts[i];
      // Every part is flushed, so it yields bytes before the next is made.
      if (i + 1 < parts.size() && !parts[i].empty()) {
        EXPECT_GT(out.size(), before);
      }
    }
    EXPECT_EQ(test::Gunzip(out), plain) << parts.size() << " parts";
  }
}

}  // namespace
}  // namespace morvane::gzip
