// What every fuzz target shares: a failed check that libFuzzer records as a
// crash, with the offending bytes shown readably.
#ifndef CERT_UPLOAD_FUZZ_SUPPORT_H_
#define CERT_UPLOAD_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace certupload::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `bytes` as a C string literal body: printable ASCII as is, the rest escaped.
inline std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out.append(escape);
    }
  }
  return out;
}

// An abort is what libFuzzer saves as a crash, with the input that caused it.
[[noreturn]] inline void failCheck(const char* condition, const char* file, int line,
                                   const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                                        \
  do {                                                                                       \
    if (!(condition)) ::certupload::fuzz::failCheck(#condition, __FILE__, __LINE__, detail); \
  } while (0)

// The lines of `text`, split at each line feed (which no line holds).
inline std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Whether `byte` may stand as itself in a request target.
inline bool isTargetByte(unsigned char byte) { return byte > 0x20 && byte < 0x7F && byte != '#'; }

}  // namespace certupload::fuzz

#endif  // CERT_UPLOAD_FUZZ_SUPPORT_H_
