// The entry point: start-up, the operands, the login phase and the hand-over
// to the domain phase, and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "certificate_upload.h"
#include "run_report.h"
#include "service_client.h"

namespace certupload {
namespace {

// Used in the usage line when the process was started without even argument 0.
constexpr std::string_view kProgramName = "cert-upload";
// Argument 0, the user name, the password and at least one domain.
constexpr int kMinArguments = 4;

// A descriptor 0, 1 or 2 that is closed at start would be handed to the first
// socket the tool opens, and report lines written to "standard output" would
// go into the service connection. Each closed one is parked on /dev/null
// (open returns the lowest free descriptor, so going upwards fills each gap).
bool ensureStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

// Names the descriptor to read the password from instead of the password
// operand, so that the password need never be on a command line.
constexpr const char* kPasswordDescriptorVariable = "CERT_UPLOAD_PASSWORD_FD";

enum class PasswordSource { kOperand, kDescriptor, kBadDescriptor, kTooLong };

// The number that `text` spells in decimal digits alone (no sign, no space),
// or -1 when it spells none or one beyond any descriptor.
int parseDescriptorNumber(std::string_view text) {
  if (text.empty()) return -1;
  int number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    const int digit = c - '0';
    if (number > (INT_MAX - digit) / 10) return -1;
    number = number * 10 + digit;
  }
  return number;
}

// The longest password a descriptor may give, line feed not counted: any
// real one fits many times over, and a descriptor that never ends its line
// (/dev/zero, a large file) cannot grow the process without bound.
constexpr std::size_t kMaxDescriptorPassword = 64 * 1024;
static_assert(kMaxDescriptorPassword == 65536 &&
                  kDescriptorPasswordTooLong.format.ends_with(" 65536 bytes"),
              "the usage line names the bound");

enum class LineRead { kRead, kTooLong, kFailed };

// One read(2) from `fd`, continued when a signal interrupts it or when a
// descriptor inherited in non-blocking mode has nothing yet.
ssize_t readSome(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

// Sets `line` to the bytes from `fd` up to its first line feed or its end,
// and consumes nothing past that line feed: whoever shares the descriptor
// (a pipe, an open file) reads on from the next line. A regular file is
// read in blocks and its offset set back to just after the line feed; any
// other descriptor is read a byte at a time, as nothing read there can be
// put back. A writer that keeps its end open after the line feed is not
// waited for. kTooLong, with no more than one byte past the bound read,
// when the line is longer than kMaxDescriptorPassword.
LineRead readFirstLine(int fd, std::string& line) {
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  char buffer[4096];
  const std::size_t block = regular ? sizeof buffer : 1;
  for (;;) {
    const std::size_t room = kMaxDescriptorPassword + 1 - line.size();
    const ssize_t n = readSome(fd, buffer, std::min(block, room));
    if (n < 0) return LineRead::kFailed;
    if (n == 0) return LineRead::kRead;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    const std::size_t end = got.find('\n');
    line.append(got.substr(0, end));
    if (end != std::string_view::npos) {
      const auto past_line = static_cast<off_t>(got.size() - end - 1);
      if (past_line > 0 && ::lseek(fd, -past_line, SEEK_CUR) == -1) return LineRead::kFailed;
      return line.size() > kMaxDescriptorPassword ? LineRead::kTooLong : LineRead::kRead;
    }
    if (line.size() > kMaxDescriptorPassword) return LineRead::kTooLong;
  }
}

// With kPasswordDescriptorVariable unset, kOperand: the password is the
// operand. Otherwise the password is the first line of the descriptor it
// names, which is closed after; kBadDescriptor when the value is no plain
// decimal number or the descriptor is not open or cannot be read, and
// kTooLong when the line is longer than kMaxDescriptorPassword.
PasswordSource readPasswordDescriptor(std::string& password) {
  const char* value = std::getenv(kPasswordDescriptorVariable);
  if (value == nullptr) return PasswordSource::kOperand;
  const int fd = parseDescriptorNumber(value);
  if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) return PasswordSource::kBadDescriptor;
  const LineRead read = readFirstLine(fd, password);
  ::close(fd);
  if (read == LineRead::kTooLong) return PasswordSource::kTooLong;
  return read == LineRead::kRead ? PasswordSource::kDescriptor : PasswordSource::kBadDescriptor;
}

// The password stays readable in the process's argument memory, which
// /proc/PID/cmdline and ps show to every user, until it is overwritten.
void hideFromProcessList(char* argument) { std::memset(argument, 0, std::strlen(argument)); }

}  // namespace

// Creates the service client, fetches a token and logs in, writing the lines of
// this phase. Gives the logged-in client, or none after a failure whose line
// has been written: the run then ends with status 1. A step that runs out of
// memory fails as one that got no answer, with the error text kOutOfMemory.
std::optional<ServiceClient> runLoginPhase(std::string_view username, std::string_view password) {
  ServiceClient client;

  std::variant<TokenResult, TransportFailure> fetched;
  try {
    fetched = fetchToken(client);
  } catch (const std::exception&) {
    writeReportLine(kLoginPageFailed, {kOutOfMemory});
    return std::nullopt;
  }
  if (auto* failure = std::get_if<TransportFailure>(&fetched)) {
    writeReportLine(kLoginPageFailed, {failure->error});
    return std::nullopt;
  }
  const TokenResult& token = std::get<TokenResult>(fetched);
  if (!token) {
    writeReportLine(kNoLoginToken);
    return std::nullopt;
  }

  std::variant<LoginVerdict, TransportFailure> judged;
  try {
    judged = logIn(client, username, password, *token);
  } catch (const std::exception&) {
    writeReportLine(kLoginRequestFailed, {kOutOfMemory});
    return std::nullopt;
  }
  if (auto* failure = std::get_if<TransportFailure>(&judged)) {
    writeReportLine(kLoginRequestFailed, {failure->error});
    return std::nullopt;
  }
  const LoginVerdict& verdict = std::get<LoginVerdict>(judged);
  if (!verdict.accepted) {
    writeReportLine(kLoginRejected, {std::to_string(verdict.status), trimWhitespace(verdict.body)});
    return std::nullopt;
  }

  writeReportLine(kLoggedIn, {username});
  return client;
}

}  // namespace certupload

namespace {

int runCertUpload(int argc, char** argv) {
  using namespace certupload;
  // Before the standard streams are mended: a password descriptor 0, 1 or 2
  // that is closed must be found closed, not read as /dev/null. Once read and
  // closed, its number is parked on /dev/null like any closed stream. A run
  // with too few operands reads no password: a writer that keeps the
  // descriptor open would hold back its usage line.
  std::string password;
  const PasswordSource source =
      argc < kMinArguments ? PasswordSource::kOperand : readPasswordDescriptor(password);
  if (!ensureStandardStreams()) return 1;
  // A report reader that has gone away, or a report file at its size limit
  // (RLIMIT_FSIZE), must not end the run: the write fails with EPIPE or
  // EFBIG instead, and the line is dropped.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  if (argc < kMinArguments) {
    writeReportLine(kUsage, {argc > 0 ? std::string_view(argv[0]) : kProgramName});
    return 1;
  }
  if (source == PasswordSource::kBadDescriptor) {
    writeReportLine(kBadPasswordDescriptor);
    return 1;
  }
  if (source == PasswordSource::kTooLong) {
    writeReportLine(kDescriptorPasswordTooLong);
    return 1;
  }
  if (source == PasswordSource::kOperand) {
    password = argv[2];
    hideFromProcessList(argv[2]);
  }
  const std::vector<std::string_view> domains(argv + 3, argv + argc);

  std::optional<ServiceClient> client = runLoginPhase(argv[1], password);
  if (!client) return 1;
  return runDomainPhase(*client, domains) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Only running out of memory throws; the run then ends as failed, rather
  // than by an abort.
  try {
    return runCertUpload(argc, argv);
  } catch (const std::exception&) {
    return 1;
  }
}
