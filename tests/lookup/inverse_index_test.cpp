// The inverse index patched with the objects a change removed and added: on the generated
// registry, with objects deleted, given new values (before the first and after the last of an
// attribute's) and added, its answer for every value of every object is that of the index
// built whole, with chunks of one group, of a few and of the usual size, and so it stays when
// the patched index is patched back.
#include "lookup/inverse_index.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lookup/engine.hpp"
#include "support/registry_builder.hpp"
#include "support/spliced_registry.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string_view> kAttributes(std::begin(LookupEngine::kInverseAttributes),
                                                std::end(LookupEngine::kInverseAttributes));

// Paths of what Find gives for each indexed value of each object of the registries.
std::string answers(const InverseIndex& index, const std::vector<const Registry*>& registries) {
  std::string out;
  for (const Registry* r : registries)
    for (const auto& [tname, type] : r->Types)
      for (const auto& [oname, o] : type->Objects)
        for (const RegAttribute& a : o->Data) {
          if (!index.Indexed(a.Key())) continue;
          ForEachListed(a.RawValue(), [&](std::string_view v) {
            out += std::string(a.Key()) + " " + std::string(v) + ":";
            for (const auto& e : index.Find(a.Key(), v)) out += " " + std::string(e.object->Ref);
            out += "\n";
          });
        }
  for (const char* absent : {"", "NO-SUCH-MNT", "\xff"})
    out += index.Find("mnt-by", absent).empty() ? "-" : "+";
  return out;
}

// Deletes, changes and adds objects of the data directory: every 13th file gone, every 11th
// given values that sort before and after every other, and a person for every 40th file.
void change(const std::string& data) {
  std::vector<fs::path> files;
  for (const auto& dir : fs::directory_iterator(data))
    if (dir.is_directory() && dir.path().filename() != "schema")
      for (const auto& f : fs::directory_iterator(dir.path())) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i < files.size(); ++i) {
    if (i % 13 == 4) {
      fs::remove(files[i]);
      continue;
    }
    if (i % 11 == 6)
      test::WriteFile(files[i].string(),
                      test::ReadFile(files[i].string()) +
                          "mnt-by:             AAA-MNT\nadmin-c:            ZZZ-KYVO\n");
    if (i % 40 == 9) {
      const std::string handle = "NEW" + std::to_string(i) + "-KYVO";
      test::WriteFile(data + "/person/" + handle,
                      "person:             New\nnic-hdl:            " + handle +
                          "\nmnt-by:             KYVO-MNT\nsource:             KYVO\n");
    }
  }
}

TEST(InverseIndexPatch, AnswersAsTheIndexBuiltWhole) {
  test::TempDir dir;
  const std::string data = dir.path() + "/data";
  fs::copy(test::FixturePath("generated") + "/data", data, fs::copy_options::recursive);
  auto before = test::LoadDataDir(data);
  change(data);
  auto after = test::LoadDataDir(data);
  auto spliced = test::SpliceRegistry(before, after);
  auto back =
      test::SpliceRegistry(spliced, test::LoadDataDir(test::FixturePath("generated") + "/data"));
  ASSERT_GT(spliced->Delta->removed.size(), 100u);
  ASSERT_GT(spliced->Delta->added.size(), 100u);
  for (size_t chunk : {size_t{1}, size_t{7}, InverseIndex::kChunkEntries}) {
    InverseIndex base;
    base.Build(*before, kAttributes, chunk);
    auto patched = base.Patched(*before, spliced->Delta->removed, *spliced, spliced->Delta->added,
                                kAttributes);
    ASSERT_TRUE(patched) << chunk;
    InverseIndex whole;
    whole.Build(*after, kAttributes, chunk);
    EXPECT_EQ(answers(*patched, {before.get(), after.get()}),
              answers(whole, {before.get(), after.get()}))
        << chunk;
    EXPECT_EQ(patched->Size(), whole.Size()) << chunk;
    EXPECT_EQ(patched->Bytes(), whole.Bytes()) << chunk;

    auto undone =
        patched->Patched(*spliced, back->Delta->removed, *back, back->Delta->added, kAttributes);
    ASSERT_TRUE(undone) << chunk;
    EXPECT_EQ(answers(*undone, {before.get(), after.get()}),
              answers(base, {before.get(), after.get()}))
        << chunk;
    // An object the index does not hold cannot be taken out; other attributes are another index.
    EXPECT_FALSE(base.Patched(*after, spliced->Delta->added, *after, {}, kAttributes)) << chunk;
    EXPECT_FALSE(base.Patched(*before, {}, *spliced, {}, {"mnt-by"})) << chunk;
  }
}

}  // namespace
}  // namespace morvane
