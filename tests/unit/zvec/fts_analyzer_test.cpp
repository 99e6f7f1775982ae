// Tokenizers and token filters of the full-text index.
#include <gtest/gtest.h>

#include <random>

#include "fts/fts.h"
#include "fts/words.h"

namespace zvec::fts {
namespace {

// Builds the analyzer and returns just the terms. If creation fails it records a test failure and
// returns an empty list, so the caller's comparison fails too.
std::vector<std::string> terms(const AnalyzerParams& p, std::string_view text) {
  auto a = Analyzer::create(p);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
  std::vector<std::string> out;
  if (!a) return out;
  for (const Token& t : a->analyze(text)) out.push_back(t.term);
  return out;
}

using V = std::vector<std::string>;

struct Case {
  const char* name;
  AnalyzerParams params;
  const char* text;
  V want;
};

// Example: ngram 2..3 over "Abcd é" gives the five grams of abcd, while é, one character below the
// minimum of 2, gives none. The pattern x* matches the empty string at every point, so it cuts
// between characters, leaving é whole.
TEST(FtsAnalyzer, TokenizersAndFiltersTable) {
  const std::vector<Case> cases = {
      {"standard splits at punctuation, keeps _ and inner apostrophes, numbers",
       {"standard", {"lowercase"}, ""},
       "Hello, World! foo_bar wi-fi don't 3.14",
       V{"hello", "world", "foo_bar", "wi", "fi", "don't", "3.14"}},
      {"standard without filters keeps case",
       {"standard", {}, ""},
       "Hello WORLD",
       V{"Hello", "WORLD"}},
      {"ascii folding of accents and special Latin letters; other scripts stay",
       {"standard", {"lowercase", "ascii_folding"}, ""},
       "Café Ñandú ÆSIR straße Łódź Москва",
       V{"cafe", "nandu", "aesir", "strasse", "lodz", "москва"}},
      {"folding before lowercase keeps the capital base letter until lowercased",
       {"standard", {"ascii_folding"}, ""},
       "Élan",
       V{"Elan"}},
      {"english stemming after lowercase",
       {"standard", {"lowercase", "stemmer"}, ""},
       "Running runs easily connected",
       V{"run", "run", "easili", "connect"}},
      {"filters run in the given order: stemming upper case first changes nothing",
       {"standard", {"stemmer", "lowercase"}, ""},
       "RUNNING",
       V{"running"}},
      {"whitespace keeps punctuation and case",
       {"whitespace", {}, ""},
       "Hello,  World\tx-y\n",
       V{"Hello,", "World", "x-y"}},
      {"ngram grams within each word, counted in characters",
       {"ngram", {"lowercase"}, R"({"ngram_min":2,"ngram_max":3})"},
       "Abcd é",
       V{"ab", "abc", "bc", "bcd", "cd"}},
      {"ngram over CJK characters",
       {"ngram", {}, R"({"ngram_min":1,"ngram_max":2})"},
       "日本語",
       V{"日", "日本", "本", "本語", "語"}},
      {"ngram defaults to 2..3", {"ngram", {}, ""}, "abcd", V{"ab", "abc", "bc", "bcd", "cd"}},
      {"jieba segments Chinese into words",
       {"jieba", {"lowercase"}, ""},
       "我爱北京天安门 Hello",
       V{"我", "爱", "北京", "天安门", "hello"}},
      {"standard also segments CJK by dictionary",
       {"standard", {}, ""},
       "北京天安门",
       V{"北京", "天安门"}},
      {"pattern cuts between the matches, \\W+ by default, with ASCII classes",
       {"pattern", {"lowercase"}, ""},
       "quick the fox, Jumps-over Café",
       V{"quick", "the", "fox", "jumps", "over", "caf"}},
      {"pattern of its own keeps blanks inside the pieces, and empty pieces go",
       {"pattern", {}, R"({"pattern":"[,;]\\s*"})"},
       ",New York;; LA, ",
       V{"New York", "LA"}},
      {"pattern that matches nothing cuts between characters",
       {"pattern", {}, R"({"pattern":"x*"})"},
       "aéb",
       V{"a", "é", "b"}},
      {"empty and punctuation-only text give no tokens",
       {"standard", {"lowercase"}, ""},
       " ,.;!? ",
       V{}},
  };
  for (const Case& c : cases) EXPECT_EQ(terms(c.params, c.text), c.want) << c.name;
}

// ASCII text takes a path without ICU; it must cut exactly where ICU cuts.
TEST(FtsAnalyzer, AsciiWordBreaksAgreeWithIcu) {
  // Word characters and every separator class, weighted towards the tricky ones.
  std::string alphabet = "abcXYZ019_.',;:@ \t\r\n\x01\x7f";
  // Appends every printable ASCII character, 0x20 to 0x7e, after the weighted set.
  for (char c = 0x20; c < 0x7f; ++c) alphabet += c;
  std::mt19937 rng(3);
  std::vector<detail::Span> fast, icu;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Texts run from 0 to 23 characters, so the empty text is checked too.
    for (int i = rng() % 24; i > 0; --i) text += alphabet[rng() % alphabet.size()];
    fast.clear();
    icu.clear();
    detail::asciiWordSpans(text, fast);
    detail::icuWordSpans(text, false, icu);
    // The brackets make leading and trailing blanks visible in a failure message.
    ASSERT_EQ(fast, icu) << "[" << text << "]";
  }
}

TEST(FtsAnalyzer, PositionsCountTokensAndBadUtf8IsReplaced) {
  auto a = Analyzer::create({"standard", {"lowercase"}, ""});
  ASSERT_TRUE(a);
  // Positions count tokens, not bytes: a, b and A get 0, 1 and 2, and the last is lowercased to a.
  auto toks = a->analyze("a, b. A");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].position, 0u);
  EXPECT_EQ(toks[2].position, 2u);
  EXPECT_EQ(toks[2].term, "a");
  // Invalid bytes never reach the dictionary as broken UTF-8.
  for (const Token& t : a->analyze("ab\xff\xfe"
                                   "cd caf\xc3")) {
    for (size_t i = 0; i < t.term.size(); ++i)
      EXPECT_NE(static_cast<unsigned char>(t.term[i]), 0xFF);
  }
}

TEST(FtsAnalyzer, AStopwordKeepsItsPlaceOnlyWithStopGaps) {
  auto positions = [](std::string_view extra, std::string_view text) {
    auto a = Analyzer::create({"standard", {"lowercase", "stop"}, std::string(extra)});
    EXPECT_TRUE(a.has_value());
    std::vector<std::pair<std::string, uint32_t>> out;
    if (a)
      for (const Token& t : a->analyze(text)) out.emplace_back(t.term, t.position);
    return out;
  };
  using P = std::vector<std::pair<std::string, uint32_t>>;
  // Without the mark (indexes built before it) the next word takes the stopword's place.
  EXPECT_EQ(positions(R"({"stopwords":["the"]})", "quick the fox"), (P{{"quick", 0}, {"fox", 1}}));
  // With stop_gaps, both The (lowercased before the stop filter) and the keep places 1 and 2, so
  // fox lands at 3.
  EXPECT_EQ(positions(R"({"stopwords":["the"],"stop_gaps":1})", "quick The the fox"),
            (P{{"quick", 0}, {"fox", 3}}));
  EXPECT_EQ(positions(R"({"stopwords":["the"],"stop_gaps":1})", "the fox"), (P{{"fox", 1}}));
  // A token a filter empties is no stopword and takes no place.
  EXPECT_FALSE(Analyzer::create({"standard", {"stop"}, R"({"stop_gaps":2})"}));
}

// Lowercase and ascii_folding apply, but the stemmer does not, so RUNNING becomes running, not
// run.
TEST(FtsAnalyzer, NormalizeAppliesFiltersButNotStemming) {
  auto a = Analyzer::create({"standard", {"lowercase", "ascii_folding", "stemmer"}, ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->normalize("Caféteria"), "cafeteria");
  EXPECT_EQ(a->normalize("RUNNING"), "running");
}

TEST(FtsAnalyzer, RejectsUnknownNamesAndBadParameters) {
  // Covers an unknown tokenizer, an unknown filter, non-object and malformed JSON, a non-integer
  // or zero ngram_min, min above max, an unterminated object, an invalid regex, and a
  // backreference.
  const std::vector<AnalyzerParams> bad = {
      {"klingon", {}, ""},
      {"standard", {"lowercase", "soundex"}, ""},
      {"ngram", {}, "[1,2]"},
      {"ngram", {}, R"({"ngram_min":"2"x})"},
      {"ngram", {}, R"({"ngram_min":2.5})"},
      {"ngram", {}, R"({"ngram_min":4,"ngram_max":2})"},
      {"ngram", {}, R"({"ngram_min":0})"},
      {"ngram", {}, R"({"ngram_min":2)"},
      {"pattern", {}, R"({"pattern":"["})"},
      {"pattern", {}, R"({"pattern":"(a)\\1"})"},
  };
  for (const auto& p : bad) {
    auto a = Analyzer::create(p);
    // The failure message names the tokenizer and its extra parameters.
    ASSERT_FALSE(a.has_value()) << p.tokenizer << " " << p.extra_params_json;
    EXPECT_EQ(a.error().code, Code::InvalidArgument);
    EXPECT_FALSE(a.error().message.empty());
  }
  // Unknown keys with string values are tolerated, blanks too.
  EXPECT_TRUE(Analyzer::create({"ngram", {}, R"( { "note" : "x", "ngram_max" : 4 } )"}));
}

}  // namespace
}  // namespace zvec::fts
