// The incremental reload: which changes the list of changed files lets through, and registries
// built from a previous one and the changed files, against full loads of the same files
// (everything they hold, in the order their containers give it).
#include "registry/incremental.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "registry/dir_stamp.hpp"
#include "registry/loader.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A copy of a fixture that a test may change, loaded with the file digests kept.
struct Scratch {
  test::TempDir dir;
  std::string data = dir.path() + "/data";
  explicit Scratch(const std::string& fixture = "registry-basic") {
    fs::copy(test::FixturePath(fixture) + "/data", data, fs::copy_options::recursive);
    KeepFileDigests(true);
  }
  ~Scratch() { KeepFileDigests(false); }
  std::shared_ptr<Registry> Load() const { return LoadRegistry(data, "c", dir.path()); }
};

// Everything a registry holds, in the order in which its maps and lists give it.
std::string dump(const Registry& r) {
  std::string out = "digest " + std::to_string(r.DataDigest) + "\n";
  for (const auto& [name, type] : r.Types) {
    out += "type " + std::string(name) + " " + std::to_string(type->digest) + "\n";
    for (const auto& [oname, o] : type->Objects) {
      out += " " + std::string(o->Ref) + "\n";
      for (const RegAttribute& a : o->Data)
        out += "  " + std::string(a.Key()) + "=" + std::string(a.Value()) + "\n";
      for (const RegObject* b : o->Backlinks) out += "  <- " + std::string(b->Ref) + "\n";
    }
  }
  for (const auto& [name, schema] : r.Schema) {
    out += "schema " + std::string(name) + "\n";
    for (const auto& [key, declared] : schema->Attributes) {
      out += " " + std::string(key);
      for (const RegType* t : declared.Relations) out += " " + std::string(t->Ref);
      out += "\n";
    }
    for (const auto& [key, index] : schema->KeyIndex) out += " index " + std::string(key) + "\n";
  }
  for (const RegProblem& p : r.Problems.Items())
    out += "problem " + std::string(p.Object) + "|" + std::string(p.Attribute) + "|" +
           std::string(p.Reason) + "|" + std::string(p.Detail) + "|" +
           (p.Owner ? std::string(p.Owner->Ref) : "-") + "\n";
  return out;
}

// A file to write below the data directory, or to delete (no content).
struct Edit {
  std::string path;  // "person/ALICE-KYVO"
  std::optional<std::string> content;
};

void applyEdits(const Scratch& s, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    if (e.content)
      test::WriteFile(s.data + "/" + e.path, *e.content);
    else
      fs::remove(s.data + "/" + e.path);
  }
}

// The change list of `edits`, as git would give it.
ChangedFiles changesOf(const std::vector<Edit>& edits) {
  ChangedFiles c;
  for (const Edit& e : edits) {
    auto slash = e.path.find('/');
    std::string dir = e.path.substr(0, slash);
    c.byType[dir == "dns" ? "domain" : dir].push_back(e.path.substr(slash + 1));
    ++c.files;
  }
  for (auto& [type, names] : c.byType) std::sort(names.begin(), names.end());
  return c;
}

// Makes the edits of one step and reloads incrementally from `current`; null, with the
// reason as a failure, when the reload could not be incremental.
std::shared_ptr<Registry> reloadAfter(const Scratch& s, const Registry& current,
                                      const std::vector<Edit>& step) {
  applyEdits(s, step);
  std::string reason;
  auto next =
      LoadRegistryIncrementally(current, changesOf(step), s.data, "c", s.dir.path(), reason);
  EXPECT_TRUE(next) << reason;
  return next;
}

struct StepCase {
  const char* name;
  std::vector<Edit> edits;
};

class IncrementalStep : public ::testing::TestWithParam<StepCase> {};

// What an incremental registry may share: every object resolves by its path to itself, and each
// back-link, in the order of the paths, by its path to an object that links here (the back-link
// may be an earlier copy of it, whose Data was the object's then).
void expectSharedSoundly(const Registry& r) {
  for (const auto& [name, type] : r.Types) {
    for (const auto& [oname, o] : type->Objects) {
      EXPECT_EQ(r.GetObject(o->Ref), o);
      std::vector<std::string_view> refs;
      for (const RegObject* b : o->Backlinks) {
        refs.push_back(b->Ref);
        const RegObject* now = r.GetObject(b->Ref);
        ASSERT_NE(now, nullptr) << o->Ref << " <- " << b->Ref;
        EXPECT_TRUE(std::any_of(now->Data.begin(), now->Data.end(),
                                [&](const RegAttribute& a) { return a.LinkTarget() == o->Ref; }))
            << o->Ref << " <- " << b->Ref;
      }
      EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end())) << o->Ref;
    }
  }
}

// The step is applied to the fixture and then undone; both registries made from the one
// before must be those of a full load.
void expectStepAndUndoLikeFullLoads(const Scratch& s, const std::vector<Edit>& edits) {
  std::vector<Edit> undo;
  for (const Edit& e : edits) {
    std::string at = s.data + "/" + e.path;
    undo.push_back({e.path, fs::exists(at) ? std::optional(test::ReadFile(at)) : std::nullopt});
  }
  std::shared_ptr<Registry> before = s.Load();
  for (const std::vector<Edit>* step : {&edits, static_cast<const std::vector<Edit>*>(&undo)}) {
    applyEdits(s, *step);
    std::string reason;
    auto built =
        LoadRegistryIncrementally(*before, changesOf(*step), s.data, "c", s.dir.path(), reason);
    ASSERT_TRUE(built) << reason;
    EXPECT_EQ(dump(*built), dump(*s.Load()));
    expectSharedSoundly(*built);
    before = built;
  }
}

TEST_P(IncrementalStep, GivesWhatAFullLoadGives) {
  expectStepAndUndoLikeFullLoads(Scratch(), GetParam().edits);
}

// A generated registry of every type, a few dozen of its files deleted (maintainers and
// persons that others link to among them), changed and copied under new names.
TEST(IncrementalLoad, GeneratedRegistryStepGivesWhatAFullLoadGives) {
  Scratch s("generated");
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(s.data)) {
    std::string rel = fs::relative(e.path(), s.data).string();
    if (e.is_regular_file() && rel.find('/') != std::string::npos && !rel.starts_with("schema/"))
      files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 1000u);
  std::vector<Edit> edits;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i % 97 == 0) {
      edits.push_back({files[i], std::nullopt});
    } else if (i % 89 == 0) {
      edits.push_back(
          {files[i], test::ReadFile(s.data + "/" + files[i]) + test::KeyLine("x-step", "1")});
    } else if (i % 83 == 0) {
      edits.push_back({files[i] + "-COPY", test::ReadFile(s.data + "/" + files[i])});
    }
  }
  expectStepAndUndoLikeFullLoads(s, edits);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, IncrementalStep,
    ::testing::Values(StepCase{"Modified",
                               {{"person/ALICE-KYVO", test::KeyLine("person", "Alice Changed") +
                                                          test::KeyLine("nic-hdl", "ALICE-KYVO") +
                                                          test::KeyLine("mnt-by", "ALICE-MNT")}}},
                      // Links to it become dangling, its back-links go, and those of its targets.
                      StepCase{"LinkTargetDeleted", {{"mntner/BOB-MNT", std::nullopt}}},
                      StepCase{"LinkTargetAdded",
                               {{"mntner/alice-mnt", test::KeyLine("mntner", "alice-mnt") +
                                                         test::KeyLine("mnt-by", "ALICE-MNT")}}},
                      StepCase{"LinkMoved",
                               {{"person/SHARED-KYVO", test::KeyLine("person", "Shared Name") +
                                                           test::KeyLine("nic-hdl", "SHARED-KYVO") +
                                                           test::KeyLine("mnt-by", "BOB-MNT")}}},
                      StepCase{"RenamedAsDeleteAndAdd",
                               {{"person/ALICE-KYVO", std::nullopt},
                                {"person/ALICE2-KYVO", test::KeyLine("person", "Alice Example") +
                                                           test::KeyLine("nic-hdl", "ALICE2-KYVO") +
                                                           test::KeyLine("mnt-by", "ALICE-MNT")}}},
                      StepCase{"FindingsOfTheFile",
                               {{"mntner/CAROL-MNT", test::KeyLine("mntner", "CAROL-MNT") +
                                                         "short\n" + test::KeyLine("bogus", "x") +
                                                         test::KeyLine("mnt-by", "NONE")}}},
                      StepCase{"DomainInItsDirectory",
                               {{"dns/example.kyvo", test::KeyLine("domain", "example.kyvo")}}},
                      StepCase{"NothingChanged", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What one step replaces, as Registry::Delta lists it: the objects of changed files, those
// whose values name an object that came or went, and the targets whose back-links change.
struct ShareCase {
  const char* name;
  std::vector<Edit> edits;
  std::vector<std::string> removed, added, types;
};

class SharingStep : public ::testing::TestWithParam<ShareCase> {};

std::vector<std::string> refsOf(const std::vector<const RegObject*>& objects) {
  std::vector<std::string> refs;
  for (const RegObject* o : objects) refs.emplace_back(o->Ref);
  std::sort(refs.begin(), refs.end());
  return refs;
}

TEST_P(SharingStep, ReplacesWhatChangedAndSharesTheRestAtItsAddress) {
  const ShareCase& c = GetParam();
  Scratch s;
  std::shared_ptr<Registry> before = s.Load();
  EXPECT_EQ(before->Delta, nullptr);
  applyEdits(s, c.edits);
  std::string reason;
  auto built =
      LoadRegistryIncrementally(*before, changesOf(c.edits), s.data, "c", s.dir.path(), reason);
  ASSERT_TRUE(built) << reason;
  ASSERT_NE(built->Delta, nullptr);
  const RegistryDelta& d = *built->Delta;
  EXPECT_EQ(d.base, before.get());
  EXPECT_EQ(refsOf(d.removed), c.removed);
  EXPECT_EQ(refsOf(d.added), c.added);
  EXPECT_EQ(std::vector<std::string>(d.types.begin(), d.types.end()), c.types);
  for (const RegObject* o : d.removed) EXPECT_EQ(before->GetObject(o->Ref), o);
  for (const RegObject* o : d.added) EXPECT_EQ(built->GetObject(o->Ref), o);
  const std::set<const RegObject*> added(d.added.begin(), d.added.end());
  for (const auto& [name, type] : built->Types) {
    if (std::find(d.types.begin(), d.types.end(), name) == d.types.end()) {
      EXPECT_EQ(type, before->Types.at(name)) << name;
    }
    for (const auto& [oname, o] : type->Objects) {
      if (added.contains(o)) continue;
      EXPECT_EQ(before->GetObject(o->Ref), o) << o->Ref;
    }
  }
  EXPECT_EQ(built->loadedBytes, before->loadedBytes);
  EXPECT_EQ(built->addedBytes > 0, !c.added.empty());
  expectSharedSoundly(*built);
  EXPECT_EQ(dump(*built), dump(*s.Load()));
}

const std::string kAliceMntBy = test::KeyLine("mnt-by", "ALICE-MNT");

INSTANTIATE_TEST_SUITE_P(
    Steps, SharingStep,
    ::testing::Values(
        // The target of its unchanged link keeps its back-link to the earlier copy.
        ShareCase{"FileChanged",
                  {{"person/ALICE-KYVO", test::KeyLine("person", "Alice Example") +
                                             test::KeyLine("nic-hdl", "ALICE-KYVO") + kAliceMntBy +
                                             test::KeyLine("x-step", "1")}},
                  {"person/ALICE-KYVO"},
                  {"person/ALICE-KYVO"},
                  {"person"}},
        ShareCase{"ReferrerDeleted",
                  {{"inetnum/172.20.0.0_16", std::nullopt}},
                  {"inetnum/172.20.0.0_16", "mntner/ALICE-MNT"},
                  {"mntner/ALICE-MNT"},
                  {"inetnum", "mntner"}},
        ShareCase{"LinkMoved",
                  {{"person/SHARED-KYVO", test::KeyLine("person", "Shared Name") +
                                              test::KeyLine("nic-hdl", "SHARED-KYVO") +
                                              test::KeyLine("mnt-by", "BOB-MNT")}},
                  {"mntner/ALICE-MNT", "mntner/BOB-MNT", "person/SHARED-KYVO"},
                  {"mntner/ALICE-MNT", "mntner/BOB-MNT", "person/SHARED-KYVO"},
                  {"mntner", "person"}},
        // BOB-MNT's admin-c named the person, and names the role after it now.
        ShareCase{"TargetDeletedValueNamesALaterRelation",
                  {{"person/SHARED-KYVO", std::nullopt}},
                  {"mntner/ALICE-MNT", "mntner/BOB-MNT", "person/SHARED-KYVO", "role/SHARED-KYVO"},
                  {"mntner/ALICE-MNT", "mntner/BOB-MNT", "role/SHARED-KYVO"},
                  {"mntner", "person", "role"}},
        // BOB-MNT's value alice-mnt named nothing; the person it links to as before keeps
        // its back-link.
        ShareCase{"DanglingValueNamesANewObject",
                  {{"mntner/alice-mnt", test::KeyLine("mntner", "alice-mnt") + kAliceMntBy}},
                  {"mntner/ALICE-MNT", "mntner/BOB-MNT"},
                  {"mntner/ALICE-MNT", "mntner/BOB-MNT", "mntner/alice-mnt"},
                  {"mntner"}},
        ShareCase{"NothingChanged", {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Generations of steps: each registry made from the one before, which is let go, serves what a
// full load serves, its earlier copies kept alive by the registry that took them over.
TEST(IncrementalLoad, GenerationsKeepWhatTheyShare) {
  Scratch s;
  std::shared_ptr<Registry> current = s.Load();
  const std::vector<std::vector<Edit>> steps = {
      {{"mntner/alice-mnt", test::KeyLine("mntner", "alice-mnt") + kAliceMntBy}},
      {{"person/SHARED-KYVO", std::nullopt}},
      {{"person/SHARED-KYVO", test::KeyLine("person", "Back") +
                                  test::KeyLine("nic-hdl", "SHARED-KYVO") +
                                  test::KeyLine("mnt-by", "alice-mnt")}},
      {{"mntner/alice-mnt", std::nullopt}, {"mntner/BOB-MNT", std::nullopt}},
  };
  for (const std::vector<Edit>& step : steps) {
    auto next = reloadAfter(s, *current, step);
    ASSERT_TRUE(next);
    current = std::move(next);
    EXPECT_EQ(dump(*current), dump(*s.Load()));
    expectSharedSoundly(*current);
  }
}

// A type directory is not listed again while it is as the previous load saw it before a listing
// that found its objects' names: a file there that no list names, present when the directory
// was seen, is then not looked for. Any entry that comes, goes or is renamed since is.
struct UnlistedCase {
  const char* name;
  std::function<void(const std::string& personDir)> change;
  bool built;
};

class IncrementalListing : public ::testing::TestWithParam<UnlistedCase> {};

TEST_P(IncrementalListing, IsLeftOutOnlyForAnUnchangedDirectory) {
  const UnlistedCase& c = GetParam();
  Scratch s;
  auto before = s.Load();
  const std::string dir = s.data + "/person";
  test::WriteFile(dir + "/UNLISTED", test::KeyLine("person", "Not in the list"));
  // Set back, so that any change made next moves the time, whatever the clock's resolution.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
  // As if the previous load's listing had found the directory so.
  before->listedDirs["person"] = StampDirectory(dir);
  c.change(dir);
  std::string reason;
  auto built =
      LoadRegistryIncrementally(*before, ChangedFiles{}, s.data, "c", s.dir.path(), reason);
  ASSERT_EQ(built != nullptr, c.built) << reason;
  if (!built) {
    EXPECT_EQ(reason, kUncommittedChanges);
    return;
  }
  EXPECT_EQ(built->GetObject("person/UNLISTED"), nullptr);
  ASSERT_TRUE(built->listedDirs.contains("person"));
  EXPECT_TRUE(SameStamp(built->listedDirs.at("person"), before->listedDirs.at("person")));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, IncrementalListing,
    ::testing::Values(
        UnlistedCase{"Unchanged", [](const std::string&) {}, true},
        UnlistedCase{"AnInPlaceEdit",
                     [](const std::string& d) { test::WriteFile(d + "/UNLISTED", "edited"); },
                     true},
        // In the same second as the directory was seen.
        UnlistedCase{"FileAdded",
                     [](const std::string& d) {
                       test::WriteFile(d + "/ADDED", test::KeyLine("person", "Added"));
                     },
                     false},
        UnlistedCase{"ObjectFileRemoved",
                     [](const std::string& d) { fs::remove(d + "/ALICE-KYVO"); }, false},
        UnlistedCase{"ObjectFileRenamed",
                     [](const std::string& d) { fs::rename(d + "/ALICE-KYVO", d + "/ALICE2"); },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// An object that a great many link to keeps its back-links in runs: a step copies the runs it
// changes and shares the others with the list before, and the list reads as a full load's.
TEST(IncrementalLoad, ALongListOfBackLinksChangesARunAtATime) {
  Scratch s;
  auto person = [](const std::string& name, const std::string& mnt) {
    return test::KeyLine("person", "Many") + test::KeyLine("nic-hdl", name) +
           test::KeyLine("mnt-by", mnt);
  };
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return "P" + std::string(5 - n.size(), '0') + n + "-KYVO";
  };
  constexpr int kPersons = 9000;
  for (int i = 0; i < kPersons; ++i)
    test::WriteFile(s.data + "/person/" + name(i), person(name(i), "ALICE-MNT"));
  std::shared_ptr<Registry> current = s.Load();
  const std::vector<std::vector<Edit>> steps = {
      {{"person/" + name(10), std::nullopt},
       {"person/P04000A-KYVO", person("P04000A-KYVO", "ALICE-MNT")},
       {"person/" + name(8000), person(name(8000), "BOB-MNT")}},
      {{"person/" + name(8999), std::nullopt},
       {"person/PZZZZZ-KYVO", person("PZZZZZ-KYVO", "ALICE-MNT")},
       {"person/P04000A-KYVO", std::nullopt}},
      {{"person/" + name(8000), person(name(8000), "ALICE-MNT")}},
  };
  for (const std::vector<Edit>& step : steps) {
    auto next = reloadAfter(s, *current, step);
    ASSERT_TRUE(next);
    const RegBacklinks& before = current->GetObject("mntner/ALICE-MNT")->Backlinks;
    const RegBacklinks& after = next->GetObject("mntner/ALICE-MNT")->Backlinks;
    // The places of the back-links before: a run after that starts at one of them is shared.
    std::set<const RegObject* const*> places;
    for (size_t i = 0; i < before.RunCount(); ++i)
      for (const RegObject* const& b : before.RunAt(i)) places.insert(&b);
    size_t shared = 0, runs = after.RunCount();
    for (size_t i = 0; i < runs; ++i) shared += places.contains(after.RunAt(i).data());
    EXPECT_GT(runs, 2u);
    EXPECT_GT(shared, 0u);
    EXPECT_LT(shared, runs);
    EXPECT_EQ(std::distance(after.begin(), after.end()), static_cast<ptrdiff_t>(after.size()));
    current = std::move(next);
    EXPECT_EQ(dump(*current), dump(*s.Load()));
    expectSharedSoundly(*current);
  }
}

TEST(IncrementalLoad, FallsBackWhereThePreviousLoadCannotServe) {
  Scratch s;
  std::string reason;
  KeepFileDigests(false);
  auto plain = s.Load();
  ChangedFiles none;
  EXPECT_FALSE(LoadRegistryIncrementally(*plain, none, s.data, "c", s.dir.path(), reason));
  EXPECT_EQ(reason, "the previous load kept no file digests");

  KeepFileDigests(true);
  auto kept = s.Load();
  fs::remove_all(s.data + "/role");
  EXPECT_FALSE(LoadRegistryIncrementally(*kept, changesOf({{"role/SHARED-KYVO", std::nullopt}}),
                                         s.data, "c", s.dir.path(), reason));
  EXPECT_EQ(reason, "a type directory was added or removed");

  test::WriteFile(s.data + "/person/UNLISTED", test::KeyLine("person", "Not in the list"));
  EXPECT_FALSE(LoadRegistryIncrementally(*kept, none, s.data, "c", s.dir.path(), reason));
  EXPECT_EQ(reason, "the working copy has uncommitted changes");
  fs::remove(s.data + "/person/UNLISTED");

  ASSERT_EQ(symlink("ALICE-KYVO", (s.data + "/person/LINK").c_str()), 0);
  EXPECT_FALSE(LoadRegistryIncrementally(*kept, changesOf({{"person/LINK", std::nullopt}}), s.data,
                                         "c", s.dir.path(), reason));
  EXPECT_EQ(reason, "a link changed");
}

TEST(IncrementalLoad, FallsBackWhereSharingCannotServe) {
  Scratch s;
  std::string reason;
  ChangedFiles none;
  auto kept = s.Load();
  // Values of two words are not reported when they name nothing, so nothing says which of
  // them name a new object of such a name.
  test::WriteFile(s.data + "/person/TWO WORDS", test::KeyLine("person", "Two Words"));
  EXPECT_FALSE(LoadRegistryIncrementally(*kept, changesOf({{"person/TWO WORDS", ""}}), s.data, "c",
                                         s.dir.path(), reason));
  EXPECT_EQ(reason, "a new object's name is not one word");
  fs::remove(s.data + "/person/TWO WORDS");

  kept->addedBytes = kMinAddedBytes + 1;
  EXPECT_FALSE(LoadRegistryIncrementally(*kept, none, s.data, "c", s.dir.path(), reason));
  EXPECT_EQ(reason, "the replaced objects kept alive have grown too large");
  kept->addedBytes = 0;
  EXPECT_TRUE(LoadRegistryIncrementally(*kept, none, s.data, "c", s.dir.path(), reason));
}

// One raw entry of the change list.
std::string raw(char status, const std::string& path, const std::string& srcMode = "100644",
                const std::string& dstMode = "100644") {
  std::string head = ":" + srcMode + " " + dstMode + " 1111 2222 " + status;
  return head + '\0' + path + '\0';
}

struct ListCase {
  const char* name;
  std::string diff;
  std::string reason;  // empty: usable
  std::map<std::string, std::vector<std::string>> changed;
};

class ChangeList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ChangeList, IsReadAsAFullLoadNeedsIt) {
  Scratch s;
  auto previous = s.Load();
  const ListCase& c = GetParam();
  ChangeReading r = ReadChangedFiles(c.diff, *previous);
  EXPECT_EQ(r.usable, c.reason.empty());
  EXPECT_EQ(r.reason, c.reason);
  std::map<std::string, std::vector<std::string>> got(r.changes.byType.begin(),
                                                      r.changes.byType.end());
  if (r.usable) {
    EXPECT_EQ(got, c.changed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ChangeList,
    ::testing::Values(
        ListCase{"AddsDeletesAndModifications",
                 raw('A', "data/person/NEW-KYVO", "000000") + raw('M', "data/mntner/BOB-MNT") +
                     raw('D', "data/person/ALICE-KYVO", "100644", "000000") +
                     raw('M', "data/dns/example.kyvo"),
                 "",
                 {{"person", {"ALICE-KYVO", "NEW-KYVO"}},
                  {"mntner", {"BOB-MNT"}},
                  {"domain", {"example.kyvo"}}}},
        ListCase{"RenameReadAsDeleteAndAdd",
                 ":100644 100644 1111 1111 R100" + std::string(1, '\0') + "data/person/A" +
                     std::string(1, '\0') + "data/role/B" + std::string(1, '\0'),
                 "",
                 {{"person", {"A"}}, {"role", {"B"}}}},
        ListCase{"DotFilesIgnored", raw('A', "data/person/.keep", "000000"), "", {}},
        ListCase{"Schema", raw('M', "data/schema/PERSON-SCHEMA"), "the schema changed", {}},
        ListCase{"FilterList", raw('M', "data/filter6.txt"), "a filter list changed", {}},
        ListCase{"OutsideTheData",
                 raw('M', "README"),
                 "a file outside the object directories changed",
                 {}},
        ListCase{"DirectoryOfNoType",
                 raw('A', "data/route/10.0.0.0_8", "000000"),
                 "a file outside the object directories changed",
                 {}},
        ListCase{"BelowAnObjectDirectory",
                 raw('A', "data/inetnum/sub/x", "000000"),
                 "a file outside the object directories changed",
                 {}},
        ListCase{"Link",
                 raw('A', "data/person/L", "000000", "120000"),
                 "a link or submodule changed",
                 {}},
        ListCase{"Unreadable", "garbage", "the list of changes cannot be read", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeListLimit, ManyFilesAreLeftToAFullLoad) {
  Scratch s;
  auto previous = s.Load();
  std::string diff;
  for (size_t i = 1; i <= kMinChangedLimit; ++i)
    diff += raw('A', "data/person/P" + std::to_string(i), "000000");
  EXPECT_TRUE(ReadChangedFiles(diff, *previous).usable);
  diff += raw('A', "data/person/P0", "000000");
  EXPECT_EQ(ReadChangedFiles(diff, *previous).reason, "too many files changed");
}

// A type the schema names whose directory the previous load could not read.
TEST(ChangeListLimit, ADirectoryThatComesIsLeftToAFullLoad) {
  Scratch s;
  fs::remove_all(s.data + "/role");
  auto previous = s.Load();
  EXPECT_EQ(ReadChangedFiles(raw('A', "data/role/R", "000000"), *previous).reason,
            "a type directory was added or removed");
}

}  // namespace
}  // namespace morvane
