#include "certificate_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "run_report.h"

namespace certupload {
namespace {

// Reads the whole file at `path` into `content`. False on any failure,
// including a path that is a directory.
bool readWholeFile(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Room for the whole file and one byte more, so that a file of the size
  // stat gives is read into its final buffer, and a read that stops short of
  // the room shows the end of a regular file without another read.
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  content.resize(regular && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1
                                               : 65536);

  std::size_t size = 0;
  bool ok = true;
  for (;;) {
    if (size == content.size()) content.resize(content.size() * 2);
    const std::size_t room = content.size() - size;
    const ssize_t n = ::read(fd, content.data() + size, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (regular && static_cast<std::size_t>(n) < room) break;
  }
  ::close(fd);
  content.resize(size);
  return ok;
}

// Whether `domain` holds a ".." path component, which would lead out of the
// certificate directory.
bool climbsOut(std::string_view domain) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = domain.find('/', start);
    if (domain.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> findCertificateFileIn(std::string_view directory,
                                                 std::string_view domain) {
  if (climbsOut(domain)) return std::nullopt;
  std::string path;
  path.reserve(directory.size() + 1 + domain.size() + kFirstChoiceSuffix.size());
  path.append(directory).append("/").append(domain);
  const std::size_t stem = path.size();
  path.append(kFirstChoiceSuffix);

  struct stat status {};
  // Only a first choice that does not exist gives way: one that exists but
  // cannot be read, or whose status cannot be had for another reason, is the
  // file to read, and its failure skips the domain.
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
    path.resize(stem);
    path.append(kSecondChoiceSuffix);
  }
  return path;
}

std::optional<std::string> findCertificateFile(std::string_view domain) {
  return findCertificateFileIn(kCertificateDirectory, domain);
}

std::string uploadTarget(std::string_view domain) {
  return std::string(kUploadTargetPrefix) + encodeTargetBytes(domain);
}

Response uploadCertificate(ServiceClient& client, std::string_view domain, std::string_view token,
                           std::string_view content) {
  const std::string target = uploadTarget(domain);
  return client.send(Request{
      Method::kPost,
      target,
      {{kContentTypeHeader, kCertificateContentType}, {kCsrfTokenHeader, token}},
      content,
  });
}

DomainOutcome processDomain(ServiceClient& client, std::string_view domain) {
  using Kind = DomainOutcome::Kind;
  const std::optional<std::string> path = findCertificateFile(domain);
  std::string content;
  try {
    if (!path || !readWholeFile(*path, content)) return {Kind::kSkipped};
  } catch (const std::bad_alloc&) {
    return {Kind::kSkipped};  // a file larger than memory cannot be read whole
  }

  auto fetched = fetchToken(client);
  if (auto* failure = std::get_if<TransportFailure>(&fetched))
    return {Kind::kTokenFetchFailed, 0, std::move(failure->error)};
  const TokenResult& token = std::get<TokenResult>(fetched);
  if (!token) return {Kind::kNoToken};

  Response response = uploadCertificate(client, domain, *token, content);
  if (auto* failure = std::get_if<TransportFailure>(&response))
    return {Kind::kUploadFailed, 0, std::move(failure->error)};
  Answer& answer = std::get<Answer>(response);
  if (answer.status == 200) return {Kind::kUploaded};
  return {Kind::kRefused, answer.status, std::move(answer.body)};
}

bool runDomainPhase(ServiceClient& client, std::span<const std::string_view> domains) {
  using Kind = DomainOutcome::Kind;
  bool upload_flag = true;
  for (std::string_view domain : domains) {
    const DomainOutcome outcome = processDomain(client, domain);
    switch (outcome.kind) {
      case Kind::kSkipped:
        writeReportLine(kNoCertFile, {domain});
        break;
      case Kind::kTokenFetchFailed:
        writeReportLine(kTokenFetchFailed, {domain, outcome.text});
        break;
      case Kind::kNoToken:
        writeReportLine(kNoUploadToken, {domain});
        break;
      case Kind::kUploadFailed:
        writeReportLine(kUploadFailed, {domain, outcome.text});
        upload_flag = false;
        break;
      case Kind::kUploaded:
        writeReportLine(kUploaded, {domain});
        break;
      case Kind::kRefused:
        writeReportLine(kUploadRefused,
                        {domain, std::to_string(outcome.status), trimWhitespace(outcome.text)});
        upload_flag = false;
        break;
    }
  }
  return upload_flag;
}

}  // namespace certupload
