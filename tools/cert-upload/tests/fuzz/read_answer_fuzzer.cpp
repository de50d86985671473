// The bytes on the connection are whatever the service sends. The first input
// byte picks how the stream breaks them into reads (1 to 64 bytes, or all at
// once) and the second how the stream ends; the rest is what the service
// sent. The answers on it are read as the client reads them, one after
// another while the connection stays reusable, and must come out the same
// however the bytes were split into reads. Only the wording of a failure may
// differ: the HTTP parser looks for the end of a header it got in pieces
// before it parses, so a broken header read whole is "malformed" and read in
// pieces is cut off by the end of the stream.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "answer_reader.h"
#include "fuzz_support.h"
#include "scripted_stream.h"

namespace {

namespace fuzz = certupload::fuzz;

using certupload::test_support::ScriptedStream;

// Everything the client takes from one read, in a form that compares whole.
std::string describe(const std::variant<certupload::RawAnswer, certupload::TransportFailure>& r) {
  if (const auto* failure = std::get_if<certupload::TransportFailure>(&r))
    return failure->error.empty() ? "failure without a text" : "failure";
  const auto& answer = std::get<certupload::RawAnswer>(r);
  std::string text = "status " + std::to_string(answer.status) + ", body \"" +
                     fuzz::printable(answer.body) + "\", reusable " +
                     (answer.reusable ? "yes" : "no") + ", location " +
                     (answer.location ? "\"" + fuzz::printable(*answer.location) + "\"" : "none");
  for (const std::string& cookie : answer.set_cookies)
    text += ", cookie \"" + fuzz::printable(cookie) + "\"";
  return text;
}

// The answers read from `bytes` until one is not reusable or none comes.
std::vector<std::string> readAll(std::string_view bytes, std::size_t chunk,
                                 boost::beast::error_code end) {
  ScriptedStream stream(bytes, chunk, end);
  boost::beast::flat_buffer buffer;
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) {
    const auto result = certupload::readAnswer(stream, buffer);
    answers.push_back(describe(result));
    const auto* answer = std::get_if<certupload::RawAnswer>(&result);
    if (answer == nullptr) {
      answers.back() += " (\"" + fuzz::printable(std::get<1>(result).error) + "\")";
      break;
    }
    const auto shown = [&] { return "\"" + fuzz::printable(bytes) + "\" gave " + answers.back(); };
    FUZZ_CHECK(answer->status >= 0 && answer->status <= 999, shown());
    FUZZ_CHECK(answer->status / 100 != 1 || answer->status == 101, shown());
    FUZZ_CHECK(answer->body.size() <= bytes.size(), shown());
    if (!answer->reusable) break;
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] % 65 == 0 ? 1 << 20 : data[0] % 65;
  const boost::beast::error_code end = data[1] % 2 == 0
                                           ? boost::beast::error_code(boost::asio::error::eof)
                                           : boost::asio::error::connection_reset;
  const std::string_view bytes = fuzz::asText(data + 2, size - 2);

  const std::vector<std::string> split = readAll(bytes, chunk, end);
  const std::vector<std::string> whole = readAll(bytes, 1 << 20, end);
  const auto shown = [&] {
    std::string text = "\"" + fuzz::printable(bytes) + "\" in reads of " + std::to_string(chunk);
    for (const std::string& answer : split) text += "\n  " + answer;
    text += "\nin one read";
    for (const std::string& answer : whole) text += "\n  " + answer;
    return text;
  };
  auto outcomes = [](std::vector<std::string> answers) {
    if (!answers.empty() && answers.back().starts_with("failure"))
      answers.back().erase(answers.back().find(" (\""));
    return answers;
  };
  FUZZ_CHECK(outcomes(split) == outcomes(whole), shown());
  return 0;
}
