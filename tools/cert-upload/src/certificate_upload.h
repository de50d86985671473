// The domain phase: for each domain, its certificate file, a fresh token and
// the upload call, and the domain's report line.
#ifndef CERT_UPLOAD_CERTIFICATE_UPLOAD_H_
#define CERT_UPLOAD_CERTIFICATE_UPLOAD_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "service_client.h"

namespace certupload {

inline constexpr std::string_view kCertificateDirectory =
    "/opt/quorvane/config/webadmin/conf/certs";
inline constexpr std::string_view kFirstChoiceSuffix = ".pem";
inline constexpr std::string_view kSecondChoiceSuffix = ".crt";
inline constexpr std::string_view kUploadTargetPrefix = "/api/cert/upload?ktype=pub&domain=";
inline constexpr std::string_view kCertificateContentType = "application/x-pem-file";

struct DomainOutcome {
  enum class Kind { kSkipped, kTokenFetchFailed, kNoToken, kUploadFailed, kUploaded, kRefused };
  DomainOutcome(Kind kind, int status = 0, std::string text = {})
      : kind(kind), status(status), text(std::move(text)) {}

  // The outcome of a step that ran out of memory, of the step's `kind`. It is
  // made without allocating.
  static DomainOutcome outOfMemory(Kind kind);

  // kTokenFetchFailed, kUploadFailed: the error text of the line.
  std::string_view errorText() const;

  Kind kind;
  int status = 0;    // kRefused: the answer's status code
  std::string text;  // kTokenFetchFailed, kUploadFailed: the error text; kRefused: the body
  bool out_of_memory = false;  // the step ran out of memory; `text` is empty
};

// Handles every domain in order, writes each one's report line, and gives the
// upload flag: false once an upload got no answer or was refused.
bool runDomainPhase(ServiceClient& client, std::span<const std::string_view> domains);

// The outcome of one domain: file, token fetch and upload. A step that runs
// out of memory ends the domain with that step's outcome: skipped while the
// file is chosen and read, token fetch failed or upload failed after that.
DomainOutcome processDomain(ServiceClient& client, std::string_view domain);

// The certificate file chosen for a domain: its path, and the descriptor it is
// open on for reading, or -1 when opening it failed (which skips the domain).
// The descriptor is closed with the object.
class CertificateFile {
 public:
  CertificateFile(std::string path, int descriptor)
      : path_(std::move(path)), descriptor_(descriptor) {}
  ~CertificateFile();
  CertificateFile(CertificateFile&& other) noexcept
      : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}
  CertificateFile& operator=(CertificateFile&&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return descriptor_; }

 private:
  std::string path_;
  int descriptor_;
};

// A directory that certificate files are chosen in. It is opened once, so
// that each choice looks up only the file's own name in it instead of the
// directory's whole path again; where it cannot be opened, each choice looks
// up the whole path and meets the same error there.
class CertificateDirectory {
 public:
  explicit CertificateDirectory(std::string_view path);
  ~CertificateDirectory();
  CertificateDirectory(const CertificateDirectory&) = delete;
  CertificateDirectory& operator=(const CertificateDirectory&) = delete;

  // The file to read for `domain` here, opened: the first choice D.pem,
  // unless no such file or directory exists (a link to nothing included),
  // then the second choice D.crt. A first choice that exists but cannot be
  // opened (no permission, a path component that is no directory) stays the
  // choice. The choice is made by opening: the open fails with "no such file
  // or directory" exactly where asking for the status would, and nothing can
  // change between the choice and the open. None when the domain names a
  // path outside the directory (a ".." component).
  std::optional<CertificateFile> find(std::string_view domain) const;

 private:
  std::string path_;
  int descriptor_;  // open for lookups only, or AT_FDCWD
};

// The choice in the certificate directory, which is opened on the first call
// and stays open for the run.
std::optional<CertificateFile> findCertificateFile(std::string_view domain);

// The same choice in any `directory`.
std::optional<CertificateFile> findCertificateFileIn(std::string_view directory,
                                                     std::string_view domain);

// The request target of the upload call for `domain`. The domain is appended
// as it is, except for the bytes a request target cannot carry (controls,
// space, bytes above 0x7E, and "#"), which are percent-encoded.
std::string uploadTarget(std::string_view domain);
// The same, written into `out` (whose earlier content it replaces).
void writeUploadTarget(std::string& out, std::string_view domain);

// Posts `content` as `domain`'s certificate with `token`.
Response uploadCertificate(ServiceClient& client, std::string_view domain, std::string_view token,
                           std::string_view content);

}  // namespace certupload

#endif  // CERT_UPLOAD_CERTIFICATE_UPLOAD_H_
