#include "run_report.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

namespace certupload {

ReportLinePieces splitReportLine(std::string_view format,
                                 std::initializer_list<std::string_view> values) {
  ReportLinePieces line;
  auto add = [&line](std::string_view piece) {
    if (!piece.empty()) line.pieces[line.count++] = piece;
  };
  const std::string_view* next = values.begin();
  std::size_t placeholders = 0;
  std::size_t literal = 0;  // where the text since the last placeholder starts
  // From one "%" to the next, found by the library's search.
  for (std::size_t i = format.find('%');
       i != std::string_view::npos && i + 1 < format.size() && placeholders < line.kMaxPlaceholders;
       i = format.find('%', i + 1)) {
    const char verb = format[i + 1];
    if (verb != 's' && verb != 'd' && verb != 'v') continue;
    add(format.substr(literal, i - literal));
    if (next != values.end()) add(*next++);
    ++placeholders;
    literal = i + 2;
    ++i;
  }
  add(format.substr(literal));
  add("\n");
  return line;
}

void writeReportLine(const ReportLine& line, std::initializer_list<std::string_view> values) {
  const ReportLinePieces split = splitReportLine(line.format, values);
  std::array<iovec, std::tuple_size_v<decltype(split.pieces)>> pieces;
  std::size_t count = 0;
  // A line that fits in `joined` is copied there and written from one piece:
  // a plain write costs the kernel less than a gather write. A longer one (a
  // refusal's body) is written from its pieces, so that it needs no copy.
  std::array<char, 512> joined;
  std::size_t size = 0;
  for (std::size_t i = 0; i < split.count; ++i) size += split.pieces[i].size();
  if (size <= joined.size()) {
    char* out = joined.data();
    for (std::size_t i = 0; i < split.count; ++i)
      out = std::copy(split.pieces[i].begin(), split.pieces[i].end(), out);
    pieces[count++] = {joined.data(), size};
  } else {
    for (std::size_t i = 0; i < split.count; ++i)
      pieces[count++] = {const_cast<char*>(split.pieces[i].data()), split.pieces[i].size()};
  }

  const int fd = line.stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  std::size_t first = 0;  // the first piece with bytes still to write
  while (first < count) {
    const ssize_t n =
        count - first == 1
            ? ::write(fd, pieces[first].iov_base, pieces[first].iov_len)
            : ::writev(fd, pieces.data() + first, static_cast<int>(count - first));
    if (n < 0 && errno == EINTR) continue;
    // A stream inherited in non-blocking mode is full for now, not failed:
    // the line waits for room, as it would on a blocking one.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) return;  // a closed or broken stream loses the line, not the run
    // The kernel took part of the line: the rest starts inside some piece.
    for (auto written = static_cast<std::size_t>(n); written > 0;) {
      iovec& piece = pieces[first];
      const std::size_t taken = written < piece.iov_len ? written : piece.iov_len;
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      written -= taken;
      if (piece.iov_len == 0) ++first;
    }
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
