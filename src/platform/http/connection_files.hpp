// A connection's answer with bytes in sealed files: the members of Connection that send it,
// apart from the rest of its life (connection.hpp, which alone includes this file, after the
// class). The bytes held in memory go with sendmsg, those that also lie in a file with
// sendfile, which hands the file's pages to the socket where a write would copy them; each
// call goes on where the last one stopped, and a full socket is waited for on the loop. Its
// life is sendAnswer -> sendWithFiles -> writeWithFiles (-> wait for the socket ->
// writeWithFiles) -> onWrite.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace morvane::http::detail {

// sendfile takes no MSG_NOSIGNAL: to a client gone away it would raise SIGPIPE, which ends the
// process. A thread that sends files keeps the signal blocked, so that the call fails with
// EPIPE as sendmsg's does; children the thread starts get an empty mask (platform/process).
inline void BlockBrokenPipe() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

template <class Stream>
void Connection<Stream>::sendWithFiles() {
  // bufs_ holds the head and then one buffer per segment.
  BlockBrokenPipe();
  files_.clear();
  files_.emplace_back(-1, 0);
  for (const auto& s : segs_) files_.emplace_back(s.fd, s.fileOffset);
  sent_ = 0;
  writeWithFiles();
}

template <class Stream>
void Connection<Stream>::writeWithFiles() {
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    constexpr size_t kMaxBuffers = 16;
    const int sock = stream_.native_handle();
    while (sent_ < bufs_.size()) {
      ssize_t n;
      if (files_[sent_].first < 0) {
        // The buffers in memory up to the next file, in one call; MSG_MORE keeps a short head
        // from going out as a packet of its own before the file's bytes.
        iovec iov[kMaxBuffers];
        size_t count = 0, end = sent_;
        for (; end < bufs_.size() && files_[end].first < 0 && count < kMaxBuffers; ++end)
          iov[count++] = {const_cast<void*>(bufs_[end].data()), bufs_[end].size()};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | (end < bufs_.size() ? MSG_MORE : 0));
      } else {
        off_t at = static_cast<off_t>(files_[sent_].second);
        n = ::sendfile(sock, files_[sent_].first, &at, bufs_[sent_].size());
        if (n == 0) return close();  // the file is shorter than the bytes it should hold
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close();
        stream_.async_wait(asio::socket_base::wait_write,
                           [self = this->shared_from_this()](beast::error_code ec) {
                             self->guarded([&] {
                               if (ec) return self->close();
                               self->writeWithFiles();
                             });
                           });
        return;
      }
      // Drops what went out: whole buffers, then the front of the one it stopped in.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        size_t size = bufs_[sent_].size();
        if (left < size) {
          bufs_[sent_] += left;
          files_[sent_].second += left;
          break;
        }
        left -= size;
        ++sent_;
      }
      while (sent_ < bufs_.size() && bufs_[sent_].size() == 0) ++sent_;
    }
    onWrite({});
  } else {
    writeOut();  // other streams hold no file segments
  }
}

}  // namespace morvane::http::detail
