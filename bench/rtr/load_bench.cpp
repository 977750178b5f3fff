// RTR load client for the benchmarks: many concurrent router sessions on one event loop.
//
//   rtr_load_bench HOST PORT CLIENTS MODE [VERSION]
//
// MODE reset:  all clients connect, then send a Reset Query at once; prints the time until the
//              last End of Data.
// MODE idle:   as reset, then keeps the sessions open until standard input closes.
// MODE notify: as reset, then waits for Serial Notify on every session, answers it with a
//              Serial Query and prints the time from the first notify to the last End of Data,
//              and the wall-clock time of that last End of Data. Ends after 120 s at the latest.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  asio::io_context ioc{1};
  tcp::endpoint ep;
  int clients = 0;
  uint8_t version = 1;
  std::string mode;
  int connected = 0, reset = 0, updated = 0, failed = 0;
  Clock::time_point start, firstNotify, lastEoD;
  bool notified = false;
  uint64_t bytes = 0;
  uint64_t prefixes = 0;
};

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Run& r) : run_(r), sock_(r.ioc) {}
  void connect() {
    sock_.async_connect(run_.ep, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) {
        ++self->run_.failed;
        std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
        return;
      }
      ++self->run_.connected;
      self->read();
    });
  }
  void query(bool serial) {
    auto q = std::make_shared<std::vector<uint8_t>>();
    if (serial) {
      *q = {run_.version,
            1,
            uint8_t(session_ >> 8),
            uint8_t(session_),
            0,
            0,
            0,
            12,
            uint8_t(serial_ >> 24),
            uint8_t(serial_ >> 16),
            uint8_t(serial_ >> 8),
            uint8_t(serial_)};
    } else {
      *q = {run_.version, 2, 0, 0, 0, 0, 0, 8};
    }
    asio::async_write(sock_, asio::buffer(*q), [q](boost::system::error_code, size_t) {});
  }

 private:
  void read() {
    sock_.async_read_some(
        asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
          if (ec) return;
          self->run_.bytes += n;
          self->have_.insert(self->have_.end(), self->buf_.begin(), self->buf_.begin() + n);
          self->parse();
          self->read();
        });
  }
  void parse() {
    size_t at = 0;
    while (have_.size() - at >= 8) {
      const uint8_t* p = have_.data() + at;
      uint32_t len = get32(p + 4);
      if (len < 8 || have_.size() - at < len) break;
      switch (p[1]) {
        case 0:  // Serial Notify
          if (!run_.notified) {
            run_.notified = true;
            run_.firstNotify = Clock::now();
          }
          query(true);
          break;
        case 3:
          session_ = uint16_t(p[2] << 8 | p[3]);
          break;
        case 4:
        case 6:
          ++run_.prefixes;
          break;
        case 7:
          serial_ = get32(p + 8);
          run_.lastEoD = Clock::now();
          ++(phase_++ == 0 ? run_.reset : run_.updated);
          break;
        case 10:
          std::fprintf(stderr, "error report %d\n", p[3]);
          break;
      }
      at += len;
    }
    have_.erase(have_.begin(), have_.begin() + static_cast<long>(at));
  }

  Run& run_;
  tcp::socket sock_;
  std::array<uint8_t, 65536> buf_;
  std::vector<uint8_t> have_;
  uint16_t session_ = 0;
  uint32_t serial_ = 0;
  int phase_ = 0;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs the loop until `done` holds or the deadline passes.
bool until(Run& r, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) r.ioc.run_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST PORT CLIENTS reset|idle|notify [VERSION]\n", argv[0]);
    return 2;
  }
  Run r;
  r.ep = tcp::endpoint(asio::ip::make_address(argv[1]),
                       static_cast<unsigned short>(std::stoi(argv[2])));
  r.clients = std::stoi(argv[3]);
  r.mode = argv[4];
  if (argc > 5) r.version = static_cast<uint8_t>(std::stoi(argv[5]));
  std::vector<std::shared_ptr<Client>> cs;
  for (int i = 0; i < r.clients; ++i) {
    cs.push_back(std::make_shared<Client>(r));
    cs.back()->connect();
  }
  if (!until(
          r, [&] { return r.connected + r.failed == r.clients; }, std::chrono::seconds(60)) ||
      r.failed) {
    std::fprintf(stderr, "only %d of %d connected\n", r.connected, r.clients);
    return 1;
  }
  r.start = Clock::now();
  for (auto& c : cs) c->query(false);
  if (!until(
          r, [&] { return r.reset == r.clients; }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "only %d of %d reset queries answered\n", r.reset, r.clients);
    return 1;
  }
  std::printf("reset clients=%d ms=%.1f prefixes_per_client=%llu MB=%.1f\n", r.clients,
              ms(r.lastEoD - r.start), (unsigned long long)(r.prefixes / r.clients), r.bytes / 1e6);
  std::fflush(stdout);
  if (r.mode == "idle") {
    std::printf("idle ready\n");
    std::fflush(stdout);
    std::thread([] {
      std::string l;
      while (std::getline(std::cin, l)) {
      }
      std::_Exit(0);
    }).detach();
    r.ioc.run();
  }
  if (r.mode == "notify") {
    std::printf("notify ready\n");
    std::fflush(stdout);
    if (!until(
            r, [&] { return r.updated == r.clients; }, std::chrono::seconds(120))) {
      std::fprintf(stderr, "only %d of %d sessions updated\n", r.updated, r.clients);
      return 1;
    }
    auto wall = std::chrono::system_clock::now() - (Clock::now() - r.lastEoD);
    std::printf("notify clients=%d first_notify_to_last_eod_ms=%.1f last_eod_unix=%.6f\n",
                r.clients, ms(r.lastEoD - r.firstNotify),
                std::chrono::duration<double>(wall.time_since_epoch()).count());
  }
  return 0;
}
