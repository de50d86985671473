// The service client's reader of HTTP answers, over any synchronous byte
// stream: the connection in the tool, a byte string in its tests.
#ifndef CERT_UPLOAD_ANSWER_READER_H_
#define CERT_UPLOAD_ANSWER_READER_H_

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service_client.h"

namespace certupload {

// Real services send long cookie and security headers; Beast's default of
// 8 KiB is too tight for them. The body has no limit of its own.
inline constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// The bytes of an answer that must all be there before the parser can take
// them: the header block, and of a chunked body each chunk-size line with its
// extensions and the trailer section. A body's own bytes are taken as they
// come and do not count. Beyond it the answer is refused, so that one that
// never ends its framing holds no more memory than this.
inline constexpr std::size_t kFramingLimit = kHeaderLimit;

// What the client needs of one final answer. One of them can serve answer
// after answer: cleared, it keeps the room of its body and of its Set-Cookie
// values for the next (up to a bound), so that a service that answers alike
// each time costs no allocation.
struct RawAnswer {
  // The room kept for the next answer: a body as large as a typical page,
  // and Set-Cookie strings as many and as long as a service commonly sets in
  // one. A larger answer's room is given back, so that one large answer does
  // not hold its memory for the rest of the run.
  static constexpr std::size_t kKeptBodyRoom = 64 * 1024;
  static constexpr std::size_t kSpareCookies = 8;
  static constexpr std::size_t kKeptCookieRoom = 4096;

  int status = 0;
  std::string body;
  std::vector<std::string> set_cookies;
  std::optional<std::string> location;  // the first Location field
  bool reusable = false;                // the connection may carry the next request

  void clear() {
    status = 0;
    if (body.capacity() > kKeptBodyRoom) {
      std::string().swap(body);
    } else {
      body.clear();
    }
    for (std::string& value : set_cookies) {
      if (spare_cookies_.size() < kSpareCookies && value.capacity() <= kKeptCookieRoom)
        spare_cookies_.push_back(std::move(value));
    }
    if (set_cookies.capacity() > kSpareCookies) {
      std::vector<std::string>().swap(set_cookies);
    } else {
      set_cookies.clear();
    }
    location.reset();
    reusable = false;
  }

  void addSetCookie(std::string_view value) {
    if (spare_cookies_.empty()) {
      set_cookies.emplace_back(value);
      return;
    }
    set_cookies.push_back(std::move(spare_cookies_.back()));
    spare_cookies_.pop_back();
    set_cookies.back().assign(value);
  }

 private:
  std::vector<std::string> spare_cookies_;
};

// Whether a Transfer-Encoding field value, added to the codings of the fields
// before it (`codings` of them so far), still frames a body: one coding in all,
// and that one `chunked`. Any other list would leave the body's end unknown
// or its bytes encoded.
inline bool addTransferCodings(std::string_view value, int& codings) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    if (coding.empty()) continue;  // an empty list element counts for nothing
    if (++codings > 1 || !boost::beast::iequals(coding, "chunked")) return false;
  }
  return true;
}

// Beast's parser, keeping only what the client reads: the status, the
// Set-Cookie fields, the first Location, and the body. Framing (lengths,
// chunks, keep-alive, limits) is the base parser's own.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit AnswerParser(RawAnswer& answer) : answer_(answer) {}

  // Whether the next bytes of the answer are a chunk-size line (after the
  // line break that ends the chunk before it), or the trailer section after
  // the last one.
  bool atChunkLine() const { return is_header_done() && chunked() && chunk_left_ == 0; }
  // Whether a chunk came before, so that a line break must come first.
  bool afterChunk() const { return chunk_seen_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { answer_.status = code; }
  void on_field_impl(field name, string_view, string_view value, error_code& ec) override {
    if (name == field::set_cookie) {
      answer_.addSetCookie(value);
    } else if (name == field::location) {
      if (!answer_.location) answer_.location.emplace(value);
    } else if (name == field::transfer_encoding) {
      transfer_encoded_ = true;
      if (!addTransferCodings(value, transfer_codings_))
        ec = boost::beast::http::error::bad_transfer_encoding;
    }
  }
  void on_header_impl(error_code& ec) override {
    if (transfer_encoded_ && transfer_codings_ != 1)
      ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {
    // Nothing is set aside for the declared length: an answer that declares a
    // terabyte would otherwise fail for want of memory before its first byte.
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    answer_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    chunk_left_ = size;
    chunk_seen_ = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) override {
    answer_.body.append(body.data(), body.size());
    chunk_left_ = remain - body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  RawAnswer& answer_;
  std::uint64_t chunk_left_ = 0;  // of the chunk being read
  bool chunk_seen_ = false;
  bool transfer_encoded_ = false;
  int transfer_codings_ = 0;
};

// Whether `bytes`, the rest of a chunked answer from its next chunk-size
// line on (from the line break before it when `after_chunk`), hold that line
// up to its first CR or LF with a quoted string of an extension still open
// there. A quoted string holds no CR or LF (RFC 9110, 5.6.4), so the line is
// malformed: Beast's parser would read on past its end instead, for as long
// as no closing quote comes. The first CR or LF, not the first CRLF, ends the
// look, so whether the bytes after a lone CR have arrived yet cannot change
// the verdict; a chunk not followed by its line break is left to Beast's
// parser, which refuses it from its first two bytes.
inline bool chunkLineEndsInQuote(std::string_view bytes, bool after_chunk) {
  if (after_chunk) {
    if (!bytes.starts_with("\r\n")) return false;
    bytes.remove_prefix(2);
  }
  const std::size_t end = bytes.find_first_of("\r\n");
  if (end == std::string_view::npos) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < end; ++i) {
    if (!quoted) {
      quoted = bytes[i] == '"';
    } else if (bytes[i] == '\\') {
      ++i;  // a quoted pair; one that would take the CR leaves the quote open
    } else {
      quoted = bytes[i] != '"';
    }
  }
  return quoted;
}

inline std::string describeReadError(const boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  const std::string peer(kServiceAuthority);
  if (ec == http::error::end_of_stream) return peer + " closed the connection without answering";
  // The header block meets its own limit first: only chunk framing fills the
  // buffer.
  if (ec == http::error::buffer_overflow) {
    return "malformed answer from " + peer +
           ": a chunk-size line or the trailer section runs over " + std::to_string(kFramingLimit) +
           " bytes";
  }
  if (ec == http::error::partial_message)
    return peer + " closed the connection in the middle of an answer's header";
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return "malformed answer from " + peer + ": " + ec.message();
  return "read answer from " + peer + ": " + ec.message();
}

inline std::string describeOpenQuote() {
  return "malformed answer from " + std::string(kServiceAuthority) +
         ": a chunk-size line ends inside a quoted string";
}

// Reads the rest of the answer whose header `parser` has taken, one element
// at a time (a chunk-size line, a run of body bytes), so that each chunk-size
// line is looked at before the parser takes it. Gives a transport failure for
// framing that cannot be read: a chunk-size line or the trailer section over
// kFramingLimit, or a chunk-size line that ends inside a quoted string. Else
// whether the answer arrived complete; a body that breaks off ends there.
template <class SyncReadStream>
std::variant<bool, TransportFailure> readBody(SyncReadStream& stream,
                                              boost::beast::flat_buffer& buffer,
                                              AnswerParser& parser) {
  namespace http = boost::beast::http;
  parser.eager(false);
  while (!parser.is_done()) {
    boost::beast::error_code ec;
    if (buffer.size() != 0) {
      const auto& data = buffer.data();
      if (parser.atChunkLine() &&
          chunkLineEndsInQuote({static_cast<const char*>(data.data()), data.size()},
                               parser.afterChunk()))
        return TransportFailure{describeOpenQuote()};
      buffer.consume(parser.put(data, ec));
      if (ec != http::error::need_more) {
        if (ec) return false;
        continue;
      }
    }
    const std::size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) return TransportFailure{describeReadError(http::error::buffer_overflow)};
    buffer.commit(stream.read_some(buffer.prepare(size), ec));
    if (ec == boost::asio::error::eof) {
      parser.put_eof(ec);
      return !ec;
    }
    if (ec) return false;
  }
  return true;
}

// Reads one final answer from `stream` into `answer`, which it clears first,
// skipping interim 1xx answers. Once the final answer's header has arrived, a
// failure while reading its body ends the body where it broke off, and the
// connection is not reused. Gives a transport failure when no final answer's
// header arrived, when the header cannot frame a body, or when its framing
// cannot be read (readBody); none when `answer` holds the answer. `buffer` is
// bounded to kFramingLimit bytes for this.
template <class SyncReadStream>
std::optional<TransportFailure> readAnswer(SyncReadStream& stream,
                                           boost::beast::flat_buffer& buffer, RawAnswer& answer) {
  namespace http = boost::beast::http;
  buffer.max_size(kFramingLimit);
  for (;;) {
    answer.clear();
    AnswerParser parser(answer);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return TransportFailure{describeReadError(ec)};

    // 101 would switch protocols; it is taken as the final answer instead.
    if (answer.status / 100 == 1 && answer.status != 101) continue;

    auto read = readBody(stream, buffer, parser);
    if (auto* failure = std::get_if<TransportFailure>(&read)) return std::move(*failure);
    answer.reusable = std::get<bool>(read) && parser.keep_alive() && answer.status != 101;
    return std::nullopt;
  }
}

// The same, giving the answer as a value.
template <class SyncReadStream>
std::variant<RawAnswer, TransportFailure> readAnswer(SyncReadStream& stream,
                                                     boost::beast::flat_buffer& buffer) {
  RawAnswer answer;
  if (auto failure = readAnswer(stream, buffer, answer)) return std::move(*failure);
  return answer;
}

}  // namespace certupload

#endif  // CERT_UPLOAD_ANSWER_READER_H_
