// The whois service of the real binary under large answers: the answer size cap inside one
// huge object and over an inverse query of most objects, on the whois listener and on
// /api/whois; a fresh client beside heavy set expansions and beside clients that never read,
// with the resident size meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/support.hpp"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBanner = "% This is the KYVO registry's whois service.\n\n";
const std::string kTooLarge = "%ERROR:120: answer too large: narrow the query\n\n";
constexpr size_t kCap = 16u << 20;  // the whois answer cap
constexpr int kHeavySets = 200, kPerSet = 5000;

std::string pad(const std::string& key) {
  return key + ":" + std::string(20 - key.size() - 1, ' ');
}

// The lookup fixture and: BIG-MNT, which maintains 2,000 objects of 9 KB (18 MB); an aut-num
// of 600,000 attributes (18 MB); AS-HEAVY, a set of 200 sets of 5,000 AS numbers each.
void writeRegistry(const test::TempDir& dir) {
  test::Shell("cp -r '" + test::FixturePath("lookup") + "/data' '" + dir.path() + "/'");
  dir.Write("data/mntner/BIG-MNT",
            pad("mntner") + "BIG-MNT\n" + pad("mnt-by") + "BIG-MNT\n" + pad("source") + "KYVO\n");
  std::string remarks;
  for (int i = 0; i < 250; ++i) remarks += pad("remarks") + "a remark of sixteen bytes\n";
  for (int i = 0; i < 2000; ++i) {
    std::string name = "AS" + std::to_string(4200100000 + i);
    dir.Write("data/aut-num/" + name, pad("aut-num") + name + "\n" + pad("as-name") + "BIG\n" +
                                          remarks + pad("mnt-by") + "BIG-MNT\n" + pad("source") +
                                          "KYVO\n");
  }
  std::string huge = pad("aut-num") + "AS4200999999\n" + pad("as-name") + "HUGE\n";
  for (int i = 0; i < 600000; ++i) huge += pad("remarks") + "line " + std::to_string(i) + "\n";
  dir.Write("data/aut-num/AS4200999999",
            huge + pad("mnt-by") + "KYVO-MNT\n" + pad("source") + "KYVO\n");
  std::string heavy = pad("as-set") + "AS-HEAVY\n";
  for (int s = 0; s < kHeavySets; ++s) {
    std::string name = "AS-H" + std::to_string(s);
    heavy += pad("members") + name + "\n";
    std::string set = pad("as-set") + name + "\n";
    // A thousand to a line: the loader takes lines of at most 64 KB.
    for (int j = 0; j < kPerSet; j += 1000) {
      set += pad("members");
      for (int k = j; k < j + 1000; ++k)
        set += (k > j ? ", AS" : "AS") + std::to_string(4200000000 + s * kPerSet + k);
      set += "\n";
    }
    dir.Write("data/as-set/" + name, set + pad("mnt-by") + "KYVO-MNT\n" + pad("source") + "KYVO\n");
  }
  dir.Write("data/as-set/AS-HEAVY",
            heavy + pad("mnt-by") + "KYVO-MNT\n" + pad("source") + "KYVO\n");
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class WhoisLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir;
    writeRegistry(*dir);
    test::CommitRegistry(dir->path());
    server = new test::ServerProcess({"--RegDir", dir->path(), "--BindAddress", "127.0.0.1:0",
                                      "--StaticRoot=", "--AutoPull=false", "--WhoisAddress",
                                      "127.0.0.1:0"});
    port = server->WaitForListening(120s);
    for (const auto& e : server->Log())
      if (e.Get("msg") == "whois service started") whoisPort = std::stoi(e.Get("port"));
  }
  static void TearDownTestSuite() {
    delete server;
    delete dir;
  }
  void SetUp() override {
    ASSERT_GT(port, 0) << server->Stderr();
    ASSERT_GT(whoisPort, 0) << server->Stderr();
  }

  // One query on a connection of its own, read until the server closes it.
  static std::string whois(const std::string& line) {
    int fd = test::ConnectLoopback(whoisPort);
    sendAll(fd, line + "\r\n");
    bool closed = false;
    std::string got = test::ReadFrom(fd, SIZE_MAX, 60s, &closed);
    EXPECT_TRUE(closed) << line;
    ::close(fd);
    return got;
  }

  // How long a fresh client waits for one small answer.
  static Clock::duration freshQuery() {
    auto start = Clock::now();
    std::string got = whois("AS4242420003");
    EXPECT_NE(got.find("aut-num:            AS4242420003\n"), std::string::npos) << got;
    return Clock::now() - start;
  }

  static size_t residentBytes() {
    std::ifstream in("/proc/" + std::to_string(server->pid()) + "/status");
    std::string key;
    size_t kb = 0;
    while (in >> key) {
      if (key == "VmRSS:") {
        in >> kb;
        break;
      }
    }
    return kb * 1024;
  }

  static inline test::TempDir* dir = nullptr;
  static inline test::ServerProcess* server = nullptr;
  static inline int port = 0;
  static inline int whoisPort = 0;
};

// The cap holds while an answer is written: an object larger than the cap is not sent, and an
// answer of many objects stops at the last whole object within it, with the error that a query
// over the cap always got.
TEST_F(WhoisLoadTest, TheAnswerCapHoldsWhileWriting) {
  struct Case {
    std::string query, escaped;
    std::string whole;  // the exact answer; empty: cut after whole objects
  } cases[] = {
      {"AS4200999999", "AS4200999999", kBanner + kTooLarge},
      {"-i mnt-by BIG-MNT", "-i%20mnt-by%20BIG-MNT", ""},
      {"!maut-num,AS4200999999", "%21maut-num%2CAS4200999999", "F answer too large\n"},
      {"!oBIG-MNT", "%21oBIG-MNT", "F answer too large\n"},
  };
  for (const auto& c : cases) {
    std::string got = whois(c.query);
    if (!c.whole.empty()) {
      EXPECT_EQ(got.size(), c.whole.size()) << c.query;
      EXPECT_TRUE(got == c.whole) << c.query << ": " << got.substr(0, 200);
    } else {
      ASSERT_TRUE(got.ends_with(kTooLarge)) << c.query;
      std::string kept = got.substr(0, got.size() - kTooLarge.size());
      EXPECT_LE(kept.size(), kCap) << c.query;
      EXPECT_GT(kept.size(), kCap - (16u << 10)) << c.query;
      EXPECT_TRUE(kept.starts_with(kBanner)) << c.query;
      EXPECT_TRUE(kept.ends_with(pad("source") + "KYVO\n\n")) << c.query;
    }
    auto r = test::RawRequest(
        port, "GET /api/whois?q=" + c.escaped + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
        60s);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_TRUE(r.body == got) << c.query << ": " << r.body.size() << " bytes";
  }
}

// Eight clients expand a set of a million AS numbers over and over; a fresh client is answered
// at once all the same.
TEST_F(WhoisLoadTest, AFreshClientBesideHeavyExpansions) {
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> heavy;
  // "AS42000xxxxx" and a blank each, in "A<length>\n" and "\nC\n".
  const std::string length = std::to_string(kHeavySets * kPerSet * 13);
  const size_t whole = 1 + length.size() + 1 + kHeavySets * kPerSet * 13 - 1 + 3;
  for (int i = 0; i < 8; ++i) {
    heavy.emplace_back([&] {
      int fd = test::ConnectLoopback(whoisPort);
      sendAll(fd, "!!\n");
      while (!stop) {
        sendAll(fd, "!iAS-HEAVY,1\n");
        std::string got = test::ReadFrom(fd, whole, 60s);
        if (got.size() != whole) break;
        EXPECT_TRUE(got.starts_with("A" + length + "\nAS4200000000 ")) << got.substr(0, 40);
        ++answers;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(freshQuery(), 500ms);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : heavy) t.join();
  EXPECT_GE(answers, 8);
}

// Eight clients pipeline large answers and never read. Each holds the answer in progress as
// what it is made from (objects, or the list of an expansion), and a batch of its text, not the
// text whole; a fresh client is answered at once.
TEST_F(WhoisLoadTest, ClientsThatNeverRead) {
  struct Case {
    std::string first, query;
    size_t growth;  // what the eight may add to the resident size
  } cases[] = {
      {"-k\r\n", "-i mnt-by BIG-MNT", 48u << 20},  // 16 MiB of text each
      {"!!\n", "!iAS-HEAVY,1", 200u << 20},        // a list of 13 MB each
  };
  for (const auto& c : cases) {
    whois(c.query);  // what one such answer takes is in use once before
    size_t before = residentBytes();
    std::string flood = c.first;
    for (int i = 0; i < 50; ++i) flood += c.query + "\r\n";
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
      silent.push_back(test::ConnectLoopback(whoisPort));
      int size = 4096;
      ::setsockopt(silent.back(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sendAll(silent.back(), flood);
    }
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 5; ++i) EXPECT_LT(freshQuery(), 500ms) << c.query;
    size_t during = residentBytes();
    EXPECT_LT(during, before + c.growth)
        << c.query << before / (1 << 20) << " MiB before, " << during / (1 << 20) << " MiB during";
    for (int fd : silent) ::close(fd);
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace
}  // namespace morvane
