#include "query/pattern_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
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
#include "support/registry_builder.hpp"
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

// Registries that share the generated registry's objects, as the registries of two loads do:
// what a patched view is made from and compared with. Objects made here (changed copies of the
// generated ones) live as long as the test program.
class PatchedViewTest : public ::testing::Test {
 public:
  static constexpr size_t kShard = 100;

  void SetUp() override {
    ASSERT_TRUE(generated()) << "copying the generated fixture failed";
    whole_ = std::make_shared<const RegistryView>(generated(), false);
  }
  void TearDown() override { PublishRegistryView(nullptr); }

  const std::vector<const RegObject*>& all() const { return whole_->AllObjects(); }

  // A registry of the generated one's types and schema holding `objects`.
  static std::shared_ptr<Registry> compose(const std::vector<const RegObject*>& objects) {
    return test::RegistryHolding(*generated(), objects);
  }

  // A copy of `o`, at another address, with another value of its last attribute unless
  // `same`.
  static const RegObject* copyOf(const RegObject* o, bool same) {
    static std::deque<RegObject> objects;
    static std::deque<std::vector<RegAttribute>> data;
    std::vector<RegAttribute>& d = data.emplace_back(o->Data.begin(), o->Data.end());
    if (!same) d.back() = RegAttribute(d.back().Key(), "Patched-In \u00c4RGER \u1e9e");
    RegObject& copy = objects.emplace_back(*o);
    copy.Data = d;
    return &copy;
  }

  // The questions asked of both views: the small answers, and every pattern of paths and of
  // values, raw.
  static const std::vector<std::pair<http::Handler, Vars>>& questions() {
    static const std::vector<std::pair<http::Handler, Vars>> asked = [] {
      std::vector<std::pair<http::Handler, Vars>> q = {{regRootHandler, {}},
                                                       {regMetaHandler, {}},
                                                       {regProblemsHandler, {}},
                                                       {regTypeHandler, {{"type", "*"}}}};
      for (const std::string& p : patterns()) {
        q.push_back({regObjectHandler, {{"type", "*"}, {"object", p}}});
        q.push_back({regAttributeHandler,
                     {{"type", "*"}, {"object", "*"}, {"key", "*"}, {"attribute", p}}});
      }
      return q;
    }();
    return asked;
  }
  static const std::vector<std::string>& patterns() {
    static const std::vector<std::string> all = [] {
      std::vector<std::string> p(std::begin(kPatterns), std::end(kPatterns));
      p.insert(p.end(), {"*patched-in", "*Ärger ẞ", "*ed-in ärg"});
      return p;
    }();
    return all;
  }
  static std::vector<Answer> answersOf(const std::shared_ptr<const RegistryView>& view) {
    PublishRegistryView(view);
    std::vector<Answer> out;
    for (const auto& [h, vars] : questions()) out.push_back(call(h, vars, true));
    PublishRegistryView(nullptr);
    return out;
  }

  // Every answer of the two views, and their candidates for the patterns that the indexes
  // look up.
  static void expectSameAnswers(const std::shared_ptr<const RegistryView>& want,
                                const std::shared_ptr<const RegistryView>& got,
                                const std::string& what) {
    EXPECT_EQ(got->AllObjects(), want->AllObjects()) << what;
    EXPECT_EQ(got->TypeCountsGz().deflated, want->TypeCountsGz().deflated) << what;
    EXPECT_EQ(got->ProblemsGz().deflated, want->ProblemsGz().deflated) << what;
    std::vector<Answer> a = answersOf(want), b = answersOf(got);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(b[i].status, a[i].status) << what << " " << i;
      EXPECT_TRUE(b[i].body == a[i].body) << what << " question " << i << ": " << b[i].body.size()
                                          << " bytes, the built view's " << a[i].body.size();
    }
    for (const std::string& p : patterns()) {
      Pattern pattern(p);
      if (pattern.IsExact() || !PatternIndex::Covers(pattern.Text())) continue;
      for (bool path : {true, false}) {
        std::vector<uint32_t> ids, patchedIds;
        (path ? want->PathIndex() : want->ValueIndex())->Candidates(pattern.Text(), ids);
        (path ? got->PathIndex() : got->ValueIndex())->Candidates(pattern.Text(), patchedIds);
        EXPECT_EQ(patchedIds, ids) << what << " " << p << (path ? " paths" : " values");
      }
    }
  }

  std::shared_ptr<const RegistryView> whole_;
};

// Objects at these positions of the list of every object change: in the first shard, a middle
// one and the last, on either side of a shard's edge, and runs of them.
struct PatchCase {
  const char* what;
  std::vector<size_t> at;
};

const PatchCase kPatchCases[] = {
    {"first object", {0}},
    {"first shard", {3, 40, 41}},
    {"a middle shard", {1550}},
    {"last object", {~size_t{0}}},
    {"last shard", {~size_t{0} - 1, ~size_t{0} - 30}},
    {"either side of a shard's edge", {99, 100}},
    {"the last of a shard", {199}},
    {"the first of a shard", {1200}},
    {"shards apart", {5, 950, 2100, ~size_t{0}}},
    {"a whole shard and more",
     [] {
       std::vector<size_t> at;
       for (size_t i = 280; i < 430; ++i) at.push_back(i);
       return at;
     }()},
    {"most objects",
     [] {
       std::vector<size_t> at;
       for (size_t i = 0; i < 3000; i += 3) at.push_back(i), at.push_back(i + 1);
       return at;
     }()},
};

TEST_F(PatchedViewTest, PatchedViewsAnswerAsViewsBuiltWhole) {
  enum class Change { Add, Remove, Replace, ReplaceSame };
  const std::pair<Change, const char*> changes[] = {{Change::Add, "added"},
                                                    {Change::Remove, "removed"},
                                                    {Change::Replace, "changed"},
                                                    {Change::ReplaceSame, "copied unchanged"}};
  const size_t n = all().size();
  for (const PatchCase& c : kPatchCases) {
    std::vector<bool> picked(n);
    for (size_t at : c.at) picked[std::min(at < n ? at : n - 1 - (~size_t{0} - at), n - 1)] = true;
    for (const auto& [change, how] : changes) {
      std::string what = std::string(c.what) + " " + how;
      std::vector<const RegObject*> before, after;
      RegistryDelta delta;
      for (size_t i = 0; i < n; ++i) {
        const RegObject* o = all()[i];
        if (!picked[i]) {
          before.push_back(o);
          after.push_back(o);
        } else if (change == Change::Add) {
          after.push_back(o);
          delta.added.push_back(o);
        } else if (change == Change::Remove) {
          before.push_back(o);
          delta.removed.push_back(o);
        } else {
          const RegObject* copy = copyOf(o, change == Change::ReplaceSame);
          before.push_back(o);
          after.push_back(copy);
          delta.removed.push_back(o);
          delta.added.push_back(copy);
        }
      }
      std::shared_ptr<const Registry> from = compose(before), to = compose(after);
      delta.base = from.get();
      auto base = std::make_shared<const RegistryView>(from, true, kShard);
      auto patched = RegistryView::Patched(*base, to, delta);
      ASSERT_TRUE(patched) << what;
      expectSameAnswers(std::make_shared<const RegistryView>(to, true, kShard), patched, what);
      // A change of a few objects builds a few shards again and shares the rest.
      if (c.at.size() <= 4 && change != Change::ReplaceSame) {
        EXPECT_GE(patched->ValueIndex()->SharedShards(*base->ValueIndex()) + 2 * c.at.size(),
                  patched->ValueIndex()->Shards())
            << what;
      }
      // A changed object whose text stays is not built again, nor its path when it stays.
      if (change == Change::ReplaceSame || change == Change::Replace) {
        EXPECT_EQ(patched->PathIndex()->SharedShards(*base->PathIndex()),
                  patched->PathIndex()->Shards())
            << what;
      }
      if (change == Change::ReplaceSame) {
        EXPECT_EQ(patched->ValueIndex()->SharedShards(*base->ValueIndex()),
                  patched->ValueIndex()->Shards())
            << what;
      }
    }
  }
}

// Changes that do not account for every object of the two registries make no patched view,
// so that the listener builds the view whole.
TEST_F(PatchedViewTest, ChangesThatMissAnObjectMakeNoView) {
  const std::vector<const RegObject*>& objects = all();
  const RegObject* stranger = PatchedViewTest::copyOf(objects[10], false);
  std::vector<const RegObject*> without = objects;
  without.erase(without.begin() + 10);
  struct Case {
    const char* what;
    const std::vector<const RegObject*>& before;
    const std::vector<const RegObject*>& after;
    std::vector<const RegObject*> removed, added;
  };
  const Case cases[] = {
      {"removed, not in the base", without, without, {stranger}, {stranger}},
      {"removed twice", objects, without, {objects[10], objects[10]}, {}},
      {"an object gone, not listed", objects, without, {}, {}},
      {"an object new, not listed", without, objects, {}, {}},
      {"added, not in the registry", without, without, {}, {objects[10]}},
  };
  for (const Case& c : cases) {
    std::shared_ptr<const Registry> from = compose(c.before), to = compose(c.after);
    RegistryDelta delta{.base = from.get(), .removed = c.removed, .added = c.added, .types = {}};
    auto base = std::make_shared<const RegistryView>(from, true, kShard);
    EXPECT_FALSE(RegistryView::Patched(*base, to, delta)) << c.what;
  }
}

// A type that the base does not have, or the registry no longer has, with all its objects: the
// first type, a middle one and the last.
TEST_F(PatchedViewTest, TypesThatComeAndGo) {
  for (const char* type : {"as-block", "mntner", "tinc-key"}) {
    std::vector<const RegObject*> objects = all(), without;
    for (const RegObject* o : objects)
      if (o->Type() != type) without.push_back(o);
    std::shared_ptr<Registry> whole = compose(objects), lacking = compose(without);
    lacking->Types.erase(type);
    for (bool comes : {true, false}) {
      std::shared_ptr<const Registry> from = comes ? lacking : whole, to = comes ? whole : lacking;
      RegistryDelta delta{.base = from.get(), .removed = {}, .added = {}, .types = {type}};
      for (const RegObject* o : objects)
        if (o->Type() == type) (comes ? delta.added : delta.removed).push_back(o);
      auto base = std::make_shared<const RegistryView>(from, true, kShard);
      auto patched = RegistryView::Patched(*base, to, delta);
      std::string what = std::string(type) + (comes ? " comes" : " goes");
      ASSERT_TRUE(patched) << what;
      expectSameAnswers(std::make_shared<const RegistryView>(to, true, kShard), patched, what);
    }
  }
}

// What one reload does to an object: the object at a position of the generated list of every
// object comes in (as it is), goes, or comes in a changed copy or one of the same text.
enum class Step { In, Out, Changed, Copied };
using Steps = std::vector<std::vector<std::pair<size_t, Step>>>;

// Patches upon patches, as successive reloads make them, from a registry holding the objects
// that `held` selects; each view is compared with the one built whole.
void patchInTurn(const std::vector<const RegObject*>& all, const std::vector<bool>& held,
                 const Steps& steps, const std::string& what) {
  std::vector<const RegObject*> now(all.size());
  for (size_t i = 0; i < all.size(); ++i) now[i] = held[i] ? all[i] : nullptr;
  auto listed = [&] {
    std::vector<const RegObject*> in;
    for (const RegObject* o : now)
      if (o) in.push_back(o);
    return in;
  };
  std::shared_ptr<const RegistryView> view = std::make_shared<const RegistryView>(
      PatchedViewTest::compose(listed()), true, PatchedViewTest::kShard);
  for (size_t step = 0; step < steps.size(); ++step) {
    RegistryDelta delta;
    delta.base = &view->Reg();
    for (const auto& [i, change] : steps[step]) {
      const RegObject* was = now[i];
      now[i] = change == Step::In    ? all[i]
               : change == Step::Out ? nullptr
               : was == nullptr      ? all[i]
                                     : PatchedViewTest::copyOf(was, change == Step::Copied);
      if (was) delta.removed.push_back(was);
      if (now[i]) delta.added.push_back(now[i]);
    }
    std::shared_ptr<const Registry> next = PatchedViewTest::compose(listed());
    auto patched = RegistryView::Patched(*view, next, delta);
    ASSERT_TRUE(patched) << what << " step " << step;
    PatchedViewTest::expectSameAnswers(
        std::make_shared<const RegistryView>(next, true, PatchedViewTest::kShard), patched,
        what + " step " + std::to_string(step));
    view = patched;
  }
}

// Objects that come and go again at a shard's edges and inside one, and change twice.
TEST_F(PatchedViewTest, ObjectsThatComeAndGoAgain) {
  const size_t last = all().size() - 1;
  const std::vector<size_t> out = {99, 100, 150, 199, 200, last};
  struct Case {
    const char* what;
    Steps steps;
  };
  const Case cases[] = {
      {"the last of a shard in and out", {{{199, Step::In}}, {{199, Step::Out}}}},
      {"the first of a shard in and out", {{{200, Step::In}}, {{200, Step::Out}}}},
      {"either side of an edge in, one out",
       {{{99, Step::In}, {100, Step::In}}, {{100, Step::Out}}, {{99, Step::Out}}}},
      {"in, changed, copied, out",
       {{{150, Step::In}}, {{150, Step::Changed}}, {{150, Step::Copied}}, {{150, Step::Out}}}},
      {"a kept object changed twice, then one beside it in",
       {{{151, Step::Changed}}, {{151, Step::Changed}}, {{150, Step::In}}}},
      {"the very last in and out, then the one before it out",
       {{{last, Step::In}}, {{last, Step::Out}}, {{last - 1, Step::Out}}}},
  };
  std::vector<bool> held(all().size(), true);
  for (size_t i : out) held[i] = false;
  for (const Case& c : cases) patchInTurn(all(), held, c.steps, c.what);
}

// At random, most changes in a few shards, so that their changes pile up until they are built
// again.
TEST_F(PatchedViewTest, PatchesUponPatchesAnswerAsViewsBuiltWhole) {
  const size_t n = all().size();
  std::mt19937 rng(5);
  std::vector<bool> held(n), in(n);
  for (size_t i = 0; i < n; ++i) in[i] = held[i] = rng() % 4 != 0;
  Steps steps(24);
  for (size_t step = 0; step < steps.size(); ++step) {
    std::vector<bool> touched(n);
    for (size_t k = 1 + rng() % 6; k > 0; --k) {
      size_t i = step % 2 ? 1000 + rng() % 300 : rng() % n;
      if (touched[i]) continue;
      touched[i] = true;
      Step change = !in[i]           ? Step::In
                    : rng() % 3 == 0 ? Step::Out
                    : rng() % 3 == 0 ? Step::Copied
                                     : Step::Changed;
      in[i] = change != Step::Out;
      steps[step].push_back({i, change});
    }
  }
  patchInTurn(all(), held, steps, "at random");
}

}  // namespace
}  // namespace morvane
