// The run report: every line the tool writes, its stream, and the writer.
#ifndef CERT_UPLOAD_RUN_REPORT_H_
#define CERT_UPLOAD_RUN_REPORT_H_

#include <initializer_list>
#include <string>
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

// Fills the placeholders of `format` in order with `values`, inserted byte for
// byte, and appends a line feed. A placeholder without a value stays empty.
std::string formatReportLine(std::string_view format,
                             std::initializer_list<std::string_view> values);

// Writes the formatted line to its stream with as few write calls as the
// kernel allows (one, for any line a pipe takes whole), so the two streams keep
// their relative order. A failed write is ignored: the run goes on.
void writeReportLine(const ReportLine& line, std::initializer_list<std::string_view> values = {});

// `text` without the Unicode white space (the White_Space property: ASCII
// space, tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. Bytes that are not valid
// UTF-8 are not white space.
std::string_view trimWhitespace(std::string_view text);

}  // namespace certupload

#endif  // CERT_UPLOAD_RUN_REPORT_H_
