// The changes of the generated history: the random ones and the fixed ones.
#include <algorithm>

#include "support/history_generator.hpp"
#include "support/object_text.hpp"

namespace morvane::test::history {

namespace {

// One value for each change with a fixed place in the history. Several only make sense after
// another: SymlinkTarget and SymlinkGone need Symlink, Schema needs SchemaUser, and
// RestoreMostNamed, RenameBack and Revert undo the kind listed before them.
enum class Kind {
  Symlink,
  SymlinkTarget,
  SymlinkGone,
  SchemaUser,
  Schema,
  Filter4,
  Filter6,
  TypeDirAdded,
  OtherDir,
  OutsideFile,
  HiddenFile,
  TypeDirRemoved,
  DeleteMostNamed,
  RestoreMostNamed,
  RenameMostNamed,
  RenameBack,
  Fork,
  ManyFiles,
  Edit,
  Revert
};
// A place in the history: a share of the commit count in thousandths, plus an offset in commits.
// The offset keeps related changes a fixed distance apart whatever the count is.
struct Special {
  int permille, offset;
  Kind kind;
};
// The places need a count large enough to keep them apart. With 100 commits all are distinct; with
// 80, RenameBack (52 + 4) and Fork (56) both fall on 56. The permille of Fork has to agree with
// forkAt, which computes the same seven tenths.
constexpr Special kSpecials[] = {
    {0, 3, Kind::Symlink},
    {0, 5, Kind::SymlinkTarget},
    {0, 7, Kind::SymlinkGone},
    {200, -2, Kind::SchemaUser},
    {200, 0, Kind::Schema},
    {300, 0, Kind::Filter4},
    {320, 0, Kind::Filter6},
    {400, 0, Kind::TypeDirRemoved},
    {450, 0, Kind::OtherDir},
    {470, 0, Kind::OutsideFile},
    {400, 3, Kind::TypeDirAdded},
    {550, 0, Kind::HiddenFile},
    {600, 0, Kind::DeleteMostNamed},
    {600, 3, Kind::RestoreMostNamed},
    {650, 0, Kind::RenameMostNamed},
    {650, 4, Kind::RenameBack},
    {700, 0, Kind::Fork},
    {800, 0, Kind::ManyFiles},
    {850, 0, Kind::Edit},
    {850, 1, Kind::Revert},
};

// The division rounds down before the offset is added: for 250 commits, 850 permille gives 212, so
// Edit is commit 212 and Revert 213.
int specialIndex(const Special& s, int count) {
  return count * s.permille / 1000 + s.offset;
}

}  // namespace

// Depends on nothing but its arguments and the table, so it can be asked about a commit before
// that commit is made.
bool Generator::specialAt(int i, int count) {
  for (const Special& s : kSpecials)
    if (specialIndex(s, count) == i) return true;
  return false;
}

// Makes the fixed change of commit i, if it has one, and returns its whole-load reason. An empty
// result means either no fixed change or one without such a reason; specialAt tells the two apart.
// Values that a later fixed commit needs are left in kept_.
std::string Generator::special(int i, int count) {
  const Special* s = nullptr;
  // The loop does not stop at a match, so where two entries share a place the later one in the
  // table is used.
  for (const Special& c : kSpecials)
    if (specialIndex(c, count) == i) s = &c;
  if (!s) return "";
  switch (s->kind) {
    case Kind::Symlink:
      kept_.linked = pick("person");
      // For a link the content is its target. The bare name is enough because a symbolic link
      // resolves from its own directory.
      put(path("person", "ALIAS-KYVO"), kept_.linked, true);
      touch(path("person", kept_.linked), "");
      note("add person/ALIAS-KYVO, a symbolic link to person/" + kept_.linked);
      return "";
    case Kind::SymlinkTarget:
      editRemarks(path("person", kept_.linked));
      // The alias file itself does not change here, but what is read through it does, so it is
      // marked by hand.
      touched_.insert("person/ALIAS-KYVO");
      return "";
    case Kind::SymlinkGone:
      del(path("person", "ALIAS-KYVO"));
      note("delete the symbolic link person/ALIAS-KYVO");
      return "";
    case Kind::SchemaUser:
      addPerson("WWW-KYVO", KeyLine("homepage", "https://www.kyvo/"));
      note("add person/WWW-KYVO with an attribute its schema does not know yet");
      return "";
    case Kind::Schema: {
      // Comes two commits after SchemaUser, so the schema starts to allow an attribute that an
      // object already holds. That object's file stays as it is, which is why person/WWW-KYVO is
      // added to touched_ below.
      const std::string p = path("schema", "PERSON-SCHEMA");
      std::string t = text(p);
      const std::string anchor = KeyLine("key", "www            optional  multiple  > [url]");
      // The anchor has to match the schema line to the last space: if find fails, replace throws
      // std::out_of_range. The same holds for the filter rules below.
      t.replace(t.find(anchor), anchor.size(),
                anchor + KeyLine("key", "homepage       optional  multiple  > [url]"));
      put(p, t);
      touched_.insert("person/WWW-KYVO");
      note("the person schema allows homepage");
      return "schema";
    }
    case Kind::Filter4:
    case Kind::Filter6: {
      const bool v4 = s->kind == Kind::Filter4;
      const std::string p = v4 ? "data/filter.txt" : "data/filter6.txt";
      std::string t = text(p);
      const std::string from = v4 ? "21      29" : "44      64";
      t.replace(t.find(from), from.size(), v4 ? "21      27" : "44      56");
      put(p, t);
      note(std::string("narrow the first rule of ") + (v4 ? "filter.txt" : "filter6.txt"));
      return "filter list";
    }
    case Kind::TypeDirAdded:
      // Git records files, not directories, so the first file brings the type's directory into
      // being, three commits after TypeDirRemoved emptied it.
      put(path("tinc-key", "GEN-NODE"), ObjectText({{"tinc-key", "GEN-NODE"},
                                                    {"subnet", "172.20.0.1/32"},
                                                    {"admin-c", "NOC-KYVO"},
                                                    {"mnt-by", "KYVO-MNT"},
                                                    {"source", "KYVO"}}));
      note("add a tinc-key, and with it the type's directory");
      return "type directory";
    case Kind::TypeDirRemoved:
      // objects returns its own list of names, so deleting files does not disturb the loop.
      for (const std::string& n : objects("tinc-key")) del(path("tinc-key", n));
      note("delete every tinc-key, and with them their directory");
      return "type directory";
    case Kind::OtherDir:
      put("data/notes/plan", "a directory no schema names\n");
      note("add data/notes, which no schema names");
      return "outside the object directories";
    case Kind::OutsideFile:
      put("README", "a file beside the data directory\n");
      note("add README beside data");
      return "outside the object directories";
    case Kind::HiddenFile:
      put(path("person", ".notes"), "person:             not an object\n");
      note("add person/.notes, which the loader skips");
      return "";
    case Kind::DeleteMostNamed:
      kept_.mntner = mostNamed("mntner");
      // kept_.before is shared by three pairs: delete and restore, rename and rename back, edit
      // and revert. Each pair has to finish before the next begins, or the wrong text is put back.
      kept_.before = text(path("mntner", kept_.mntner));
      del(path("mntner", kept_.mntner));
      note("delete mntner/" + kept_.mntner + ", which most objects name");
      return "";
    case Kind::RestoreMostNamed:
      // The extra remark makes the restored object differ from the deleted one, so this is not a
      // plain undo.
      put(path("mntner", kept_.mntner), kept_.before + KeyLine("remarks", "back again"));
      note("bring back mntner/" + kept_.mntner);
      return "";
    case Kind::RenameMostNamed: {
      kept_.person = mostNamed("person");
      const std::string p = path("person", kept_.person);
      kept_.before = text(p);
      del(p);
      // File name and nic-hdl change together, while objects that name the old person are left
      // alone. Their links have no target under that name until RenameBack.
      put(path("person", kept_.person + "-OLD"),
          setValue(kept_.before, "nic-hdl", kept_.person + "-OLD"));
      note("rename person/" + kept_.person + ", which many objects name, leaving their links");
      return "";
    }
    case Kind::RenameBack:
      del(path("person", kept_.person + "-OLD"));
      put(path("person", kept_.person), kept_.before);
      note("rename person/" + kept_.person + " back");
      return "";
    case Kind::Fork: {
      // The abandoned state is kept for comparison, because going back to saved_ changes files
      // that no put or del reports. The first loop marks files the old branch had added or
      // altered, the second those it had deleted. serial_ is not wound back, so numbers used on
      // the abandoned branch are not handed out again.
      const State abandoned = st_;
      st_ = saved_;
      for (const auto& [p, c] : abandoned.files)
        if (!st_.files.count(p) || st_.files.at(p) != c) touch(p, c);
      for (const auto& [p, c] : st_.files)
        if (!abandoned.files.count(p)) touch(p, c);
      // These two changes give the new branch content of its own on top of the restored state.
      editRemarks(any());
      changeRoute();
      note("rewrite the branch from six commits back");
      return "not descending";
    }
    case Kind::ManyFiles: {
      for (const char* dir : {"person", "mntner"})
        for (const std::string& n : objects(dir)) editRemarks(path(dir, n));
      // editRemarks adds a note for each file, so the subject is replaced here instead of
      // extended.
      subject_ = "edit the remarks of every person and maintainer";
      return "many files";
    }
    case Kind::Edit:
      kept_.edited = any();
      kept_.before = text(kept_.edited);
      editRemarks(kept_.edited);
      // Has the next commit, the Revert, loaded in the same refresh, so that a reload sees two
      // commits whose changes cancel out.
      joinNext_ = true;
      return "";
    case Kind::Revert:
      put(kept_.edited, kept_.before);
      note("revert the commit before, loaded with it");
      return "";
  }
  return "";
}

// Gives the object a remark with a fresh number, so its content changes on each call. The old
// remark is dropped only if it carries the current serial_: at 7, "edited 7" goes and "edited 8"
// comes. If other changes have advanced serial_ since, the earlier remark stays and the new one
// joins it.
void Generator::editRemarks(const std::string& p) {
  std::string t = dropLines(text(p), "remarks", "edited " + std::to_string(serial_));
  put(p, t + KeyLine("remarks", "edited " + std::to_string(++serial_)));
  note("edit " + p);
}

void Generator::addPerson(const std::string& name, const std::string& extra) {
  // Half of the new persons go to the most named maintainer, which keeps one object with many
  // links pointing at it.
  const std::string mnt = rng_.Chance(50) ? mostNamed("mntner") : pick("mntner");
  put(path("person", name), ObjectText({{"person", "Generated " + name},
                                        {"nic-hdl", name},
                                        {"mnt-by", mnt},
                                        {"source", "KYVO"}}) +
                                extra);
}

// A file renamed, its primary key with it or left as it was.
void Generator::renameObject(const std::string& dir, bool withKey) {
  const std::string name = pick(dir);
  const std::string to = name + "-R" + std::to_string(++serial_);
  std::string t = text(path(dir, name));
  // A person's primary key is nic-hdl; for other types the key is called like the directory.
  // Without withKey the file name and the key inside it disagree.
  if (withKey) t = setValue(t, dir == "person" ? "nic-hdl" : dir, to);
  // text returns a reference into the current state, so t had to be a copy taken before this
  // deletion.
  del(path(dir, name));
  put(path(dir, to), t);
  note("rename " + dir + "/" + name + " to " + to + (withKey ? "" : " as a file only"));
}

// A link added to or taken from the most named person or maintainer, or moved between two.
void Generator::moveLink() {
  const std::string p = any();
  const bool person = rng_.Chance(50);
  const std::string key = person ? "admin-c" : "mnt-by";
  const std::string target = mostNamed(person ? "person" : "mntner");
  std::string t = text(p);
  const std::string line = KeyLine(key, target);
  // An object that already names the target loses the link, so the branch that appends never adds
  // the same line twice.
  if (t.find(line) != std::string::npos) {
    t = dropLines(t, key, target);
    note(p + " stops naming " + target);
  } else if (rng_.Chance(50)) {
    t += line;
    note(p + " names " + target);
  } else {
    // setValue replaces the first line of the key or appends one, so an object without such a link
    // gains it here.
    t = setValue(t, key, pick(person ? "person" : "mntner"));
    note(p + " moves its " + key);
  }
  put(p, t);
}

// One of four changes, equally likely: add, delete, move the origin, or set max-length. An empty
// directory always leads to an addition, as the other three need an existing route.
void Generator::changeRoute() {
  const bool six = rng_.Chance(40);
  const std::string dir = six ? "route6" : "route";
  const size_t r = rng_.Below(4);
  const std::string name = pick(dir);
  if (r == 0 || name.empty()) {
    const int n = ++serial_ % 250;
    const std::string prefix =
        six ? "fd42:4242:" + std::to_string(n) + "::/48" : "172.23." + std::to_string(n) + ".0/24";
    std::string file = prefix;
    std::replace(file.begin(), file.end(), '/', '_');
    // Elements of a braced list are evaluated left to right, so the two picks draw from rng_ in a
    // fixed order. As ordinary function arguments their order would be unspecified, and one seed
    // could give different histories.
    put(path(dir, file), ObjectText({{dir, prefix},
                                     {"origin", pick("aut-num")},
                                     {"mnt-by", pick("mntner")},
                                     {"source", "KYVO"}}));
    return note("add " + dir + "/" + file);
  }
  const std::string p = path(dir, name);
  if (r == 1) {
    del(p);
    return note("delete " + p);
  }
  if (r == 2) {
    // Now and then to an AS that no aut-num holds.
    const std::string origin =
        rng_.Chance(30) ? "AS4242429" + std::to_string(100 + serial_++ % 900) : pick("aut-num");
    // A serial of 5 gives the unheld origin AS4242429105; the added 100 keeps the last part at
    // three digits.
    put(p, setValue(text(p), "origin", origin));
    return note(p + " moves to origin " + origin);
  }
  // IPv4 gets a length from 24 to 29. The IPv6 case draws no random number here.
  put(p, setValue(text(p), "max-length", six ? "64" : std::to_string(24 + rng_.Below(6))));
  note("set the max-length of " + p);
}

void Generator::changeDomain() {
  const std::string name = pick("dns");
  const size_t r = rng_.Below(3);
  if (r == 0 || name.empty()) {
    const std::string n = "gen" + std::to_string(++serial_) + ".kyvo";
    // The first name server lies inside the new domain and carries its address, the second has
    // none. The digest is one hex digit repeated 64 times: serial 26 gives 26 % 16 = 10, the digit
    // "a".
    put(path("dns", n),
        ObjectText({{"domain", n},
                    {"nserver", "ns1." + n + " 172.20.0." + std::to_string(serial_ % 250)},
                    {"nserver", "ns2." + n},
                    {"ds-rdata", "4242 13 2 " + std::string(64, "0123456789abcdef"[serial_ % 16])},
                    {"mnt-by", pick("mntner")},
                    {"source", "KYVO"}}));
    return note("add domain " + n);
  }
  const std::string p = path("dns", name);
  // The domain kyvo is not deleted; that draw falls through to the name server change below.
  if (r == 1 && name != "kyvo") {
    del(p);
    return note("delete " + p);
  }
  const int n = ++serial_;
  // Only the first nserver line is replaced, so a second one stays as it was.
  put(p, setValue(text(p), "nserver",
                  "ns" + std::to_string(n) + "." + name + " 172.20.1." + std::to_string(n % 250)));
  note("move a name server of " + p);
}

void Generator::changeAddressBlock() {
  const bool six = rng_.Chance(40);
  const std::string dir = six ? "inet6num" : "inetnum";
  const size_t r = rng_.Below(4);
  if (r == 0) {
    const int n = ++serial_ % 250;
    const std::string cidr =
        six ? "fd42:4242:" + std::to_string(n) + "::/48" : "172.23." + std::to_string(n) + ".0/24";
    std::string file = cidr;
    std::replace(file.begin(), file.end(), '/', '_');
    const std::string range =
        six ? "fd42:4242:" + std::to_string(n) + ":0:0:0:0:0 - fd42:4242:" + std::to_string(n) +
                  ":ffff:ffff:ffff:ffff:ffff"
            : "172.23." + std::to_string(n) + ".0 - 172.23." + std::to_string(n) + ".255";
    put(path(dir, file), ObjectText({{dir, range},
                                     {"cidr", cidr},
                                     {"netname", "GEN-" + std::to_string(n)},
                                     {"nserver", "ns1.kyvo"},
                                     {"admin-c", pick("person")},
                                     {"mnt-by", pick("mntner")},
                                     {"source", "KYVO"}}));
    return note("add " + dir + "/" + file + " with a reverse delegation");
  }
  const std::string name = pick(dir);
  const std::string p = path(dir, name);
  // Blocks with _16 or _8 in their file name are kept. Such a draw ends in the last case and adds
  // a name server instead.
  if (r == 1 && name.find("_16") == std::string::npos && name.find("_8") == std::string::npos) {
    del(p);
    return note("delete " + p);
  }
  if (r == 2) {
    put(p, setValue(text(p), "netname", "RENAMED-" + std::to_string(++serial_)));
    return note("rename the network of " + p);
  }
  // Appends where changeDomain replaces, so a block gathers name servers over the history.
  put(p, text(p) + KeyLine("nserver", "ns" + std::to_string(++serial_) + ".kyvo"));
  note("add a name server to " + p);
}

// Toggles one membership: a member already listed is dropped, another is added. Without an as-set
// it returns with no change and no note.
void Generator::changeSet() {
  const std::string name = pick("as-set");
  if (name.empty()) return;
  const std::string p = path("as-set", name);
  // The set picked as a member can be the set itself or one that contains it, so membership loops
  // can arise.
  const std::string member = rng_.Chance(70) ? pick("aut-num") : pick("as-set");
  const std::string t = text(p);
  if (t.find(KeyLine("members", member)) != std::string::npos) {
    put(p, dropLines(t, "members", member));
    return note(p + " drops member " + member);
  }
  put(p, t + KeyLine("members", member));
  note(p + " gains member " + member);
}

// What the loader finds fault with: a key no schema knows, a line without a key, an empty file.
void Generator::badLines() {
  const std::string p = any();
  const size_t r = rng_.Below(3);
  if (r == 0) put(p, text(p) + KeyLine("no-such-key", "value"));
  if (r == 1) put(p, text(p) + "a line without a key\n");
  // An empty file is still present in the repository, unlike a deleted one.
  if (r == 2) put(p, "");
  note("damage " + p);
}

}  // namespace morvane::test::history
