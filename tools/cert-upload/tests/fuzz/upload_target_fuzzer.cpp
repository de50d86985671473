// Domains are any bytes. The upload target must be the fixed prefix, then
// the domain byte for byte, with each byte that a request target cannot carry
// (controls, space, bytes from 0x7F up, "#") as "%XX" in its place, and
// nothing else changed.
#include <string>
#include <string_view>

#include "certificate_upload.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = certupload::fuzz;
  constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view domain = fuzz::asText(data, size);
  const std::string target = certupload::uploadTarget(domain);
  const auto shown = [&] {
    return "domain \"" + fuzz::printable(domain) + "\" gave \"" + fuzz::printable(target) + "\"";
  };

  FUZZ_CHECK(target.starts_with(certupload::kUploadTargetPrefix), shown());
  for (char c : target) FUZZ_CHECK(fuzz::isTargetByte(static_cast<unsigned char>(c)), shown());

  std::string_view rest = std::string_view(target).substr(certupload::kUploadTargetPrefix.size());
  for (char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    const std::string expected = fuzz::isTargetByte(byte)
                                     ? std::string(1, c)
                                     : std::string{'%', kHex[byte >> 4], kHex[byte & 15]};
    FUZZ_CHECK(rest.starts_with(expected), shown());
    rest.remove_prefix(expected.size());
  }
  FUZZ_CHECK(rest.empty(), shown());
  return 0;
}
