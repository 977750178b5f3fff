/*
 * Decompresses a gzip buffer held in memory, running through concatenated members, and gives
 * nullopt unless the input ends exactly where a member does.
 */
#include <zlib.h>

#include "support/support.hpp"

namespace morvane::test {

std::optional<std::string> Gunzip(std::string_view compressed) {
  std::string out;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buf[16384];
  bool ended = false;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
      if (z.avail_in == 0) break;
      // Another member follows.
      inflateReset(&z);
      ended = false;
      continue;
    }
    if (rc != Z_OK) break;
    // Input used up with output room left means the stream was cut short.
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (!ended) return std::nullopt;
  return out;
}

}  // namespace morvane::test
