// The token search against the token pattern itself, run by RE2: over every
// arrangement of the pieces a page can trip it with and over random pages,
// the token must be exactly the leftmost match's captured value, and only
// when that value has at least kMinTokenLength bytes.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "service_client.h"

namespace certupload {
namespace {

// What the token pattern gives for `page`: Latin-1, so that one byte is one
// character and [^"] takes every byte but the quote.
TokenResult tokenByPattern(std::string_view page) {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    // A 1 MiB value is one capture; the default budget is for small texts.
    options.set_max_mem(64 << 20);
    return RE2(re2::StringPiece(kTokenPattern.data(), kTokenPattern.size()), options);
  }();
  EXPECT_TRUE(pattern.ok()) << pattern.error();
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), pattern, &value))
    return std::nullopt;
  if (value.size() < kMinTokenLength) return std::nullopt;
  return std::string(value.data(), value.size());
}

// A page shown readably in a failure: bytes outside printable ASCII escaped,
// and a long page cut to its ends.
std::string shown(std::string_view page) {
  std::string out;
  auto append = [&out](std::string_view part) {
    for (char c : part) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7F && c != '\\') {
        out.push_back(c);
      } else {
        constexpr char kHex[] = "0123456789ABCDEF";
        out.append({'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]});
      }
    }
  };
  if (page.size() <= 300) {
    append(page);
  } else {
    append(page.substr(0, 120));
    out.append("...(" + std::to_string(page.size()) + " bytes)...");
    append(page.substr(page.size() - 120));
  }
  return out;
}

void expectSameAsPattern(std::string_view page) {
  const TokenResult expected = tokenByPattern(page);
  const TokenResult token = extractToken(page);
  EXPECT_EQ(token, expected) << "page \"" << shown(page) << "\"";
}

// The pieces a page is built of here: the opening and the closing quote of
// the attribute, values around the length limit, line breaks, NUL and bytes
// that are not UTF-8, and near misses of the opening.
const std::vector<std::string>& edgePieces() {
  static const std::vector<std::string> pieces = {
      "content=\"",
      "\"",
      "content=\"\"",
      "data-content=\"",
      std::string(20, 'a'),
      std::string(21, 'b'),
      "\n",
      "\r\n",
      std::string(1, '\0'),
      "\xFF\xFE\x80",
      "\xC3\xA9",
      "content=",
      "Content=\"",
      "content='",
      "x",
  };
  return pieces;
}

// Calls `visit` with every concatenation of 0 to `max_pieces` of `pieces`.
template <typename Visit>
void forEachArrangement(const std::vector<std::string>& pieces, std::size_t max_pieces,
                        const Visit& visit) {
  std::vector<std::size_t> chosen;
  std::string page;
  auto step = [&](auto& self) -> void {
    visit(page);
    if (chosen.size() == max_pieces) return;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::size_t mark = page.size();
      chosen.push_back(i);
      page.append(pieces[i]);
      self(self);
      page.resize(mark);
      chosen.pop_back();
    }
  };
  step(step);
}

TEST(TokenSearch, MatchesThePatternOverEveryArrangementOfTheEdgePieces) {
  std::size_t pages = 0;
  forEachArrangement(edgePieces(), 4, [&](const std::string& page) {
    expectSameAsPattern(page);
    ++pages;
  });
  EXPECT_EQ(pages, 1 + 15 + 15 * 15 + 15 * 15 * 15 + 15 * 15 * 15 * 15);
}

TEST(TokenSearch, MatchesThePatternAroundValuesOfAMebibyte) {
  const std::string mebibyte(1 << 20, 'v');
  std::string with_breaks(1 << 20, 'w');
  for (std::size_t i = 0; i < with_breaks.size(); i += 4096) with_breaks[i] = '\n';
  std::string every_byte_but_the_quote;
  for (std::size_t i = 0; every_byte_but_the_quote.size() < (1 << 20); ++i)
    if (static_cast<char>(i) != '"') every_byte_but_the_quote.push_back(static_cast<char>(i));
  const std::vector<std::string> pieces = {
      "content=\"", "\"", mebibyte, with_breaks, every_byte_but_the_quote, std::string(20, 'a'),
  };
  forEachArrangement(pieces, 3, [](const std::string& page) { expectSameAsPattern(page); });
}

TEST(TokenSearch, MatchesThePatternOverManyOpeningsWithoutAnEnd) {
  constexpr std::string_view kOpening = "content=\"";
  std::string openings;
  while (openings.size() < (1 << 20)) openings.append(kOpening);
  std::string spaced;
  while (spaced.size() < (1 << 20)) spaced.append(kOpening).append("x");
  std::string data_openings;
  while (data_openings.size() < (1 << 20)) data_openings.append("data-content=\"");
  for (const std::string& body : {openings, spaced, data_openings}) {
    expectSameAsPattern(body);
    expectSameAsPattern(body + "\"");
    expectSameAsPattern(body + std::string(21, 't') + "\"");
    expectSameAsPattern("content=\"\"" + body + "\"");
    expectSameAsPattern(body + "\"" + std::string(kOpening) + std::string(40, 't') + "\"");
  }
}

TEST(TokenSearch, MatchesThePatternOverRandomPages) {
  // A fixed seed: a failure here is the same failure on the next run.
  std::mt19937 random(20261221);
  const std::vector<std::string>& pieces = edgePieces();
  auto below = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string page;
    const std::size_t parts = below(12);
    for (std::size_t part = 0; part < parts; ++part) {
      switch (below(4)) {
        case 0:  // a few random bytes
          for (std::size_t n = below(8); n > 0; --n) page.push_back(static_cast<char>(below(256)));
          break;
        case 1:  // a run of value bytes around the length limit
          page.append(15 + below(12), static_cast<char>('k' + below(3)));
          break;
        default:
          page.append(pieces[below(pieces.size())]);
      }
    }
    expectSameAsPattern(page);
  }
}

}  // namespace
}  // namespace certupload
