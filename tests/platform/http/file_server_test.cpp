#include "platform/http/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/timetext.hpp"
#include "support/fake_writer.hpp"
#include "support/support.hpp"

namespace morvane::http {
namespace {

using test::FakeWriter;

constexpr std::string_view kToken = "TOKEN-7f3a9c-outside-the-root";

// A served directory "www" beside files that must never be served: a sibling directory whose
// name begins with the root's name, a file in the parent, and links leading out.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/www";
    tmp.Write("www/hello.txt", "hello\n");
    tmp.Write("www/digits.txt", "0123456789");
    tmp.Write("www/page.html", "<p>page</p>");
    tmp.Write("www/style.CSS", "p{}");
    tmp.Write("www/noext_html", "\n<!DOCTYPE html><p>x</p>");
    tmp.Write("www/noext_png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    tmp.Write("www/noext_bin", std::string("\x01\x02\x03\0", 4));
    tmp.Write("www/noext_text", "plain \xc3\xa9 text\n");
    tmp.Write("www/empty", "");
    tmp.Write("www/site/index.html", "<h1>site</h1>");
    tmp.Write("www/list/b.txt", "b");
    tmp.Write("www/list/a&<b>.txt", "a");
    tmp.Write("www/list/x:y", "x");
    tmp.Write("www/list/sub/inner", "i");
    tmp.Write("www/list/sub.txt", "s");
    tmp.Write("www/nested/deep/file.json", "{}");
    tmp.Write("www-secret/token", kToken);
    tmp.Write("secret.txt", kToken);
    ASSERT_EQ(::symlink("../secret.txt", (root + "/link-out").c_str()), 0);
    ASSERT_EQ(::symlink((tmp.path() + "/www-secret").c_str(), (root + "/dir-out").c_str()), 0);
    ASSERT_EQ(::symlink("hello.txt", (root + "/link-in").c_str()), 0);
    ASSERT_EQ(::symlink("list", (root + "/list-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    server = FileServer(root);
  }

  FakeWriter get(const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 const std::string& rawQuery = "") {
    FakeWriter w;
    serve(w, path, headers, rawQuery);
    return w;
  }
  void serve(FakeWriter& w, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& rawQuery = "") {
    Request r;
    r.method = "GET";
    r.path = path;
    r.rawPath = EscapePath(path);
    r.rawQuery = rawQuery;
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    server(w, r);
  }

  test::TempDir tmp;
  std::string root;
  Handler server;
};

struct TypeCase {
  const char* path;
  int status;
  const char* type;
  const char* body;  // nullptr: not checked
};

TEST_F(FileServerTest, ServesFilesWithTheirTypes) {
  const TypeCase cases[] = {
      {"/hello.txt", 200, "text/plain; charset=utf-8", "hello\n"},
      {"hello.txt", 200, "text/plain; charset=utf-8", "hello\n"},  // leading "/" stripped
      {"/page.html", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"/style.CSS", 200, "text/css; charset=utf-8", "p{}"},
      {"/noext_html", 200, "text/html; charset=utf-8", nullptr},
      {"/noext_png", 200, "image/png", nullptr},
      {"/noext_bin", 200, "application/octet-stream", nullptr},
      {"/noext_text", 200, "text/plain; charset=utf-8", nullptr},
      {"/empty", 200, "text/plain; charset=utf-8", ""},
      {"/nested/deep/file.json", 200, "application/json", "{}"},
      {"/link-in", 200, "text/plain; charset=utf-8", "hello\n"},
      {"/site/", 200, "text/html; charset=utf-8", "<h1>site</h1>"},
      {"site/", 200, "text/html; charset=utf-8", "<h1>site</h1>"},
  };
  for (const auto& c : cases) {
    FakeWriter w = get(c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes") << c.path;
    EXPECT_NE(w.headers.Get("Last-Modified"), "") << c.path;
    if (c.body) {
      EXPECT_EQ(w.body, c.body) << c.path;
    }
  }
}

TEST_F(FileServerTest, ErrorsAndRedirects) {
  struct Case {
    const char* path;
    const char* query;
    int status;
    const char* location;  // for 301
    const char* body;
  } cases[] = {
      {"/missing", "", 404, "", "404 page not found\n"},
      {"/hello.txt/x", "", 404, "", "404 page not found\n"},
      {"/list/sub/nothing/", "", 404, "", "404 page not found\n"},
      // A FIFO is no file to send (and opening it must not block): refused.
      {"/fifo", "", 403, "", "403 Forbidden\n"},
      {"/site", "", 301, "site/", ""},
      {"site", "", 301, "site/", ""},
      {"/list/sub", "a=1", 301, "sub/?a=1", ""},
      {"/site/index.html", "", 301, "./", ""},
      {"/index.html", "x", 301, "./?x", ""},
      {"/hello.txt/", "", 301, "../hello.txt", ""},
  };
  for (const auto& c : cases) {
    FakeWriter w = get(c.path, {}, c.query);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    if (c.status == 301) {
      EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
    }
    if (c.status >= 400) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << c.path;
    }
  }
}

TEST_F(FileServerTest, ListingIsSortedEscapedAndMarksDirectories) {
  FakeWriter w = get("/list/");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  size_t a = w.body.find("<a href=\"a&amp;%3Cb%3E.txt\">a&amp;&lt;b&gt;.txt</a>");
  size_t b = w.body.find("<a href=\"b.txt\">b.txt</a>");
  size_t sub = w.body.find("<a href=\"sub/\">sub/</a>");
  size_t subTxt = w.body.find("<a href=\"sub.txt\">sub.txt</a>");
  size_t xy = w.body.find("<a href=\"./x:y\">x:y</a>");
  ASSERT_NE(a, std::string::npos) << w.body;
  ASSERT_NE(b, std::string::npos) << w.body;
  ASSERT_NE(sub, std::string::npos) << w.body;
  ASSERT_NE(subTxt, std::string::npos) << w.body;
  ASSERT_NE(xy, std::string::npos) << w.body;
  EXPECT_LT(a, b);
  EXPECT_LT(b, sub);
  // By name: the slash that marks a directory takes no part in the order.
  EXPECT_LT(sub, subTxt);
  EXPECT_LT(subTxt, xy);
  // A link to a directory is listed as a directory.
  EXPECT_NE(get("/").body.find("<a href=\"list-link/\">list-link/</a>"), std::string::npos);
  EXPECT_EQ(get("/list-link/").body, w.body);
}

TEST_F(FileServerTest, ReadsTheDirectoryAfreshOnEveryRequest) {
  EXPECT_EQ(get("/hello.txt").body, "hello\n");
  tmp.Write("www/hello.txt", "changed");
  EXPECT_EQ(get("/hello.txt").body, "changed");
  EXPECT_EQ(get("/list/").body.find("new.txt"), std::string::npos);
  tmp.Write("www/list/new.txt", "n");
  EXPECT_NE(get("/list/").body.find("new.txt"), std::string::npos);
  tmp.Write("www/list/index.html", "now an index");
  EXPECT_EQ(get("/list/").body, "now an index");
}

TEST_F(FileServerTest, ConditionalRequests) {
  // A fixed modification time makes the dates exact.
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/hello.txt").c_str(), times, 0), 0);
  std::string mtime = FormatHTTPDate(std::chrono::system_clock::from_time_t(1700000000));
  FakeWriter plain = get("/hello.txt");
  EXPECT_EQ(plain.headers.Get("Last-Modified"), mtime);
  struct Case {
    std::string since;
    int status;
  } cases[] = {
      {mtime, 304},
      {FormatHTTPDate(std::chrono::system_clock::from_time_t(1800000000)), 304},
      {FormatHTTPDate(std::chrono::system_clock::from_time_t(1600000000)), 200},
      {"not a date", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    FakeWriter w = get("/hello.txt", {{"If-Modified-Since", c.since}});
    EXPECT_EQ(w.status, c.status) << c.since;
    EXPECT_EQ(w.body, c.status == 304 ? "" : "hello\n") << c.since;
  }
}

// Text files go out as gzip to clients that take it, and every answer carries an entity-tag
// of the variant it sends, which If-None-Match compares.
TEST_F(FileServerTest, EntityTagsAndGzip) {
  std::string script;
  for (int i = 0; i < 100; ++i) script += "console.log('line " + std::to_string(i) + "');\n";
  tmp.Write("www/app.js", script);
  struct Case {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool gzip;
    bool vary;
    int status;
  } cases[] = {
      {"/app.js", {}, false, true, 200},
      {"/app.js", {{"Accept-Encoding", "gzip, deflate, br"}}, true, true, 200},
      {"/app.js", {{"Accept-Encoding", "x-gzip"}}, true, true, 200},
      {"/app.js", {{"Accept-Encoding", "gzip;q=0"}}, false, true, 200},
      {"/app.js", {{"Accept-Encoding", "br"}}, false, true, 200},
      // A part of the file is a part of its plain bytes.
      {"/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}}, false, true, 206},
      // Small files are not worth it, unless the client refuses them plain.
      {"/hello.txt", {{"Accept-Encoding", "gzip"}}, false, true, 200},
      {"/hello.txt", {{"Accept-Encoding", "gzip, identity;q=0"}}, true, true, 200},
      // Images are compressed already.
      {"/noext_png", {{"Accept-Encoding", "gzip"}}, false, false, 200},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.path) + " " + testing::PrintToString(c.headers);
    FakeWriter w = get(c.path, c.headers);
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "") << what;
    EXPECT_EQ(w.headers.Get("Vary"), c.vary ? "Accept-Encoding" : "") << what;
    std::string etag(w.headers.Get("ETag"));
    // The file was written just now: the tag is weak until the file has settled.
    EXPECT_TRUE(etag.starts_with("W/\"")) << what << " " << etag;
    EXPECT_EQ(etag.ends_with("-gz\""), c.gzip) << what << " " << etag;
    if (c.gzip) {
      auto plain = test::Gunzip(w.body);
      ASSERT_TRUE(plain) << what;
      EXPECT_EQ(*plain, c.path == std::string("/app.js") ? script : "hello\n") << what;
    } else if (c.status == 200 && c.path == std::string("/app.js")) {
      EXPECT_EQ(w.body, script) << what;
    }
    // The same request with the tag it got is answered 304, and with the other variant's, or
    // a stale tag, in full; If-None-Match decides over If-Modified-Since.
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
      auto headers = c.headers;
      headers.insert(headers.end(), extra.begin(), extra.end());
      return get(c.path, headers);
    };
    FakeWriter same = with({{"If-None-Match", "\"other\", " + etag}});
    EXPECT_EQ(same.status, 304) << what;
    EXPECT_EQ(same.body, "") << what;
    EXPECT_EQ(same.headers.Get("ETag"), etag) << what;
    std::string other = c.gzip ? etag.substr(0, etag.size() - 4) + "\"" : etag + "-gz";
    EXPECT_EQ(with({{"If-None-Match", other}}).status, c.status) << what;
    EXPECT_EQ(with({{"If-None-Match", "\"stale\""},
                    {"If-Modified-Since", std::string(w.headers.Get("Last-Modified"))}})
                  .status,
              c.status)
        << what;
  }
  // A new version of the file has a new tag, and the old one no longer matches.
  std::string before(get("/app.js").headers.Get("ETag"));
  tmp.Write("www/app.js", script + "// more\n");
  FakeWriter changed = get("/app.js", {{"If-None-Match", before}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.Get("ETag"), before);
  EXPECT_EQ(changed.body, script + "// more\n");
}

TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      {"bytes=-0", 416, "416 Requested Range Not Satisfiable\n", "bytes */10"},
      // Several ranges, malformed ones and other units get the whole file.
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"bytes=4-2", 200, "0123456789", ""},
      {"bytes=x-", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=99999999999999999999-", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    FakeWriter w = get("/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.headers.Get("Content-Range"), c.contentRange) << c.range;
  }
  EXPECT_EQ(get("/empty", {{"Range", "bytes=0-"}}).status, 416);
}

TEST_F(FileServerTest, IfRange) {
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/digits.txt").c_str(), times, 0), 0);
  auto date = [](time_t t) { return FormatHTTPDate(std::chrono::system_clock::from_time_t(t)); };
  struct Case {
    std::string ifRange, range;
    int status;
    const char* body;
  } cases[] = {
      {date(1700000000), "bytes=2-4", 206, "234"},
      {date(1700000000), "bytes=10-", 416, "416 Requested Range Not Satisfiable\n"},
      {date(1699999999), "bytes=2-4", 200, "0123456789"},
      {date(1700000001), "bytes=2-4", 200, "0123456789"},
      {date(1699999999), "bytes=10-", 200, "0123456789"},
      {"Tue, 14 Nov 2023 22:13:20 GMT", "bytes=2-4", 206, "234"},  // the same date, as text
      {"Tuesday, 14-Nov-23 22:13:20 GMT", "bytes=2-4", 206, "234"},
      {"\"abc\"", "bytes=2-4", 200, "0123456789"},
      {"W/\"abc\"", "bytes=2-4", 200, "0123456789"},
      {"*", "bytes=2-4", 200, "0123456789"},
      {"yesterday", "bytes=2-4", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    FakeWriter w = get("/digits.txt", {{"Range", c.range}, {"If-Range", c.ifRange}});
    EXPECT_EQ(w.status, c.status) << c.ifRange << " " << c.range;
    EXPECT_EQ(w.body, c.body) << c.ifRange << " " << c.range;
  }
  // A modification time that is not at least a second old is a weak validator.
  auto soon = std::chrono::system_clock::now() + std::chrono::hours(1);
  time_t future = std::chrono::system_clock::to_time_t(soon);
  timespec ahead[2] = {{future, 0}, {future, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/digits.txt").c_str(), ahead, 0), 0);
  FakeWriter weak = get("/digits.txt", {{"Range", "bytes=2-4"}, {"If-Range", date(future)}});
  EXPECT_EQ(weak.status, 200);
  EXPECT_EQ(weak.body, "0123456789");
}

// Records where the bytes of each shared write lie and keeps them alive, as the transport does
// until the answer is sent.
struct HoldingWriter : FakeWriter {
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data) override {
    FakeWriter::WriteShared(owner, data);
    owners.push_back(std::move(owner));
    pieces.push_back(data);
  }
  std::vector<std::shared_ptr<const void>> owners;
  std::vector<std::string_view> pieces;
};

TEST_F(FileServerTest, AnswersShareOneCopyOfAFileUntilItChanges) {
  const std::string path = root + "/shared.txt";
  test::WriteFile(path, "version one\n");
  const std::string style(4000, 'p');
  test::WriteFile(root + "/style.css", style);
  // A copy is shared only once the file has been left alone for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // So is its gzip stream, made once; and the tag of a settled file is strong, so that
  // If-Range can name it.
  HoldingWriter gz1, gz2;
  serve(gz1, "/style.css", {{"Accept-Encoding", "gzip"}});
  serve(gz2, "/style.css", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(gz1.pieces.size(), 1u);
  ASSERT_EQ(gz2.pieces.size(), 1u);
  EXPECT_EQ(gz2.pieces[0].data(), gz1.pieces[0].data());
  EXPECT_EQ(test::Gunzip(gz1.body), style);
  EXPECT_LT(gz1.body.size(), 100u);
  std::string plainTag(get("/style.css").headers.Get("ETag"));
  EXPECT_TRUE(plainTag.starts_with('"')) << plainTag;
  EXPECT_EQ(gz1.headers.Get("ETag"), plainTag.substr(0, plainTag.size() - 1) + "-gz\"");
  FakeWriter ranged = get("/style.css", {{"Range", "bytes=0-1"}, {"If-Range", plainTag}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "pp");
  EXPECT_EQ(get("/style.css", {{"Range", "bytes=0-1"}, {"If-Range", "W/" + plainTag}}).status, 200);
  EXPECT_EQ(get("/style.css",
                {{"Range", "bytes=0-1"}, {"If-Range", std::string(gz1.headers.Get("ETag"))}})
                .status,
            200);
  HoldingWriter a, b, part;
  serve(a, "/shared.txt");
  serve(b, "/shared.txt");
  serve(part, "/shared.txt", {{"Range", "bytes=8-10"}});
  ASSERT_EQ(a.pieces.size(), 1u);
  ASSERT_EQ(b.pieces.size(), 1u);
  ASSERT_EQ(part.pieces.size(), 1u);
  EXPECT_EQ(a.body, "version one\n");
  EXPECT_EQ(b.pieces[0].data(), a.pieces[0].data());
  EXPECT_EQ(part.body, "one");
  EXPECT_EQ(part.pieces[0].data(), a.pieces[0].data() + 8);

  // Rewritten in place with as many bytes: read afresh, and the copy still being sent stays.
  test::WriteFile(path, "version two\n");
  HoldingWriter c;
  serve(c, "/shared.txt");
  EXPECT_EQ(c.body, "version two\n");
  EXPECT_EQ(a.pieces[0], "version one\n");
  // Several hundred files in turn (more than are held between requests) and back again.
  for (int i = 0; i < 300; ++i) {
    test::WriteFile(root + "/many/" + std::to_string(i), std::to_string(i));
  }
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(get("/many/" + std::to_string(i)).body, std::to_string(i));
  }
  EXPECT_EQ(get("/shared.txt").body, "version two\n");
}

// No path, however written, yields the bytes kept outside the root; and the server does serve
// files, so an answer of nothing cannot pass.
TEST_F(FileServerTest, NothingOutsideTheRootIsEverServed) {
  ASSERT_EQ(get("/hello.txt").body, "hello\n");
  std::vector<std::string> paths = {
      "/../secret.txt",
      "../secret.txt",
      "/../www-secret/token",
      "/link-out",
      "/dir-out/token",
      "/dir-out/",
      "/./../../secret.txt",
      "/list/../../secret.txt",
      "..",
      "/..",
      "/../www-secret/",
      "/hello.txt/../../secret.txt",
      "//../secret.txt",
      std::string("/hello.txt\0/../../secret.txt", 28),
      std::string("/\0../secret.txt", 15),
      "/..\\secret.txt",
      "/%2e%2e/secret.txt",
      "/list-link/../../secret.txt",
  };
  // Every prefix of ".." climbs combined with every way to name the two secrets.
  for (const char* up : {"/..", "/../..", "/list/../..", "/./.."}) {
    for (const char* target :
         {"/secret.txt", "/www-secret/token", "/www/link-out", "/www/dir-out/token"}) {
      paths.push_back(std::string(up) + target);
    }
  }
  for (const auto& p : paths) {
    FakeWriter w = get(p);
    EXPECT_EQ(w.body.find(kToken), std::string::npos) << "served the token for " << p;
  }
}

}  // namespace
}  // namespace morvane::http
