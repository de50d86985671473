// The entry point: start-up, the operands, the login phase and the hand-over
// to the domain phase, and the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
  if (!ensureStandardStreams()) return 1;
  // A report reader that has gone away must not end the run: the write fails
  // with EPIPE instead, and the line is dropped.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < kMinArguments) {
    writeReportLine(kUsage, {argc > 0 ? std::string_view(argv[0]) : kProgramName});
    return 1;
  }
  const std::string password(argv[2]);
  hideFromProcessList(argv[2]);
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
