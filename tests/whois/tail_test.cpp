// Long answers written in parts: an object's text is the same however it is cut and however
// long its lines, its measured size is that of its text, the answer cap holds inside an
// object, and a conversation answered in small steps says the same as one answered whole.
#include "whois/tail.hpp"

#include <gtest/gtest.h>

#include "lookup/lookup_fixture.hpp"
#include "whois/session.hpp"

namespace morvane::whois {
namespace {

const std::string kBanner = "% This is the KYVO registry's whois service.\n\n";
const std::string kTooLarge = "%ERROR:120: answer too large: narrow the query\n\n";

std::shared_ptr<const LookupEngine> fixture() {
  static auto e = test::LookupFixtureEngine();
  return e;
}

// Objects as the registry stores them, which is how whois writes them: continuation lines,
// empty ones ("+"), an empty value, a line of 60 KB (the loader takes lines up to 64 KB).
const std::string kMixed =
    "aut-num:            AS4242429999\n"
    "as-name:            MIXED\n"
    "descr:              first line\n"
    "                    second line\n"
    "+\n"
    "                    after an empty one\n"
    "remarks:\n"
    "remarks:            " +
    std::string(60000, 'x') +
    "\n"
    "mnt-by:             KYVO-MNT\n"
    "source:             KYVO\n";

TEST(WhoisTailTest, ObjectsWrittenInPartsAndMeasured) {
  test::TempDir dir;
  std::string data = test::SchemaOnlyRegistry(dir);
  test::WriteFile(data + "/aut-num/AS4242429999", kMixed);
  auto reg = test::LoadDataDir(data);
  const RegObject* mixed = reg->GetObject("aut-num/AS4242429999");
  ASSERT_NE(mixed, nullptr);

  std::vector<std::pair<const RegObject*, std::string>> objects = {{mixed, kMixed}};
  for (const char* path : {"aut-num/AS4242420003", "route/172.20.1.0_24", "mntner/KYVO-MNT"}) {
    const RegObject* o = fixture()->Reg().GetObject(path);
    ASSERT_NE(o, nullptr) << path;
    objects.emplace_back(o, test::ReadFile(test::FixturePath("lookup") + "/data/" + path));
  }
  for (const auto& [o, text] : objects) {
    std::string whole;
    AppendObject(whole, *o);
    EXPECT_TRUE(whole == text) << whole.size() << " bytes, not " << text.size();
    EXPECT_EQ(ObjectSize(*o, SIZE_MAX), text.size());
    EXPECT_EQ(ObjectSize(*o, text.size()), text.size());
    EXPECT_EQ(ObjectSize(*o, text.size() - 1), text.size());  // over the limit
    for (size_t room : {size_t(1), size_t(7), size_t(64), size_t(4096)}) {
      std::string parts;
      ObjectCursor c;
      size_t calls = 0;
      for (bool done = false; !done && calls <= text.size(); ++calls) {
        size_t before = parts.size();
        done = WriteObject(parts, *o, c, room);
        // About `room` bytes a call: a key or an indent may go beyond it.
        EXPECT_LE(parts.size() - before, room + 24) << room;
      }
      EXPECT_TRUE(parts == text) << room << ": " << parts.size() << " bytes";
      EXPECT_GE(calls, text.size() / (room + 24)) << room;
    }
  }
}

std::string talk(std::string_view input, size_t cap) {
  Limits limits;
  limits.maxAnswer = cap;
  Session s(limits, [] { return fixture(); });
  s.Received(input);
  std::string out;
  while (s.Next(out)) {
  }
  return out;
}

// Over the cap, a RIPE-style answer keeps the whole objects that fit in it, the banner
// counted, and then says that it was cut; one object larger than the cap is not sent at all.
// An IRRd-style answer is whole or refused.
TEST(WhoisTailTest, TheCapHoldsInsideAnObject) {
  const std::string ripe[] = {"AS4242420003", "-i mnt-by KYVO-MNT", "172.20.1.5",
                              "-M -T inet6num ::/0"};
  // The banner always goes out: caps begin with its size.
  for (size_t cap : {46, 47, 60, 100, 150, 200, 300, 500, 1000, 100000}) {
    for (const auto& q : ripe) {
      std::string full = talk(q + "\r\n", SIZE_MAX);
      std::string got = talk(q + "\r\n", cap);
      if (full.size() <= cap) {
        EXPECT_EQ(got, full) << q << " within " << cap;
        continue;
      }
      ASSERT_TRUE(got.ends_with(kTooLarge)) << q << " within " << cap << ":\n" << got;
      std::string kept = got.substr(0, got.size() - kTooLarge.size());
      EXPECT_LE(kept.size(), cap) << q << " within " << cap;
      EXPECT_TRUE(full.starts_with(kept)) << q << " within " << cap;
      EXPECT_TRUE(kept == kBanner || kept.ends_with("\n\n")) << q << " within " << cap;
    }
  }
  // The data of a frame is refused when it is over the cap; the line end after the last object
  // counts as data, the one after a list does not.
  struct Irr {
    std::string query;
    bool objects;
  } irr[] = {{"!maut-num,AS4242420003", true},
             {"!oKYVO-MNT", true},
             {"!r172.20.1.5/32,L", true},
             {"!iAS-ALPHA,1", false}};
  for (const auto& c : irr) {
    std::string full = talk(c.query + "\n", SIZE_MAX);
    size_t data = std::stoul(full.substr(1)) - (c.objects ? 0 : 1);
    EXPECT_EQ(talk(c.query + "\n", data), full) << c.query;
    EXPECT_EQ(talk(c.query + "\n", data - 1), "F answer too large\n") << c.query;
  }
}

// Answered a few bytes at a time, as the transport does, a conversation is the same as when
// each answer is made whole; the long steps are the ones Heavy names.
TEST(WhoisTailTest, StepsInPartsGiveTheWholeAnswers) {
  const std::string conversations[] = {
      "!!\n!iAS-ALPHA,1\n!maut-num,as4242420003\n!r172.20.1.5/32,L\n!oKYVO-MNT\n!gas4242420001\n",
      "-k\r\n-i mnt-by KYVO-MNT\r\nAS4242420003\r\n-M 172.20.0.0/16\r\nAS-NOPE\r\n",
  };
  for (const auto& input : conversations) {
    std::string whole = talk(input, SIZE_MAX);
    for (size_t room : {size_t(1), size_t(10), size_t(200)}) {
      Session s(Limits{}, [] { return fixture(); });
      s.Received(input);
      std::string out;
      int heavy = 0;
      // As the transport steps: what may be long is measured on a worker, without a limit.
      for (;;) {
        bool long_ = s.Heavy();
        heavy += long_;
        if (!s.Step(out, room, long_ ? SIZE_MAX : room)) break;
      }
      EXPECT_EQ(out, whole) << room;
      EXPECT_GT(heavy, 3) << room;
      EXPECT_FALSE(s.Streaming());
    }
  }
}

}  // namespace
}  // namespace morvane::whois
