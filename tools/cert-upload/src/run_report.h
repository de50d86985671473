// The run report: every line the tool writes, its stream, and the writer.
#ifndef CERT_UPLOAD_RUN_REPORT_H_
#define CERT_UPLOAD_RUN_REPORT_H_

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace certupload {

enum class Stream { kOut, kErr };

// One line of the report: a format whose placeholders ("%s" a text, "%d" a
// status code, "%v" an error text) are all filled with text, and its stream.
struct ReportLine {
  std::string_view format;
  Stream stream;
};

inline constexpr ReportLine kUsage{"Usage: %s <username> <password> <domain> [domain...]",
                                   Stream::kErr};
inline constexpr ReportLine kBadPasswordDescriptor{
    "Usage: CERT_UPLOAD_PASSWORD_FD must be the number of a descriptor open for reading",
    Stream::kErr};
inline constexpr ReportLine kDescriptorPasswordTooLong{
    "Usage: the password on CERT_UPLOAD_PASSWORD_FD must be at most 65536 bytes", Stream::kErr};
inline constexpr ReportLine kLoginPageFailed{"FAIL: fetching login page: %v", Stream::kErr};
inline constexpr ReportLine kNoLoginToken{"FAIL: could not extract CSRF token", Stream::kErr};
inline constexpr ReportLine kLoginRequestFailed{"FAIL: login request: %v", Stream::kErr};
inline constexpr ReportLine kLoginRejected{"FAIL: login failed (status=%d): %s", Stream::kErr};
inline constexpr ReportLine kLoggedIn{"OK: Logged in as %s", Stream::kOut};
inline constexpr ReportLine kNoCertFile{"SKIP: %s (no cert file)", Stream::kOut};
inline constexpr ReportLine kTokenFetchFailed{"WARN: %s csrf fetch failed: %v", Stream::kOut};
inline constexpr ReportLine kNoUploadToken{"WARN: %s no CSRF token", Stream::kOut};
inline constexpr ReportLine kUploadFailed{"WARN: %s upload failed: %v", Stream::kOut};
inline constexpr ReportLine kUploaded{"OK: %s cert uploaded", Stream::kOut};
inline constexpr ReportLine kUploadRefused{"FAIL: %s (status=%d): %s", Stream::kOut};

// The error text of a step that ran out of memory. It needs no memory itself,
// so the step's line can still be written.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// One report line as the pieces it is written from, in order: the parts of the
// format between its placeholders, the values in their places and the line
// feed. The pieces borrow the format and the values; nothing is copied, so a
// line that carries a large body needs no memory beyond the body itself.
struct ReportLinePieces {
  // The report's formats have at most three placeholders; from a fifth one on,
  // the rest of a format is written as it stands.
  static constexpr std::size_t kMaxPlaceholders = 4;

  std::array<std::string_view, 2 * kMaxPlaceholders + 2> pieces;
  std::size_t count = 0;
};

// Fills the placeholders of `format` in order with `values`, inserted byte for
// byte, and ends the line with a line feed. A placeholder without a value
// stays empty. Empty pieces are left out.
ReportLinePieces splitReportLine(std::string_view format,
                                 std::initializer_list<std::string_view> values);

// Writes the line to its stream with one write for any line a pipe takes
// whole (more only where the kernel takes part of it), so the two streams
// keep their relative order: a line of up to 512 bytes copied into one
// piece, a longer one gathered from its pieces. A failed write is ignored: the
// run goes on.
void writeReportLine(const ReportLine& line, std::initializer_list<std::string_view> values = {});

// `text` without the Unicode white space (the White_Space property: ASCII
// space, tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. Bytes that are not valid
// UTF-8 are not white space.
std::string_view trimWhitespace(std::string_view text);

}  // namespace certupload

#endif  // CERT_UPLOAD_RUN_REPORT_H_
