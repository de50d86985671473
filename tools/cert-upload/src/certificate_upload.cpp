#include "certificate_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "run_report.h"

namespace certupload {
namespace {

// The bytes of a certificate file, read whole. The buffer is not zero-filled
// before the file is read into it: for a regular file it is made at the size
// the file's status gives, and one byte more, so that a file that has grown
// since fills it and is read on. It starts on a page boundary, as the page
// cache's pages do: on some CPUs (AMD EPYC among them) the kernel's copy of a
// read runs about four times slower when the destination lies 8 or 16 bytes
// past the source's place in a page, as it does in a large buffer from
// malloc, 16 bytes past the start of its pages.
class FileContent {
 public:
  FileContent() = default;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;
  // The buffer of an ordinary file is kept for the next domain's, so that
  // each file does not cost an allocation and its release.
  ~FileContent() {
    if (capacity_ <= kKeptRoom) spare() = {std::move(data_), capacity_};
  }

  // Reads the whole of `file`. A read may return less than it was asked for
  // before the end (at most 2,147,479,552 bytes on Linux, and less from
  // /proc, FUSE and network file systems), so the end is a read that returns
  // 0, or, for a regular file, a read that brings what was read to exactly
  // the size its status gave: it was asked for one byte more, so the file
  // ended there, and a further read would only return 0. False on any
  // failure, a file that could not be opened or is a directory included.
  bool read(const CertificateFile& file) {
    const int fd = file.descriptor();
    if (fd < 0) return false;
    struct stat status {};
    const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    const std::size_t expected = sized ? static_cast<std::size_t>(status.st_size) : 0;
    reserve(sized ? expected + 1 : kFirstRoom);

    for (;;) {
      if (size_ == capacity_) reserve(capacity_ * 2);
      const ssize_t n = ::read(fd, data_.get() + size_, capacity_ - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      size_ += static_cast<std::size_t>(n);
      if (sized && size_ == expected) return true;
    }
  }

  std::string_view bytes() const { return {data_.get(), size_}; }

 private:
  // For files whose status gives no size: those of /proc, pipes, devices.
  static constexpr std::size_t kFirstRoom = 64 * 1024;
  // The largest buffer kept from one domain to the next, and the least one
  // made, so that the files of a run, of a few KiB each, share one.
  static constexpr std::size_t kKeptRoom = 64 * 1024;
  static constexpr std::size_t kLeastRoom = 16 * 1024;

  static constexpr std::align_val_t kAlignment{4096};
  struct AlignedDelete {
    void operator()(char* data) const { ::operator delete[](data, kAlignment); }
  };
  using Buffer = std::unique_ptr<char[], AlignedDelete>;

  struct Spare {
    Buffer data;
    std::size_t capacity = 0;
  };
  static Spare& spare() {
    static Spare kept;
    return kept;
  }

  // Room for `capacity` bytes or more, keeping those read so far. Throws
  // std::bad_alloc when there is no memory for it.
  void reserve(std::size_t capacity) {
    if (size_ == 0 && spare().capacity >= capacity) {
      data_ = std::move(spare().data);
      capacity_ = std::exchange(spare().capacity, 0);
      return;
    }
    capacity = std::max(capacity, kLeastRoom);
    Buffer larger(static_cast<char*>(::operator new[](capacity, kAlignment)));
    if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }

  Buffer data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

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

CertificateFile::~CertificateFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

CertificateDirectory::CertificateDirectory(std::string_view path)
    : path_(path), descriptor_(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (descriptor_ < 0) descriptor_ = AT_FDCWD;
}

CertificateDirectory::~CertificateDirectory() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<CertificateFile> CertificateDirectory::find(std::string_view domain) const {
  if (climbsOut(domain)) return std::nullopt;
  std::string path;
  path.reserve(path_.size() + 1 + domain.size() + kFirstChoiceSuffix.size());
  path.append(path_).append("/").append(domain);
  const std::size_t stem = path.size();
  path.append(kFirstChoiceSuffix);
  // The name inside the open directory: the path after it and its slashes,
  // which is where the whole path leads too.
  std::size_t inside = 0;
  if (descriptor_ != AT_FDCWD) {
    inside = path_.size();
    while (path[inside] == '/') ++inside;
  }

  // Only a first choice that does not exist gives way: one that exists but
  // cannot be opened, or whose status cannot be had for another reason, is the
  // file to read, and its failure skips the domain.
  int fd = ::openat(descriptor_, path.c_str() + inside, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    path.resize(stem);
    path.append(kSecondChoiceSuffix);
    fd = ::openat(descriptor_, path.c_str() + inside, O_RDONLY | O_CLOEXEC);
  }
  return CertificateFile(std::move(path), fd);
}

std::optional<CertificateFile> findCertificateFileIn(std::string_view directory,
                                                     std::string_view domain) {
  return CertificateDirectory(directory).find(domain);
}

std::optional<CertificateFile> findCertificateFile(std::string_view domain) {
  static const CertificateDirectory directory(kCertificateDirectory);
  return directory.find(domain);
}

std::string uploadTarget(std::string_view domain) {
  std::string target;
  writeUploadTarget(target, domain);
  return target;
}

void writeUploadTarget(std::string& out, std::string_view domain) {
  out.clear();
  out.reserve(kUploadTargetPrefix.size() + domain.size());
  out.append(kUploadTargetPrefix);
  appendTargetBytes(out, domain);
}

Response uploadCertificate(ServiceClient& client, std::string_view domain, std::string_view token,
                           std::string_view content) {
  // Made in a buffer kept from one upload to the next: the run's one thread
  // makes one upload at a time.
  static std::string target;
  writeUploadTarget(target, domain);
  const HeaderField fields[] = {{kContentTypeHeader, kCertificateContentType},
                                {kCsrfTokenHeader, token}};
  return client.send(Request{Method::kPost, target, fields, content});
}

DomainOutcome DomainOutcome::outOfMemory(Kind kind) {
  DomainOutcome outcome(kind);
  outcome.out_of_memory = true;
  return outcome;
}

std::string_view DomainOutcome::errorText() const {
  return out_of_memory ? kOutOfMemory : std::string_view(text);
}

DomainOutcome processDomain(ServiceClient& client, std::string_view domain) {
  using Kind = DomainOutcome::Kind;
  // The outcome of the step under way, should it run out of memory: only an
  // allocation can throw here (a string beyond its maximum length included).
  Kind failing = Kind::kSkipped;
  try {
    FileContent content;
    {
      // Closed once read: the file is not held open across the requests.
      const std::optional<CertificateFile> file = findCertificateFile(domain);
      if (!file || !content.read(*file)) return {Kind::kSkipped};
    }

    failing = Kind::kTokenFetchFailed;
    auto fetched = fetchToken(client);
    if (auto* failure = std::get_if<TransportFailure>(&fetched))
      return {Kind::kTokenFetchFailed, 0, std::move(failure->error)};
    const TokenResult& token = std::get<TokenResult>(fetched);
    if (!token) return {Kind::kNoToken};

    failing = Kind::kUploadFailed;
    Response response = uploadCertificate(client, domain, *token, content.bytes());
    if (auto* failure = std::get_if<TransportFailure>(&response))
      return {Kind::kUploadFailed, 0, std::move(failure->error)};
    Answer& answer = std::get<Answer>(response);
    if (answer.status == 200) return {Kind::kUploaded};
    return {Kind::kRefused, answer.status, std::move(answer.body)};
  } catch (const std::exception&) {
    return DomainOutcome::outOfMemory(failing);
  }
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
        writeReportLine(kTokenFetchFailed, {domain, outcome.errorText()});
        break;
      case Kind::kNoToken:
        writeReportLine(kNoUploadToken, {domain});
        break;
      case Kind::kUploadFailed:
        writeReportLine(kUploadFailed, {domain, outcome.errorText()});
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
