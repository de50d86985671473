// Location values are whatever the service sends. The input's lines are a
// chain of redirects: the first line is the target of the first request (used
// only when it is one the client could have sent; "/login.html" otherwise),
// each further line the Location of the answer to the request before. Every
// resolution must give a target the request line can carry, or a failure.
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "service_client.h"

namespace {

namespace fuzz = certupload::fuzz;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The path of a target, up to its query.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

bool hasDotSegment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// A target as the client sends it: an absolute path without dot segments,
// an optional query, and only bytes a request line carries.
bool isCleanTarget(std::string_view target) {
  if (!target.starts_with('/')) return false;
  for (char c : target)
    if (!fuzz::isTargetByte(static_cast<unsigned char>(c))) return false;
  return !hasDotSegment(pathOf(target));
}

// The scheme of a URI reference (RFC 3986: a letter, then letters, digits,
// "+", "-" or "."; then ":"), or none.
std::optional<std::string> schemeOf(std::string_view reference) {
  if (reference.empty() || !isAlpha(reference[0])) return std::nullopt;
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c == ':') return lowercase(reference.substr(0, i));
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// The authority of a reference that has one ("//" after the scheme, if any).
std::optional<std::string_view> authorityOf(std::string_view reference) {
  if (auto scheme = schemeOf(reference)) reference.remove_prefix(scheme->size() + 1);
  if (!reference.starts_with("//")) return std::nullopt;
  reference.remove_prefix(2);
  return reference.substr(0, reference.find_first_of("/?"));
}

// "127.0.0.1:" and a port number of 8000, however written.
bool namesTheService(std::string_view authority) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!authority.starts_with(kHost)) return false;
  const std::string_view port = authority.substr(kHost.size());
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 1'000'000UL);
  }
  return value == certupload::kServicePort;
}

// Bytes that need no encoding, no dot segment and no authority: such an
// absolute path stays exactly as it is.
bool isPlainAbsolutePath(std::string_view location) {
  if (!location.starts_with('/') || location.starts_with("//")) return false;
  for (char c : location)
    if (!isAlpha(c) && !isDigit(c) && c != '/' && c != '_' && c != '-' && c != '?' && c != '=' &&
        c != '&')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::splitLines(fuzz::asText(data, size));
  std::string target = isCleanTarget(lines[0]) ? std::string(lines[0]) : "/login.html";

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view location = lines[i];
    const auto result = certupload::resolveRedirect(target, location);
    const auto shown = [&] {
      return "redirect from \"" + fuzz::printable(target) + "\" to \"" + fuzz::printable(location) +
             "\" gave " +
             (std::holds_alternative<std::string>(result)
                  ? "\"" + fuzz::printable(std::get<std::string>(result)) + "\""
                  : "the failure \"" +
                        fuzz::printable(std::get<certupload::TransportFailure>(result).error) +
                        "\"");
    };
    const std::string_view reference = location.substr(0, location.find('#'));
    const std::optional<std::string> scheme = schemeOf(reference);
    const std::optional<std::string_view> authority = authorityOf(reference);

    if (const auto* failure = std::get_if<certupload::TransportFailure>(&result)) {
      FUZZ_CHECK(!failure->error.empty(), shown());
      // The service itself, named in full, is no reason to fail.
      FUZZ_CHECK(!(authority && namesTheService(*authority) && (!scheme || *scheme == "http")),
                 shown());
      return 0;
    }
    const std::string& next = std::get<std::string>(result);
    FUZZ_CHECK(isCleanTarget(next), shown());
    FUZZ_CHECK(!scheme || *scheme == "http", shown());
    FUZZ_CHECK(!authority || namesTheService(*authority), shown());
    FUZZ_CHECK(!isPlainAbsolutePath(reference) || next == reference, shown());
    target = next;
  }
  return 0;
}
