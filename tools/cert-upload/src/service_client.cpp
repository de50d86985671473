#include "service_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <span>

#include "answer_reader.h"

namespace certupload {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Seconds currentTime() { return static_cast<Seconds>(std::time(nullptr)); }

// The path of a request target, without its query.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// Eight bytes at a time: a word none of whose bytes is below 0x0E holds none
// of them (the test for a byte below n, exact for n up to 128), and only a
// word that has one is looked at byte by byte.
bool holdsLineBreakOrNul(std::string_view value) {
  auto cannot_carry = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, sizeof word);
    if (((word - kOnes * 0x0E) & ~word & kHighBits) != 0 &&
        std::ranges::any_of(value.substr(i, 8), cannot_carry))
      return true;
  }
  return std::ranges::any_of(value.substr(i), cannot_carry);
}

namespace {

// ---------------------------------------------------------------------------
// Cookie dates

// A cookie-date token of the form 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then
// nothing or a non-digit and anything.
bool parseTime(std::string_view token, int fields[3]) {
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= token.size() || token[pos] != ':') return false;
      ++pos;
    }
    std::size_t digits = 0;
    int value = 0;
    while (pos < token.size() && isDigit(token[pos]) && digits < 2) {
      value = value * 10 + (token[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return false;
    fields[i] = value;
  }
  return pos == token.size() || !isDigit(token[pos]);
}

// A token of min_digits to max_digits digits, then nothing or a non-digit and
// anything.
std::optional<int> parseNumber(std::string_view token, std::size_t min_digits,
                               std::size_t max_digits) {
  std::size_t digits = 0;
  int value = 0;
  while (digits < token.size() && isDigit(token[digits])) {
    if (++digits > max_digits) return std::nullopt;
    value = value * 10 + (token[digits - 1] - '0');
  }
  if (digits < min_digits) return std::nullopt;
  return value;
}

std::optional<int> parseMonth(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (equalsIgnoringCase(token.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  return std::nullopt;
}

bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
Seconds daysFromCivil(int year, int month, int day) {
  year -= month <= 2;
  const Seconds era = (year >= 0 ? year : year - 399) / 400;
  const Seconds year_of_era = year - era * 400;
  const Seconds day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const Seconds day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// ---------------------------------------------------------------------------
// Request targets and redirects

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendPercentEncoded(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t end = input.find('/', 1);
      const std::size_t length = end == std::string_view::npos ? input.size() : end;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

// The parts of a URI reference without its fragment, by the regular
// expression of RFC 3986, appendix B.
struct UriReference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

UriReference splitUriReference(std::string_view text) {
  UriReference ref;
  const std::size_t scheme_end = text.find_first_of(":/?");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && text[scheme_end] == ':') {
    ref.scheme = text.substr(0, scheme_end);
    text.remove_prefix(scheme_end + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t end = text.find_first_of("/?");
    ref.authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  const std::size_t query = text.find('?');
  ref.path = text.substr(0, query);
  if (query != std::string_view::npos) ref.query = text.substr(query + 1);
  return ref;
}

// Whether a URI authority names the service: exactly its address, and its
// port given explicitly (an absent port means 80).
bool isServiceAuthority(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(0, colon) != kServiceHost) return false;
  const std::string_view port = authority.substr(colon + 1);
  std::uint32_t value = 0;
  if (port.empty()) return false;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value == kServicePort;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---------------------------------------------------------------------------
// Request head

// Hands `emit` the pieces of a request's start line and fields, in the order
// the service sees them: Host, User-Agent, Cookie, the request's own fields,
// and for a request with a body its Content-Length; then the empty line.
template <class Emit>
void layOutRequestHead(Emit&& emit, bool with_body, std::string_view target,
                       std::string_view cookies, std::span<const HeaderField> fields,
                       std::string_view content_length) {
  auto field = [&emit](std::string_view name, std::string_view value) {
    emit(name);
    emit(": ");
    emit(value);
    emit("\r\n");
  };
  emit(with_body ? "POST " : "GET ");
  emit(target);
  emit(" HTTP/1.1\r\n");
  field(kHostHeader, kServiceAuthority);
  field(kUserAgentHeader, kUserAgent);
  if (!cookies.empty()) field(kCookieHeader, cookies);
  for (const HeaderField& own : fields) {
    // A request that lost its body on a redirect has no content to type.
    if (!with_body && equalsIgnoringCase(own.name, kContentTypeHeader)) continue;
    field(own.name, own.value);
  }
  if (with_body) field(kContentLengthHeader, content_length);
  emit("\r\n");
}

// Writes the request head into `head`, sized once and each piece copied once.
void writeRequestHead(std::string& head, bool with_body, std::string_view target,
                      std::string_view cookies, std::span<const HeaderField> fields,
                      std::size_t body_size) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), body_size).ptr;
  const std::string_view content_length(digits.data(),
                                        static_cast<std::size_t>(end - digits.data()));
  std::size_t size = 0;
  layOutRequestHead([&size](std::string_view piece) { size += piece.size(); }, with_body, target,
                    cookies, fields, content_length);
  head.resize(size);
  char* out = head.data();
  layOutRequestHead(
      [&out](std::string_view piece) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      },
      with_body, target, cookies, fields, content_length);
}

// ---------------------------------------------------------------------------
// Socket

beast::error_code systemError(int error) { return {error, boost::system::system_category()}; }

// A TCP socket to the service, closed with its owner. It is a blocking one:
// every call waits for the service, without a time limit. It also serves as
// the stream Beast's parser reads from.
class Socket {
 public:
  Socket() = default;
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Opens a connection to the service, with Nagle's algorithm off: each
  // request is one write, and waiting for the acknowledgement of the one
  // before would only delay it.
  beast::error_code connect() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return systemError(errno);
    const int on = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return systemError(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServicePort);
    if (::inet_pton(AF_INET, std::string(kServiceHost).c_str(), &address.sin_addr) != 1)
      return systemError(EINVAL);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
    if (errno != EINTR) return systemError(errno);
    // An interrupted connect goes on in the background: wait for its end.
    pollfd done{fd_, POLLOUT, 0};
    while (::poll(&done, 1, -1) < 0)
      if (errno != EINTR) return systemError(errno);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return systemError(errno);
    return error == 0 ? beast::error_code() : systemError(error);
  }

  // Sends every byte of `pieces` in as few calls as the kernel allows,
  // continuing a short write where it stopped. A broken connection is an
  // error (EPIPE), never a signal. `sent` counts the bytes the kernel took,
  // also when it fails.
  beast::error_code sendAll(std::span<iovec> pieces, std::size_t& sent) {
    sent = 0;
    while (!pieces.empty()) {
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = pieces.size();
      const ssize_t taken = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (taken < 0) {
        if (errno == EINTR) continue;
        return systemError(errno);
      }
      sent += static_cast<std::size_t>(taken);
      auto left = static_cast<std::size_t>(taken);
      while (!pieces.empty() && left >= pieces.front().iov_len) {
        left -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
      }
      if (left > 0) {
        pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
        pieces.front().iov_len -= left;
      }
      while (!pieces.empty() && pieces.front().iov_len == 0) pieces = pieces.subspan(1);
    }
    return {};
  }

  // SyncReadStream, for Beast: the end of the stream is asio's eof, as the
  // parser's read functions expect.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      const ssize_t n = receiveSome(fd_, buffer.data(), buffer.size());
      if (n > 0) {
        ec = {};
        received_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      ec = n == 0 ? beast::error_code(asio::error::eof) : systemError(errno);
      return 0;
    }
    ec = {};
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The bytes received on this socket so far, over all its connections.
  std::uint64_t received() const { return received_; }

 private:
  int fd_ = -1;
  std::uint64_t received_ = 0;
};

}  // namespace

ssize_t receiveSome(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// ---------------------------------------------------------------------------
// Cookie store

std::optional<Seconds> parseCookieDate(std::string_view text) {
  int time[3] = {};
  std::optional<int> day, month, year;
  bool found_time = false;

  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isDateDelimiter(static_cast<unsigned char>(text[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[pos]))) ++pos;
    const std::string_view token = text.substr(start, pos - start);
    if (token.empty()) break;

    // Each token sets the first field, in this order, that is still unset
    // and whose form it has.
    if (!found_time && parseTime(token, time)) {
      found_time = true;
      continue;
    }
    if (!day && (day = parseNumber(token, 1, 2))) continue;
    if (!month && (month = parseMonth(token))) continue;
    if (!year) year = parseNumber(token, 2, 4);
  }
  if (!found_time || !day || !month || !year) return std::nullopt;
  int y = *year;
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || time[0] > 23 || time[1] > 59 || time[2] > 59)
    return std::nullopt;
  if (*day > daysInMonth(y, *month)) return std::nullopt;
  const Seconds seconds_of_day = Seconds{time[0]} * 3600 + time[1] * 60 + time[2];
  return daysFromCivil(y, *month, *day) * 86400 + seconds_of_day;
}

void CookieStore::store(std::string_view set_cookie, std::string_view request_path, Seconds now) {
  if (last_valid_ && set_cookie == last_set_cookie_ && request_path == last_request_path_) {
    keep(std::string_view(last_set_cookie_).substr(last_name_.first, last_name_.second),
         std::string_view(last_set_cookie_).substr(last_value_.first, last_value_.second),
         last_cookie_path_, kNever, now);
    return;
  }
  // By hand: find_first_not_of with a set searches the set for every byte.
  auto trim = [](std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
  };

  const std::size_t pair_end = set_cookie.find(';');
  const std::string_view pair = set_cookie.substr(0, pair_end);
  const std::size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view name = trim(pair.substr(0, equals));
  const std::string_view value = trim(pair.substr(equals + 1));
  if (name.empty() || name.size() + value.size() > kMaxCookieSize) return;

  std::optional<Seconds> max_age_expiry, expires;
  std::optional<std::string_view> domain, path;
  std::string_view attributes =
      pair_end == std::string_view::npos ? std::string_view() : set_cookie.substr(pair_end + 1);
  while (!attributes.empty()) {
    const std::size_t end = attributes.find(';');
    const std::string_view av = attributes.substr(0, end);
    attributes = end == std::string_view::npos ? std::string_view() : attributes.substr(end + 1);
    const std::size_t av_equals = av.find('=');
    const std::string_view av_name = trim(av.substr(0, av_equals));
    const std::string_view av_value =
        av_equals == std::string_view::npos ? std::string_view() : trim(av.substr(av_equals + 1));
    if (av_value.size() > kMaxAttributeValueSize) continue;

    if (equalsIgnoringCase(av_name, "expires")) {
      if (auto date = parseCookieDate(av_value)) expires = date;
    } else if (equalsIgnoringCase(av_name, "max-age")) {
      const bool negative = av_value.starts_with('-');
      const std::string_view digits = negative ? av_value.substr(1) : av_value;
      if (digits.empty() || !std::ranges::all_of(digits, isDigit)) continue;
      Seconds delta = 0;
      for (char c : digits) {
        if (delta > (kNever - 9) / 10) break;  // far beyond any date: saturate
        delta = delta * 10 + (c - '0');
      }
      if (negative || delta == 0) {
        max_age_expiry = std::numeric_limits<Seconds>::min();
      } else {
        Seconds expiry = 0;
        if (__builtin_add_overflow(now, delta, &expiry) || expiry >= kNever) expiry = kNever - 1;
        max_age_expiry = expiry;
      }
    } else if (equalsIgnoringCase(av_name, "domain")) {
      if (!av_value.empty()) domain = av_value.starts_with('.') ? av_value.substr(1) : av_value;
    } else if (equalsIgnoringCase(av_name, "path")) {
      path = av_value;
    }
    // Secure and HttpOnly need no handling: the service is a secure origin
    // and every request here is an HTTP request.
  }

  // The service's host is an IP address, which domain-matches only itself.
  if (domain && !equalsIgnoringCase(*domain, kServiceHost)) return;

  std::string_view cookie_path;
  if (path && path->starts_with('/')) {
    cookie_path = *path;
  } else {
    // The default path: the request path up to its last "/", or "/".
    const std::size_t last = request_path.rfind('/');
    cookie_path = !request_path.starts_with('/') || last == 0 ? std::string_view("/")
                                                              : request_path.substr(0, last);
  }
  Seconds expiry = kNever;
  if (max_age_expiry) {
    expiry = *max_age_expiry;
  } else if (expires) {
    expiry = *expires;
  } else {
    // Without an expiry the time plays no part: the same field from the same
    // request path is taken the same way again.
    last_set_cookie_.assign(set_cookie);
    last_request_path_.assign(request_path);
    last_cookie_path_.assign(cookie_path);
    last_name_ = {static_cast<std::size_t>(name.data() - set_cookie.data()), name.size()};
    last_value_ = {static_cast<std::size_t>(value.data() - set_cookie.data()), value.size()};
    last_valid_ = true;
  }
  keep(name, value, cookie_path, expiry, now);
}

void CookieStore::keep(std::string_view name, std::string_view value, std::string_view cookie_path,
                       Seconds expiry, Seconds now) {
  const std::uint64_t tick = ++clock_;
  auto same = std::ranges::find_if(cookies_, [&](const Cookie& stored) {
    return stored.name == name && stored.path == cookie_path;
  });
  if (same != cookies_.end()) {
    if (expiry <= now) {
      cookies_.erase(same);
      field_valid_ = false;
    } else {
      // The same value and expiry again (a service that sets its session
      // cookie on every page) leave the Cookie field as it was.
      if (same->value != value || same->expiry != expiry) field_valid_ = false;
      same->value.assign(value);
      same->expiry = expiry;
      same->last_use = tick;
    }
    return;
  }
  if (expiry <= now) return;
  field_valid_ = false;
  cookies_.push_back(
      Cookie{std::string(name), std::string(value), std::string(cookie_path), expiry, tick, tick});
  if (cookies_.size() > kMaxCookies) evictBeyondBound(now);
}

void CookieStore::evictBeyondBound(Seconds now) {
  field_valid_ = false;
  std::erase_if(cookies_, [now](const Cookie& cookie) { return cookie.expiry <= now; });
  while (cookies_.size() > kMaxCookies) {
    cookies_.erase(std::ranges::min_element(cookies_, [](const Cookie& a, const Cookie& b) {
      if (a.last_use != b.last_use) return a.last_use < b.last_use;
      return a.creation > b.creation;
    }));
  }
}

std::string CookieStore::header(std::string_view request_path, Seconds now) {
  return field(request_path, now);
}

void CookieStore::writeHeader(std::string& header, std::string_view request_path, Seconds now) {
  header.assign(field(request_path, now));
}

bool CookieStore::fieldHolds(std::string_view request_path, Seconds now) const {
  if (!field_valid_ || now < field_from_ || now >= field_until_) return false;
  return field_any_path_ ? request_path.starts_with('/') : request_path == field_path_;
}

const std::string& CookieStore::field(std::string_view request_path, Seconds now) {
  const std::uint64_t tick = ++clock_;
  if (fieldHolds(request_path, now)) {
    for (Cookie* cookie : field_cookies_) cookie->last_use = tick;
    return field_;
  }

  auto path_matches = [request_path](std::string_view cookie_path) {
    if (!request_path.starts_with(cookie_path)) return false;
    return request_path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
           request_path[cookie_path.size()] == '/';
  };
  // The store never holds more than kMaxCookies between two calls of store.
  field_cookies_.clear();
  field_cookies_.reserve(kMaxCookies);
  field_from_ = std::numeric_limits<Seconds>::min();
  field_until_ = kNever;
  field_any_path_ = true;
  std::size_t size = 0;
  for (Cookie& cookie : cookies_) {
    if (cookie.path != "/") field_any_path_ = false;
    if (cookie.expiry <= now) {
      field_from_ = std::max(field_from_, cookie.expiry);
      continue;
    }
    if (!path_matches(cookie.path)) continue;
    // A cookie that lives as long as the run sets no bound: kNever is never
    // reached by the clock.
    field_until_ = std::min(field_until_, cookie.expiry);
    field_cookies_.push_back(&cookie);
    size += cookie.name.size() + cookie.value.size() + 3;
  }
  std::sort(field_cookies_.begin(), field_cookies_.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->creation < b->creation;
  });

  field_.clear();
  field_.reserve(size);
  for (Cookie* cookie : field_cookies_) {
    if (!field_.empty()) field_.append("; ");
    field_.append(cookie->name).append("=").append(cookie->value);
    cookie->last_use = tick;
  }
  field_path_.assign(request_path);
  field_valid_ = true;
  return field_;
}

// ---------------------------------------------------------------------------
// Redirects

void appendTargetBytes(std::string& out, std::string_view bytes) {
  // The bytes to encode, looked up rather than compared.
  static constexpr auto kNeedsEncoding = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte)
      table[byte] = byte <= 0x20 || byte >= 0x7F || byte == '#';
    return table;
  }();
  out.reserve(out.size() + bytes.size());
  // Runs of bytes that pass as they are go in whole.
  while (!bytes.empty()) {
    const auto needs_encoding = [](char c) { return kNeedsEncoding[static_cast<unsigned char>(c)]; };
    const auto run_end = std::ranges::find_if(bytes, needs_encoding);
    const auto run = static_cast<std::size_t>(run_end - bytes.begin());
    out.append(bytes.substr(0, run));
    if (run == bytes.size()) break;
    appendPercentEncoded(out, static_cast<unsigned char>(bytes[run]));
    bytes.remove_prefix(run + 1);
  }
}

std::variant<std::string, TransportFailure> resolveRedirect(std::string_view request_target,
                                                            std::string_view location) {
  // The fragment stays with the client; the rest is made fit for a target.
  std::string reference;
  appendTargetBytes(reference, location.substr(0, location.find('#')));
  UriReference ref = splitUriReference(reference);
  // A reference whose scheme is the base's own is read as a relative one.
  if (ref.scheme && equalsIgnoringCase(*ref.scheme, "http") && !ref.authority) ref.scheme.reset();

  const std::string base_path(pathOf(request_target));
  std::string path;
  std::optional<std::string_view> query = ref.query;
  if (ref.scheme || ref.authority) {
    const bool other_scheme = ref.scheme && !equalsIgnoringCase(*ref.scheme, "http");
    if (other_scheme || !isServiceAuthority(ref.authority.value_or(""))) {
      return TransportFailure{"redirect to " + reference + " leaves http://" +
                              std::string(kServiceAuthority)};
    }
    path = removeDotSegments(ref.path);
  } else if (ref.path.empty()) {
    path = base_path;
    if (!query) {
      const std::size_t q = request_target.find('?');
      if (q != std::string_view::npos) query = request_target.substr(q + 1);
    }
  } else if (ref.path.starts_with('/')) {
    path = removeDotSegments(ref.path);
  } else {
    const std::size_t last = base_path.rfind('/');
    const std::string merged =
        (last == std::string::npos ? std::string("/") : base_path.substr(0, last + 1)) +
        std::string(ref.path);
    path = removeDotSegments(merged);
  }
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (query) path.append("?").append(*query);
  return path;
}

// ---------------------------------------------------------------------------
// Service client

class ServiceClient::Connection {
 public:
  // Room for a typical answer in one read; the buffer grows for larger ones.
  Connection() { buffer_.reserve(16 * 1024); }

  // What one exchange came to: the transport failure, or none when answer()
  // holds the answer, and whether the request is to be sent once more, on a
  // new connection.
  struct Outcome {
    std::optional<TransportFailure> failure;
    bool send_again = false;
  };

  // The answer of the last exchange that got one. It is kept from one
  // exchange to the next, with the room its parts have taken.
  RawAnswer& answer() { return answer_; }

  // One exchange on the kept-alive connection, opened anew when there is none
  // or the service has closed it. `head` goes out with `body` in one write.
  //
  // A service may end a kept-alive connection whenever it is idle (a timeout,
  // a worker recycled), and the request can be on its way by then. On a
  // reused connection the service cannot have acted on the request when not
  // one byte of it could be written, or when it answers 408 (RFC 9110,
  // 15.5.9: it closed the connection without reading the request): any
  // request is then to be sent once more. A `repeatable` one (a GET) is too
  // when the connection turns out closed or reset before a byte of the
  // answer came (RFC 9112, 9.3.1); any other request may have been acted on
  // then, and is never sent twice. The connection is closed whenever the
  // request is to be sent again, so that the next try opens a new one, and
  // a request that went out on a new connection is never to be sent again.
  Outcome exchange(std::string_view head, std::string_view body, bool repeatable) {
    const bool reused = stillUsable();
    if (!reused) {
      buffer_.clear();
      if (const beast::error_code ec = socket_.connect()) {
        socket_.close();
        return {TransportFailure{"connect to " + std::string(kServiceAuthority) + ": " +
                                 ec.message()}};
      }
    }
    const std::uint64_t received_before = socket_.received();
    std::array<iovec, 2> pieces = {iovec{const_cast<char*>(head.data()), head.size()},
                                   iovec{const_cast<char*>(body.data()), body.size()}};
    std::size_t sent = 0;
    if (const beast::error_code ec = socket_.sendAll(pieces, sent)) {
      Outcome outcome{TransportFailure{"send request to " + std::string(kServiceAuthority) + ": " +
                                       ec.message()}};
      const bool ended = ec.value() == EPIPE || ec.value() == ECONNRESET;
      if (reused && sent == 0) {
        outcome.send_again = true;
      } else if (ended && endedHere()) {
        // A service may answer and close before it has read the whole
        // request, to refuse a large upload early: its answer, if it got
        // here, counts. Only a connection the service has ended is read, so
        // this cannot wait.
        if (!readAnswer(socket_, buffer_, answer_)) outcome.failure.reset();
        outcome.send_again = reused && sendAgain(outcome, repeatable, received_before);
      }
      close();
      return outcome;
    }
    Outcome outcome{readAnswer(socket_, buffer_, answer_)};
    outcome.send_again = reused && sendAgain(outcome, repeatable, received_before);
    if (outcome.failure || !answer_.reusable || outcome.send_again) close();
    return outcome;
  }

  void close() {
    socket_.close();
    buffer_.clear();
  }

 private:
  static constexpr int kRequestTimeoutStatus = 408;

  // Whether a request that went out whole or in part on a reused connection
  // is to be sent again, given what came back: a 408, or for a `repeatable`
  // request the end of the connection before any byte of an answer.
  bool sendAgain(const Outcome& outcome, bool repeatable, std::uint64_t received_before) const {
    if (!outcome.failure) return answer_.status == kRequestTimeoutStatus;
    return repeatable && socket_.received() == received_before;
  }

  // Whether the connection has something to read at once: its end, or bytes
  // before it. A write that failed as on a broken connection is no proof
  // that the connection ended (the failure can come from elsewhere), and
  // only one that has ended can be read without waiting.
  bool endedHere() {
    pollfd poll_fd{socket_.descriptor(), POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) > 0;
  }

  // A kept-alive connection is reused only when nothing is waiting on it: no
  // leftover bytes, no end of stream, no error. This asks without waiting.
  bool stillUsable() {
    if (!socket_.isOpen() || buffer_.size() != 0) return false;
    pollfd poll_fd{socket_.descriptor(), POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) == 0;
  }

  Socket socket_;
  beast::flat_buffer buffer_;
  RawAnswer answer_;
};

ServiceClient::ServiceClient() = default;
ServiceClient::~ServiceClient() = default;
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient& ServiceClient::operator=(ServiceClient&&) noexcept = default;

Response ServiceClient::send(const Request& request) {
  // What can be thrown here is an allocation failure, for an answer larger
  // than memory: the request fails, the run goes on.
  try {
    if (auto failure = sendChain(request)) return std::move(*failure);
    RawAnswer& answer = connection_->answer();
    // A body that fits in a string's own room is copied, so that the kept
    // one keeps the room it has for the next answer; a larger one is handed
    // over.
    const std::size_t in_place = std::string().capacity();
    if (answer.body.size() <= in_place) return Answer{answer.status, answer.body};
    return Answer{answer.status, std::move(answer.body)};
  } catch (const std::exception& e) {
    return abandon(e);
  }
}

std::variant<ServiceClient::LentAnswer, TransportFailure> ServiceClient::sendLent(
    const Request& request) {
  try {
    if (auto failure = sendChain(request)) return std::move(*failure);
    const RawAnswer& answer = connection_->answer();
    return LentAnswer{answer.status, answer.body};
  } catch (const std::exception& e) {
    return abandon(e);
  }
}

TransportFailure ServiceClient::abandon(const std::exception& e) {
  if (connection_) connection_->close();
  return TransportFailure{"exchange with " + std::string(kServiceAuthority) +
                          " failed: " + e.what()};
}

std::optional<TransportFailure> ServiceClient::sendChain(const Request& request) {
  // CR and LF would end the field and start another, NUL ends it early at
  // many a peer: none may reach the service.
  for (const HeaderField& header : request.headers) {
    if (holdsLineBreakOrNul(header.value)) {
      return TransportFailure{"the " + std::string(header.name) +
                              " value holds a CR, LF or NUL byte, which a header cannot carry"};
    }
  }

  if (!connection_) connection_ = std::make_unique<Connection>();
  Method method = request.method;
  std::string_view target = request.target;
  std::string redirected_target;  // owns the target once a redirect has named it
  for (int requests = 1;; ++requests) {
    const bool with_body = method == Method::kPost;
    const std::string_view body = with_body ? request.body : std::string_view();
    // Sent at most twice: a request is sent again only from a reused
    // connection, and goes on a new one then. The second copy carries the
    // cookies as they are by then, those of a 408 that preceded it included.
    Connection::Outcome outcome;
    for (int copy = 1; copy <= 2; ++copy) {
      const std::string& cookie_field = cookies_.field(pathOf(target), currentTime());
      writeRequestHead(request_head_, with_body, target, cookie_field, request.headers,
                       body.size());
      outcome = connection_->exchange(request_head_, body, method == Method::kGet);
      if (!outcome.failure) {
        const Seconds now = currentTime();
        for (const std::string& set_cookie : connection_->answer().set_cookies)
          cookies_.store(set_cookie, pathOf(target), now);
      }
      if (!outcome.send_again) break;
    }
    if (outcome.failure) return std::move(outcome.failure);
    const RawAnswer& answer = connection_->answer();

    if (!isRedirect(answer.status) || !answer.location) return std::nullopt;
    if (requests == kMaxRequestsPerChain) {
      return TransportFailure{"redirect limit reached: the answer to request " +
                              std::to_string(kMaxRequestsPerChain) + " redirects again"};
    }
    auto next = resolveRedirect(target, *answer.location);
    if (auto* failure = std::get_if<TransportFailure>(&next)) return std::move(*failure);
    redirected_target = std::move(std::get<std::string>(next));
    target = redirected_target;
    if (answer.status != 307 && answer.status != 308) method = Method::kGet;
  }
}

// ---------------------------------------------------------------------------
// Token and login

namespace {

// The token pattern, compiled by hand: `content="`, then the value up to the
// next double quote, which must be there and must not follow at once. The
// leftmost match of the pattern starts at the first `content="` whose value
// is not empty, so the search moves past empty values and stops for good
// where no closing quote follows at all. Linear in the page.
constexpr std::size_t kTokenGroupStart = kTokenPattern.find('(');
constexpr std::string_view kTokenHead = kTokenPattern.substr(0, kTokenGroupStart);
constexpr char kTokenEnd = kTokenPattern.back();
static_assert(kTokenHead.ends_with(kTokenEnd) &&
                  kTokenPattern.substr(kTokenGroupStart) == std::string_view(R"re(([^"]+)")re"),
              "the search is written for a pattern of this shape");

}  // namespace

TokenResult extractToken(std::string_view page) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t head = page.find(kTokenHead, from);
    if (head == std::string_view::npos) return std::nullopt;
    const std::size_t value = head + kTokenHead.size();
    const std::size_t end = page.find(kTokenEnd, value);
    if (end == std::string_view::npos) return std::nullopt;
    if (end > value) {
      if (end - value < kMinTokenLength) return std::nullopt;
      return std::string(page.substr(value, end - value));
    }
    from = value;
  }
}

std::variant<TokenResult, TransportFailure> fetchToken(ServiceClient& client) {
  auto response = client.sendLent(Request{Method::kGet, kLoginPagePath, {}, {}});
  if (auto* failure = std::get_if<TransportFailure>(&response)) return std::move(*failure);
  return extractToken(std::get<ServiceClient::LentAnswer>(response).body);
}

std::string encodeFormValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendPercentEncoded(out, byte);
    }
  }
  return out;
}

std::variant<LoginVerdict, TransportFailure> logIn(ServiceClient& client, std::string_view username,
                                                   std::string_view password,
                                                   std::string_view token) {
  const std::string form =
      "password=" + encodeFormValue(password) + "&username=" + encodeFormValue(username);
  const HeaderField fields[] = {{kContentTypeHeader, kFormContentType}, {kCsrfTokenHeader, token}};
  Response response = client.send(Request{Method::kPost, kLoginCallPath, fields, form});
  if (auto* failure = std::get_if<TransportFailure>(&response)) return std::move(*failure);
  Answer& answer = std::get<Answer>(response);
  if (answer.status == 200 && answer.body.find(kLoginAcceptedMarker) != std::string::npos)
    return LoginVerdict{true, answer.status, {}};
  return LoginVerdict{false, answer.status, std::move(answer.body)};
}

}  // namespace certupload
