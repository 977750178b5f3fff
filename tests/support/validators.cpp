// The on-the-wire check of an answer's validators and gzip, shared by the end-to-end tests.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace morvane::test {

std::string ExpectValidatorsAndGzip(int port, const std::string& target) {
  auto plain = Get(port, target);
  EXPECT_EQ(plain.status, 200) << target;
  const std::string etag = plain.Header("ETag");
  EXPECT_FALSE(etag.empty()) << target;
  if (plain.status != 200 || etag.empty()) return etag;
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding") << target;
  // The same request as Get's, Host included (answers with links are made from it), but for
  // the one field.
  auto ask = [&](const std::string& field) {
    return RawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + field +
                                "\r\nConnection: close\r\n\r\n");
  };
  auto again = ask("If-None-Match: " + etag);
  EXPECT_EQ(again.status, 304) << target;
  EXPECT_EQ(again.body, "") << target;
  auto gz = ask("Accept-Encoding: gzip, identity;q=0");
  EXPECT_EQ(gz.status, 200) << target;
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip") << target;
  EXPECT_EQ(gz.Header("ETag"), etag) << target;
  EXPECT_EQ(Gunzip(gz.body), plain.body) << target;
  return etag;
}

}  // namespace morvane::test
