// Answer bodies are trimmed before they are reported. Whatever the bytes, the
// result must be a part of the text that neither starts nor ends with a
// Unicode white-space character, and what was cut off must be nothing but
// such characters, each one valid UTF-8.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "run_report.h"

namespace {

// The code point of the valid UTF-8 character that `text` starts with, and its
// length in bytes; a length of 0 when the bytes are no valid character
// (overlong forms, surrogates and values past U+10FFFF included).
struct Character {
  char32_t code_point = 0;
  std::size_t length = 0;
};

Character decodeFirst(std::string_view text) {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t value, minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return {};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool isAllWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const Character c = decodeFirst(text);
    if (c.length == 0 || !isWhiteSpace(c.code_point)) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

bool startsWithWhiteSpace(std::string_view text) {
  const Character c = decodeFirst(text);
  return c.length != 0 && isWhiteSpace(c.code_point);
}

// Every white-space character is at most 3 bytes long, and no valid
// character ends with the bytes of a shorter one.
bool endsWithWhiteSpace(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const Character c = decodeFirst(text.substr(text.size() - length));
    if (c.length == length && isWhiteSpace(c.code_point)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace certupload;
  const std::string_view text = fuzz::asText(data, size);
  const std::string_view trimmed = trimWhitespace(text);
  const auto shown = [&] {
    return "text \"" + fuzz::printable(text) + "\" trimmed to \"" + fuzz::printable(trimmed) + "\"";
  };

  if (trimmed.empty()) {
    FUZZ_CHECK(isAllWhiteSpace(text), shown());
    return 0;
  }
  FUZZ_CHECK(
      trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(),
      shown());
  const std::size_t head = trimmed.data() - text.data();
  FUZZ_CHECK(isAllWhiteSpace(text.substr(0, head)), shown());
  FUZZ_CHECK(isAllWhiteSpace(text.substr(head + trimmed.size())), shown());
  FUZZ_CHECK(!startsWithWhiteSpace(trimmed), shown());
  FUZZ_CHECK(!endsWithWhiteSpace(trimmed), shown());
  return 0;
}
