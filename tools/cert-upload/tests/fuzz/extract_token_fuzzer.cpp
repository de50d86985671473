// A login page is whatever the service sends. The token taken from it must be
// exactly the value of the page's first content="..." attribute with a
// non-empty value, and only when that value has at least 21 bytes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace certupload;
  const std::string_view page = fuzz::asText(data, size);
  const TokenResult token = extractToken(page);

  std::optional<std::string> expected;
  if (auto value = firstContentValue(page); value && value->size() >= kMinTokenLength)
    expected.emplace(*value);
  FUZZ_CHECK(token == expected, "page \"" + fuzz::printable(page) + "\" gave " +
                                    (token ? "\"" + fuzz::printable(*token) + "\"" : "none") +
                                    ", expected " +
                                    (expected ? "\"" + fuzz::printable(*expected) + "\"" : "none"));
  return 0;
}
