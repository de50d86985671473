#include "certificate_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace certupload {
namespace {

TEST(UploadTarget, AppendsTheDomainEncodingOnlyWhatATargetCannotCarry) {
  struct Case {
    std::string_view domain;
    std::string_view expected;
  };
  const Case cases[] = {
      {"example.com", "/api/cert/upload?ktype=pub&domain=example.com"},
      {"", "/api/cert/upload?ktype=pub&domain="},
      // Query syntax passes as it is: the service sees one more parameter.
      {"a&ktype=priv", "/api/cert/upload?ktype=pub&domain=a&ktype=priv"},
      {"sub/x?y=%41", "/api/cert/upload?ktype=pub&domain=sub/x?y=%41"},
      {"a b#c", "/api/cert/upload?ktype=pub&domain=a%20b%23c"},
      {"\x01\x1F\x7F", "/api/cert/upload?ktype=pub&domain=%01%1F%7F"},
      {"\r\nX: y", "/api/cert/upload?ktype=pub&domain=%0D%0AX:%20y"},
      {"b\xC3\xBC"
       "cher",
       "/api/cert/upload?ktype=pub&domain=b%C3%BCcher"},
      {"~!$'()*+,;=:@", "/api/cert/upload?ktype=pub&domain=~!$'()*+,;=:@"},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadTarget(c.domain), c.expected);
}

// The path findCertificateFileIn chose, if any.
std::optional<std::string> chosenPath(std::string_view directory, std::string_view domain) {
  const std::optional<CertificateFile> file = findCertificateFileIn(directory, domain);
  if (!file) return std::nullopt;
  return file->path();
}

class CertificateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cert-upload-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(CertificateFileTest, PrefersAPemThatExistsInAnyForm) {
  write("both.pem");
  write("both.crt");
  write("crt-only.crt");
  ASSERT_EQ(::symlink("missing-target", path("dangling.pem").c_str()), 0);
  write("dangling.crt");
  std::filesystem::create_directory(path("dir.pem"));
  write("plain");
  std::filesystem::create_directory(path("sub"));
  write("sub/dom.pem");

  struct Case {
    std::string domain;
    std::string expected;
  };
  const Case cases[] = {
      {"both", path("both.pem")},
      {"crt-only", path("crt-only.crt")},
      {"neither", path("neither.crt")},
      {"dangling", path("dangling.crt")},  // a link to nothing does not exist
      {"dir", path("dir.pem")},            // exists; reading it fails later
      {"plain/x", path("plain/x.pem")},    // not a directory: no fallback
      {"sub/dom", path("sub/dom.pem")},
      {"", path(".crt")},
  };
  for (const Case& c : cases) EXPECT_EQ(chosenPath(dir_, c.domain), c.expected) << c.domain;
}

// The descriptor is open on the very file whose path was chosen, or -1 where
// nothing could be opened.
TEST_F(CertificateFileTest, IsOpenOnTheFileItChose) {
  write("both.pem");
  write("both.crt");
  write("crt-only.crt");
  auto same_file = [](int fd, const std::string& path) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  };
  for (const char* domain : {"both", "crt-only"}) {
    const std::optional<CertificateFile> file = findCertificateFileIn(dir_, domain);
    ASSERT_TRUE(file) << domain;
    EXPECT_TRUE(same_file(file->descriptor(), file->path())) << domain;
  }
  const std::optional<CertificateFile> neither = findCertificateFileIn(dir_, "neither");
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->descriptor(), -1);
}

TEST_F(CertificateFileTest, RefusesADomainThatClimbsOutOfTheDirectory) {
  for (std::string_view domain : {"..", "../x", "a/../b", "a/..", "../../etc/passwd"})
    EXPECT_EQ(chosenPath(dir_, domain), std::nullopt) << domain;
  for (std::string_view domain : {"...", "..a", "a..", "a/..b", ".x"})
    EXPECT_NE(chosenPath(dir_, domain), std::nullopt) << domain;
}

// One directory object serves a whole run: files that appear after it was
// opened are found, and each choice is the one the whole path would give,
// also where the directory itself cannot be opened.
TEST_F(CertificateFileTest, ChoosesInTheOpenDirectoryAsTheWholePathWould) {
  const CertificateDirectory directory(dir_);
  write("late.pem");
  std::filesystem::create_directory(path("sub"));
  write("sub/dom.crt");
  const std::optional<CertificateFile> late = directory.find("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->path(), path("late.pem"));
  EXPECT_GE(late->descriptor(), 0);
  // Slashes at the start stay inside the directory, as in the whole path.
  const std::optional<CertificateFile> sub = directory.find("//sub/dom");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->path(), path("//sub/dom.crt"));
  EXPECT_GE(sub->descriptor(), 0);

  write("plain");
  struct Case {
    std::string directory, expected;
  };
  // No such directory: neither file exists. A file for a directory: the
  // first choice fails otherwise and stays.
  for (const Case& c : {Case{path("missing"), path("missing/d.crt")},
                        Case{path("plain"), path("plain/d.pem")}}) {
    const std::optional<CertificateFile> file = CertificateDirectory(c.directory).find("d");
    ASSERT_TRUE(file) << c.directory;
    EXPECT_EQ(file->path(), c.expected);
    EXPECT_EQ(file->descriptor(), -1);
  }
}

TEST(CertificateDirectory, IsTheServicesOwn) {
  const std::optional<CertificateFile> file = findCertificateFile("d");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), "/opt/quorvane/config/webadmin/conf/certs/d.crt");
}

}  // namespace
}  // namespace certupload
