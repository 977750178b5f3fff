/*
 * Runs the query filters over a fixture registry in the order a query needs them: a pattern picks
 * types, those types yield objects and key indexes, and these two lists together yield attributes.
 * At each step a plain pattern must match exactly, and one with a leading star is searched for
 * without regard to case. Later tests check the order of results, with a walk that hands out one
 * object's attributes at a time, and compare the wildcard search with a simple one on random text.
 */
#include "query/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/lower.hpp"
#include "support/registry_builder.hpp"

namespace morvane {
namespace {

using Names = std::vector<std::string>;

// The registry stays alive in the fixture's static, so its view may be kept too.
const RegistryView& reg() {
  // Built on the first call and shared by the tests, as the lists that the filters return hold
  // pointers into it.
  static const auto view = std::make_shared<const RegistryView>(test::FixtureRegistry("query"));
  return *view;
}

// Sorts but does not remove duplicates, so an entry returned twice fails the comparison.
template <typename List>
Names refs(const List& list) {
  Names out;
  for (const auto* x : list) out.emplace_back(x->Ref);
  std::sort(out.begin(), out.end());  // wildcard results come in table order
  return out;
}

// In byte order, as refs() sorts its result: '.' comes before the letters. A type without objects
// is still listed.
const Names kAllTypes = {".meta",  "as-set", "aut-num", "empty-type", "inetnum",
                         "mntner", "person", "route",   "schema"};

// The first star alone is special. "*" leaves an empty needle, which is found in every name; "**"
// looks for a real star, which no type name has. The row with a zero byte is seven bytes long and
// must be compared whole, not cut to "per".
TEST(FiltersTest, TypePatterns) {
  struct Case {
    std::string filter;
    Names want;
  } cases[] = {
      {"*", kAllTypes},
      {"person", {"person"}},
      {"Person", {}},                    // exact: case matters
      {"*PERS", {"person"}},             // wildcard: case does not
      {"*num", {"aut-num", "inetnum"}},  // substring, not prefix
      {"*-", {"as-set", "aut-num", "empty-type"}},
      {"aut*num", {}},  // a later star is an ordinary character
      {"**", {}},       // needle "*"
      {"*.META", {".meta"}},
      {"*xyz", {}},
      {std::string(4000, 'a'), {}},
      {"*" + std::string(4000, 'a'), {}},
      {std::string("per\0son", 7), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(refs(filterTypes(reg(), c.filter)), c.want) << c.filter;
}

// An exact pattern is compared with the object's name, a wildcard with the whole path "type/name".
// So "*inetnum/" finds both inetnum objects though neither name contains it, and "*PERSON/A"
// matches across the slash and leaves out BORIS-KYVO.
TEST(FiltersTest, ObjectPatterns) {
  struct Case {
    std::string type, object;
    Names want;
  } cases[] = {
      {"inetnum", "172.20.0.0_16", {"inetnum/172.20.0.0_16"}},
      {"*", "172.20.0.0_16", {"inetnum/172.20.0.0_16", "route/172.20.0.0_16"}},
      {"inetnum", "*inetnum/", {"inetnum/10.0.0.0_8", "inetnum/172.20.0.0_16"}},
      {"*", "*PERSON/A", {"person/ALICE-KYVO"}},  // through the type name and the slash
      {"person", "*kyvo", {"person/ALICE-KYVO", "person/BORIS-KYVO", "person/EMPTY-KYVO"}},
      {"person", "*", {"person/ALICE-KYVO", "person/BORIS-KYVO", "person/EMPTY-KYVO"}},
      {"person", "alice-kyvo", {}},
      {"as-set", "AS*KYVO", {"as-set/AS*KYVO"}},  // star inside: exact
      {"as-set", "AS*", {}},
      {"*", "**", {"as-set/AS*KYVO"}},
      {"*", "*4242420001", {"aut-num/AS4242420001"}},
      {"*num", "*4242420001", {"aut-num/AS4242420001"}},
      {"empty-type", "*", {}},
      {"person", "*" + std::string(4000, 'k'), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refs(filterObjects(reg(), filterTypes(reg(), c.type), c.object)), c.want)
        << c.type << "/" << c.object;
  }
  // "*/" is in every registry path.
  EXPECT_EQ(filterObjects(reg(), filterTypes(reg(), "*"), "*/").size(), 22u);
  EXPECT_EQ(filterObjects(reg(), filterTypes(reg(), "*"), "*").size(), 22u);
  // Objects are looked for in the given types alone, so an empty type list yields nothing even for
  // "*".
  EXPECT_TRUE(filterObjects(reg(), {}, "*").empty());
}

// Keys come from an index held for each type: "mnt-by" is listed once for person, however many
// persons carry it, but six times across all types, since equal names from different types are not
// merged.
TEST(FiltersTest, KeyPatterns) {
  struct Case {
    std::string type, key;
    Names want;
  } cases[] = {
      {"person", "remarks", {"remarks"}},
      {"person", "*", {"mnt-by", "nic-hdl", "person", "remarks", "x-note"}},
      {"person", "*REM", {"remarks"}},
      {"person", "Remarks", {}},
      {"person", "*x-", {"x-note"}},  // undeclared keys are indexed too
      {"*", "mnt-by", Names(6, "mnt-by")},
      {"schema", "*", {"key", "ref"}},
      {"empty-type", "*", {}},
      {"person", "*zzz", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refs(filterKeys(reg(), filterTypes(reg(), c.type), c.key)), c.want)
        << c.type << "/" << c.key;
  }
}

// The attribute holds its key, the value with link markup and the raw value. Searching for
// "aut-num" fails because that text stands in the markup alone. The filter comes here without its
// star, and the flag says which way to match; an empty needle matches any value.
TEST(FiltersTest, MatchAttributeReadsTheRawValue) {
  RegAttribute a{"origin", "[AS4242420001](aut-num/AS4242420001)", "AS4242420001"};
  struct Case {
    std::string filter;
    bool isExact, want;
  } cases[] = {
      {"AS4242420001", true, true},
      {"as4242420001", true, false},
      {"AS424242000", true, false},
      {"as4242420001", false, true},
      {"242", false, true},
      {"aut-num", false, false},
      {"", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchAttribute(a, c.filter, c.isExact), c.want) << c.filter;
}

struct Hit {
  std::string path, key, value;
  // Compares path, key and value, so a right value under a wrong key still fails.
  bool operator==(const Hit&) const = default;
};
// GoogleTest prints a failed comparison through this operator, giving readable hits instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Hit& h) {
  return os << h.path << " " << h.key << "=" << h.value;
}

// Runs the whole chain for one query. The hits are copied into strings so that they can be
// compared with the tables.
std::vector<Hit> attributes(const std::string& t, const std::string& o, const std::string& k,
                            const std::string& v, bool raw) {
  // One type list feeds both the key and the object filter, as a query's type part limits both.
  TypeList types = filterTypes(reg(), t);
  std::vector<Hit> out;
  for (const auto& a :
       filterAttributes(filterKeys(reg(), types, k), filterObjects(reg(), types, o), v, raw))
    out.push_back({std::string(a.path), std::string(a.key), std::string(a.value)});
  return out;
}

// Unlike refs(), this keeps the order of the results, so the tables also fix it: by path, then by
// key, then as in the file. In the values a star after the first character is ordinary: "a*b"
// matches exactly, and "**b" searches for "*b".
TEST(FiltersTest, AttributePatterns) {
  const std::string boris = "person/BORIS-KYVO";
  struct Case {
    std::string type, object, key, value;
    // Chooses which form of the value is returned, not which one is searched: with false,
    // "*4242420001" still matches the raw text but the hit shows the markup.
    bool raw;
    std::vector<Hit> want;
  } cases[] = {
      // Three values of one key, in file order.
      {"person",
       "ALICE-KYVO",
       "remarks",
       "*",
       true,
       {{"person/ALICE-KYVO", "remarks", "first remark"},
        {"person/ALICE-KYVO", "remarks", "second remark"},
        {"person/ALICE-KYVO", "remarks", "third remark"}}},
      // Keys in byte order, values of a key in file order.
      {"person",
       "ALICE-KYVO",
       "*",
       "*",
       true,
       {{"person/ALICE-KYVO", "mnt-by", "EXAMPLE-MNT"},
        {"person/ALICE-KYVO", "nic-hdl", "ALICE-KYVO"},
        {"person/ALICE-KYVO", "person", "Alice Äpfelbaum"},
        {"person/ALICE-KYVO", "remarks", "first remark"},
        {"person/ALICE-KYVO", "remarks", "second remark"},
        {"person/ALICE-KYVO", "remarks", "third remark"}}},
      // Objects in path order across types.
      {"*",
       "*",
       "*",
       "*4242420001",
       true,
       {{"as-set/AS*KYVO", "members", "AS4242420001"},
        {"aut-num/AS4242420001", "aut-num", "AS4242420001"},
        {"route/172.20.0.0_16", "origin", "AS4242420001"}}},
      {"route",
       "*",
       "origin",
       "*4242420001",
       false,
       {{"route/172.20.0.0_16", "origin", "[AS4242420001](aut-num/AS4242420001)"}}},
      {"route", "*", "origin", "*aut-num/", false, {}},  // only the markup has it
      {"*",
       "*",
       "mnt-by",
       "OTHER-MNT",
       true,
       {{"as-set/AS-LARGE", "mnt-by", "OTHER-MNT"},
        {"aut-num/AS4242420002", "mnt-by", "OTHER-MNT"},
        {"inetnum/10.0.0.0_8", "mnt-by", "OTHER-MNT"},
        {boris, "mnt-by", "OTHER-MNT"}}},
      {"*", "*", "mnt-by", "other-mnt", true, {}},
      {"*",
       "*",
       "mnt-by",
       "*other-MNT",
       true,
       {{"as-set/AS-LARGE", "mnt-by", "OTHER-MNT"},
        {"aut-num/AS4242420002", "mnt-by", "OTHER-MNT"},
        {"inetnum/10.0.0.0_8", "mnt-by", "OTHER-MNT"},
        {boris, "mnt-by", "OTHER-MNT"}}},
      {"*",
       "*",
       "mnt-by",
       "*other-MNT",
       false,
       {{"as-set/AS-LARGE", "mnt-by", "[OTHER-MNT](mntner/OTHER-MNT)"},
        {"aut-num/AS4242420002", "mnt-by", "[OTHER-MNT](mntner/OTHER-MNT)"},
        {"inetnum/10.0.0.0_8", "mnt-by", "[OTHER-MNT](mntner/OTHER-MNT)"},
        {boris, "mnt-by", "[OTHER-MNT](mntner/OTHER-MNT)"}}},
      // A multi-line value matches exactly only as a whole.
      {"inetnum",
       "*",
       "remarks",
       "line one\nline two",
       true,
       {{"inetnum/172.20.0.0_16", "remarks", "line one\nline two"}}},
      {"inetnum", "*", "remarks", "line one", true, {}},
      {"inetnum",
       "*",
       "remarks",
       "*E\nLINE",
       true,
       {{"inetnum/172.20.0.0_16", "remarks", "line one\nline two"}}},
      {"aut-num", "*", "remarks", "a*b", true, {{"aut-num/AS4242420002", "remarks", "a*b"}}},
      {"aut-num", "*", "remarks", "**b", true, {{"aut-num/AS4242420002", "remarks", "a*b"}}},
      {"person", "*", "x-note", "*", true, {{boris, "x-note", "undeclared but kept"}}},
      {"person", "EMPTY-KYVO", "*", "*", true, {}},
      {"person", "*", "nokey", "*", true, {}},
      {"*", "*", "*", "*nothing like this", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attributes(c.type, c.object, c.key, c.value, c.raw), c.want)
        << c.type << "/" << c.object << "/" << c.key << "/" << c.value;
  }
}

// Many values of two keys in turn: grouped by key, each key's values still in file order.
TEST(FiltersTest, InterleavedKeysOfALargeObject) {
  auto hits = attributes("as-set", "AS-LARGE", "*", "*", true);
  // One as-set, 20 members, one mnt-by and 20 remarks make 42. In key order they take the places
  // 0, 1 to 20, 21, and 22 to 41.
  ASSERT_EQ(hits.size(), 42u);
  EXPECT_EQ(hits[0], (Hit{"as-set/AS-LARGE", "as-set", "AS-LARGE"}));
  for (int i = 0; i < 20; ++i) {
    // 4242421000 does not fit a 32-bit int, so the literal has a wider type and the sum does not
    // overflow.
    EXPECT_EQ(hits[1 + i],
              (Hit{"as-set/AS-LARGE", "members", "AS" + std::to_string(4242421000 + i)}));
    EXPECT_EQ(hits[22 + i], (Hit{"as-set/AS-LARGE", "remarks", "note " + std::to_string(i)}));
  }
  EXPECT_EQ(hits[21], (Hit{"as-set/AS-LARGE", "mnt-by", "OTHER-MNT"}));
}

// Non-ASCII and broken values, matched case-insensitively by the Unicode simple mapping.
TEST(FiltersTest, UnicodeAndInvalidBytesInValues) {
  // Each needle has to find at least one value. Broken sequences are searched for as the bytes
  // they are, next to letters that fold.
  const char* selecting[] = {
      "*ÄPFEL",    "*борис",    "*ΩΜΈΓΑ", "*արամ", "*გეორგი",         "*ｋｙｖｏ",
      "*ḃḟ",       "*ὀδυσσεύς", "*łódź",  "*ǆ",    "*\xff\xc3 BYTES", "*BYTES \xe2\x82 END",
      "*\xe2\x82",
  };
  for (const char* v : selecting)
    EXPECT_FALSE(attributes("person", "*", "*", v, true).empty()) << v;
  // Near misses: an added word, the two stray bytes in reverse order, a stray byte after a word,
  // and a full three-byte sequence of which the needle "*\xe2\x82" above is just the start.
  const char* missing[] = {"*äpfel baum", "*\xc3\xff", "*ÄPFEL\xff", "*\xe2\x82\xac"};
  for (const char* v : missing) EXPECT_TRUE(attributes("person", "*", "*", v, true).empty()) << v;
}

TEST(FiltersTest, WholeRegistryAndEmptyInputs) {
  TypeList all = filterTypes(reg(), "*");
  ObjectList objects = filterObjects(reg(), all, "*");
  KeyIndexList keys = filterKeys(reg(), all, "*");
  // Counted from the objects themselves, as a reference that does not depend on the key indexes: a
  // lost or doubled attribute changes the total.
  size_t values = 0;
  for (const RegObject* o : objects) values += o->Data.size();
  AttributeMap everything = filterAttributes(keys, objects, "*", true);
  EXPECT_EQ(everything.size(), values);
  // Equal neighbours pass, as they must where one key has several values.
  EXPECT_TRUE(std::is_sorted(everything.begin(), everything.end(), [](auto& a, auto& b) {
    return std::tie(a.path, a.key) < std::tie(b.path, b.key);
  }));
  // Either list being empty is enough to leave no attributes.
  EXPECT_TRUE(filterAttributes({}, objects, "*", true).empty());
  EXPECT_TRUE(filterAttributes(keys, {}, "*", true).empty());
}

// Type names that are prefixes of others sort apart from their objects' paths ("route" before
// "route-set" by name, "route-set/" before "route/" by path): in the order orderByPath gives,
// the objects come in path order type by type, and the values walked in it with them.
TEST(FiltersTest, TypesInTheOrderOfTheirPaths) {
  test::RegistryBuilder b;
  // Types, objects and keys are all added out of order, so the order found later is not simply
  // that of insertion.
  for (std::string t : {"route6", "route", "route-set", "inetnum", "inet6num", "route-set6"}) {
    b.Add(t, "b", {{"origin", "AS1"}, {"descr", t}});
    b.Add(t, "a", {{"descr", t}, {"origin", "AS2"}});
  }
  auto view = std::make_shared<const RegistryView>(b.Build());
  TypeList types = filterTypes(*view, "*");
  // Sorts the list in place by the name with its slash. '-' is 0x2D, '/' is 0x2F and '6' is 0x36,
  // so "route-set/" comes before "route-set6/", then "route/", then "route6/".
  orderByPath(types);
  Names order;
  for (const RegType* t : types) order.emplace_back(t->Ref);
  EXPECT_EQ(order, (Names{"inet6num", "inetnum", "route-set", "route-set6", "route", "route6"}));

  ObjectList objects = filterObjects(*view, types, "*");
  // Compares whole paths across types, so it also catches a type that stands in the wrong place.
  auto byPath = [](const RegObject* x, const RegObject* y) { return x->Ref < y->Ref; };
  EXPECT_TRUE(std::is_sorted(objects.begin(), objects.end(), byPath));
  // Walked object by object, each object's values sorted by key.
  AttributeWalk walk(filterKeys(*view, types, "*"), objects, "*", true);
  AttributeMap one;
  std::vector<std::string> seen;
  // Each call replaces `one` with the attributes of the next object. The call that returns false
  // leaves it empty, as checked after the loop.
  while (walk.Next(one)) {
    // Both attributes of an object have to arrive together, whichever of them was added first.
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].path, one[1].path);
    EXPECT_EQ(one[0].key, "descr");
    EXPECT_EQ(one[1].key, "origin");
    seen.emplace_back(one[0].path);
  }
  EXPECT_TRUE(one.empty());
  Names want;
  for (const RegObject* o : objects) want.emplace_back(o->Ref);
  EXPECT_EQ(seen, want);
  // Objects in the order of the type names are walked in path order all the same.
  TypeList byName = filterTypes(*view, "*");
  AttributeWalk unsorted(filterKeys(*view, byName, "*"), filterObjects(*view, byName, "*"), "*",
                         true);
  for (const std::string& path : want) {
    ASSERT_TRUE(unsorted.Next(one));
    EXPECT_EQ(one[0].path, path);
  }
  // After the last expected path nothing may be left, so no object comes twice.
  EXPECT_FALSE(unsorted.Next(one));
}

// The wildcard search against a plain reference: lower-case both, then std::string::find.
TEST(PatternTest, ContainsAgreesWithAPlainSearchOfTheLowerCasedText) {
  // Few pieces make chance matches frequent. Lone bytes of multi-byte sequences are among them, so
  // joined pieces can form broken text or new characters.
  const std::string pieces[] = {"4", "2", "0", "1", "A", "a", "S",    "s",    "/",        "-", "*",
                                "İ", "i", "K", "k", "Ä", "ä", "\xff", "\xc3", "\xe2\x82", " "};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  auto text = [&](int maxLen) {
    std::string t;
    // Lengths run from 0 to maxLen - 1 pieces: up to 13 for the text and 3 for the needle, with
    // empty ones among both.
    int len = static_cast<int>(rng() % maxLen);
    for (int k = 0; k < len; ++k) t += pieces[rng() % std::size(pieces)];
    return t;
  };
  // Reused for all rounds, so content left from an earlier text must not affect a later search.
  std::string scratch, lowHay, lowNeedle;
  for (int i = 0; i < 50000; ++i) {
    std::string hay = text(14), needle = text(4);
    // The added star makes it a wildcard; a star drawn as the needle's first piece is then an
    // ordinary character.
    Pattern p("*" + needle);
    ToLower(hay, lowHay);
    ToLower(needle, lowNeedle);
    // An empty needle is found at position 0 even in an empty text, and Contains has to agree.
    ASSERT_EQ(p.Contains(hay, scratch), lowHay.find(lowNeedle) != std::string::npos)
        << "'" << hay << "' / '" << needle << "'";
  }
}

}  // namespace
}  // namespace morvane
