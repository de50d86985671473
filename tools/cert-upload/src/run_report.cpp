#include "run_report.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace certupload {

std::string formatReportLine(std::string_view format,
                             std::initializer_list<std::string_view> values) {
  std::size_t size = format.size() + 1;
  for (std::string_view value : values) size += value.size();
  std::string line;
  line.reserve(size);

  const std::string_view* next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      const char verb = format[i + 1];
      if (verb == 's' || verb == 'd' || verb == 'v') {
        if (next != values.end()) line.append(*next++);
        ++i;
        continue;
      }
    }
    line.push_back(c);
  }
  line.push_back('\n');
  return line;
}

void writeReportLine(const ReportLine& line, std::initializer_list<std::string_view> values) {
  const std::string text = formatReportLine(line.format, values);
  const int fd = line.stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A stream inherited in non-blocking mode is full for now, not failed:
    // the line waits for room, as it would on a blocking one.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) return;  // a closed or broken stream loses the line, not the run
    written += static_cast<std::size_t>(n);
  }
}

namespace {

// The UTF-8 encodings of the non-ASCII code points with the White_Space
// property.
constexpr std::array<std::string_view, 19> kMultiByteSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character that `text` starts (or, with
// `at_end`, ends) with, or 0. A multi-byte match is always a whole character:
// none of these sequences can be the tail of a longer valid one.
std::size_t spaceLength(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (isAsciiSpace(at_end ? text.back() : text.front())) return 1;
  auto matches = [&](std::string_view space) {
    return at_end ? text.ends_with(space) : text.starts_with(space);
  };
  for (std::string_view space : kMultiByteSpaces)
    if (matches(space)) return space.size();
  return 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
  while (std::size_t n = spaceLength(text, false)) text.remove_prefix(n);
  while (std::size_t n = spaceLength(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace certupload
