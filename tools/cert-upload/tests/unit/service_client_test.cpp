#include "service_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace certupload {
namespace {

// The first non-empty content="..." value decides the result alone: over 20 bytes it is the token,
// otherwise there is none. The text before "content" is not looked at, so data-content counts and
// the tag need not be a meta tag.
TEST(ExtractToken, TakesTheFirstContentAttributeOfOver20Bytes) {
  // t20 is the longest value refused and t21 the shortest taken. t40 is well over the limit, so a
  // row that refuses it does so for its form (single quotes, spaces around the equals sign, a
  // capital C, no closing quote) and not for its length.
  const std::string t20(20, 'a'), t21(21, 'b'), t40(40, 'c');
  struct Case {
    std::string page;
    TokenResult expected;
  };
  // The rows with odd bytes rely on those bytes being counted: 20 + 1 + 5 = 26 with the line
  // break, 23 with the three non-UTF-8 bytes and 21 with the NUL. Stopping at any of them would
  // leave too short a value. The NUL is built with std::string(1, '\0') because a literal
  // converted to std::string would end there.
  const Case cases[] = {
      {"<meta content=\"" + t21 + "\">", t21},
      // Only the first match counts, even when a later one would qualify.
      {"<meta content=\"" + t20 + "\"><meta content=\"" + t40 + "\">", std::nullopt},
      // An empty value does not match, so the search goes on.
      {"<a content=\"\"><meta content=\"" + t21 + "\">", t21},
      {"<meta content='" + t40 + "'>", std::nullopt},
      {"<meta content = \"" + t40 + "\">", std::nullopt},
      {"<meta Content=\"" + t40 + "\">", std::nullopt},
      {"<div data-content=\"" + t40 + "\">", t40},
      {"content=\"" + t20 + "\nline2\"", t20 + "\nline2"},
      {"content=\"" + t40, std::nullopt},
      {"no token here", std::nullopt},
      {"", std::nullopt},
      // Every byte but the quote is a character of the value, valid UTF-8 or not.
      {"content=\"\xFF\xFE\x80" + t20 + "\"", "\xFF\xFE\x80" + t20},
      {std::string("content=\"") + std::string(1, '\0') + t20 + "\"", std::string(1, '\0') + t20},
  };
  for (const Case& c : cases) EXPECT_EQ(extractToken(c.page), c.expected) << c.page;
}

// The value is 4,194,304 bytes long. A matcher that recursed for each byte could run out of stack
// on it, and one that capped the length would return a shortened value.
TEST(ExtractToken, TakesAVeryLongValueWhole) {
  const std::string value(4 * 1024 * 1024, 'v');
  EXPECT_EQ(extractToken("<meta content=\"" + value + "\">"), value);
}

// A space becomes "+", so a literal "+" must become %2B or the two could not be told apart after
// decoding. For the same reason "%" itself becomes %25. Encoding works byte by byte with
// upper-case hex digits: the two UTF-8 bytes C3 A9 give %C3%A9, and the stray byte FF gives %FF.
TEST(EncodeFormValue, KeepsUnreservedBytesAndEncodesTheRest) {
  struct Case {
    std::string_view value;
    std::string_view expected;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"&=+", "%26%3D%2B"},
      {"%", "%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {"\n\x01", "%0A%01"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeFormValue(c.value), c.expected);
}

// Each length from 0 to 40 is tried with the wanted byte at each position, so a search that takes
// several bytes at a time is exercised in its blocks as well as in the remainder. Length 0 must
// report nothing found.
TEST(HoldsLineBreakOrNul, FindsEachOfTheThreeAnywhereAndNothingElse) {
  for (std::size_t size = 0; size <= 40; ++size) {
    // Every other byte, the ones just above and below included, passes.
    for (int filler = 1; filler < 256; ++filler) {
      // The filler starts at 1, which leaves out NUL, and CR and LF are skipped here. The
      // remaining 253 byte values must pass.
      if (filler == '\r' || filler == '\n') continue;
      const std::string value(size, static_cast<char>(filler));
      EXPECT_FALSE(holdsLineBreakOrNul(value)) << size << " of " << filler;
    }
    for (std::size_t at = 0; at < size; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        // 0x0e follows CR (0x0d) and a tab (0x09) precedes LF (0x0a), so a range check that is off
        // by one shows up. 0x7f and 0xff cover bytes with many bits set, where arithmetic on whole
        // words or sign extension could hide a neighbouring match.
        for (char filler : {'a', '\x0e', '\x7f', '\xff', '\t'}) {
          std::string value(size, filler);
          value[at] = bad;
          // The byte is printed as a number because a raw CR, LF or NUL would garble the failure
          // text.
          EXPECT_TRUE(holdsLineBreakOrNul(value)) << size << " at " << at << ": " << int(bad);
        }
      }
    }
  }
}

// The parts of a date are recognised by their shape rather than by a fixed layout, so the month
// may be spelled out in any case and the year may stand before or after the time. The weekday is
// not checked against the date: 1 January 1601 was a Monday, yet the row that says "Sat" is
// accepted.
TEST(ParseCookieDate, ReadsTheCommonFormsAndRefusesImpossibleDates) {
  struct Case {
    std::string_view text;
    // The optional keeps "no date" apart from the valid result 0, which is what 1 January 1970
    // gives. Seconds must be signed and wider than 32 bits: the rows run from -11644473600 (the
    // year 1601) to 253402300799 (the end of 9999).
    std::optional<Seconds> expected;
  };
  // Two-digit years split between 69 and 94: 94 is read as 1994 but 69 as 2069. 1601 is the first
  // year accepted, and 1600 is refused. 29 February passes for 2024 and fails for 2023, so the day
  // is checked against the month of that year. A text without a day, month, year or time gives no
  // date.
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"6 november 1994 8:49:37", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 01 Jan 69 00:00:00 GMT", 3124224000},  // 69 is 2069
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sat, 01 Jan 1601 00:00:00 GMT", -11644473600},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 GMT", std::nullopt},
      {"Wed, 21 2015 07:28:00 GMT", std::nullopt},
      {"21 Oct 07:28:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCookieDate(c.text), c.expected) << c.text;
}

// 14 November 2023, 22:13:20 GMT. An Expires of 22:13:25 on that day therefore means kNow + 5,
// which a case further down relies on.
constexpr Seconds kNow = 1'700'000'000;

// The Cookie header for `request_path` after the service set `set_cookies` in
// answers to requests for `answer_path`.
std::string cookiesAfter(std::initializer_list<std::string_view> set_cookies,
                         std::string_view request_path,
                         std::string_view answer_path = "/login.html") {
  // The store is new on each call, so rows cannot affect one another. Every cookie is stored at
  // kNow and the header is asked for at kNow too, so a cookie missing from the result was refused,
  // replaced, deleted, already expired or bound to another path, but did not run out meanwhile.
  CookieStore store;
  for (std::string_view set_cookie : set_cookies) store.store(set_cookie, answer_path, kNow);
  return store.header(request_path, kNow);
}

TEST(CookieStore, KeepsOnlyCookiesForTheServicesAddress) {
  struct Case {
    std::string_view set_cookie;
    std::string_view expected;
  };
  // White space around the name and the value is trimmed, and the pair splits at its first equals
  // sign, so "sid=a=b" has the value "a=b". An empty value is kept, while an empty name or a
  // missing equals sign drops the cookie.
  const Case cases[] = {
      {"sid=1", "sid=1"},
      {" sid = 1 ; HttpOnly", "sid=1"},
      {"sid=", "sid="},
      {"sid=a=b", "sid=a=b"},
      {"sid=1; Domain=127.0.0.1", "sid=1"},
      {"sid=1; Domain=.127.0.0.1", "sid=1"},
      {"sid=1; Domain=example.com", ""},
      {"sid=1; Domain=0.0.1", ""},
      {"sid=1; Domain=", "sid=1"},  // an empty Domain is ignored
      {"sid=1; Secure", "sid=1"},   // the loopback service is a secure origin
      {"noequals", ""},
      {"=value", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cookiesAfter({c.set_cookie}, "/"), c.expected) << c.set_cookie;
}

// A cookie path matches the request path itself or a prefix of it that ends at a slash, so /api
// covers /api/cert/upload but not /apix, and /api/ does not cover /api. Without a usable Path, the
// default is the answer's path up to its last slash: /api/auth/login gives /api/auth, and
// /login.html gives "/".
TEST(CookieStore, MatchesPathsAndDefaultsToTheRequestDirectory) {
  struct Case {
    std::string_view set_cookie;
    std::string_view answer_path;
    std::string_view request_path;
    bool sent;
  };
  const Case cases[] = {
      {"c=1; Path=/api", "/", "/api", true},
      {"c=1; Path=/api", "/", "/api/cert/upload", true},
      {"c=1; Path=/api", "/", "/apix", false},
      {"c=1; Path=/api/", "/", "/api", false},
      {"c=1; Path=/api/", "/", "/api/x", true},
      {"c=1; Path=relative", "/api/auth/login", "/api/auth/x", true},  // default path
      {"c=1; Path=relative", "/api/auth/login", "/login.html", false},
      {"c=1", "/api/auth/login", "/api/auth", true},
      {"c=1", "/api/auth/login", "/login.html", false},
      {"c=1", "/login.html", "/api/cert/upload", true},
      {"c=1; Path=", "/a/b/c", "/a/b/x", true},
  };
  for (const Case& c : cases) {
    // The header is reduced to "was c=1 sent" and compared with the flag, which is why the message
    // has to spell out both paths.
    EXPECT_EQ(cookiesAfter({c.set_cookie}, c.request_path, c.answer_path) == "c=1", c.sent)
        << c.set_cookie << " from " << c.answer_path << " for " << c.request_path;
  }
}

// A valid Max-Age overrides Expires whichever comes first in the field. A Max-Age of zero or less
// deletes the cookie at once.
TEST(CookieStore, ExpiresByMaxAgeBeforeExpires) {
  struct Case {
    // The list only refers to its strings. Their array lives as long as cases because it is
    // created inside that variable's own braces; a list taken from a temporary that has ended
    // would dangle.
    std::initializer_list<std::string_view> set_cookies;
    std::string_view expected;
  };
  // The Max-Age with 23 digits does not fit in 64 bits, and the cookie must still be sent: an
  // overflow that wrapped to a negative number would delete it. In the row with two paths, the
  // deletion is aimed at /x, so the cookie of "/" stays.
  const Case cases[] = {
      {{"c=1; Max-Age=60"}, "c=1"},
      {{"c=1; Max-Age=0"}, ""},
      {{"c=1; Max-Age=-5"}, ""},
      {{"c=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, ""},
      {{"c=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}, "c=1"},
      {{"c=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60"}, "c=1"},
      {{"c=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, "c=1"},
      {{"c=1; Max-Age=0; Max-Age=60"}, "c=1"},  // the last one counts
      {{"c=1; Max-Age=1x"}, "c=1"},             // not a number: ignored
      {{"c=1; Max-Age=99999999999999999999999"}, "c=1"},
      {{"c=1; Expires=not a date"}, "c=1"},
      // An expired cookie removes only its namesake of the same path, whose
      // name is the same in case too.
      {{"c=1", "c=2; Max-Age=0"}, ""},
      {{"c=1; Path=/", "c=2; Path=/x; Max-Age=0"}, "c=1"},
      {{"c=1", "C=2", "C=; Max-Age=0"}, "c=1"},
  };
  // The request for /x matches both "/" and "/x". A deletion that took the wrong cookie would
  // therefore show in the header instead of being hidden by the path.
  for (const Case& c : cases) EXPECT_EQ(cookiesAfter(c.set_cookies, "/x"), c.expected);
}

TEST(CookieStore, TimeMovesCookiesPastTheirExpiry) {
  CookieStore store;
  // Max-Age counts from the time of storing, so the cookie ends at kNow + 10. That second is
  // already outside its life: it is sent at +9 and gone at +10.
  store.store("c=1; Max-Age=10", "/", kNow);
  EXPECT_EQ(store.header("/", kNow + 9), "c=1");
  EXPECT_EQ(store.header("/", kNow + 10), "");
}

// The field is kept from one request to the next: each step either stores a
// Set-Cookie field (from an answer to a request for `path`, at `at`) or asks
// for the field of a request for `path` at `at`, which must be the expected
// one, and the one a store given the same cookies that never made a field
// before gives.
TEST(CookieStore, KeptFieldFollowsEveryChange) {
  struct Step {
    std::string_view set_cookie;  // empty: a request
    // For a storing step this is the path the answer came from, which sets the default cookie
    // path. For a request it is the path asked for.
    std::string_view path;
    Seconds at;
    // Read only for requests. The default lets storing steps leave it out.
    std::string_view expected = {};
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  // Each case aims at one way a kept field could go stale. With Max-Age=10 taken at kNow and again
  // at kNow + 5, the life ends at kNow + 15, so an identical field is not a repeat to be skipped.
  // With the clock set back, the cookie reappears at +9 after being left out at +10, so making a
  // field must not remove expired cookies.
  const Case cases[] = {
      {"set",
       {{{}, "/", kNow, ""}, {"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"},
        {"b=2; Path=/", "/", kNow}, {{}, "/", kNow, "a=1; b=2"}}},
      {"replaced",
       {{"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"}, {"a=2; Path=/", "/", kNow},
        {{}, "/", kNow, "a=2"}}},
      {"set again unchanged",
       {{"a=1; Path=/", "/", kNow}, {"b=2; Path=/", "/", kNow}, {{}, "/x", kNow, "a=1; b=2"},
        {"a=1; Path=/", "/", kNow}, {{}, "/y", kNow, "a=1; b=2"}}},
      {"deleted by Max-Age=0",
       {{"a=1; Path=/", "/", kNow}, {"b=2; Path=/", "/", kNow}, {{}, "/", kNow, "a=1; b=2"},
        {"a=x; Path=/; Max-Age=0", "/", kNow}, {{}, "/", kNow, "b=2"}}},
      {"deleted by a past Expires",
       {{"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"},
        {"a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "/", kNow}, {{}, "/", kNow, ""}}},
      {"expired by Max-Age between two requests",
       {{"a=1; Path=/; Max-Age=10", "/", kNow}, {"b=2; Path=/", "/", kNow},
        {{}, "/", kNow + 9, "a=1; b=2"}, {{}, "/", kNow + 10, "b=2"}}},
      {"expired by Expires between two requests",
       {{"a=1; Path=/; Expires=Tue, 14 Nov 2023 22:13:25 GMT", "/", kNow},
        {{}, "/", kNow + 4, "a=1"}, {{}, "/", kNow + 5, ""}}},
      {"expiry changed with the value kept",
       {{"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"}, {"a=1; Path=/; Max-Age=5", "/", kNow},
        {{}, "/", kNow + 4, "a=1"}, {{}, "/", kNow + 5, ""}}},
      {"clock set back before an expired cookie",
       {{"a=1; Path=/; Max-Age=10", "/", kNow}, {{}, "/", kNow + 10, ""},
        {{}, "/", kNow + 9, "a=1"}}},
      {"another path",
       {{"a=1; Path=/api", "/", kNow}, {"b=2; Path=/", "/", kNow},
        {{}, "/api/x", kNow, "a=1; b=2"}, {{}, "/login.html", kNow, "b=2"},
        {{}, "/api/x", kNow, "a=1; b=2"}, {{}, "/apix", kNow, "b=2"}}},
      {"default path",
       {{"a=1", "/api/auth/login", kNow}, {{}, "/login.html", kNow, ""},
        {{}, "/api/auth/token", kNow, "a=1"}, {{}, "/api/cert/upload", kNow, ""}}},
      {"the same field from another request path",
       {{"a=1", "/x/p", kNow}, {"a=1", "/y/p", kNow}, {{}, "/x/q", kNow, "a=1"},
        {{}, "/y/q", kNow, "a=1"}, {{}, "/z/q", kNow, ""}}},
      {"the same field with Max-Age taken again later",
       {{"a=1; Max-Age=10", "/", kNow}, {"a=1; Max-Age=10", "/", kNow + 5},
        {{}, "/", kNow + 14, "a=1"}, {{}, "/", kNow + 15, ""}}},
      {"a field taken again after another value",
       {{"a=1; Path=/", "/", kNow}, {"a=2; Path=/; Max-Age=100", "/", kNow},
        {{}, "/", kNow, "a=2"}, {"a=1; Path=/", "/", kNow}, {{}, "/", kNow + 200, "a=1"}}},
      {"a field taken again after a refused one",
       {{"a=1; Path=/", "/", kNow}, {"a=2; Path=/; Domain=example.com", "/", kNow},
        {"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"}}},
      {"a field taken again after its cookie was deleted",
       {{"a=1; Path=/", "/", kNow}, {"a=1; Path=/; Max-Age=0", "/", kNow}, {{}, "/", kNow, ""},
        {"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"}}},
      {"a path that does not start with a slash",
       {{"a=1; Path=/", "/", kNow}, {{}, "/", kNow, "a=1"}, {{}, "x", kNow, ""}}},
  };
  for (const Case& c : cases) {
    CookieStore store;
    // Each Set-Cookie field so far, with the path and time it was stored with, in order. The views
    // point at literals in the cases, so nothing needs to be copied.
    std::vector<std::pair<std::string_view, std::pair<std::string_view, Seconds>>> stored;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (!step.set_cookie.empty()) {
        store.store(step.set_cookie, step.path, step.at);
        stored.push_back({step.set_cookie, {step.path, step.at}});
        continue;
      }
      // A new store is filled again for every request, so it has no earlier field to reuse. If
      // only the long-lived store differs from the expected text, the fault is in the keeping of
      // the field; if both differ, it is in the cookie rules themselves.
      CookieStore fresh;
      // The replay keeps the original order and times, because creation order decides the order in
      // the field and the time of storing decides when a Max-Age ends.
      for (const auto& [set_cookie, from] : stored) fresh.store(set_cookie, from.first, from.second);
      EXPECT_EQ(store.field(step.path, step.at), step.expected) << c.name << ", step " << i;
      EXPECT_EQ(fresh.field(step.path, step.at), step.expected) << c.name << ", step " << i;
    }
  }
}

// A cookie is identified by its name, case included, together with its path. Setting it again
// changes the value but not its age, and age orders cookies whose paths are equally long.
TEST(CookieStore, ReplacesByNameAndPathAndOrdersLongerPathsThenOlder) {
  EXPECT_EQ(cookiesAfter({"a=1", "b=2", "a=3"}, "/"), "a=3; b=2");  // keeps its creation time
  EXPECT_EQ(cookiesAfter({"a=1; Path=/", "a=2; Path=/api"}, "/api/x"), "a=2; a=1");
  // Names that differ only in case are different cookies.
  EXPECT_EQ(cookiesAfter({"sid=1", "SID=2", "Sid=3", "sid=4"}, "/"), "sid=4; SID=2; Sid=3");
  // Path lengths give the order: /api/cert (9 bytes), then /api (4), then the two cookies of "/"
  // in the order they were set, z before w.
  EXPECT_EQ(cookiesAfter({"z=1; Path=/", "y=2; Path=/api/cert", "x=3; Path=/api", "w=4; Path=/"},
                         "/api/cert/upload"),
            "y=2; x=3; z=1; w=4");
}

// The bounds of the store: a cookie of more than 4,096 bytes of name and
// value is ignored whole (its stored namesake stays).
TEST(CookieStore, IgnoresACookieLargerThanItsBound) {
  constexpr std::size_t kBound = CookieStore::kMaxCookieSize;
  // The equals sign does not count towards the bound. With 4,096 this is 1 byte of name and 4,095
  // of value, which is just allowed although the text is 4,097 bytes long. The next string has one
  // more byte of value and is refused.
  const std::string at_bound = "n=" + std::string(kBound - 1, 'v');
  const std::string over = "n=" + std::string(kBound, 'v');
  // The same limit reached through the name: only the sum matters, not how it is shared between
  // name and value.
  const std::string long_name = std::string(kBound - 1, 'n') + "=v";
  const std::string long_name_over = std::string(kBound, 'n') + "=v";
  struct Case {
    std::vector<std::string> set_cookies;
    std::string expected;
  };
  // In the last row the refused cookie also carries Max-Age=0. It must not delete the stored n=1,
  // so the size is judged before the attributes take effect.
  const Case cases[] = {
      {{at_bound}, at_bound},
      {{over}, ""},
      {{long_name}, long_name},
      {{long_name_over}, ""},
      {{" " + at_bound + " ; Path=/; Max-Age=60"}, at_bound},  // white space is no part of it
      {{"n=1", over}, "n=1"},
      {{"n=1", over + "; Max-Age=0"}, "n=1"},
  };
  for (const Case& c : cases) {
    CookieStore store;
    for (const std::string& set_cookie : c.set_cookies) store.store(set_cookie, "/", kNow);
    // Only the first 20 bytes go into the message, since the cookies here run to thousands of
    // bytes.
    EXPECT_EQ(store.header("/", kNow), c.expected) << c.set_cookies.back().substr(0, 20);
  }
}

TEST(CookieStore, IgnoresAnAttributeValueLongerThanItsBound) {
  // Exactly as long as the bound allows, leading slash included, so it is the longest Path that
  // still counts.
  std::string deep(CookieStore::kMaxAttributeValueSize, 'p');
  deep.front() = '/';
  const std::string deeper = deep + 'p';
  struct Case {
    std::string set_cookie;
    std::string request_path;
    std::string expected;
  };
  // Whether the Path was taken shows in a request for "/": the first row must send nothing there,
  // while the longer Path falls back to "/" and is sent. The Max-Age is made of zeros, so reading
  // it in spite of its length would delete the cookie and be noticed.
  const Case cases[] = {
      // A Path of the bound is taken; one byte more is no Path, so the
      // default path "/" holds.
      {"n=1; Path=" + deep, "/", ""},
      {"n=1; Path=" + deep, deep, "n=1"},
      {"n=1; Path=" + deeper, "/", "n=1"},
      // An over-long Max-Age is ignored as well, and the cookie lives on.
      {"n=1; Max-Age=" + std::string(CookieStore::kMaxAttributeValueSize + 1, '0'), "/", "n=1"},
  };
  for (const Case& c : cases) {
    CookieStore store;
    store.store(c.set_cookie, "/", kNow);
    EXPECT_EQ(store.header(c.request_path, kNow), c.expected) << c.set_cookie.substr(0, 40);
  }
}

// At most kMaxCookies are kept. Beyond them the expired go first, then the
// least recently used (set or sent), and of those last sent together the
// newest: a service that sets a new name on every answer pushes out its own
// earlier ones, not the cookies of the login.
TEST(CookieStore, KeepsItsBoundEvictingTheLeastRecentlyUsed) {
  constexpr std::size_t kBound = CookieStore::kMaxCookies;
  // The scenarios below also rely on the lower limit: they name c7 and expect the store to hold
  // it.
  static_assert(kBound >= 50 && kBound <= 180);
  auto name = [](std::size_t i) { return std::string("c").append(std::to_string(i)); };
  // The names the header for "/" holds, out of c0 to c<count-1> and "new".
  auto kept = [&](CookieStore& store, std::size_t count) {
    // The added separators let each cookie be searched as "; name=", so c1 is not found inside
    // c10. The time is past the Max-Age=10 used below. Asking for the header counts as a use of
    // the cookies sent, so call this only after the last store of a scenario.
    const std::string header = "; " + store.header("/", kNow + 20) + ";";
    std::vector<std::string> names;
    // Names are gathered by index and not in header order, so the comparison checks which cookies
    // are left and not how they are sorted. The expected lists are built in the same order, with
    // "new" last.
    for (std::size_t i = 0; i < count; ++i)
      if (header.find("; " + name(i) + "=") != std::string::npos) names.push_back(name(i));
    if (header.find("; new=") != std::string::npos) names.push_back("new");
    return names;
  };
  auto all_but = [&](std::size_t count, std::initializer_list<std::string> gone) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
      if (std::ranges::find(gone, name(i)) == gone.end()) names.push_back(name(i));
    return names;
  };
  // All cookies share one path and one time, so only the order of setting and later requests can
  // tell them apart.
  auto fill = [&](CookieStore& store, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) store.store(name(i) + "=1; Path=/", "/", kNow);
  };

  {  // the bound exactly: every cookie kept
    CookieStore store;
    fill(store, kBound);
    EXPECT_EQ(kept(store, kBound), all_but(kBound, {}));
  }
  {  // one over, set before any request: the oldest goes
    CookieStore store;
    // Storing the last of the kBound + 1 cookies forces one out. No request has been made, so the
    // least recently used is the one set first.
    fill(store, kBound + 1);
    EXPECT_EQ(kept(store, kBound + 1), all_but(kBound + 1, {"c0"}));
  }
  {  // an expired cookie goes before any live one
    CookieStore store;
    fill(store, kBound);
    // Replaces c7 in place, which makes it the most recently set of all. By use it would be the
    // last to go, so its removal 20 seconds later can only come from its expiry after 10.
    store.store(name(7) + "=1; Path=/; Max-Age=10", "/", kNow);
    store.store("new=1; Path=/", "/", kNow + 20);
    auto expected = all_but(kBound, {"c7"});
    expected.push_back("new");
    EXPECT_EQ(kept(store, kBound), expected);
  }
  {  // after a request, a new name pushes out the newest of those it sent
    CookieStore store;
    fill(store, kBound);
    // Called for its effect: it marks every cookie as sent at the same moment. The tie is then
    // broken towards the newest, so c<kBound-1> goes and the older ones stay.
    store.header("/", kNow);
    store.store("new=1; Path=/", "/", kNow);
    auto expected = all_but(kBound, {name(kBound - 1)});
    expected.push_back("new");
    EXPECT_EQ(kept(store, kBound), expected);
  }
  {  // a cookie no request has sent since it was set goes before those sent
    CookieStore store;
    // A request for "/" does not send this cookie, so its last use stays at the time it was set,
    // before the request that refreshes the others.
    store.store("c0=1; Path=/other", "/", kNow);
    for (std::size_t i = 1; i < kBound; ++i) store.store(name(i) + "=1; Path=/", "/", kNow);
    store.header("/", kNow);
    store.store("new=1; Path=/", "/", kNow);
    auto expected = all_but(kBound, {"c0"});
    expected.push_back("new");
    EXPECT_EQ(kept(store, kBound), expected);
    // kept() asks for "/", where c0 is absent in any case, so its removal has to be checked under
    // its own path. It would come first there, since /other is longer than the "/" of the rest.
    EXPECT_FALSE(store.header("/other", kNow).starts_with("c0="));
  }
  {  // a cookie set again is replaced in place: no eviction, its place kept
    CookieStore store;
    fill(store, kBound);
    // The store is full, so counting this as an addition would push a cookie out. The two checks
    // that follow show that none is lost and that c0 still comes first with its new value.
    store.store("c0=2; Path=/", "/", kNow);
    EXPECT_EQ(kept(store, kBound), all_but(kBound, {}));
    EXPECT_TRUE(store.header("/", kNow).starts_with("c0=2; c1=1; "));
  }
}

TEST(ResolveRedirect, FollowsRfc3986WithinTheService) {
  // The examples of RFC 3986, section 5.4, with a base of
  // http://127.0.0.1:8000/b/c/d;p?q.
  struct Case {
    std::string_view location;
    std::string_view expected;
  };
  // The result is a request target of path and query, since the peer is fixed; fragments are
  // dropped. Relative references replace what follows the last slash of the base: "../g" becomes
  // /b/c/../g and then /b/g. Dot segments beyond the root are discarded. "http:g" has a scheme but
  // no authority and is treated as relative. Ports compare by value, so leading zeros do not
  // matter.
  const Case cases[] = {
      {"g", "/b/c/g"},
      {"./g", "/b/c/g"},
      {"g/", "/b/c/g/"},
      {"/g", "/g"},
      {"//127.0.0.1:8000/g", "/g"},
      {"?y", "/b/c/d;p?y"},
      {"g?y", "/b/c/g?y"},
      {"#s", "/b/c/d;p?q"},
      {"g#s", "/b/c/g"},
      {"g?y#s", "/b/c/g?y"},
      {";x", "/b/c/;x"},
      {"g;x", "/b/c/g;x"},
      {"", "/b/c/d;p?q"},
      {".", "/b/c/"},
      {"./", "/b/c/"},
      {"..", "/b/"},
      {"../", "/b/"},
      {"../g", "/b/g"},
      {"../..", "/"},
      {"../../", "/"},
      {"../../g", "/g"},
      {"../../../g", "/g"},
      {"../../../../g", "/g"},
      {"/./g", "/g"},
      {"/../g", "/g"},
      {"g.", "/b/c/g."},
      {".g", "/b/c/.g"},
      {"g..", "/b/c/g.."},
      {"..g", "/b/c/..g"},
      {"./../g", "/b/g"},
      {"./g/.", "/b/c/g/"},
      {"g/./h", "/b/c/g/h"},
      {"g/../h", "/b/c/h"},
      {"g;x=1/./y", "/b/c/g;x=1/y"},
      {"g;x=1/../y", "/b/c/y"},
      {"http:g", "/b/c/g"},
      {"http://127.0.0.1:8000/x?y", "/x?y"},
      {"HTTP://127.0.0.1:8000", "/"},
      {"http://127.0.0.1:08000/x", "/x"},
      {"//127.0.0.1:000000000008000/x", "/x"},
      // Bytes a request target cannot carry are percent-encoded.
      {"/a b\x01\xC3\xA9", "/a%20b%01%C3%A9"},
  };
  for (const Case& c : cases) {
    const auto resolved = resolveRedirect("/b/c/d;p?q", c.location);
    // An assertion and not an expectation, because std::get on the next line would throw if the
    // result were a failure. It ends the test at the first such row.
    ASSERT_TRUE(std::holds_alternative<std::string>(resolved)) << c.location;
    EXPECT_EQ(std::get<std::string>(resolved), c.expected) << c.location;
  }
}

TEST(ResolveRedirect, RefusesEveryOtherPeer) {
  // The host is compared as written, so localhost is refused even though it names the same
  // machine. A missing port means 80 and not 8000. The large ports check the number parsing:
  // 4294975296 is 2^32 + 8000 and would pass as 8000 if it wrapped at 32 bits, while 18000 merely
  // ends in the right digits.
  for (std::string_view location :
       {"http://localhost:8000/", "https://127.0.0.1:8000/", "//127.0.0.1/x",
        "http://127.0.0.1:80/", "http://127.0.0.1/", "http://127.0.0.2:8000/",
        "http://user@127.0.0.1:8000/", "http://127.0.0.1:8001/", "http://127.0.0.1:", "ftp:x",
        "javascript:alert(1)", "http://[::1]:8000/", "http://127.0.0.1:65536000/",
        "http://127.0.0.1:18000/", "http://127.0.0.1:4294975296/"}) {
    const auto resolved = resolveRedirect("/login.html", location);
    ASSERT_TRUE(std::holds_alternative<TransportFailure>(resolved)) << location;
    EXPECT_NE(std::get<TransportFailure>(resolved).error.find("leaves http://127.0.0.1:8000"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace certupload

// ---------------------------------------------------------------------------
// The answer reader, over a stream that hands out scripted bytes in chunks of
// a given size and then ends with a given error.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <csignal>
#include <thread>

#include "answer_reader.h"
#include "scripted_stream.h"

namespace certupload {
namespace {

using test_support::ScriptedStream;

struct ReaderCase {
  std::string_view name;
  std::string_view bytes;
  // What the stream reports once its bytes are used up: an orderly end or a reset.
  boost::beast::error_code end;
  // Expected: no answer (with a text holding `error_part`), or this answer.
  std::string_view error_part;
  // Compared only when error_part is empty, like the two members below.
  int status;
  std::string_view body;
  // Whether the connection can carry another request: the answer must be complete, end by its own
  // framing and not announce a close, and HTTP/1.0 does not qualify here.
  bool reusable;
};

// Once a header is complete, a break in the body still gives an answer with what has arrived,
// marked as not reusable: 15 bytes of a declared 100 are returned as they are. Before that point
// there is nothing to return, so the result is a failure. A chunk line with an open quote or an
// unsupported transfer coding is a failure too, even when body bytes follow.
TEST(ReadAnswer, FramesBodiesAndKeepsWhatArrivedBeforeABreak) {
  const boost::beast::error_code eof = boost::asio::error::eof;
  const boost::beast::error_code reset = boost::asio::error::connection_reset;
  const ReaderCase cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", eof, "", 200, "hello",
       true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", eof,
       "", 200, "abcde", true},
      {"close-delimited", "HTTP/1.1 500 Oops\r\n\r\nall of it", eof, "", 500, "all of it", false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       eof, "", 200, "x", false},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", eof, "", 200, "x", false},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\n\r\nok",
       eof, "", 201, "ok", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", eof, "", 204, "", true},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":\"ok\"}",
       eof, "", 200, "{\"status\":\"ok\"}", false},
      // The declared length is no promise: nothing is set aside for it.
      {"a terabyte declared", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nsome", eof,
       "", 200, "some", false},
      {"reset in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", reset, "", 200,
       "part", false},
      {"truncated chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\nde", eof, "", 200,
       "abcde", false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
       eof, "", 200, "abc", false},
      // A quoted string holds no line break: a chunk-size line ends at its
      // CRLF, and one whose quote is still open there is malformed, whatever
      // follows it.
      {"a quote open at a chunk line's end",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5;q=\"a\r\nhello\r\n0\r\n\r\n", eof,
       "a chunk-size line ends inside a quoted string", 0, "", false},
      {"a quote open at a chunk line's end, closed on a later line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;q=\"a\r\nhel\"lo\r\n0\r\n\r\n", eof,
       "a chunk-size line ends inside a quoted string", 0, "", false},
      {"an escaped quote before a chunk line's end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;q=\"\\\"\r\nok\r\n0\r\n\r\n", eof,
       "a chunk-size line ends inside a quoted string", 0, "", false},
      {"a quote open at a lone CR in a chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;q=\"a\r\xb5\r\nok\r\n0\r\n\r\n",
       eof, "a chunk-size line ends inside a quoted string", 0, "", false},
      {"a quote open at a lone LF in a chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;q=\"a\nb\r\nok\r\n0\r\n\r\n", eof,
       "a chunk-size line ends inside a quoted string", 0, "", false},
      {"a quote open at the last chunk's line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0;q=\"x\r\n\r\n", eof,
       "a chunk-size line ends inside a quoted string", 0, "", false},
      {"quoted extensions closed on their line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\"x;\\\"y\";b=\"\"\r\nok\r\n"
       "1;c=\"\\\\\"\r\n!\r\n0;d=\"e\"\r\n\r\n",
       eof, "", 200, "ok!", true},
      {"nothing at all", "", eof, "closed the connection without answering", 0, "", false},
      {"reset before answering", "", reset, "Connection reset by peer", 0, "", false},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Le", eof,
       "in the middle of an answer's header", 0, "", false},
      {"malformed status line", "HTTP/1.1 OK\r\n\r\n", eof, "malformed answer", 0, "", false},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", eof, "malformed answer", 0, "", false},
      {"bad content-length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", eof,
       "malformed answer", 0, "", false},
      // Only a single, final chunked coding frames a body; any other list of
      // transfer codings leaves its end unknown or its bytes encoded.
      {"chunked, in any case, with an empty list element",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: , Chunked ,\r\n\r\n2\r\nok\r\n0\r\n\r\n", eof, "",
       200, "ok", true},
      {"chunked twice in one field",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", eof,
       "malformed answer", 0, "", false},
      {"chunked in two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       eof, "malformed answer", 0, "", false},
      {"a coding before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", eof,
       "malformed answer", 0, "", false},
      {"a coding in a field before chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       eof, "malformed answer", 0, "", false},
      {"a coding without chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz", eof,
       "malformed answer", 0, "", false},
      {"chunked with a parameter",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n2\r\nok\r\n0\r\n\r\n", eof,
       "malformed answer", 0, "", false},
      {"an empty coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\nxyz", eof,
       "malformed answer", 0, "", false},
  };
  for (const ReaderCase& c : cases) {
    // One byte at a time splits every delimiter across reads, 7 puts the cuts at uneven places,
    // and 65536 offers each whole script at once. The result must not depend on how the bytes
    // arrive.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      ScriptedStream stream(c.bytes, chunk, c.end);
      boost::beast::flat_buffer buffer;
      const auto result = readAnswer(stream, buffer);
      // A non-empty error_part marks a row that must fail. Only part of the text is compared, and
      // the other expected members are skipped.
      if (!c.error_part.empty()) {
        ASSERT_TRUE(std::holds_alternative<TransportFailure>(result));
        EXPECT_NE(std::get<TransportFailure>(result).error.find(c.error_part), std::string::npos)
            << std::get<TransportFailure>(result).error;
        continue;
      }
      // The std::get behind the stream operator runs only if the assertion fails, when the result
      // does hold a TransportFailure.
      ASSERT_TRUE(std::holds_alternative<RawAnswer>(result))
          << std::get<TransportFailure>(result).error;
      const RawAnswer& answer = std::get<RawAnswer>(result);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.reusable, c.reusable);
    }
  }
}

TEST(ReadAnswer, RefusesChunkFramingOverItsBoundWithTheBufferBounded) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One byte over the limit. Used as a chunk size, the zeros still amount to zero, so checking the
  // size's value would not stop them; their length has to be counted.
  const std::string over(kFramingLimit + 1, '0');
  // The 64 bytes to spare leave room for the rest of the line, such as "2;e=" and its line end, so
  // these rows stay under the limit.
  const std::string within(kFramingLimit - 64, 'x');
  struct Case {
    std::string_view name;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"zeros in a chunk size", head + over, true},
      {"a chunk extension", head + "2;e=" + over, true},
      {"trailer fields",
       head + "2\r\nok\r\n0\r\n" +
           [] {
             // Each field is 17 bytes long, so the trailer passes the limit by 17 bytes at most.
             // It is made of many short fields, which shows that the bound applies to their sum
             // and not to one line.
             std::string fields;
             while (fields.size() <= kFramingLimit) fields += "X-Trailer: more\r\n";
             return fields;
           }(),
       true},
      {"an extension within the bound", head + "2;e=" + within + "\r\nok\r\n0\r\n\r\n", false},
      {"a trailer within the bound", head + "2\r\nok\r\n0\r\nX-T: " + within + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.bytes, 65536, boost::asio::error::eof);
    boost::beast::flat_buffer buffer;
    const auto result = readAnswer(stream, buffer);
    // Capacity is checked, not size, because the memory held is what must stay bounded. It applies
    // to accepted rows as well as refused ones.
    EXPECT_LE(buffer.capacity(), kFramingLimit);
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<TransportFailure>(result));
      EXPECT_NE(std::get<TransportFailure>(result).error.find("trailer section runs over"),
                std::string::npos)
          << std::get<TransportFailure>(result).error;
    } else {
      ASSERT_TRUE(std::holds_alternative<RawAnswer>(result))
          << std::get<TransportFailure>(result).error;
      EXPECT_EQ(std::get<RawAnswer>(result).body, "ok");
    }
  }
}

// Field names match in any case, so the lower-case set-cookie is collected too. The cookies keep
// the order in which they arrived, and a second Location does not replace the first.
TEST(ReadAnswer, CollectsEveryCookieAndTheFirstLocation) {
  const std::string_view bytes =
      "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nLocation: /first\r\nset-cookie: b=2; Path=/\r\n"
      "Location: /second\r\nContent-Length: 0\r\n\r\n";
  ScriptedStream stream(bytes, 65536, boost::asio::error::eof);
  boost::beast::flat_buffer buffer;
  const auto result = readAnswer(stream, buffer);
  ASSERT_TRUE(std::holds_alternative<RawAnswer>(result));
  const RawAnswer& answer = std::get<RawAnswer>(result);
  EXPECT_EQ(answer.set_cookies, (std::vector<std::string>{"a=1", "b=2; Path=/"}));
  EXPECT_EQ(answer.location, "/first");
}

TEST(ReadAnswer, AKeptAnswerHoldsNothingOfTheOneBefore) {
  // Answers read one after another into the same answer, as the client does
  // on a kept-alive connection: each holds its own parts only, however many
  // cookies, fields and body bytes the one before had.
  const std::string_view first =
      "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nSet-Cookie: c=3\r\n"
      "Location: /there\r\nContent-Length: 11\r\n\r\nfirst body.";
  // The interim answer carries a cookie of its own. It is skipped whole, so interim=1 must not
  // show up among the cookies of the 200 that follows.
  const std::string_view second =
      "HTTP/1.1 100 Continue\r\nSet-Cookie: interim=1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nSet-Cookie: d=4\r\nContent-Length: 2\r\n\r\nok";
  // Without a Content-Length the body lasts until the stream ends. It therefore has to be the last
  // answer in the script, and its body is empty.
  const std::string_view third = "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n";
  const std::string bytes = std::string(first) + std::string(second) + std::string(third);
  ScriptedStream stream(bytes, 65536, boost::asio::error::eof);
  boost::beast::flat_buffer buffer;
  RawAnswer answer;

  // This overload fills the given answer and returns the failure, if any, so a false result means
  // success. The same buffer has to go to each call: the stream can hand out several answers at
  // once, and what follows the first one waits there.
  ASSERT_FALSE(readAnswer(stream, buffer, answer));
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.set_cookies, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(answer.location, "/there");
  EXPECT_EQ(answer.body, "first body.");
  EXPECT_TRUE(answer.reusable);

  ASSERT_FALSE(readAnswer(stream, buffer, answer));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.set_cookies, (std::vector<std::string>{"d=4"}));
  // The second answer has no Location, so "/there" from the first must have been cleared. A
  // leftover would look like a redirect.
  EXPECT_EQ(answer.location, std::nullopt);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_TRUE(answer.reusable);

  ASSERT_FALSE(readAnswer(stream, buffer, answer));
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(answer.set_cookies.empty());
  EXPECT_EQ(answer.body, "");
  EXPECT_FALSE(answer.reusable);

  // A failure leaves no earlier answer behind either.
  const auto failure = readAnswer(stream, buffer, answer);
  // The three answers are used up, so this call meets the end of the stream and must report it
  // instead of leaving the 500 to be taken for a new answer.
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->error.find("closed the connection"), std::string::npos) << failure->error;
}

TEST(ReadAnswer, AKeptAnswerGivesBackTheRoomOfALargeOne) {
  // One large answer, then a small one: the kept answer holds no more than
  // its bound, not the memory of the large body and cookies.
  const std::string large_cookie = "big=" + std::string(RawAnswer::kKeptCookieRoom * 4, 'c');
  const std::string large_body(RawAnswer::kKeptBodyRoom * 16, 'b');
  const std::string bytes = "HTTP/1.1 500 Oops\r\nSet-Cookie: " + large_cookie +
                            "\r\nContent-Length: " + std::to_string(large_body.size()) +
                            "\r\n\r\n" + large_body +
                            "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 2\r\n\r\nok";
  ScriptedStream stream(bytes, 65536, boost::asio::error::eof);
  boost::beast::flat_buffer buffer;
  RawAnswer answer;
  ASSERT_FALSE(readAnswer(stream, buffer, answer));
  EXPECT_EQ(answer.body, large_body);
  EXPECT_EQ(answer.set_cookies, (std::vector<std::string>{large_cookie}));
  ASSERT_FALSE(readAnswer(stream, buffer, answer));
  EXPECT_EQ(answer.body, "ok");
  // "ok" needs two bytes, so the content would not reveal memory still held from the large body.
  // Only the capacity does.
  EXPECT_LE(answer.body.capacity(), RawAnswer::kKeptBodyRoom);
  // An assertion, because front() on the next line needs a cookie to be there.
  ASSERT_EQ(answer.set_cookies, (std::vector<std::string>{"s=1"}));
  EXPECT_LE(answer.set_cookies.front().capacity(), RawAnswer::kKeptCookieRoom);

  // Nor the room of an answer with many Set-Cookie fields.
  std::string many = "HTTP/1.1 200 OK\r\n";
  // Many small cookies test a different limit: no string is large, but the vector that holds them
  // grows to 5,000 elements.
  for (int i = 0; i < 5000; ++i) many += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
  many += "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // A new stream with the old buffer and answer. That works because the previous script ended
  // exactly with its last answer, so the buffer has no bytes left over to be read ahead of this
  // one.
  ScriptedStream more(many, 65536, boost::asio::error::eof);
  ASSERT_FALSE(readAnswer(more, buffer, answer));
  EXPECT_EQ(answer.set_cookies.size(), 5000u);
  ASSERT_FALSE(readAnswer(more, buffer, answer));
  EXPECT_TRUE(answer.set_cookies.empty());
  // Clearing a vector keeps its capacity, so an empty list alone would not show that the room was
  // given back.
  EXPECT_LE(answer.set_cookies.capacity(), RawAnswer::kSpareCookies);
}

// ---------------------------------------------------------------------------
// The socket's read: a signal with a handler (installed without SA_RESTART)
// interrupts a waiting recv with EINTR, which is no failure of the connection.

TEST(ReceiveSome, GoesOnWhenASignalInterruptsTheWait) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // The braces zero the structure, so sa_flags lacks SA_RESTART. With that flag the system would
  // resume the recv by itself and EINTR would not be seen.
  struct sigaction interrupt {};
  // The handler does nothing but has to exist: the default action of SIGUSR1 ends the process.
  interrupt.sa_handler = [](int) {};
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &before), 0);

  // Taken here, on the thread that will wait. Inside the lambda, pthread_self would give the
  // sending thread, and the signals would go there instead.
  const pthread_t waiting = ::pthread_self();
  std::thread service([&] {
    // Fifty signals, 2 ms apart, spread over about 100 ms. Some may arrive before the wait begins,
    // which does no harm; the number makes it likely that others land during it. The byte is
    // written only afterwards, so the read has to outlast the interruptions.
    for (int i = 0; i < 50; ++i) {
      ::pthread_kill(waiting, SIGUSR1);
      ::usleep(2000);
    }
    EXPECT_EQ(::write(sockets[1], "x", 1), 1);
  });
  char byte = 0;
  const ssize_t n = receiveSome(sockets[0], &byte, 1);
  // The join must come before the cleanup. A signal sent after the old action is restored could
  // end the process, and closing the sockets early would make the write fail.
  service.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  ::close(sockets[0]);
  ::close(sockets[1]);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace certupload
