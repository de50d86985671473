// Domains are any bytes an operand can hold (no NUL). In a scratch
// certificate directory, the chosen file must be the directory, "/", the
// domain and ".pem" or ".crt"; ".crt" only when the ".pem" file does not
// exist; and no ".." component may lead out of the directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "certificate_upload.h"
#include "fuzz_support.h"

namespace {

namespace fuzz = certupload::fuzz;

// A certificate directory with each kind of entry the choice meets: files of
// either suffix or both, a subdirectory, a directory named like a file, and
// links that lead nowhere or in a circle; and a file beside it that a ".."
// would reach.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cert-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    certs_ = root_ / "certs";
    std::filesystem::create_directories(certs_ / "sub");
    std::filesystem::create_directories(certs_ / "dir.pem");
    for (const char* name : {"a.pem", "b.crt", "c.pem", "c.crt", "sub/d.pem", "..x.pem"})
      std::ofstream(certs_ / name) << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(root_ / "outside.pem") << "not a certificate of this directory\n";
    std::filesystem::create_symlink("missing.pem", certs_ / "dangling.pem");
    std::filesystem::create_symlink("loop.pem", certs_ / "loop.pem");
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& certs() const { return certs_.native(); }

 private:
  std::filesystem::path root_, certs_;
};

bool hasParentComponent(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchDirectory scratch;
  std::string_view domain = fuzz::asText(data, size);
  domain = domain.substr(0, domain.find('\0'));  // an operand ends at its first NUL

  const std::optional<certupload::CertificateFile> file =
      certupload::findCertificateFileIn(scratch.certs(), domain);
  const std::optional<std::string> path =
      file ? std::optional<std::string>(file->path()) : std::nullopt;
  const auto shown = [&] {
    return "domain \"" + fuzz::printable(domain) + "\" gave " +
           (path ? "\"" + fuzz::printable(*path) + "\"" : std::string("none"));
  };
  if (!path) {
    FUZZ_CHECK(hasParentComponent(domain), shown());
    return 0;
  }
  const std::string stem = scratch.certs() + "/" + std::string(domain);
  FUZZ_CHECK(*path == stem + ".pem" || *path == stem + ".crt", shown());
  FUZZ_CHECK(!hasParentComponent(path->substr(scratch.certs().size())), shown());
  struct stat status {};
  const bool pem_missing = ::stat((stem + ".pem").c_str(), &status) != 0 && errno == ENOENT;
  FUZZ_CHECK(path->ends_with(".crt") == pem_missing, shown());
  // The descriptor is open on the chosen file itself.
  if (file->descriptor() >= 0) {
    struct stat opened {};
    FUZZ_CHECK(::fstat(file->descriptor(), &opened) == 0 && ::stat(path->c_str(), &status) == 0 &&
                   opened.st_ino == status.st_ino && opened.st_dev == status.st_dev,
               shown());
  }
  return 0;
}
