// The one HTTP client of a run, with its cookie store and redirect policy, and
// the two exchanges of the login phase: the token fetch and the login call.
// This is the only unit that knows the HTTP library; its callers see requests,
// answers and transport failures as plain values.
#ifndef CERT_UPLOAD_SERVICE_CLIENT_H_
#define CERT_UPLOAD_SERVICE_CLIENT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace certupload {

inline constexpr std::string_view kServiceHost = "127.0.0.1";
inline constexpr std::uint16_t kServicePort = 8000;
inline constexpr std::string_view kServiceAuthority = "127.0.0.1:8000";
inline constexpr std::string_view kLoginPagePath = "/login.html";
inline constexpr std::string_view kLoginCallPath = "/api/auth/login";
inline constexpr std::string_view kHostHeader = "Host";
inline constexpr std::string_view kUserAgentHeader = "User-Agent";
inline constexpr std::string_view kCookieHeader = "Cookie";
inline constexpr std::string_view kContentLengthHeader = "Content-Length";
inline constexpr std::string_view kCsrfTokenHeader = "X-CSRF-Token";
inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
inline constexpr std::string_view kUserAgent = "cert-upload/1.0";
inline constexpr std::string_view kTokenPattern = R"re(content="([^"]+)")re";
inline constexpr std::size_t kMinTokenLength = 21;
inline constexpr std::string_view kLoginAcceptedMarker = R"("ok")";
// The first request and up to 9 redirects.
inline constexpr int kMaxRequestsPerChain = 10;

// A request that got no HTTP answer, with a short text saying what failed.
struct TransportFailure {
  std::string error;
};

// The final answer of a request: its status code and its whole body (or the
// part of it that arrived before the connection failed).
struct Answer {
  int status = 0;
  std::string body;
};

using Response = std::variant<Answer, TransportFailure>;

enum class Method { kGet, kPost };

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A request of the program's own. Everything is borrowed from the caller and
// must outlive the call to `ServiceClient::send`.
struct Request {
  Method method = Method::kGet;
  std::string_view target;  // path and query, starting with "/"
  std::span<const HeaderField> headers;
  std::string_view body;  // sent with Content-Length; empty for a GET
};

// Seconds since the epoch.
using Seconds = std::int64_t;

// An in-memory cookie store for a service whose host is an IP address: every
// cookie is host-only, and the loopback service counts as a secure origin.
// It is bounded, as RFC 6265 allows, so that whatever a service sets, the
// Cookie field of a request stays within what services take and the cost of
// a request stays flat.
class CookieStore {
 public:
  // A cookie whose name and value together are longer is ignored.
  static constexpr std::size_t kMaxCookieSize = 4096;
  // The cookies kept for the one host; beyond them, the least recently used
  // ones are evicted.
  static constexpr std::size_t kMaxCookies = 150;
  // An attribute whose value is longer is ignored, as if it were not there.
  static constexpr std::size_t kMaxAttributeValueSize = 1024;

  // Takes the cookie of one Set-Cookie field value from an answer to a request
  // for `request_path`, received at `now`. A cookie the rules refuse is
  // dropped; one that is already expired removes its stored namesake; one
  // that has a stored namesake replaces it in place, keeping its creation
  // time. When the store then holds more than kMaxCookies, expired cookies are
  // evicted first, then the least recently used one (set, or sent in a
  // request); of those last sent in the same request, the newest goes first,
  // so that a service that sets a new name on every answer does not push out
  // the cookies set at login.
  void store(std::string_view set_cookie, std::string_view request_path, Seconds now);

  // The Cookie header value for a request for `request_path` at `now`: the
  // cookies whose path matches, longer paths first, then older ones first.
  // Empty when none applies. The cookies it holds count as used now.
  std::string header(std::string_view request_path, Seconds now);
  // The same, written into `out` (whose earlier content it replaces).
  void writeHeader(std::string& out, std::string_view request_path, Seconds now);
  // The same, held by the store until the next call or store. The field made
  // last is given again, without being made anew, while it is sure to be the
  // same: no cookie was added, removed or given another value or expiry
  // since, no cookie it leaves out as expired would be in it at `now` (a
  // clock set back) and none it holds has expired by `now`, and the request
  // path is the one it was made for, or any path starting with "/" while
  // every stored cookie has the path "/".
  const std::string& field(std::string_view request_path, Seconds now);

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    Seconds expiry;  // kNever for a cookie that lives as long as the run
    std::uint64_t creation;
    std::uint64_t last_use;  // on the same clock as `creation`
  };
  static constexpr Seconds kNever = INT64_MAX;

  // Stores a cookie the rules have accepted (see store).
  void keep(std::string_view name, std::string_view value, std::string_view cookie_path,
            Seconds expiry, Seconds now);
  void evictBeyondBound(Seconds now);
  // Whether the field made last can serve a request for `request_path` at `now`.
  bool fieldHolds(std::string_view request_path, Seconds now) const;

  // The field made last and what it is right for: made for field_path_ (or
  // every path starting with "/" when field_any_path_), right while
  // field_from_ <= now < field_until_, from the cookies in field_cookies_.
  // Any change to the cookies clears field_valid_; the pointers stay valid
  // while it is set, since the vector of cookies is not changed meanwhile.
  // The last Set-Cookie field taken that gave no expiry, so that its outcome
  // does not depend on the time, and the request path it came with, with what
  // it was read as: the name and value (where they are in it) and the path.
  // A service that sets the same cookie on every answer costs no reading of it
  // again.
  std::string last_set_cookie_;
  std::string last_request_path_;
  std::string last_cookie_path_;
  std::pair<std::size_t, std::size_t> last_name_, last_value_;
  bool last_valid_ = false;

  std::string field_;
  std::string field_path_;
  std::vector<Cookie*> field_cookies_;
  Seconds field_from_ = 0;
  Seconds field_until_ = 0;
  bool field_valid_ = false;
  bool field_any_path_ = false;

  std::vector<Cookie> cookies_;  // in order of creation
  std::uint64_t clock_ = 0;      // counts the cookies stored and the headers made
};

// The time given by an Expires attribute, by the cookie-date algorithm; none
// when the text is no valid cookie date.
std::optional<Seconds> parseCookieDate(std::string_view text);

// Whether `value` holds a CR, LF or NUL byte, which a header field value
// cannot carry.
bool holdsLineBreakOrNul(std::string_view value);

// Appends `bytes` to `out` with every byte that a request target cannot carry
// (controls, space, bytes above 0x7E, and "#", which would end it)
// percent-encoded as "%XX".
void appendTargetBytes(std::string& out, std::string_view bytes);

// One recv(2) from the socket `fd` into `data`, continued when a signal
// interrupts it (EINTR is no failure of the connection). Gives what recv
// gives: the bytes read, 0 at the end of the stream, or -1 with errno set.
ssize_t receiveSome(int fd, void* data, std::size_t size);

// Resolves a redirect's `location` against http://127.0.0.1:8000 followed by
// `request_target`. Gives the new request target (path and query), or a
// transport failure when the location is unusable or leaves the service.
std::variant<std::string, TransportFailure> resolveRedirect(std::string_view request_target,
                                                            std::string_view location);

// The one HTTP/1.1 client of a run. It keeps one connection open while the
// service allows it, stores the cookies of every answer, sends them with every
// request they apply to, and follows redirects. There is no time limit: it
// waits for each answer. A request is sent once more, on a new connection,
// only when it went out on a kept-alive connection and the service cannot
// have acted on it: not a byte of it could be written, or the service answers
// 408 (Request Timeout), or, for a GET, the connection turns out closed or
// reset before any byte of the answer. Any other POST is never sent twice.
class ServiceClient {
 public:
  ServiceClient();
  ~ServiceClient();
  ServiceClient(ServiceClient&&) noexcept;
  ServiceClient& operator=(ServiceClient&&) noexcept;

  // Sends `request` and the redirects that follow it, and gives the final
  // answer, read to its end, or the transport failure.
  Response send(const Request& request);

  // A final answer whose body the client lends: it stays valid until the
  // next request.
  struct LentAnswer {
    int status = 0;
    std::string_view body;
  };
  // The same as send, with the body lent rather than given, so that its room
  // serves the next answer too.
  std::variant<LentAnswer, TransportFailure> sendLent(const Request& request);

 private:
  class Connection;
  // Sends `request` and its redirects; the final answer is then the
  // connection's. Throws std::bad_alloc when memory runs out.
  std::optional<TransportFailure> sendChain(const Request& request);
  // The failure of a request that ran out of memory, its connection closed.
  TransportFailure abandon(const std::exception& e);

  std::unique_ptr<Connection> connection_;  // made on the first request
  CookieStore cookies_;
  // Of the request being sent, kept from one request to the next.
  std::string request_head_;
};

// A CSRF token, or none when the page holds no usable one.
using TokenResult = std::optional<std::string>;

// The token of `page`: the value of the leftmost match of kTokenPattern, if it
// is at least kMinTokenLength bytes long. Linear in the page.
TokenResult extractToken(std::string_view page);

// Loads the login page and takes a token out of it, whatever its status.
std::variant<TokenResult, TransportFailure> fetchToken(ServiceClient& client);

struct LoginVerdict {
  bool accepted = false;
  int status = 0;    // of a rejected login
  std::string body;  // of a rejected login, untrimmed
};

// `value` encoded for an application/x-www-form-urlencoded body.
std::string encodeFormValue(std::string_view value);

// Sends the login form with `token` and judges the answer.
std::variant<LoginVerdict, TransportFailure> logIn(ServiceClient& client, std::string_view username,
                                                   std::string_view password,
                                                   std::string_view token);

}  // namespace certupload

#endif  // CERT_UPLOAD_SERVICE_CLIENT_H_
