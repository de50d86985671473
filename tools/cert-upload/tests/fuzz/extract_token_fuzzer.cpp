// A login page is whatever the service sends. The token taken from it must be
// exactly the value of the page's first content="..." attribute with a
// non-empty value, and only when that value has at least 21 bytes: what a
// plain search gives, and what the token pattern gives when RE2 runs it.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service_client.h"

namespace {

// The leftmost match of content="([^"]+)", found without a regex engine.
std::optional<std::string_view> firstContentValue(std::string_view page) {
  constexpr std::string_view kOpening = "content=\"";
  for (std::size_t at = page.find(kOpening); at != std::string_view::npos;
       at = page.find(kOpening, at + 1)) {
    const std::size_t start = at + kOpening.size();
    const std::size_t close = page.find('"', start);
    if (close == std::string_view::npos) return std::nullopt;  // nothing later closes either
    if (close > start) return page.substr(start, close - start);
  }
  return std::nullopt;
}

// The captured value of the token pattern's leftmost match, in Latin-1 so
// that one byte is one character.
std::optional<std::string_view> patternValue(std::string_view page) {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return RE2(re2::StringPiece(certupload::kTokenPattern.data(), certupload::kTokenPattern.size()),
               options);
  }();
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), pattern, &value))
    return std::nullopt;
  return std::string_view(value.data(), value.size());
}

std::string shown(const std::optional<std::string_view>& value) {
  return value ? "\"" + certupload::fuzz::printable(*value) + "\"" : "none";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace certupload;
  const std::string_view page = fuzz::asText(data, size);
  const TokenResult token = extractToken(page);
  const std::optional<std::string_view> found =
      token ? std::optional<std::string_view>(*token) : std::nullopt;

  // The two oracles agree on the value before the length limit applies.
  const std::optional<std::string_view> plain = firstContentValue(page);
  const std::optional<std::string_view> by_pattern = patternValue(page);
  FUZZ_CHECK(plain == by_pattern, "page \"" + fuzz::printable(page) + "\": plain search " +
                                      shown(plain) + ", pattern " + shown(by_pattern));

  std::optional<std::string_view> expected;
  if (by_pattern && by_pattern->size() >= kMinTokenLength) expected = by_pattern;
  FUZZ_CHECK(found == expected, "page \"" + fuzz::printable(page) + "\" gave " + shown(found) +
                                    ", expected " + shown(expected));
  return 0;
}
