#include "run_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace certupload {
namespace {

// The line the writer's pieces make, as one string.
std::string joinedLine(std::string_view format, std::initializer_list<std::string_view> values) {
  const ReportLinePieces line = splitReportLine(format, values);
  std::string text;
  for (std::size_t i = 0; i < line.count; ++i) text.append(line.pieces[i]);
  return text;
}

TEST(ReportLine, FillsPlaceholdersInOrderByteForByte) {
  struct Case {
    std::string_view format;
    std::initializer_list<std::string_view> values;
    std::string expected;
  };
  const Case cases[] = {
      {kUploadRefused.format,
       {"a.example", "500", "line one\nline two"},
       "FAIL: a.example (status=500): line one\nline two\n"},
      {kLoginPageFailed.format,
       {"connect to 127.0.0.1:8000: Connection refused"},
       "FAIL: fetching login page: connect to 127.0.0.1:8000: Connection refused\n"},
      {kNoLoginToken.format, {}, "FAIL: could not extract CSRF token\n"},
      // A value is inserted as it is, even when it looks like a placeholder.
      {kLoggedIn.format, {"%s%d%v 100%"}, "OK: Logged in as %s%d%v 100%\n"},
      {kNoCertFile.format,
       {std::string_view("a\0b", 3)},
       std::string("SKIP: a\0b (no cert file)\n", 25)},
      {kUsage.format,
       {"./cert-upload"},
       "Usage: ./cert-upload <username> <password> <domain> [domain...]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinedLine(c.format, c.values), c.expected);
}

// The writer's pieces borrow the format and the values: a line that carries a
// large body is written from the body where it lies.
TEST(SplitReportLine, GivesTheFormatsPartsAndTheValuesWithoutCopying) {
  struct Case {
    std::string_view format;
    std::initializer_list<std::string_view> values;
    std::vector<std::string_view> expected;
  };
  const Case cases[] = {
      {kUploadRefused.format,
       {"a", "500", "body"},
       {"FAIL: ", "a", " (status=", "500", "): ", "body", "\n"}},
      {kNoLoginToken.format, {}, {"FAIL: could not extract CSRF token", "\n"}},
      // Empty values and empty literals between placeholders are left out.
      {"%s%d", {"", "x"}, {"x", "\n"}},
      {"%s and %s", {"one"}, {"one", " and ", "\n"}},
      {"100%", {"x"}, {"100%", "\n"}},
      {"%x%%s", {"v"}, {"%x%", "v", "\n"}},
      // From the fifth placeholder on, the format is written as it stands.
      {"%s%s%s%s-%s-%s", {"1", "2", "3", "4", "5"}, {"1", "2", "3", "4", "-%s-%s", "\n"}},
  };
  for (const Case& c : cases) {
    const ReportLinePieces line = splitReportLine(c.format, c.values);
    EXPECT_EQ(std::vector<std::string_view>(line.pieces.begin(), line.pieces.begin() + line.count),
              c.expected)
        << c.format;
  }
  const std::string body(1 << 20, 'b');
  const ReportLinePieces line = splitReportLine(kUploadRefused.format, {"a", "500", body});
  ASSERT_EQ(line.count, 7u);
  EXPECT_EQ(line.pieces[5].data(), body.data());
}

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\n message", "message"},
      {" \t\n\v\f\rinner  space\r\n", "inner  space"},
      {"", ""},
      {" \t\n", ""},
      {"\xC2\xA0no-break\xC2\xA0", "no-break"},                // U+00A0
      {"\xC2\x85next line\xC2\x85", "next line"},              // U+0085
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},  // U+3000
      {"\xE2\x80\xA8"
       "x"
       "\xE2\x80\xA9",
       "x"},  // U+2028, U+2029
      {"\xE2\x80\x80\xE2\x80\x8A"
       "x"
       "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80",
       "x"},
      // Not white space: U+200B ZERO WIDTH SPACE, U+FEFF, U+001C.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"\x1Cx\x1C", "\x1Cx\x1C"},
      // U+180E MONGOLIAN VOWEL SEPARATOR was white space in older tables only.
      {"\xE1\xA0\x8Ex\xE1\xA0\x8E", "\xE1\xA0\x8Ex\xE1\xA0\x8E"},
      // Invalid UTF-8 is no white space, and stops the trimming there.
      {"\xA0x\xA0", "\xA0x\xA0"},
      {" \xC2 x \xE2\x80", "\xC2 x \xE2\x80"},
      {"\xFF\xC2\xA0", "\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimWhitespace(c.input), c.expected) << c.input;
}

// A report stream inherited in non-blocking mode and full at the moment: the
// line waits for room instead of being lost.
TEST(WriteReportLine, WaitsForRoomOnAFullNonBlockingStream) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(pipe_fds[1], filler.data(), filler.size())) > 0;) filled += n;
  ASSERT_EQ(errno, EAGAIN);

  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
  std::string drained;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char chunk[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) drained.append(chunk, n);
  });
  writeReportLine(kUploaded, {"example.com"});
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);

  const std::string line = "OK: example.com cert uploaded\n";
  ASSERT_EQ(drained.size(), filled + line.size());
  EXPECT_EQ(drained.substr(filled), line);
}

// A line larger than a pipe holds goes out in several writes, each going on
// where the kernel stopped, inside a piece or between two.
TEST(WriteReportLine, WritesALineLargerThanThePipeWhole) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
  std::string drained;
  std::thread reader([&] {
    char chunk[4000];  // no multiple of a page: the writer stops at odd places
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) drained.append(chunk, n);
  });
  std::string body(3 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  writeReportLine(kUploadRefused, {"example.com", "500", body});
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_fds[1]);
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_TRUE(drained == "FAIL: example.com (status=500): " + body + "\n");
}

// A line short enough to be copied into one piece, and one just too long, in
// each the same bytes as the pieces make.
TEST(WriteReportLine, WritesLinesAtTheEdgeOfTheCopiedSizeByteForByte) {
  const std::string head = "FAIL: example.com (status=500): ";
  for (const std::size_t size : {std::size_t{1}, std::size_t{511}, std::size_t{512},
                                 std::size_t{513}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    std::string body(size > head.size() + 1 ? size - head.size() - 1 : 0, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
    writeReportLine(kUploadRefused, {"example.com", "500", body});
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(pipe_fds[1]);
    std::string drained;
    char chunk[8192];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) drained.append(chunk, n);
    ::close(pipe_fds[0]);
    EXPECT_EQ(drained, joinedLine(kUploadRefused.format, {"example.com", "500", body}));
    EXPECT_EQ(drained.size(), std::max(size, head.size() + 1));
  }
}

}  // namespace
}  // namespace certupload
