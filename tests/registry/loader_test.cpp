// Loading a data directory: which entries become objects, the log of a load, the two readings
// of the schema directory, files that cannot be read, and the announcement before publication.
#include "registry/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <functional>
#include <random>

#include "registry/current.hpp"
#include "registry_fixture.hpp"
#include "server/event_bus.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::KeyLine;

// The shared fixture is read in place by tests that change nothing. The path carries no trailing
// slash, and the expected log paths below are built on that.
std::string fixtureData() {
  return test::FixturePath("registry-basic") + "/data";
}

// A copy of the basic fixture that a test may change.
struct Scratch {
  // Declared before data, whose initialiser calls dir.path(); members are initialised in this
  // order, so swapping the two would read an unconstructed object.
  test::TempDir dir;
  std::string data = dir.path() + "/data";
  // The copy goes to data/ below the temporary directory, not to its root, so that dir.path() can
  // stand as the registry directory around it. Paths given to dir.Write therefore start with
  // "data/".
  Scratch() { fs::copy(fixtureData(), data, fs::copy_options::recursive); }
};

class LoaderTest : public ::testing::Test {
 protected:
  // Some entries these tests look for, such as "Reloading registry", are written at debug level.
  // The level is set outside the fixture object, so TearDown has to put Info back for the tests
  // that follow.
  void SetUp() override { log::SetLevel(log::Level::Debug); }
  void TearDown() override { log::SetLevel(log::Level::Info); }
};

// Sorted copies of the object names, so that a comparison does not depend on the order in which
// the type's container gives them.
std::vector<std::string> names(const RegType& type) {
  std::vector<std::string> out;
  for (const auto& [name, object] : type.Objects) out.emplace_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(LoaderTest, LoadsTheFixture) {
  test::LogCapture log;
  // The second argument is only a label for the load: any string will do, and it comes back
  // unchanged as Commit.
  auto r = LoadRegistry(fixtureData(), "abc123");
  EXPECT_EQ(r->Commit, "abc123");

  std::vector<std::string> types;
  // The maps' keys must agree with what the entries say of themselves: a type's key is its Ref, an
  // object's key its Name, and the two joined give the object's Ref.
  for (const auto& [name, type] : r->Types) {
    EXPECT_EQ(name, type->Ref);
    types.emplace_back(name);
    for (const auto& [objectName, object] : type->Objects) {
      EXPECT_EQ(object->Ref, RegistryMakePath(name, objectName));
      EXPECT_EQ(object->Name, objectName);
    }
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types,
            (std::vector<std::string>{"domain", "inetnum", "mntner", "person", "role", "schema"}));
  // The schema type is in this list too, so it must have a schema of its own like the others.
  for (const auto& t : types) EXPECT_NE(r->FindSchema(t), nullptr) << t;

  // Dot files and sub-directories are not objects; domain is read from dns.
  EXPECT_EQ(names(*r->FindType("inetnum")), std::vector<std::string>{"172.20.0.0_16"});
  const RegObject* domain = r->GetObject("domain/example.kyvo");
  ASSERT_NE(domain, nullptr);
  // A value of two lines is one attribute, its lines joined by a newline in RawValue, so it counts
  // once among the five.
  EXPECT_EQ(domain->Data.size(), 5u);
  EXPECT_EQ(domain->Data[4].RawValue(), "ALICE-MNT\nALICE-MNT");

  auto first = log.Entries();
  // Stops the test here if nothing was logged, as front() of an empty vector is undefined.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().Get("msg"), "Reloading registry");
  EXPECT_EQ(first.front().Get("level"), "debug");

  // The schema directory is read twice, and every entry names the directory.
  std::map<std::string, int> loaded;
  // Counts the entries per type. The entry's ref is the type's name while its path is the
  // directory's, and the two differ for domain, which lies in dns.
  for (const auto& e : log.Find("Loaded registry type")) {
    ++loaded[e.Get("ref")];
    std::string dir = e.Get("ref") == "domain" ? "dns" : e.Get("ref");
    EXPECT_EQ(e.Get("path"), fixtureData() + "/" + dir);
  }
  // Five types once and schema twice make seven entries, the number the test of the log cap
  // expects again for a load of the same directories.
  EXPECT_EQ(loaded, (std::map<std::string, int>{{"domain", 1},
                                                {"inetnum", 1},
                                                {"mntner", 1},
                                                {"person", 1},
                                                {"role", 1},
                                                {"schema", 2}}));
  for (const auto& e : log.Find("Loaded registry type"))
    if (e.Get("ref") == "schema") {
      // Checked for both schema entries, so the second reading must find as many objects as the
      // first. Log fields are compared as text.
      EXPECT_EQ(e.Get("count"), "6");
    }
  // Although the directory is read twice, the schemas are parsed from it once.
  EXPECT_EQ(log.Find("Schema parsing complete").size(), 1u);
  EXPECT_EQ(log.Find("Decoration complete").size(), 1u);
}

// Each added file holds one line too short to parse, which leaves one log entry, so the order of
// those entries is the order of reading.
TEST_F(LoaderTest, EntriesAreReadInByteOrder) {
  Scratch s;
  // Created out of order on purpose. In bytes the names are B 0x42, Z 0x5A, _ 0x5F, a 0x61, b
  // 0x62; an order that ignored case would put a before B.
  for (std::string name : {"b", "B", "a", "Z", "_"})
    s.dir.Write("data/person/" + name, "short " + name + "\n");
  test::LogCapture log;
  LoadRegistry(s.data, "");
  std::vector<std::string> order;
  for (const auto& e : log.Find("Short line detected"))
    order.push_back(e.Get("path").substr(s.data.size()));
  EXPECT_EQ(order, (std::vector<std::string>{"/person/B", "/person/Z", "/person/_", "/person/a",
                                             "/person/b"}));
}

TEST_F(LoaderTest, LinksAreFilesAndBrokenOnesAreEmptyObjects) {
  Scratch s;
  std::string dir = s.data + "/person";
  fs::create_symlink(dir + "/ALICE-KYVO", dir + "/LINKED-KYVO");
  // The missing target would lie inside the data directory, so the error expected below is that of
  // a missing file and not of a link that leads outside.
  fs::create_symlink(dir + "/GONE", dir + "/DANGLING-KYVO");
  fs::create_directory_symlink(s.data + "/role", dir + "/DIRLINK-KYVO");
  // A dot entry that is a directory: it must not appear among the names below.
  fs::create_directory(dir + "/.git");
  test::LogCapture log;
  auto r = LoadRegistry(s.data, "");

  // Two files of the fixture and the three links. A link gives an object under its own name,
  // whether or not its target can be read.
  EXPECT_EQ(names(*r->FindType("person")),
            (std::vector<std::string>{"ALICE-KYVO", "DANGLING-KYVO", "DIRLINK-KYVO", "LINKED-KYVO",
                                      "SHARED-KYVO"}));
  // The four attributes are those of ALICE-KYVO, read through the link.
  EXPECT_EQ(r->GetObject("person/LINKED-KYVO")->Data.size(), 4u);
  // A link to a directory opens but cannot be read: reading ends there, silently.
  EXPECT_TRUE(r->GetObject("person/DIRLINK-KYVO")->Data.empty());
  EXPECT_TRUE(r->GetObject("person/DANGLING-KYVO")->Data.empty());
  auto failed = log.Find("Failed to read attributes from file");
  // Exactly one entry: the dangling link is reported, the link to a directory is not.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("level"), "error");
  EXPECT_EQ(failed[0].Get("path"), dir + "/DANGLING-KYVO");
  EXPECT_EQ(failed[0].Get("error"), "No such file or directory");
}

// The working copy is outside input: a link in it never makes a file or directory of the host
// part of the registry.
TEST_F(LoaderTest, LinksOutOfTheDataDirectoryAreNotFollowed) {
  Scratch s;
  test::TempDir outside;
  // A marker that occurs nowhere in the fixture, so finding it in the log would show that the file
  // had been read.
  outside.Write("secret", "person:             SECRET-TOKEN\n");
  outside.Write("dir/SECRET", "person:             SECRET-TOKEN\n");
  std::string dir = s.data + "/person";
  fs::create_symlink(outside.path() + "/secret", dir + "/OUT-KYVO");
  // From data/person this climbs two levels to the temporary directory and comes down again to
  // data/person/ALICE-KYVO. It is read because its end lies inside, whatever the route.
  fs::create_symlink("../../data/person/ALICE-KYVO", dir + "/UP-AND-BACK-KYVO");
  fs::remove_all(s.data + "/role");
  // Here the whole type directory is a link, a case reported by a different message than a single
  // file's.
  fs::create_directory_symlink(outside.path() + "/dir", s.data + "/role");
  test::LogCapture log;
  auto r = LoadRegistry(s.data, "");

  EXPECT_TRUE(r->GetObject("person/OUT-KYVO")->Data.empty());
  EXPECT_EQ(r->GetObject("person/UP-AND-BACK-KYVO")->Data.size(), 4u);
  // The type itself still exists, only without objects, so FindType can be dereferenced.
  EXPECT_TRUE(r->FindType("role")->Objects.empty());
  EXPECT_EQ(log.Text().find("SECRET-TOKEN"), std::string::npos);
  auto file = log.Find("Failed to read attributes from file");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].Get("path"), dir + "/OUT-KYVO");
  EXPECT_EQ(file[0].Get("error"), "link leads outside the registry directory");
  auto type = log.Find("Failed to read registry type directory");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(type[0].Get("type"), "role");
  EXPECT_EQ(type[0].Get("error"), "link leads outside the registry directory");
}

// With the registry directory given, what lies within the working copy is read wherever a link
// in data/ leads, and a data directory that leads out of it is read as a missing one.
TEST_F(LoaderTest, LinksAreJudgedByTheRegistryDirectory) {
  Scratch s;
  test::TempDir outside;
  fs::copy(fixtureData(), outside.path() + "/data", fs::copy_options::recursive);
  // The directory now lies beside data/ but still below s.dir.path(), the directory passed as
  // third argument, which is what makes the link to it acceptable.
  fs::rename(s.data + "/role", s.dir.path() + "/role-elsewhere");
  fs::create_directory_symlink("../role-elsewhere", s.data + "/role");
  test::LogCapture log;
  auto inside = LoadRegistry(s.data, "", s.dir.path());
  EXPECT_FALSE(inside->FindType("role")->Objects.empty());
  EXPECT_TRUE(log.Find("Failed to read registry type directory").empty()) << log.Text();

  // remove_all deletes the link data/role itself and does not follow it, so role-elsewhere stays.
  fs::remove_all(s.data);
  // The target is a complete copy of the fixture, so an empty registry can only come from refusing
  // the link, not from missing files.
  fs::create_directory_symlink(outside.path() + "/data", s.data);
  // Without this the entries of the first load would be counted with those of the second.
  log.Clear();
  auto out = LoadRegistry(s.data, "", s.dir.path());
  EXPECT_EQ(out->Types.size(), 1u);  // only the schema type, empty
  EXPECT_TRUE(out->FindType("schema")->Objects.empty());
  auto failed = log.Find("Failed to read registry type directory");
  ASSERT_EQ(failed.size(), 2u) << log.Text();  // both readings of the schema directory
  // The path is reported as it was given, through s.data, not as the link's target.
  EXPECT_EQ(failed[0].Get("path"), s.data + "/schema");
  EXPECT_EQ(failed[0].Get("error"), "link leads outside the registry directory");
}

// The digest of a load names its data: the same files give the same digest wherever they lie,
// and a changed byte, a renamed file or a file moved to another type gives another.
TEST_F(LoaderTest, TheDataDigestFollowsTheFiles) {
  // Loaded from the fixture's own place, so the unchanged copy in the first case also shows that
  // the path does not enter the digest.
  const uint64_t fixture = LoadRegistry(fixtureData(), "")->DataDigest;
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> change;
    // Whether the digest must equal the fixture's after the change; false demands that it differ.
    bool same;
  } cases[] = {
      {"a copy elsewhere", [](const std::string&) {}, true},
      {"a changed byte",
       [](const std::string& d) {
         test::WriteFile(d + "/person/ALICE-KYVO",
                         test::ReadFile(d + "/person/ALICE-KYVO") + KeyLine("remarks", "x"));
       },
       false},
      {"a renamed file",
       [](const std::string& d) { fs::rename(d + "/person/ALICE-KYVO", d + "/person/ALICE-KYVP"); },
       false},
      {"a file in another type",
       [](const std::string& d) { fs::rename(d + "/person/ALICE-KYVO", d + "/role/ALICE-KYVO"); },
       false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    Scratch s;
    c.change(s.data);
    EXPECT_EQ(LoadRegistry(s.data, "")->DataDigest == fixture, c.same) << c.name;
  }
}

TEST_F(LoaderTest, BadFilesDoNotStopTheLoad) {
  Scratch s;
  std::string dir = s.data + "/person";
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage(100000, '\0');
  // The cast keeps the low eight bits of each number, so zero bytes and line breaks can occur
  // anywhere in the file.
  for (char& c : garbage) c = static_cast<char>(rng());
  s.dir.Write("data/person/GARBAGE", garbage);
  // The overlong line stands between two ordinary ones. Reading ends at it: the check below finds
  // person alone, with neither descr nor the nic-hdl after it.
  s.dir.Write("data/person/LONG-KYVO", KeyLine("person", "Long") +
                                           KeyLine("descr", std::string(70000, 'x')) +
                                           KeyLine("nic-hdl", "LONG-KYVO"));
  // A plain blocking open of a pipe that nobody writes to would wait forever, so a loader that did
  // this would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir + "/PIPE").c_str(), 0600), 0);
  s.dir.Write("data/person/SECRET", KeyLine("person", "Secret"));
  chmod((dir + "/SECRET").c_str(), 0);

  test::LogCapture log;
  auto r = LoadRegistry(s.data, "");
  EXPECT_EQ(log.Find("Decoration complete").size(), 1u);
  const RegType* person = r->FindType("person");
  // Two persons of the fixture and the four files added here: a file that cannot be read still
  // gives an object, an empty one.
  EXPECT_EQ(person->Objects.size(), 6u);
  EXPECT_EQ(test::Pairs(r->GetObject("person/LONG-KYVO")->Data), (test::Lines{{"person", "Long"}}));
  EXPECT_TRUE(r->GetObject("person/PIPE")->Data.empty());
  // Root reads files whatever their mode, so the two checks for SECRET hold only for other users.
  // The single entry also means that the pipe is not reported.
  if (geteuid() != 0) {
    EXPECT_TRUE(r->GetObject("person/SECRET")->Data.empty());
    EXPECT_EQ(log.Find("Failed to read attributes from file").size(), 1u);
  }
}

TEST_F(LoaderTest, MissingDirectories) {
  Scratch s;
  fs::remove_all(s.data + "/role");
  fs::remove_all(s.data + "/inetnum");
  // Takes the name of the directory just removed, to get the second kind of failure, "Not a
  // directory".
  s.dir.Write("data/inetnum", "a file where the directory should be\n");
  test::LogCapture log;
  auto r = LoadRegistry(s.data, "");
  // Types whose directory cannot be read are still present, with no objects.
  EXPECT_TRUE(r->FindType("role")->Objects.empty());
  EXPECT_TRUE(r->FindType("inetnum")->Objects.empty());
  std::map<std::string, std::string> failed;
  for (const auto& e : log.Find("Failed to read registry type directory")) {
    EXPECT_EQ(e.Get("path"), s.data + "/" + e.Get("type"));
    failed[e.Get("type")] = e.Get("error");
  }
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"inetnum", "Not a directory"},
                                                        {"role", "No such file or directory"}}));
  // A type is reported either as failed or as loaded, never as both.
  for (const auto& e : log.Find("Loaded registry type")) {
    EXPECT_NE(e.Get("ref"), "role");
    EXPECT_NE(e.Get("ref"), "inetnum");
  }
  // The references to the missing role type stay plain values.
  EXPECT_EQ(r->GetObject("mntner/BOB-MNT")->Data[1].Value(), "[SHARED-KYVO](person/SHARED-KYVO)");
}

TEST_F(LoaderTest, NoDataDirectoryGivesAnEmptyRegistry) {
  test::TempDir dir;
  test::LogCapture log;
  auto r = LoadRegistry(dir.path() + "/data", "c");
  // The schema type is there even when nothing could be read, so the lookup in the next line is
  // not null.
  ASSERT_EQ(r->Types.size(), 1u);
  EXPECT_TRUE(r->FindType("schema")->Objects.empty());
  EXPECT_TRUE(r->Schema.empty());
  EXPECT_EQ(log.Find("Failed to read registry type directory").size(), 2u);
  // Decoration still runs and reports its end, with no attributes to count.
  EXPECT_EQ(log.Find("Decoration complete")[0].Get("attributes"), "0");
}

TEST_F(LoaderTest, SecondSchemaReadingIsValidatedButSchemaComesFromTheFirst) {
  Scratch s;
  // Six lines: schema, ref, three keys and the undeclared extra. The object must keep the first
  // five, and the role schema gets three attributes, one for each key line.
  s.dir.Write("data/schema/ROLE-SCHEMA", KeyLine("schema", "ROLE-SCHEMA") +
                                             KeyLine("ref", "kyvo.role") + KeyLine("key", "role") +
                                             KeyLine("key", "nic-hdl") +
                                             KeyLine("key", "mnt-by lookup=kyvo.mntner") +
                                             KeyLine("extra", "not declared for schema objects"));
  test::LogCapture log;
  auto r = LoadRegistry(s.data, "");
  std::vector<test::LogEntry> dropped;
  // The fixture's mntner objects lose attributes of their own, which are left out here.
  for (const auto& e : log.Find("Schema validation failed"))
    if (e.Get("schema") != "mntner") dropped.push_back(e);
  // One entry for two readings of the file: extra is dropped in only one of them.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Get("key"), "extra");
  EXPECT_EQ(dropped[0].Get("schema"), "schema");
  EXPECT_TRUE(r->GetObject("schema/ROLE-SCHEMA")->GetKey("extra").empty());
  EXPECT_EQ(r->GetObject("schema/ROLE-SCHEMA")->Data.size(), 5u);
  EXPECT_EQ(r->FindSchema("role")->Attributes.size(), 3u);
}

TEST_F(LoaderTest, SchemaObjectsWithoutSchemaTypeSchemaAreKeptAndNotIndexed) {
  Scratch s;
  // Without this file no schema describes the schema objects, so there is nothing to validate them
  // against.
  fs::remove(s.data + "/schema/SCHEMA-SCHEMA");
  s.dir.Write("data/schema/MNTNER-SCHEMA", test::ReadFile(fixtureData() + "/schema/MNTNER-SCHEMA") +
                                               KeyLine("anything", "kept"));
  test::LogCapture log;
  auto r = LoadRegistry(s.data, "");
  EXPECT_EQ(r->FindSchema("schema"), nullptr);
  // Other types may still lose attributes; only entries that name the schema type are ruled out.
  for (const auto& e : log.Find("Schema validation failed")) EXPECT_NE(e.Get("schema"), "schema");
  const RegObject* o = r->GetObject("schema/MNTNER-SCHEMA");
  ASSERT_NE(o, nullptr);
  const RegAttribute* kept = o->GetSingleKey("anything");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Value(), "kept");
  // Equal in every attribute, so none of the values has been turned into a link.
  for (const auto& a : o->Data) EXPECT_EQ(a.Value(), a.RawValue());
}

// Records what the "RegistryUpdate" listeners see, and what readers saw meanwhile.
struct UpdateProbe {
  // A shared pointer, so the registry stays alive for the checks made after the reload.
  std::shared_ptr<const Registry> received;
  // Overwritten at each call; after two reloads it holds what was current during the second.
  std::shared_ptr<const Registry> currentDuringFire;
  std::string path;
  int calls = 0;
};
// The listener is a plain function without state of its own, so it finds the running test's probe
// here. Null while no test is watching.
UpdateProbe* probe = nullptr;

void probeListener(const EventParams& params) {
  // The listener stays registered after its test, and the reloads of other tests may reach it too.
  if (probe == nullptr) return;
  ++probe->calls;
  // any_cast needs the exact type stored: a shared_ptr to a non-const Registry would throw here
  // rather than convert.
  probe->received = std::any_cast<std::shared_ptr<const Registry>>(params.at(0));
  probe->path = std::any_cast<std::string>(params.at(1));
  probe->currentDuringFire = CurrentRegistry();
}

TEST_F(LoaderTest, ReloadAnnouncesBeforePublishing) {
  // The test can run more than once in a process, as with --gtest_repeat. Registering again would
  // call the listener twice per reload and give four calls instead of two.
  static bool registered = false;
  if (!registered) EventBus().Listen("RegistryUpdate", probeListener);
  registered = true;
  UpdateProbe seen;
  probe = &seen;

  reloadRegistry(fixtureData(), "first");
  auto first = CurrentRegistry();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Commit, "first");
  // Compares pointers: the listener got the very registry that was published, not an equal copy.
  EXPECT_EQ(seen.received, first);
  EXPECT_EQ(seen.path, fixtureData());

  reloadRegistry(fixtureData(), "second");
  // The probe is a local variable, so the pointer must be cleared before it goes out of scope. The
  // results stay readable through seen.
  probe = nullptr;
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.currentDuringFire, first);  // listeners run before the new one is current
  EXPECT_EQ(seen.received->Commit, "second");
  EXPECT_EQ(CurrentRegistry(), seen.received);
  // The replaced registry stays whole for whoever holds it.
  EXPECT_EQ(first->Commit, "first");
  // Read through the old pointer after the second reload, so its objects and their text must still
  // be there.
  EXPECT_EQ(first->GetObject("mntner/ALICE-MNT")->Data[0].RawValue(), "ALICE-MNT");
}

// One commit must not fill the disk: of the entries per dropped attribute, each load writes
// the first ones as they are and then one summary, and the next load counts from zero.
TEST_F(LoaderTest, EntriesPerAttributeAreCappedPerLoad) {
  Scratch s;
  test::LogCapture log;
  // A first load of the untouched copy, only to count what the fixture drops by itself.
  reloadRegistry(s.data, "unchanged");
  // The fixture drops a few attributes of its own.
  const size_t own = log.Find("Schema validation failed").size();
  std::string text = test::ReadFile(s.data + "/mntner/ALICE-MNT");
  // Each key is different and declared by no schema, so each line makes one dropped attribute.
  for (int i = 0; i < 1500; ++i) text += KeyLine("bogus-" + std::to_string(i), "x");
  test::WriteFile(s.data + "/mntner/ALICE-MNT", text);
  // The same files are loaded twice. If the count ran on from the first load, the second would
  // write fewer than 1000 entries.
  for (std::string commit : {"first", "second"}) {
    log.Clear();
    reloadRegistry(s.data, commit);
    auto entries = log.Entries();
    std::vector<size_t> dropped;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].Get("msg") == "Schema validation failed") dropped.push_back(i);
    ASSERT_EQ(dropped.size(), 1000u) << commit;
    auto summaries = log.Find("Further log entries left out");
    ASSERT_EQ(summaries.size(), 1u) << commit;
    EXPECT_EQ(summaries[0].Get("message"), "Schema validation failed");
    // Everything dropped less what was written. If the fixture dropped 3 of its own, 1503 would be
    // dropped, 1000 written and 503 left out.
    EXPECT_EQ(summaries[0].Get("left_out"), std::to_string(1500 + own - 1000));
    EXPECT_EQ(summaries[0].Get("level"), "warning");
    // Written when the load is over, after every entry of the load.
    EXPECT_EQ(entries.back().raw, summaries[0].raw) << commit;
    // Messages under the cap are untouched.
    EXPECT_EQ(log.Find("Loaded registry type").size(), 7u) << commit;
  }
  // The cap limits the log only: attributes whose entries were left out are dropped as well, and
  // the object is left with its six declared ones.
  EXPECT_EQ(CurrentRegistry()->GetObject("mntner/ALICE-MNT")->Data.size(), 6u);
}

}  // namespace
}  // namespace morvane
