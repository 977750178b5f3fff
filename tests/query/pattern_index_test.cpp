#include "query/pattern_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/lower.hpp"
#include "query/filters.hpp"
#include "query/regapi.hpp"
#include "query/view.hpp"
#include "registry/loader.hpp"
#include "support/fake_writer.hpp"
#include "support/support.hpp"

namespace morvane {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// A registry made by the generator, with two objects of non-ASCII and multi-line text added;
// made once per test program.
std::shared_ptr<const Registry> generated() {
  static test::TempDir dir;
  static const std::shared_ptr<const Registry> reg = [] {
    // tests/fixtures/generated holds what the registry generator wrote for 3,000 objects with
    // seed 7, so that the test needs nothing outside the checkout.
    const std::string fixture = std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/generated/data";
    if (test::Shell("cp -a '" + fixture + "' '" + dir.path() + "/data'") != 0)
      return std::shared_ptr<const Registry>();
    dir.Write("data/person/AERGER-KYVO",
              "person:             Jürgen Ärger\n"
              "remarks:            Große Straße 5\n"
              "                    ÄUSSERE STRASSE\n"
              "remarks:            İstanbul office, ISTANBUL backup, ıspanak\n"
              "nic-hdl:            AERGER-KYVO\n"
              "source:             KYVO\n");
    dir.Write("data/person/KELVIN-KYVO",
              "person:             Kelvin \u212a Sign\n"
              "remarks:            GROSSE STRASSE \u1e9e\n"
              "nic-hdl:            KELVIN-KYVO\n"
              "source:             KYVO\n");
    return std::shared_ptr<const Registry>(LoadRegistry(dir.path() + "/data", "0123abcd"));
  }();
  return reg;
}

struct Answer {
  int status;
  std::string type, body;
};

Answer call(http::Handler h, const Vars& vars, bool raw) {
  http::Request r;
  r.method = "GET";
  r.rawQuery = raw ? "raw" : "";
  r.vars = vars;
  test::FakeWriter w;
  h(w, r);
  return {w.status, std::string(w.headers.Get("Content-Type")), w.body};
}

// Two views of one generated registry, one with the pattern indexes and one that scans; each
// question is asked of both, the one published in turn.
class PatternIndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!generated()) return;
    indexed_ = std::make_shared<const RegistryView>(generated());
    scanned_ = std::make_shared<const RegistryView>(generated(), false);
  }
  static void TearDownTestSuite() {
    indexed_.reset();
    scanned_.reset();
  }
  void SetUp() override { ASSERT_TRUE(indexed_) << "copying the generated fixture failed"; }
  void TearDown() override { PublishRegistryView(nullptr); }

  static void expectSame(http::Handler h, const Vars& vars, const std::string& what) {
    for (bool raw : {false, true}) {
      PublishRegistryView(scanned_);
      Answer want = call(h, vars, raw);
      PublishRegistryView(indexed_);
      Answer got = call(h, vars, raw);
      std::string how = what + (raw ? " raw" : "");
      EXPECT_EQ(got.status, want.status) << how;
      EXPECT_EQ(got.type, want.type) << how;
      EXPECT_TRUE(got.body == want.body)
          << how << ": " << got.body.size() << " bytes, the scan's " << want.body.size();
    }
  }

  static std::shared_ptr<const RegistryView> indexed_, scanned_;
};

std::shared_ptr<const RegistryView> PatternIndexTest::indexed_, PatternIndexTest::scanned_;

// Patterns of every kind the index treats apart: too short for it, covered, selecting all or
// nothing, letters that lower-casing changes, and exact names beside them.
const char* const kPatterns[] = {
    "*4242420001",  // the end of a name and of values
    "*as42424",     // leading text
    "*-mnt",        // trailing text
    "*kyvo",
    "*/as",       // through the slash of the path
    "*num/",      // through a type name
    "*mnt-by",    // a key's name, found in no value
    "*AS424242",  // upper case
    "*Mnt",
    "*a",   // one character
    "*4",   // one digit
    "*as",  // two characters
    "*-k",  // two characters, not letters
    "*ä",   // non-ASCII, two bytes
    "*Ä",   // its upper case
    "*große",
    "*GROSSE",
    "*straße",
    "*ẞ",         // the capital sharp s lowers to ß
    "*İst",       // the dotted capital I lowers to i
    "*ist",       // which finds the İ text
    "*ıs",        // the dotless i stays itself
    "*k sign",    // the Kelvin sign lowers to k
    "*5\näu",     // across the line feed of a continuation line
    "*",          // everything
    "*zzqqzzqq",  // nothing
    "**",         // a needle of one star
    "***kyvo",    // one that begins with two
    "*172.2",
    "*.0/",
    "AS4242420001",  // exact names
    "aut-num",
    "KYVO",
};

TEST_F(PatternIndexTest, ObjectPatternsAnswerAsTheScan) {
  for (std::string p : kPatterns) {
    expectSame(regObjectHandler, {{"type", "*"}, {"object", p}}, "*/" + p);
    expectSame(regObjectHandler, {{"type", "aut-num"}, {"object", p}}, "aut-num/" + p);
    expectSame(regObjectHandler, {{"type", "*num"}, {"object", p}}, "*num/" + p);
    expectSame(regTypeHandler, {{"type", p}}, p);
  }
}

TEST_F(PatternIndexTest, KeyPatternsAnswerAsTheScan) {
  for (std::string p : kPatterns) {
    expectSame(regKeyHandler, {{"type", "*"}, {"object", "*"}, {"key", p}}, "*/*/" + p);
    expectSame(regKeyHandler, {{"type", "*"}, {"object", p}, {"key", "*"}}, "*/" + p + "/*");
  }
}

TEST_F(PatternIndexTest, ValuePatternsAnswerAsTheScan) {
  const char* const objects[][2] = {
      {"*", "*"}, {"person", "*"}, {"*", "*42"}, {"empty", "*"}, {"*", "AERGER-KYVO"}};
  for (std::string p : kPatterns) {
    for (const auto& [type, object] : objects) {
      expectSame(regAttributeHandler,
                 {{"type", type}, {"object", object}, {"key", "*"}, {"attribute", p}},
                 std::string(type) + "/" + object + "/*/" + p);
    }
    expectSame(regAttributeHandler,
               {{"type", "*"}, {"object", "*"}, {"key", "*s"}, {"attribute", p}}, "*/*/*s/" + p);
  }
}

// Needles cut at random from the registry's own text, so that most select something, in random
// letter case: the candidates always hold every object that the matcher selects.
TEST_F(PatternIndexTest, CandidatesHoldEveryMatch) {
  const RegistryView& view = *indexed_;
  const auto& all = view.AllObjects();
  std::mt19937 rng(24);
  std::string lower, scratch;
  for (int round = 0; round < 300; ++round) {
    uint32_t from = rng() % all.size();
    const RegAttribute& a = all[from]->Data[rng() % all[from]->Data.size()];
    bool path = rng() % 2 == 0;
    std::string_view text = path ? std::string_view(all[from]->Ref) : a.RawValue();
    std::string needle(text.substr(rng() % text.size(), 3 + rng() % 8));
    for (char& c : needle)
      if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Pattern p("*" + needle);
    if (!PatternIndex::Covers(p.Text())) continue;

    const PatternIndex& index = path ? *view.PathIndex() : *view.ValueIndex();
    std::vector<uint32_t> ids;
    index.Candidates(p.Text(), ids);
    ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end())) << needle;
    EXPECT_LE(ids.size(), index.Estimate(p.Text())) << needle;
    EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), from)) << needle;
    for (uint32_t id = 0; id < all.size(); ++id) {
      bool match = path && p.Contains(all[id]->Ref, scratch);
      for (const RegAttribute& v : all[id]->Data)
        match = match || (!path && p.Contains(v.RawValue(), scratch));
      if (!match) continue;
      EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), id)) << needle << " " << all[id]->Ref;
    }
  }
}

// An index cut into shards of 100 objects names the same candidates as one of a single shard,
// for values shared by objects of many shards (the source, common maintainers) as for the rest.
TEST_F(PatternIndexTest, ShardsNameTheSameCandidates) {
  const auto& all = indexed_->AllObjects();
  for (auto field : {PatternIndex::Field::Path, PatternIndex::Field::Values}) {
    PatternIndex whole(all, field, all.size()), cut(all, field, 100);
    for (const char* needle : {"kyvo", "-mnt", "as42424", "4242420001", "172.2", "stra", "zzq"}) {
      std::vector<uint32_t> want, got;
      whole.Candidates(needle, want);
      cut.Candidates(needle, got);
      EXPECT_EQ(got, want) << needle;
      EXPECT_LE(got.size(), cut.Estimate(needle)) << needle;
    }
  }
}

}  // namespace
}  // namespace morvane
