// Answers under heads prepared once per load against the same answers made the generic way
// (validators, then the content fields, then the parts), over a real connection: the same
// bytes, Date aside, for every kind of request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/server.hpp"
#include "server/answer.hpp"
#include "server/response.hpp"
#include "support/fake_writer.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"

namespace morvane {
namespace {

constexpr PreparedHeads::Field kText[] = {{"Content-Type", "text/plain"},
                                          {"Access-Control-Allow-Origin", "*"}};

// Bytes that deflate barely shrinks, so that a large part and its compressed form both reach
// the sealed file.
std::string noise(size_t n) {
  std::string s(n, ' ');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('!' + (x >> 16) % 90);
  }
  return s;
}

// One prepared answer: its data, its parts and both ways to write it.
struct Answer {
  Answer(std::string what, DataTag t, std::vector<std::string> selectors,
         std::span<const PreparedHeads::Field> content, std::string head, std::string middle,
         std::string tail)
      : what(std::move(what)),
        commit(t.commit),
        tag(t),
        selectors(std::move(selectors)),
        fields(content.begin(), content.end()),
        head(std::move(head)),
        middle(std::move(middle)),
        tail(std::move(tail)) {
    tag.commit = commit;
    headGz = gzip::Deflate(this->head);
    tailGz = gzip::Deflate(this->tail);
    sealed = SealedParts({{this->tail, &tailGz}});
    heads = withSelectors([&](std::initializer_list<std::string_view> s) {
      return PreparedHeads(tag, "/answer", s, fields);
    });
  }

  // Calls `f` with the selectors as a list.
  template <class F>
  auto withSelectors(F f) const -> decltype(f({})) {
    const std::vector<std::string>& s = selectors;
    if (s.empty()) return f({});
    if (s.size() == 1) return f({s[0]});
    return f({s[0], s[1]});
  }

  std::string ETag() const {
    return withSelectors(
        [&](std::initializer_list<std::string_view> s) { return AnswerETag(tag, "/answer", s); });
  }

  void Generic(http::ResponseWriter& w, const http::Request& r,
               const std::shared_ptr<const void>& owner) const {
    const bool current = withSelectors(
        [&](std::initializer_list<std::string_view> s) { return AnswerNotModified(w, r, tag, s); });
    if (current) return;
    for (const auto& [name, value] : fields) w.Header().Set(name, value);
    WritePrepared(w, r, owner, {{head, &headGz}, {middle}, {tail, &tailGz, sealed.At(0)}});
  }

  void Prepared(http::ResponseWriter& w, const http::Request& r,
                const std::shared_ptr<const void>& owner) const {
    if (AnswerNotModified(w, r, heads)) return;
    WritePrepared(w, r, owner, heads, {{head, &headGz}, {middle}, {tail, &tailGz, sealed.At(0)}});
  }

  std::string what;
  std::string commit;
  DataTag tag;
  std::vector<std::string> selectors;
  std::vector<PreparedHeads::Field> fields;
  std::string head, middle, tail;
  gzip::Segment headGz, tailGz;
  SealedParts sealed;
  PreparedHeads heads;
};

std::vector<std::shared_ptr<const Answer>> answers() {
  const DataTag dated{.commit = "c0ffee", .commitTime = 1766000000, .content = 7};
  const DataTag undated{.commit = "", .content = 7, .data = 99};
  return {
      // A document with a per-request value between its prepared parts, large enough for gzip.
      std::make_shared<const Answer>(
          "JSON with a value per request", dated, std::vector<std::string>{}, kJSONFields,
          "{\"valid\":" + std::string(1500, ' '), "1766604800", ",\"roas\":[]}"),
      // Small: plain even to clients that accept gzip; no commit time, so no Last-Modified.
      std::make_shared<const Answer>("small text without a date", undated,
                                     std::vector<std::string>{"bind"}, kText, "; zone\n", "",
                                     "example. NS ns.example.\n"),
      // Its tail plain and compressed in a sealed file, sent with sendfile.
      std::make_shared<const Answer>("large text from a sealed file", dated,
                                     std::vector<std::string>{"", ""}, kText, "# table\n", "",
                                     noise(40000)),
  };
}

struct Variant {
  const char* what;
  std::string request;  // from the request line's end ("HTTP/1.1\r\n...") without the final CRLF
  bool head = false;
};

// Every line but Date's.
std::string withoutDate(const std::string& raw) {
  std::string out;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find("\r\n", at);
    end = end == std::string::npos ? raw.size() : end + 2;
    std::string_view line(raw.data() + at, end - at);
    if (!line.starts_with("Date: ")) out.append(line);
    at = end;
    if (line == "\r\n") {
      out.append(raw, at);
      break;
    }
  }
  return out;
}

TEST(PreparedHeads, TheSameBytesAsTheGenericWay) {
  const std::vector<std::shared_ptr<const Answer>> all = answers();
  ASSERT_NE(all[2]->sealed.At(0)->plain, SealedPart::kNone) << "no sealed memory file here";
  const Answer* asked = nullptr;
  std::shared_ptr<const Answer> owner;
  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.threads = 1;
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.HasQuery("generic"))
      asked->Generic(w, r, owner);
    else
      asked->Prepared(w, r, owner);
  };
  test::Running s(std::move(o));
  ASSERT_GT(s.port(), 0);

  for (const auto& answer : all) {
    asked = answer.get();
    owner = answer;
    const std::string tagged = answer->ETag();
    const Variant variants[] = {
        {"identity", "HTTP/1.1\r\nHost: t\r\n"},
        {"gzip", "HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n"},
        {"gzip only", "HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip, identity;q=0\r\n"},
        {"HEAD", "HTTP/1.1\r\nHost: t\r\n", true},
        {"HEAD gzip", "HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n", true},
        {"If-None-Match current", "HTTP/1.1\r\nHost: t\r\nIf-None-Match: " + tagged + "\r\n"},
        {"If-None-Match other", "HTTP/1.1\r\nHost: t\r\nIf-None-Match: W/\"0\"\r\n"},
        {"If-Modified-Since later",
         "HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: Sat, 01 Jan 2028 00:00:00 GMT\r\n"},
        {"If-Modified-Since earlier",
         "HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"},
        {"Connection: close", "HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"},
        {"HTTP/1.0", "HTTP/1.0\r\n"},
        {"HTTP/1.0 keep-alive gzip",
         "HTTP/1.0\r\nConnection: keep-alive\r\nAccept-Encoding: gzip\r\n"},
    };
    for (const Variant& v : variants) {
      const std::string how = answer->what + ", " + v.what;
      std::string got[2];
      for (int generic = 0; generic < 2; ++generic) {
        test::HttpConn c(s.port());
        ASSERT_TRUE(c.ok()) << how;
        const std::string method = v.head ? "HEAD" : "GET";
        ASSERT_TRUE(
            c.Send(method + " /answer" + (generic ? "?generic " : " ") + v.request + "\r\n"))
            << how;
        test::HttpResponse res = c.Read(std::chrono::seconds(5), v.head);
        ASSERT_NE(res.status, 0) << how;
        got[generic] = withoutDate(res.raw);
      }
      EXPECT_EQ(got[0], got[1]) << how;
    }
  }
}

// A writer that tells whether the prepared head was taken.
class HeadCountingWriter : public test::FakeWriter {
 public:
  void WritePreparedHead(const http::PreparedHead& head) override {
    ++prepared;
    FakeWriter::WritePreparedHead(head);
  }
  int prepared = 0;
};

TEST(PreparedHeads, OnlyThePathTheyWereMadeForTakesThem) {
  const std::shared_ptr<const Answer> answer = answers()[0];
  struct Case {
    const char* path;
    const char* ifNoneMatch;
    int prepared;  // heads written
    int status;
  };
  const std::string etag = answer->ETag();
  const Case cases[] = {
      {"/answer", "", 1, 200},
      {"/answer", etag.c_str(), 1, 304},
      {"/other", "", 0, 200},
      {"/other", etag.c_str(), 0, 200},  // another path names another answer
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = "GET";
    r.target = r.path = r.rawPath = c.path;
    if (*c.ifNoneMatch) r.headers.Set("If-None-Match", c.ifNoneMatch);
    HeadCountingWriter w;
    answer->Prepared(w, r, answer);
    EXPECT_EQ(w.prepared, c.prepared) << c.path << " " << c.ifNoneMatch;
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << c.ifNoneMatch;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.status == 200 ? "application/json" : "");
  }
}

// Heads copied or moved (into a load's document, say) tag an answer by another path with their
// own commit, not with what lies where the heads they came from were.
TEST(PreparedHeads, ACopyTagsAnotherPathWithItsOwnCommit) {
  const DataTag tag{.commit = "c0ffee", .commitTime = 1766000000, .content = 7};
  auto original = std::make_unique<PreparedHeads>(tag, "/answer",
                                                  std::initializer_list<std::string_view>{}, kText);
  const PreparedHeads copied = *original;
  const PreparedHeads moved = std::move(*original);
  original.reset();
  // Most likely in the block the original held.
  auto other = std::make_unique<PreparedHeads>(DataTag{.commit = "deadbe"}, "/answer",
                                               std::initializer_list<std::string_view>{}, kText);
  for (const PreparedHeads* heads : {&copied, &moved}) {
    http::Request r;
    r.method = "GET";
    r.target = r.path = r.rawPath = "/other";
    test::FakeWriter w;
    EXPECT_FALSE(AnswerNotModified(w, r, *heads));
    EXPECT_EQ(w.headers.Get("ETag"), AnswerETag(tag, "/other", {}));
  }
}

}  // namespace
}  // namespace morvane
