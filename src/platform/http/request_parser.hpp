// The pieces of a connection's request reading that Beast shapes: the body that drops what it
// reads, the parser that keeps header fields in our own Headers, and the peer's address text.
// Included by connection.hpp only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"
#include "platform/http/transport.hpp"
#include "platform/net/address.hpp"

namespace morvane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Request bodies are not used by any handler: they are counted and dropped as they arrive.
struct DiscardBody {
  using value_type = uint64_t;
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      size_t size = asio::buffer_size(buffers);
      n_ += size;
      return size;
    }
    void finish(beast::error_code& ec) { ec = {}; }
    value_type& n_;
  };
};

// Beast's header container holds a field's name and value in at most kFieldLimit bytes each
// and throws beyond that; such a field ends the header read as over the limit (431) before the
// container is asked to store it.
//
// The fields go straight into the request's own Headers rather than through Beast's container,
// which allocates each one; the parser keeps what framing needs (length, chunked, keep-alive)
// itself.
class RequestParser : public bhttp::request_parser<DiscardBody> {
 public:
  explicit RequestParser(Headers& fields) : fields_(fields) { fields_.Clear(); }

 private:
  void on_field_impl(bhttp::field, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    fields_.Add(std::string_view(nameText.data(), nameText.size()),
                std::string_view(value.data(), value.size()));
  }

  Headers& fields_;
};

// "192.0.2.1:5000" for a TCP peer; empty for other streams.
template <class Stream>
std::string RemoteText(Stream&) {
  return {};
}
inline std::string RemoteText(asio::ip::tcp::socket& sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  // Clients reaching a dual-stack socket over IPv4 show as plain IPv4 addresses.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return net::FormatRemote(a.to_string(), a.is_v6(), ep.port());
}

}  // namespace morvane::http::detail
