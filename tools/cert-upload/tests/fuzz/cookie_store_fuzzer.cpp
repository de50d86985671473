// Set-Cookie values are whatever the service sends. The input is a script of
// lines run against one cookie store and the cookie-date reader:
//   P<path>   the request path of the answers that follow (default "/")
//   T<digits> the clock moves on by that many seconds
//   H<path>   the Cookie header for a request for <path>, checked for form,
//             and against the headers for a path below <path> (which gets
//             every cookie <path> gets, in the same order) and for a later
//             time (which gets no cookie that <path> does not get now)
//   D<text>   <text> read as a cookie date, checked for range and round trip
//   G<bytes>  a valid date made from <bytes>, written in one of the common
//             forms, must read back as the same time
//   N<digits> that many cookies of new names for "/" (up to 200 in all), each
//             one sent right after it was set, however full the store
//   any other line is a Set-Cookie value, stored as received now
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "service_client.h"

namespace {

using certupload::Seconds;
namespace fuzz = certupload::fuzz;

// 1601-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the earliest year a cookie
// date may name and the latest four digits can.
constexpr Seconds kEarliestDate = -11644473600;
constexpr Seconds kLatestDate = 253402300799;
constexpr Seconds kLatestClock = 100'000'000'000;  // far past any real clock

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string showDate(std::string_view text, std::optional<Seconds> time) {
  return "date \"" + fuzz::printable(text) + "\" read as " +
         (time ? std::to_string(*time) : std::string("none"));
}

// `time` as a preferred HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(Seconds time) {
  const std::time_t t = time;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

void checkDate(std::string_view text) {
  const std::optional<Seconds> time = certupload::parseCookieDate(text);
  if (!time) return;
  FUZZ_CHECK(*time >= kEarliestDate && *time <= kLatestDate, showDate(text, time));
  const std::string again = httpDate(*time);
  FUZZ_CHECK(certupload::parseCookieDate(again) == time,
             showDate(text, time) + ", but \"" + again + "\" read as " +
                 showDate(again, certupload::parseCookieDate(again)));
}

void checkGeneratedDate(std::string_view bytes) {
  auto byte = [&bytes](std::size_t i) -> unsigned {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
  };
  std::tm tm{};
  tm.tm_year = static_cast<int>(1601 + ((byte(0) << 8) | byte(1)) % (10000 - 1601)) - 1900;
  tm.tm_mon = static_cast<int>(byte(2) % 12);
  tm.tm_mday = static_cast<int>(1 + byte(3) % 31);
  tm.tm_hour = static_cast<int>(byte(4) % 24);
  tm.tm_min = static_cast<int>(byte(5) % 60);
  tm.tm_sec = static_cast<int>(byte(6) % 60);
  const int form = static_cast<int>(byte(7) % 4);
  const int wanted_day = tm.tm_mday;
  const Seconds expected = timegm(&tm);
  if (tm.tm_mday != wanted_day) return;  // no such day in that month
  const int year = tm.tm_year + 1900;

  char text[96];
  switch (form) {
    case 0:  // Sun, 06 Nov 1994 08:49:37 GMT
      std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday],
                    tm.tm_mday, kMonths[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
    case 1:  // Sunday, 06-Nov-94 08:49:37 GMT, for the years two digits can name
      if (year < 1970 || year > 2069) return;
      std::snprintf(text, sizeof text, "%sday, %02d-%s-%02d %02d:%02d:%02d GMT",
                    kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], year % 100, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
      break;
    case 2:  // Sun Nov  6 08:49:37 1994
      std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kWeekdays[tm.tm_wday],
                    kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year);
      break;
    default:  // fields in another order between odd delimiters
      std::snprintf(text, sizeof text, ";%d:%d:%d/%04d-%sember~%d!", tm.tm_hour, tm.tm_min,
                    tm.tm_sec, year, kMonths[tm.tm_mon], tm.tm_mday);
      break;
  }
  const std::optional<Seconds> time = certupload::parseCookieDate(text);
  FUZZ_CHECK(time == expected, showDate(text, time) + ", expected " + std::to_string(expected));
}

// A Cookie header is "name=value" pairs joined by "; ", each with a name that
// is not empty and neither half holding a ";"; at most the store's bound of
// pairs, none longer than a cookie may be.
void checkHeader(const std::string& header, std::string_view path) {
  if (header.empty()) return;
  std::string_view rest = header;
  std::size_t pairs = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    if (!first) {
      FUZZ_CHECK(pair.starts_with(' '), "header \"" + fuzz::printable(header) + "\" for \"" +
                                            fuzz::printable(path) + "\"");
      pair.remove_prefix(1);
    }
    FUZZ_CHECK(pair.find('=') != std::string_view::npos && pair.find('=') > 0,
               "header \"" + fuzz::printable(header) + "\" for \"" + fuzz::printable(path) +
                   "\" has the pair \"" + fuzz::printable(pair) + "\"");
    FUZZ_CHECK(pair.size() - 1 <= certupload::CookieStore::kMaxCookieSize,
               "a pair of " + std::to_string(pair.size()) + " bytes for \"" +
                   fuzz::printable(path) + "\"");
    FUZZ_CHECK(++pairs <= certupload::CookieStore::kMaxCookies,
               "more than " + std::to_string(certupload::CookieStore::kMaxCookies) +
                   " cookies for \"" + fuzz::printable(path) + "\"");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// The pairs of a Cookie header, in order.
std::vector<std::string_view> pairsOf(std::string_view header) {
  std::vector<std::string_view> pairs;
  if (header.empty()) return pairs;
  for (;;) {
    const std::size_t end = header.find("; ");
    pairs.push_back(header.substr(0, end));
    if (end == std::string_view::npos) return pairs;
    header.remove_prefix(end + 2);
  }
}

// Whether the pairs of `part` appear in `whole` in the same order.
bool isSubsequence(const std::string& part, const std::string& whole) {
  const std::vector<std::string_view> needles = pairsOf(part), haystack = pairsOf(whole);
  std::size_t next = 0;
  for (std::string_view pair : haystack)
    if (next < needles.size() && pair == needles[next]) ++next;
  return next == needles.size();
}

void checkHeaders(certupload::CookieStore& store, std::string_view path, Seconds now) {
  const std::string header = store.header(path, now);
  checkHeader(header, path);
  const std::string below = std::string(path) + "/below";
  const std::string header_below = store.header(below, now);
  FUZZ_CHECK(isSubsequence(header, header_below),
             "\"" + fuzz::printable(path) + "\" gets \"" + fuzz::printable(header) + "\", \"" +
                 fuzz::printable(below) + "\" gets \"" + fuzz::printable(header_below) + "\"");
  const std::string header_later = store.header(path, now + 1'000'000);
  FUZZ_CHECK(isSubsequence(header_later, header),
             "\"" + fuzz::printable(path) + "\" gets \"" + fuzz::printable(header) +
                 "\" now, and later \"" + fuzz::printable(header_later) + "\"");
}

// Sets `count` cookies of names not used before; the newest is never the one
// evicted, so each is sent with the request right after it.
void checkNewNames(certupload::CookieStore& store, std::string_view count_text, Seconds now,
                   std::uint64_t& next_name) {
  std::size_t count = 0;
  for (char c : count_text.substr(0, 4))
    if (c >= '0' && c <= '9') count = count * 10 + static_cast<std::size_t>(c - '0');
  constexpr std::uint64_t kMostNames = 200;  // beyond the bound, yet quick
  for (std::size_t i = 0; i < count && next_name < kMostNames; ++i) {
    const std::string pair = "\x01new" + std::to_string(next_name++) + "=v";
    store.store(pair + "; Path=/", "/", now);
    const std::string header = store.header("/", now);
    checkHeader(header, "/");
    FUZZ_CHECK(header == pair || header.ends_with("; " + pair) ||
                   header.find(pair + "; ") != std::string::npos,
               "\"" + fuzz::printable(pair) + "\" set, but the header is \"" +
                   fuzz::printable(header) + "\"");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  certupload::CookieStore store;
  Seconds now = 1'700'000'000;
  std::string request_path = "/";
  std::uint64_t next_name = 0;

  for (std::string_view line : fuzz::splitLines(fuzz::asText(data, size))) {
    const char command = line.empty() ? '\0' : line.front();
    const std::string_view argument = line.empty() ? line : line.substr(1);
    switch (command) {
      case 'P':
        request_path = argument;
        break;
      case 'T': {
        Seconds step = 0;
        for (char c : argument.substr(0, 11))
          if (c >= '0' && c <= '9') step = step * 10 + (c - '0');
        now = std::min(now + step, kLatestClock);
        break;
      }
      case 'H':
        checkHeaders(store, argument, now);
        break;
      case 'D':
        checkDate(argument);
        break;
      case 'G':
        checkGeneratedDate(argument);
        break;
      case 'N':
        checkNewNames(store, argument, now, next_name);
        break;
      default:
        store.store(line, request_path, now);
        break;
    }
  }
  checkHeaders(store, "/", now);
  checkHeaders(store, request_path, now);
  return 0;
}
