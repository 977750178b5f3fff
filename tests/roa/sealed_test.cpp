#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roa/formatapi.hpp"
#include "roa/formats.hpp"
#include "roa/roaapi.hpp"
#include "roa_fixture.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"

namespace morvane {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

struct Case {
  const char* what;
  void (*handler)(http::ResponseWriter&, http::Request&);
  Vars vars;
  // The format whose rendering the plain answer is, for the answers held only in the file.
  std::optional<RoaFormat> format = std::nullopt;
};

// A set large enough that its prepared answers, plain and compressed, are kept in sealed files,
// which then hold their only copy: every answer sent from them over TCP is byte for byte the one
// a writer without files takes (read through the file's mapping), the ROA JSON with its
// per-request valid between the prepared head and tail included, and the formats are those
// rendered from the set.
class SealedAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RegistryBuilder b;
    for (int i = 0; i < 8000; ++i) {
      std::string prefix = "172." + std::to_string(20 + i / 4096) + "." +
                           std::to_string(i / 16 % 256) + "." + std::to_string(i % 16 * 16);
      std::string name = prefix + "_28";
      b.Add("route", name,
            {{"route", prefix + "/28"}, {"origin", "AS" + std::to_string(4242420000 + i * 7)}});
    }
    test::FilterDir dir("10 permit 172.20.0.0/14 16 29\n", "5 permit fd00::/8 44 64\n");
    test::ScopedLevel quiet(log::Level::Fatal);
    UpdateROA(*b.Build(), dir.path());
  }

  test::ScopedPublication clean;
};

TEST_F(SealedAnswersTest, FromFilesAsFromMemory) {
  auto doc = CurrentROA();
  ASSERT_TRUE(doc);
  const SealedPart* tail = doc->TailSealed.At(0);
  ASSERT_TRUE(tail && tail->fd >= 0) << "no sealed memory file on this system";
  ASSERT_NE(tail->plain, SealedPart::kNone);
  ASSERT_NE(tail->deflated, SealedPart::kNone);
  const ROA& set = *doc->Set;
  const ROARendered& rendered = set.Rendered;
  ASSERT_NE(set.Families[0]->Sealed.At(1)->plain, SealedPart::kNone);
  ASSERT_NE(rendered.Formats.Sealed.At(1)->plain, SealedPart::kNone);
  EXPECT_TRUE(set.Families[0]->Bird[1].empty() && rendered.Formats.CSV.empty() && doc->Tail.empty())
      << "the memory copies of the sealed parts are kept";
  // The entries BIRD accepts are counted at rendering, the tables being in the file.
  std::string_view v4 = set.BirdTable(1, 0), v6 = set.BirdTable(1, 1);
  EXPECT_EQ(set.BirdLines(), static_cast<uint64_t>(std::count(v4.begin(), v4.end(), '\n') +
                                                   std::count(v6.begin(), v6.end(), '\n')));

  const Case cases[] = {
      {"ROA JSON", roaJSONHandler, {}},
      {"BIRD 2 IPv4", roaBirdHandler, {{"birdv", "2"}, {"ipv", "4"}}},
      {"BIRD 1 both", roaBirdHandler, {{"birdv", "1"}, {"ipv", "46"}}},
      {"OpenBGPD", roaOpenBGPDHandler, {}, RoaFormat::OpenBGPD},
      {"CSV", roaCSVHandler, {}, RoaFormat::CSV},
      {"SLURM", roaSlurmHandler, {}, RoaFormat::Slurm},
      {"rpki-client", roaRpkiClientHandler, {}},
  };
  const Case* asked = nullptr;
  http::ServerOptions o;
  o.address = "127.0.0.1:0";
  o.threads = 1;
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    r.vars = asked->vars;
    asked->handler(w, r);
  };
  test::Running s(std::move(o));
  ASSERT_GT(s.port(), 0);
  for (const Case& c : cases) {
    for (bool gz : {false, true}) {
      asked = &c;
      std::string how = std::string(c.what) + (gz ? " gzip" : "");
      test::HttpResponse got = test::RawRequest(
          s.port(), std::string("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n") +
                        (gz ? "Accept-Encoding: gzip\r\n" : "") + "\r\n");
      http::Request r;
      r.method = "GET";
      r.vars = c.vars;
      if (gz) r.headers.Set("Accept-Encoding", "gzip");
      test::FakeWriter copied;
      c.handler(copied, r);
      ASSERT_EQ(got.status, 200) << how;
      EXPECT_EQ(got.Header("Content-Encoding"), gz ? "gzip" : "") << how;
      EXPECT_TRUE(got.body == copied.body)
          << how << ": " << got.body.size() << " bytes, copied " << copied.body.size();
      if (c.format && !gz) {
        EXPECT_TRUE(copied.body == RenderFormat(*c.format, *doc->Set, nullptr)) << how;
      }
    }
  }
}

}  // namespace
}  // namespace morvane
