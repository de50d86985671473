// User names and passwords are any bytes. Their form encoding must hold only
// unreserved bytes, "+" and "%XX" with uppercase hex digits, leave exactly
// the unreserved bytes as they are, and decode back to the input.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service_client.h"

namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = certupload::fuzz;
  const std::string_view value = fuzz::asText(data, size);
  const std::string encoded = certupload::encodeFormValue(value);
  const auto shown = [&] {
    return "\"" + fuzz::printable(value) + "\" encoded as \"" + fuzz::printable(encoded) + "\"";
  };

  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (isUnreserved(c)) {
      decoded.push_back(c);
    } else if (c == '+') {
      decoded.push_back(' ');
    } else {
      FUZZ_CHECK(c == '%' && i + 2 < encoded.size() && upperHexValue(encoded[i + 1]) >= 0 &&
                     upperHexValue(encoded[i + 2]) >= 0,
                 shown());
      const char byte =
          static_cast<char>(upperHexValue(encoded[i + 1]) * 16 + upperHexValue(encoded[i + 2]));
      FUZZ_CHECK(!isUnreserved(byte) && byte != ' ', shown());  // those have a shorter form
      decoded.push_back(byte);
      i += 2;
    }
  }
  FUZZ_CHECK(decoded == value, shown() + " decodes to \"" + fuzz::printable(decoded) + "\"");
  return 0;
}
