// Schema objects: type names, declarations, relations, validation and the key index.
#include "registry/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "registry/loader.hpp"
#include "registry_fixture.hpp"

namespace morvane {
namespace {

using test::KeyLine;

// A registry written from a few files, loaded with its log captured.
struct Tiny {
  test::TempDir dir;
  test::LogCapture log;
  std::shared_ptr<Registry> r;

  explicit Tiny(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, text] : files) dir.Write("data/" + path, text);
    log.Clear();
    r = LoadRegistry(dir.path() + "/data", "");
  }
  // Takes the type name without its prefix, "person" for "kyvo.person". Null stands both for an
  // unknown type and for an attribute that the type does not declare.
  const RegAttributeSchema* declared(std::string_view type, std::string_view attribute) const {
    const RegTypeSchema* s = r->FindSchema(type);
    if (s == nullptr) return nullptr;
    auto it = s->Attributes.find(attribute);
    return it == s->Attributes.end() ? nullptr : &it->second;
  }
  std::vector<std::string> relations(std::string_view type, std::string_view attribute) const {
    std::vector<std::string> out;
    if (auto* d = declared(type, attribute))
      for (const RegType* t : d->Relations) out.emplace_back(t->Ref);
    return out;
  }
  // One "type:attribute:relation" text per entry, sorted so that the order of logging does not
  // matter. Repeats stay: "lookup=kyvo.role,," on attribute a of mntner gives "mntner:a:" twice.
  std::vector<std::string> missingRelations() const {
    std::vector<std::string> out;
    for (const auto& e : log.Find("Relation to type that does not exist"))
      out.push_back(e.Get("type") + ":" + e.Get("attribute") + ":" + e.Get("relation"));
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string schema(const std::string& ref, const std::vector<std::string>& keys) {
  return test::SchemaText(ref, keys);
}

// One leading "kyvo." is taken off, in exactly this case: "kyvo.kyvo.double" becomes
// "kyvo.double", while "KYVO.upper" and the bare "role" stay as they are.
TEST(SchemaTest, TypeNamesFromRef) {
  Tiny t({{"schema/A", schema("kyvo.person", {"person"})},
          {"schema/B", schema("role", {"role"})},
          {"schema/C", schema("kyvo.kyvo.double", {"x"})},
          {"schema/D", schema("KYVO.upper", {"x"})}});
  std::vector<std::string> types;
  for (const auto& [name, type] : t.r->Types) types.emplace_back(name);
  std::sort(types.begin(), types.end());
  // The type "schema" is there without an object that declares it, so Types has one name more than
  // Schema.
  EXPECT_EQ(types,
            (std::vector<std::string>{"KYVO.upper", "kyvo.double", "person", "role", "schema"}));
  EXPECT_EQ(t.r->Schema.size(), 4u);
  for (const auto& [name, s] : t.r->Schema) EXPECT_EQ(name, s->Ref);
}

TEST(SchemaTest, SameTypeTwiceKeepsOneSchema) {
  Tiny t({{"schema/A", schema("kyvo.person", {"person", "a"})},
          {"schema/B", schema("person", {"person", "b"})}});
  ASSERT_EQ(t.r->Schema.size(), 1u);
  // Which file wins is left open, but the sum rules out the other outcomes: 2 would mean that the
  // declarations were merged, 0 that both were lost.
  size_t declared = t.declared("person", "a") != nullptr ? 1 : 0;
  declared += t.declared("person", "b") != nullptr ? 1 : 0;
  EXPECT_EQ(declared, 1u);  // one of the two replaced the other
}

// No ref and two refs end the same way: neither object yields a type, and each is logged twice,
// once for the key that is not unique and once for the record.
TEST(SchemaTest, SchemaObjectsWithoutSingleRef) {
  Tiny t({{"schema/NONE", KeyLine("schema", "NONE") + KeyLine("key", "a")},
          {"schema/TWO", KeyLine("ref", "kyvo.one") + KeyLine("ref", "kyvo.two")},
          {"schema/GOOD", schema("kyvo.good", {"g"})}});
  std::vector<std::string> objects;
  for (const auto& e : t.log.Find("Schema record without ref")) objects.push_back(e.Get("object"));
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<std::string>{"schema/NONE", "schema/TWO"}));
  auto unique = t.log.Find("Unable to find unique key in object");
  ASSERT_EQ(unique.size(), 2u);
  for (const auto& e : unique) EXPECT_EQ(e.Get("key"), "ref");
  EXPECT_EQ(t.r->Types.size(), 2u);  // schema and good
  EXPECT_NE(t.r->FindType("good"), nullptr);
}

// The check applies to the name left after the prefix is taken off, which is also what the entry
// shows: "kyvo..." is refused as "..". A refusal does not stop the load of the other types and
// objects.
TEST(SchemaTest, TypeNamesThatLeaveTheDataDirectoryAreRefused) {
  Tiny t({{"schema/UP", schema("kyvo...", {"a"})},
          {"schema/DOT", schema(".", {"a"})},
          {"schema/SLASH", schema("kyvo.person/../../..", {"a"})},
          {"schema/OK", schema("kyvo.person", {"a"})},
          {"person/X", KeyLine("a", "1")}});
  std::vector<std::string> refused;
  for (const auto& e : t.log.Find("Schema record with unusable type name")) {
    EXPECT_EQ(e.Get("level"), "error");
    refused.push_back(e.Get("object") + " " + e.Get("type"));
  }
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"schema/DOT .", "schema/SLASH person/../../..",
                                               "schema/UP .."}));
  EXPECT_EQ(t.r->Types.size(), 2u);
  EXPECT_EQ(t.r->GetObject("person/X")->Data.size(), 1u);
}

TEST(SchemaTest, DeclarationsAndFields) {
  // A key value is split at runs of white space; its first word names the attribute and the others
  // become Fields. An indented line continues the value, so "multiple" and the lookup belong to
  // admin-c.
  Tiny t({{"schema/P",
           KeyLine("ref", "kyvo.person") + KeyLine("key", "person required  single\t> [name]") +
               KeyLine("key", "admin-c optional") +
               "                    multiple lookup=kyvo.person\n" + KeyLine("key", "twice first") +
               KeyLine("key", "twice second") + KeyLine("key", "") + KeyLine("key", "   \t ") +
               KeyLine("key",
                       "uni\xC2\xA0"
                       "a\xE2\x80\x83"
                       "b\xE3\x80\x80"
                       "c\xC2"
                       "d")}});
  using V = std::vector<std::string_view>;
  ASSERT_NE(t.declared("person", "person"), nullptr);
  EXPECT_EQ(t.declared("person", "person")->Fields, (V{"required", "single", ">", "[name]"}));
  EXPECT_EQ(t.declared("person", "admin-c")->Fields,
            (V{"optional", "multiple", "lookup=kyvo.person"}));
  EXPECT_EQ(t.relations("person", "admin-c"), std::vector<std::string>{"person"});
  // The later line replaces the earlier one of the same name; their fields are not joined.
  EXPECT_EQ(t.declared("person", "twice")->Fields, V{"second"});
  // Key lines without a word declare nothing; the Unicode spaces split words, a lone
  // continuation byte does not.
  EXPECT_EQ(t.declared("person", ""), nullptr);
  ASSERT_NE(t.declared("person", "uni"), nullptr);
  // The literal is broken before the d, as in the input above, because a hex escape takes in every
  // hex digit that follows: \xC2d would be read as one escape.
  EXPECT_EQ(t.declared("person", "uni")->Fields, (V{"a", "b",
                                                    "c\xC2"
                                                    "d"}));
  // Seven key lines leave four attributes: the two "twice" lines share one name and the two blank
  // ones declare nothing.
  EXPECT_EQ(t.r->FindSchema("person")->Attributes.size(), 4u);
}

// The first field that starts with exactly "lookup=" is used and a second one ignored. Its value
// is split at commas, each name loses one leading "kyvo.", and what is left must be a known type.
TEST(SchemaTest, LookupWords) {
  struct Case {
    std::string fields;
    std::vector<std::string> relations;
    // What missingRelations() should give. An empty name between commas is looked up too and
    // reported with nothing after the last colon; known names in the same list still become
    // relations.
    std::vector<std::string> missing;
  } cases[] = {
      {"lookup=kyvo.person,kyvo.role", {"person", "role"}, {}},
      {"lookup=role,kyvo.person", {"role", "person"}, {}},
      {"lookup=kyvo.nobody,kyvo.role", {"role"}, {"mntner:a:nobody"}},
      {"lookup=", {}, {"mntner:a:"}},
      {"lookup=kyvo.role,,", {"role"}, {"mntner:a:", "mntner:a:"}},
      {"lookup=kyvo.kyvo.role", {}, {"mntner:a:kyvo.role"}},
      {"x lookup=kyvo.role lookup=kyvo.person", {"role"}, {}},
      {"LOOKUP=kyvo.role", {}, {}},
      {"lookups=kyvo.role", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    Tiny t({{"schema/M", schema("kyvo.mntner", {"a " + c.fields})},
            {"schema/P", schema("kyvo.person", {"p"})},
            {"schema/R", schema("kyvo.role", {"r"})}});
    EXPECT_EQ(t.relations("mntner", "a"), c.relations) << c.fields;
    EXPECT_EQ(t.missingRelations(), c.missing) << c.fields;
  }
}

// For attributes of the type "schema", an unknown target is left out without an entry, while a
// known one is still linked. The person schema beside it shows that another type does get the
// entry.
TEST(SchemaTest, SchemaTypeRelationsNeedNoTarget) {
  Tiny t({{"schema/S", schema("kyvo.schema", {"ref", "key lookup=kyvo.nothing,kyvo.person"})},
          {"schema/P", schema("kyvo.person", {"p lookup=kyvo.absent"})}});
  EXPECT_EQ(t.relations("schema", "key"), std::vector<std::string>{"person"});
  EXPECT_EQ(t.missingRelations(), std::vector<std::string>{"person:p:absent"});
}

TEST(SchemaTest, Validate) {
  RegTypeSchema s;
  s.Ref = "person";
  // Indexing creates an empty declaration, which is enough here because validation goes by the
  // name.
  s.Attributes["person"];
  s.Attributes["mnt-by"];
  std::vector<RegAttribute> in;
  for (std::string_view k :
       {"person", "x-private", "X-upper", "Person", "mnt-by", "x", "x-", "remarks", "mnt-by"})
    in.emplace_back(k, k);
  test::LogCapture log;
  std::vector<std::string> kept;
  for (const auto& a : validate(s, in)) kept.emplace_back(a.Key());
  // A key that is not declared passes if it starts with a lower-case "x-", even with nothing after
  // it. Order and repeats are kept, so mnt-by comes out twice.
  EXPECT_EQ(kept, (std::vector<std::string>{"person", "x-private", "mnt-by", "x-", "mnt-by"}));
  std::vector<std::string> dropped;
  for (const auto& e : log.Find("Schema validation failed")) {
    EXPECT_EQ(e.Get("schema"), "person");
    EXPECT_EQ(e.Get("level"), "error");
    dropped.push_back(e.Get("key"));
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"X-upper", "Person", "x", "remarks"}));
}

TEST(SchemaTest, KeyIndexHasEachNameThatObjectsHave) {
  Tiny t({{"schema/P", schema("kyvo.person", {"person", "mnt-by", "descr"})},
          {"person/A", KeyLine("person", "A") + KeyLine("mnt-by", "M1") + KeyLine("mnt-by", "M2") +
                           KeyLine("x-note", "n")},
          {"person/B", KeyLine("person", "B") + KeyLine("descr", "d") + KeyLine("undeclared", "u")},
          {"person/C", KeyLine("person", "C")}});
  const RegTypeSchema* s = t.r->FindSchema("person");
  ASSERT_NE(s, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, index] : s->KeyIndex) {
    EXPECT_EQ(k, index.Ref);
    keys.emplace_back(k);
  }
  std::sort(keys.begin(), keys.end());
  // x-note is indexed although the schema does not declare it, because validation lets it pass;
  // "undeclared" is dropped and gets no index.
  EXPECT_EQ(keys, (std::vector<std::string>{"descr", "mnt-by", "person", "x-note"}));

  const RegObject* a = t.r->GetObject("person/A");
  const RegKeyIndex* mntBy = s->FindIndex("mnt-by");
  ASSERT_NE(mntBy, nullptr);
  EXPECT_EQ(mntBy->Type, "person");
  // Collects addresses that are read after ForEach has returned, so ForEach must pass the stored
  // attributes and not temporaries. The index must not be null.
  auto named = [](const RegKeyIndex* index, const RegObject* object) {
    std::vector<const RegAttribute*> found;
    index->ForEach(object, [&](const RegAttribute& v) { found.push_back(&v); });
    return found;
  };
  auto values = named(mntBy, a);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]->RawValue(), "M1");
  EXPECT_EQ(values[1]->RawValue(), "M2");
  // The objects of the type that have each name.
  auto having = [&](std::string_view key) {
    std::vector<std::string_view> refs;
    for (const auto& [name, o] : t.r->FindType("person")->Objects)
      if (!named(s->FindIndex(key), o).empty()) refs.push_back(o->Ref);
    std::sort(refs.begin(), refs.end());
    return refs;
  };
  EXPECT_EQ(having("mnt-by"), std::vector<std::string_view>{"person/A"});
  EXPECT_EQ(having("person"), (std::vector<std::string_view>{"person/A", "person/B", "person/C"}));
  EXPECT_EQ(having("descr"), std::vector<std::string_view>{"person/B"});
  EXPECT_EQ(s->FindIndex("undeclared"), nullptr);
  // An object without the name is simply not visited, unlike a name without an index, for which
  // FindIndex returns null.
  EXPECT_TRUE(named(s->FindIndex("descr"), a).empty());
}

}  // namespace
}  // namespace morvane
