#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/sealed.hpp"
#include "support/running_server.hpp"
#include "support/loopback.hpp"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;

// Answers whose bytes lie partly in a sealed file: a large part (more than the socket buffers
// take at once, so that the sending waits for the reader) between bytes held in memory, and a
// small one. The copies in memory differ from the file on purpose, so that a client sees which
// of them went out.
struct FileAnswers {
  std::string big, small = "<small part>";
  std::shared_ptr<const SealedFile> file;

  FileAnswers() {
    big.resize(12 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    std::array<std::string_view, 2> parts{big, small};
    file = SealedFile::Make(parts);
  }
  // The body a client must receive.
  std::string Expected() const { return "head-" + big.substr(7) + "-mid-" + small + "-tail"; }

  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      const std::string memory(big.size(), 'm');
      w.Write("head-");
      w.WriteFile(file, std::string_view(memory).substr(7), file->Fd(), file->Offset(0) + 7);
      w.Write("-mid-");
      w.WriteFile(file, "<SMALL PART>", file->Fd(), file->Offset(1));
      w.Write("-tail");
    };
  }
};

TEST(FileAnswerTest, BytesGoFromTheFileAmongTheOthers) {
  FileAnswers answers;
  ASSERT_TRUE(answers.file) << "no sealed memory file on this system";
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = answers.handler();
  o.threads = 2;
  test::Running s(std::move(o));
  ASSERT_GT(s.port(), 0);
  test::HttpConn c(s.port());
  ASSERT_TRUE(c.ok());
  const std::string want = answers.Expected();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.Send("GET /files HTTP/1.1\r\nHost: t\r\n\r\n"));
    // A reader that comes late: the server has filled the socket and waits for it.
    if (round == 1) std::this_thread::sleep_for(200ms);
    test::HttpResponse r = c.Read(10s);
    ASSERT_EQ(r.status, 200) << round;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size())) << round;
    EXPECT_TRUE(r.body == want) << round << ": " << r.body.size() << " bytes";
  }
  ASSERT_TRUE(c.Send("HEAD /files HTTP/1.1\r\nHost: t\r\n\r\n"));
  test::HttpResponse head = c.Read(5s, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(c.Pending(), "");
  // The connection goes on after answers from files.
  ASSERT_TRUE(c.Send("GET /files HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.Read(10s).body == want);
  EXPECT_TRUE(c.WaitClosed(2s));

  // Clients that go away before or while an answer from a file goes out end their own
  // connections alone: a broken pipe must not end the process.
  for (int i = 0; i < 8; ++i) {
    test::HttpConn gone(s.port());
    ASSERT_TRUE(gone.Send("GET /files HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (i % 2) std::this_thread::sleep_for(20ms);
  }
  test::HttpConn after(s.port());
  ASSERT_TRUE(after.Send("GET /files HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(after.Read(10s).body == want);
}

TEST(FileAnswerTest, SealedFilesRefuseChange) {
  std::array<std::string_view, 2> parts{"abc", "defg"};
  auto file = SealedFile::Make(parts);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Offset(0), 0u);
  EXPECT_EQ(file->Offset(1), 3u);
  EXPECT_EQ(file->Size(), 7u);
  EXPECT_LT(::pwrite(file->Fd(), "x", 1, 0), 0);
  EXPECT_NE(::ftruncate(file->Fd(), 1), 0);
  char back[8] = {};
  EXPECT_EQ(::pread(file->Fd(), back, 7, 0), 7);
  EXPECT_STREQ(back, "abcdefg");
}

}  // namespace
}  // namespace morvane::http
