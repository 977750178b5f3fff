// The look-up engine patched from the engine of the registry before: after adds, deletes and
// changes of objects of several types, every answer it gives (whois queries of both dialects,
// inverse queries, set expansions, address look-ups more and less specific, routes by origin,
// ROA validity) is byte for byte that of an engine built whole from a full load of the same
// files, and so it stays for a patch of a patched engine, with the ROA set changed or not.
#include <gtest/gtest.h>

#include <filesystem>

#include "lookup/engine.hpp"
#include "lookup/lookup_fixture.hpp"
#include "lookup/lookupapi.hpp"
#include "support/fake_writer.hpp"
#include "support/spliced_registry.hpp"
#include "whois/answer.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Turns an engine into one string of questions and answers and uses it to compare a patched engine
// with one built whole. The test copies the fixture, applies a case's edits, then undoes them, and
// loads the directory again after each step. The spliced registry and patched engine of step 1 are
// what step 2 starts from, so the second patch works on a patched engine. Whois lines are given
// the engine directly, while the API handlers read the one published process-wide, which ties the
// comparison to one thread at a time.
const char* const kWhoisLines[] = {"AS4242420001",
                                   "alpha-mnt",
                                   "ALICE-KYVO",
                                   "BOB-KYVO",
                                   "AS-ALPHA",
                                   "RS-ALPHA",
                                   "172.20.1.0/24",
                                   "172.20.1.7",
                                   "-x 172.20.1.0/24",
                                   "-l 172.20.1.5",
                                   "-L 172.20.1.5",
                                   "-m 172.20.0.0/16",
                                   "-M 172.20.0.0/16",
                                   "-M -T inet6num ::/0",
                                   "-L fd00:1::1",
                                   "-T route 172.20.1.7",
                                   "-i mnt-by KYVO-MNT",
                                   "-i mnt-by ALPHA-MNT",
                                   "-i admin-c ALICE-KYVO",
                                   "-i origin AS4242420002",
                                   "-i member-of AS-ALPHA",
                                   "-i members AS4242420003",
                                   "-r -T person BOB-KYVO",
                                   "!gAS4242420002",
                                   "!gAS4242420003",
                                   "!6AS4242420002",
                                   "!iAS-ALPHA",
                                   "!iAS-ALPHA,1",
                                   "!iAS-GAMMA,1",
                                   "!iRS-ALPHA,1",
                                   "!a4AS-ALPHA",
                                   "!a6AS-ALPHA",
                                   "!oKYVO-MNT",
                                   "!oALPHA-MNT",
                                   "!maut-num,AS4242420003",
                                   "!mroute,172.20.1.0_24",
                                   "!r172.20.1.0/24,o",
                                   "!r172.20.1.5/32,L",
                                   "!r172.20.0.0/16,M",
                                   "!r172.20.1.0/24,l",
                                   "!j-*"};

using Vars = std::vector<std::pair<std::string, std::string>>;
// A request as a handler sees it once the path is matched: no router runs here, so `vars` must
// already hold the path variables under the names the handler reads. The first variable's value
// also labels the answer in the output.
struct ApiCall {
  void (*handler)(http::ResponseWriter&, http::Request&);
  Vars vars;
  std::string query;
};
const ApiCall kApiCalls[] = {
    {lookupAddressHandler, {{"ip", "172.20.1.5"}}, ""},
    {lookupAddressHandler, {{"ip", "172.20.0.0"}, {"len", "16"}}, ""},
    {lookupAddressHandler, {{"ip", "10.1.0.0"}, {"len", "16"}}, ""},
    {lookupAddressHandler, {{"ip", "fd00:1::"}, {"len", "48"}}, ""},
    {lookupOriginHandler, {{"asn", "AS4242420002"}}, ""},
    {lookupOriginHandler, {{"asn", "AS4242420003"}}, ""},
    {lookupMembersHandler, {{"set", "AS-GAMMA"}}, "recursive"},
    {lookupMembersHandler, {{"set", "RS-ALPHA"}}, ""},
    {lookupSetsHandler, {{"name", "AS4242420003"}}, ""},
    {lookupReferencesHandler, {{"type", "mntner"}, {"name", "ALPHA-MNT"}}, ""},
    {lookupReferencesHandler, {{"type", "person"}, {"name", "ALICE-KYVO"}}, ""},
    {roaValidityHandler, {{"asn", "AS4242420002"}, {"prefix", "172.20.1.0"}, {"len", "24"}}, ""},
    {roaValidityHandler, {{"asn", "AS4242420009"}, {"prefix", "172.20.9.0"}, {"len", "24"}}, ""},
    {roaValidityHandler, {{"asn", "AS4242420001"}, {"prefix", "fd00:1::"}, {"len", "48"}}, ""},
    {roaExcludedHandler, {}, ""},
};

// Every answer of `e`, each after the question.
std::string answers(const std::shared_ptr<const LookupEngine>& e) {
  std::string out;
  for (const char* line : kWhoisLines) {
    out += "== ";
    out += line;
    out += "\n";
    whois::AnswerLine(*e, line, out, 1 << 20);
  }
  // The handlers have no engine parameter, so this has to come before the first call; otherwise
  // they would answer from whatever was published last.
  PublishLookup(e);
  for (const ApiCall& c : kApiCalls) {
    http::Request r;
    r.vars = c.vars;
    r.rawQuery = c.query;
    test::FakeWriter w;
    c.handler(w, r);
    // Status and ETag are part of the compared text, so a patched engine with the right body but
    // another tag still fails. The excluded-ROAs call has no variables and gets an empty label.
    out += "== " + (c.vars.empty() ? std::string() : c.vars.front().second) + " " +
           std::to_string(w.Status()) + " " + std::string(w.headers.Get("ETag")) + "\n" + w.body;
  }
  // The published engine is process-wide state: without this it would outlive the call and be seen
  // by the next reader.
  PublishLookup(nullptr);
  out += "== sources";
  for (const auto& s : e->Sources()) out += " " + s;
  return out;
}

// The ROA entries of a compilation named `commit`: IPv4 entries for `asn4`, IPv6 for `asn6`,
// each family named by what it was made from.
RoaEntries roaEntries(const std::string& commit, uint32_t asn4, uint32_t asn6) {
  RoaEntries r;
  r.vrps = {{.net = ParseCIDR("172.20.0.0/16")->Net, .maxLen = 24, .asn = asn4},
            {.net = ParseCIDR("172.20.1.0/24")->Net, .maxLen = 24, .asn = 4242420003},
            {.net = ParseCIDR("fd00:1::/48")->Net, .maxLen = 64, .asn = asn6}};
  // For the commit "c1" this is ["c1"], so this text is new at each step even when both families
  // are taken over.
  r.excludedJSON = std::make_shared<const std::string>("[\"" + commit + "\"]");
  r.compilation.commit = commit;
  // A family is recognised by the address of this object, not by the number in it. Two calls with
  // the same `asn4` make two different families, which is why the test copies the pointer when a
  // family is to count as unchanged.
  r.families[0] = std::make_shared<const uint32_t>(asn4);
  r.families[1] = std::make_shared<const uint32_t>(asn6);
  return r;
}

// What CurrentRoaEntries gives of `all`: the entries of the families made from `unless` left out.
std::optional<RoaEntries> roaUnless(const RoaEntries& all, const void* const (&unless)[2]) {
  RoaEntries r = all;
  // Index 0 is IPv4 and index 1 is IPv6, as in `families`. A null in `unless` equals no family
  // made by roaEntries, so that family counts as fresh.
  for (int f = 0; f < 2; ++f) r.fresh[f] = all.families[f].get() != unless[f];
  // With only IPv6 new, just the fd00:1::/48 entry is left of the three; the two IPv4 entries have
  // to come from the engine being patched. `fresh` must be set before this, as it decides what is
  // erased.
  std::erase_if(r.vrps, [&](const Vrp& v) { return !r.fresh[v.net.Addr.Family == 4 ? 0 : 1]; });
  return r;
}

// A file below the data directory with its new content, or none to delete it.
struct Edit {
  std::string path;
  std::optional<std::string> content;
};

// One set of edits made together as a single step. The name appears in failure messages and, with
// its punctuation replaced, in the test's own name.
struct PatchCase {
  const char* name;
  std::vector<Edit> edits;
};

class LookupPatch : public ::testing::TestWithParam<PatchCase> {};

// The edits applied to a copy of the lookup fixture and undone again: the engine patched at each
// step answers as one built whole from a full load, whether the step's ROA entries of each
// family are those of the step before (taken over) or new ones.
TEST_P(LookupPatch, AnswersAsAnEngineBuiltWhole) {
  // Which families have new entries at each step.
  for (const auto& [v4, v6] : {std::pair(false, false), {true, false}, {false, true}}) {
    // Made inside the loop, so each combination of new families starts from an unedited copy and
    // the fixture itself is never written to.
    test::TempDir dir;
    const std::string data = dir.path() + "/data";
    fs::copy(test::FixturePath("lookup") + "/data", data, fs::copy_options::recursive);
    std::vector<Edit> undo;
    for (const Edit& e : GetParam().edits) {
      const std::string at = data + "/" + e.path;
      // The old contents are read before any edit is written. A path that does not exist yet is
      // recorded without content, so undoing an addition is a deletion, and undoing a deletion
      // writes the file back.
      undo.push_back({e.path, fs::exists(at) ? std::optional(test::ReadFile(at)) : std::nullopt});
    }
    RoaEntries roa = roaEntries("c0", 4242420002, 4242420001);
    auto registry = test::LoadDataDir(data);
    // The starting engine is built whole; every later value of `engine` is a patch of the one
    // before it.
    std::shared_ptr<const LookupEngine> engine =
        LookupEngine::Build(registry, [&] { return std::optional(roa); });
    int step = 0;
    // The cast gives both pointers the same type: the parameter's edits are const and `undo` is
    // not, and a braced list in a range-for needs one element type.
    for (const std::vector<Edit>* edits :
         {&GetParam().edits, static_cast<const std::vector<Edit>*>(&undo)}) {
      for (const Edit& e : *edits) {
        if (e.content)
          test::WriteFile(data + "/" + e.path, *e.content);
        else
          fs::remove(data + "/" + e.path);
      }
      ++step;
      // With new IPv4 entries the origin is 4242420003 at step 1 and 4242420004 at step 2; without
      // them it stays 4242420002. IPv6 counts up from 4242420001 in the same way.
      RoaEntries next = roaEntries("c" + std::to_string(step), 4242420002 + (v4 ? step : 0),
                                   4242420001 + (v6 ? step : 0));
      // Equal origins are not enough for a family to count as taken over, since roaEntries has
      // just made new objects. Sharing the previous step's pointer is what makes roaUnless leave
      // its entries out.
      for (int f = 0; f < 2; ++f)
        if (!(f == 0 ? v4 : v6)) next.families[f] = roa.families[f];
      // This must follow the loop above, which still reads the previous step's families, and
      // precede Patch and Build, whose callbacks both read `roa`.
      roa = next;
      // `full` is loaded from disk alone, while `spliced` is derived from the previous registry
      // and carries the Delta that Patch needs.
      auto full = test::LoadDataDir(data);
      auto spliced = test::SpliceRegistry(registry, full);
      // An empty delta would mean the edits changed nothing, and the comparison below would then
      // hold without testing a patch.
      ASSERT_FALSE(spliced->Delta->added.empty() && spliced->Delta->removed.empty());
      auto patched = LookupEngine::Patch(
          *engine, spliced, *spliced->Delta,
          [&](const void* const(&unless)[2]) { return roaUnless(roa, unless); });
      // Patch may decline with a null result, which answers() would dereference, so the test stops
      // here.
      ASSERT_TRUE(patched) << GetParam().name;
      auto whole = LookupEngine::Build(full, [&] { return std::optional(roa); });
      EXPECT_EQ(answers(patched), answers(whole))
          << GetParam().name << " step " << step << " new IPv4 " << v4 << " new IPv6 " << v6;
      // Equal answers could hide entries left behind by deleted objects; the index size must match
      // as well.
      EXPECT_EQ(patched->IndexBytes(), whole->IndexBytes()) << GetParam().name;
      // Patched from an engine of another registry, it declines.
      EXPECT_FALSE(
          LookupEngine::Patch(*whole, spliced, *spliced->Delta,
                              [&](const void* const(&)[2]) { return std::optional(roa); }));
      // Registry and engine move on together. The next Patch needs an engine that belongs to the
      // registry the next splice starts from, and `whole`, built on `full`, was declined just
      // above for want of that.
      registry = spliced;
      engine = patched;
    }
  }
}

const char kNewPerson[] =
    "person:             Bob Kyvo\nnic-hdl:            BOB-KYVO\nmnt-by:             "
    "ALPHA-MNT\nsource:             KYVO\n";
const char kNewRoute[] =
    "route:              172.20.1.0/25\norigin:             AS4242420002\nmnt-by:             "
    "ALPHA-MNT\nmember-of:          AS-ALPHA\nsource:             KYVO\n";
const char kChangedRoute[] =
    "route:              172.20.1.0/24\norigin:             AS4242420003\nmnt-by:             "
    "KYVO-MNT\nsource:             OTHER\n";
// With "mbrs-by-ref: ANY" other objects can join through their own member-of, whoever maintains
// them, so the expansion depends on more than the members line.
const char kChangedSet[] =
    "as-set:             AS-ALPHA\nmembers:            AS4242420003, AS-GAMMA\nmbrs-by-ref:        "
    "ANY\nmnt-by:             ALPHA-MNT\nsource:             KYVO\n";
const char kNewInetnum[] =
    "inetnum:            172.20.1.0 - 172.20.1.63\ncidr:               172.20.1.0/26\n"
    "admin-c:            BOB-KYVO\nmnt-by:             ALPHA-MNT\nsource:             KYVO\n";
// A /112 leaves 16 bits, hence the last address fd00:1::ffff; the question for fd00:1::1 falls
// inside it.
const char kNewInet6num[] =
    "inet6num:           fd00:1:: - fd00:1::ffff\ncidr:               fd00:1::/112\n"
    "mnt-by:             KYVO-MNT\nsource:             KYVO\n";

// Each case makes six patches: three combinations of new ROA families, with the edits and their
// undoing in each. Deleting a maintainer or a person leaves the objects that refer to it in place,
// so references to a missing object are compared too.
INSTANTIATE_TEST_SUITE_P(
    Changes, LookupPatch,
    ::testing::Values(PatchCase{"person added", {{"person/BOB-KYVO", kNewPerson}}},
                      PatchCase{"person deleted", {{"person/ALICE-KYVO", std::nullopt}}},
                      PatchCase{"route added inside others", {{"route/172.20.1.0_25", kNewRoute}}},
                      PatchCase{"route changed: origin, maintainer, source",
                                {{"route/172.20.1.0_24", kChangedRoute}}},
                      PatchCase{"route and route6 deleted",
                                {{"route/172.20.1.5_32", std::nullopt},
                                 {"route6/fd00:1::_48", std::nullopt}}},
                      PatchCase{"set changed", {{"as-set/AS-ALPHA", kChangedSet}}},
                      PatchCase{"set deleted", {{"as-set/AS-BETA", std::nullopt}}},
                      PatchCase{"address blocks added and deleted",
                                {{"inetnum/172.20.1.0_26", kNewInetnum},
                                 {"inet6num/fd00:1::_112", kNewInet6num},
                                 {"inetnum/172.20.1.128_25", std::nullopt}}},
                      PatchCase{"maintainer deleted", {{"mntner/ALPHA-MNT", std::nullopt}}},
                      PatchCase{"several types at once",
                                {{"person/BOB-KYVO", kNewPerson},
                                 {"route/172.20.1.0_25", kNewRoute},
                                 {"aut-num/AS4242420004", std::nullopt},
                                 {"as-set/AS-ALPHA", kChangedSet}}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must be unique in the suite,
      // so two case names must not differ in punctuation alone. "set changed" becomes
      // "set_changed".
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

}  // namespace
}  // namespace morvane
