// A stand-in for the service connection in tests: it hands out a fixed byte
// string a given number of bytes at a time, then fails every read with a
// given error (the end of stream, a reset).
#ifndef CERT_UPLOAD_TESTS_SCRIPTED_STREAM_H_
#define CERT_UPLOAD_TESTS_SCRIPTED_STREAM_H_

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <string_view>

namespace certupload::test_support {

class ScriptedStream {
 public:
  ScriptedStream(std::string_view bytes, std::size_t chunk, boost::beast::error_code end)
      : bytes_(bytes), chunk_(chunk), end_(end) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::beast::error_code& ec) {
    if (bytes_.empty()) {
      ec = end_;
      return 0;
    }
    ec = {};
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(bytes_.data(), std::min(chunk_, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::beast::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  boost::beast::error_code end_;
};

}  // namespace certupload::test_support

#endif  // CERT_UPLOAD_TESTS_SCRIPTED_STREAM_H_
