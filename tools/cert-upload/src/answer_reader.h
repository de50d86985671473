// The service client's reader of HTTP answers, over any synchronous byte
// stream: the connection in the tool, a byte string in its tests.
#ifndef CERT_UPLOAD_ANSWER_READER_H_
#define CERT_UPLOAD_ANSWER_READER_H_

#include <array>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "service_client.h"

namespace certupload {

// Real services send long cookie and security headers; Beast's default of
// 8 KiB is too tight for them. The body has no limit of its own.
inline constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

// A string body that grows with the bytes that arrive. Beast's own string
// body reserves the declared Content-Length before reading, so an answer that
// declares a terabyte would fail for want of memory before its first byte.
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t size = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        size += buffer.size();
      }
      ec = {};
      return size;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What the client needs of one final answer.
struct RawAnswer {
  int status = 0;
  std::string body;
  std::vector<std::string> set_cookies;
  std::optional<std::string> location;  // the first Location field
  bool reusable = false;                // the connection may carry the next request
};

inline std::string describeReadError(const boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  const std::string peer(kServiceAuthority);
  if (ec == http::error::end_of_stream) return peer + " closed the connection without answering";
  if (ec == http::error::partial_message)
    return peer + " closed the connection in the middle of an answer's header";
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return "malformed answer from " + peer + ": " + ec.message();
  return "read answer from " + peer + ": " + ec.message();
}

// Reads one final answer from `stream`, skipping interim 1xx answers. Once the
// final answer's header has arrived, a failure while reading its body ends the
// body where it broke off, and the connection is not reused. Gives a transport
// failure only when no final answer's header arrived.
template <class SyncReadStream>
std::variant<RawAnswer, TransportFailure> readAnswer(SyncReadStream& stream,
                                                     boost::beast::flat_buffer& buffer) {
  namespace http = boost::beast::http;
  for (;;) {
    // The answer's fields live in a buffer on the stack, not in a heap
    // allocation each; only a header larger than it reaches the heap.
    std::array<std::byte, 4096> arena;
    std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
    http::response_parser<GrowingStringBody, std::pmr::polymorphic_allocator<char>> parser(
        std::piecewise_construct, std::make_tuple(),
        std::make_tuple(std::pmr::polymorphic_allocator<char>(&memory)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return TransportFailure{describeReadError(ec)};

    auto& message = parser.get();
    const int status = message.result_int();
    // 101 would switch protocols; it is taken as the final answer instead.
    if (status / 100 == 1 && status != 101) continue;

    RawAnswer answer;
    answer.status = status;
    for (const auto& field : message.base()) {
      if (field.name() == http::field::set_cookie) {
        answer.set_cookies.emplace_back(field.value());
      } else if (field.name() == http::field::location && !answer.location) {
        answer.location.emplace(field.value());
      }
    }
    bool complete = parser.is_done();
    if (!complete) {
      http::read(stream, buffer, parser, ec);
      complete = !ec;
    }
    answer.reusable = complete && parser.keep_alive() && status != 101;
    answer.body = std::move(message.body());
    return answer;
  }
}

}  // namespace certupload

#endif  // CERT_UPLOAD_ANSWER_READER_H_
