// The one analysis of text: what a field's full-text index holds, for every road that cuts
// text (the store's analyzer behind the field's rewrites).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "index/mapping.h"

namespace kvl::index::mapping {
namespace {

using Terms = std::vector<std::string>;

FieldDef fieldWith(std::string_view settings) {
  test::JsonArena j;
  std::vector<FieldDef> fields(1);
  fields[0].path = fields[0].col = "t";
  fields[0].os_type = OsType::text;
  fields[0].analyzer = "my";
  applyAnalysis(fields, j.parse(settings));
  return fields[0];
}

TEST(OneAnalysis, TheDefaultAnalysisCutsAtWordBoundariesAndFolds) {
  struct Case {
    const char* text;
    Terms want;
  };
  // Pure ASCII texts take the store's fast path, the others ICU's rules: a separator must cut
  // (or not) the same way on both, so each ASCII case has a twin with an accented letter.
  const Case cases[] = {
      {"e-mail support", {"e", "mail", "support"}},
      {"é-mail support", {"e", "mail", "support"}},
      {"elk.bee", {"elk.bee"}},
      {"élk.bee", {"elk.bee"}},
      {"don't", {"don't"}},
      {"dón't", {"don't"}},
      {"user@host", {"user@host"}},
      {"úser@host", {"user@host"}},
      {"a:b", {"a", "b"}},
      {"á:b", {"a", "b"}},
      {"snake_case", {"snake_case"}},
      {"snáke_case", {"snake_case"}},
      {"a/b", {"a", "b"}},
      {"x\xE2\x80\x94y", {"x", "y"}},  // em dash
      {"École ÉCOLE", {"ecole", "ecole"}},
      {"Straße STRASSE", {"strasse", "strasse"}},
      {"\xEF\xAC\x81sh", {"fish"}},  // the "fi" ligature
      {"Æther Øre", {"aether", "ore"}},
      {"Ωμέγα ΛΌΓΟΣ", {"ωμέγα", "λόγος"}},
      {"3.14 1,000", {"3.14", "1,000"}},
      {" -- ,. ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyzeText(nullptr, c.text), c.want) << c.text;
    // A text field without analysis settings is analysed the default way.
    FieldDef plain;
    plain.os_type = OsType::text;
    EXPECT_EQ(analyzeText(&plain, c.text), c.want) << c.text;
  }
}

TEST(OneAnalysis, AFieldsSettingsAreItsAnalysis) {
  const FieldDef english = fieldWith(
      R"({"analysis":{"analyzer":{"my":{"tokenizer":"standard","filter":["lowercase","stop","stemmer"]}}}})");
  EXPECT_EQ(analyzeText(&english, "The Running dogs"), (Terms{"run", "dog"}));
  // A single term is normalised without stemming or cutting.
  EXPECT_EQ(normalizeTerm(&english, "Running"), "running");
  EXPECT_EQ(normalizeTerm(&english, "e-mail"), "e-mail");

  const FieldDef ws = fieldWith(
      R"({"analysis":{"analyzer":{"my":{"tokenizer":"whitespace","filter":["lowercase"]}}}})");
  EXPECT_EQ(analyzeText(&ws, "Wi-Fi École"), (Terms{"wi-fi", "école"}));

  const FieldDef kw = fieldWith(R"({"analysis":{"analyzer":{"my":{"tokenizer":"keyword"}}}})");
  EXPECT_EQ(analyzeText(&kw, "New York"), (Terms{"new_york"}));
  EXPECT_EQ(normalizeTerm(&kw, "New York"), "new_york");

  const FieldDef edge =
      fieldWith(R"({"analysis":{"filter":{"e":{"type":"edge_ngram","min_gram":1,"max_gram":3}},)"
                R"("analyzer":{"my":{"filter":["e"]}}}})");
  EXPECT_EQ(analyzeText(&edge, "Search"), (Terms{"s", "se", "sea"}));

  // Bound once the settings are read, and shared by every field analysed alike.
  EXPECT_NE(english.text_analyzer, nullptr);
  FieldDef plain;
  plain.os_type = OsType::text;
  EXPECT_EQ(&textAnalyzer(&plain), &textAnalyzer(nullptr));
}

TEST(OneAnalysis, OffsetsPointIntoTheGivenText) {
  struct Tok {
    std::string term;
    uint32_t start, end, position;
    bool operator==(const Tok&) const = default;
  };
  auto tokens = [](const FieldDef* f, std::string_view text) {
    std::vector<Tok> out;
    forEachToken(f, text, [&](const TextToken& t) {
      out.push_back({std::string(t.term), t.start, t.end, t.position});
      return true;
    });
    return out;
  };
  EXPECT_EQ(tokens(nullptr, "École e-mail"),
            (std::vector<Tok>{{"ecole", 0, 6, 0}, {"e", 7, 8, 1}, {"mail", 9, 13, 2}}));
  // Stopwords drop out where the tokenizer cut them; the offsets are the original's.
  const FieldDef stops =
      fieldWith(R"({"analysis":{"analyzer":{"my":{"filter":["lowercase","stop"]}}}})");
  EXPECT_EQ(tokens(&stops, "The Cat, the hat"),
            (std::vector<Tok>{{"cat", 4, 7, 1}, {"hat", 13, 16, 3}}));
  // A walk stops when asked.
  int seen = 0;
  forEachToken(nullptr, "a b c", [&](const TextToken&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

// A pattern analyzer cuts the text between the matches of its pattern (\W+ unless it names
// another), lowercases unless told not to, and drops its stopwords keeping their positions; the
// built-in analyzer of that name is the default one.
TEST(OneAnalysis, PatternAnalyzersCutBetweenTheirMatches) {
  struct Tok {
    std::string term;
    uint32_t start, end, position;
    bool operator==(const Tok&) const = default;
  };
  auto tokens = [](const FieldDef& f, std::string_view text) {
    std::vector<Tok> got;
    forEachToken(&f, text, [&](const TextToken& t) {
      got.push_back({std::string(t.term), t.start, t.end, t.position});
      return true;
    });
    return got;
  };
  struct Case {
    std::string_view def;  // the analyzer's definition
    std::string_view text;
    std::vector<Tok> want;
  } cases[] = {
      {R"({"type":"pattern"})",
       "quick the fox, Jumps-over",
       {{"quick", 0, 5, 0},
        {"the", 6, 9, 1},
        {"fox", 10, 13, 2},
        {"jumps", 15, 20, 3},
        {"over", 21, 25, 4}}},
      {R"({"type":"pattern","pattern":"\\W+","stopwords":"_english_"})",
       "quick the fox, Jumps-over",
       {{"quick", 0, 5, 0}, {"fox", 10, 13, 2}, {"jumps", 15, 20, 3}, {"over", 21, 25, 4}}},
      {R"({"type":"pattern","pattern":",\\s*","lowercase":false,"stopwords":["LA"]})",
       "New York, LA,,x",
       {{"New York", 0, 8, 0}, {"x", 14, 15, 2}}},
      // Classes are ASCII ones, as the peers' default: an accented letter is no word byte.
      {R"({"type":"pattern"})",
       "Café_1 Über",
       {{"caf", 0, 3, 0}, {"_1", 5, 7, 1}, {"ber", 10, 13, 2}}},
      // A pattern that matches nothing cuts between characters rather than looping.
      {R"({"type":"pattern","pattern":"x*"})",
       "aéb",
       {{"a", 0, 1, 0}, {"é", 1, 3, 1}, {"b", 3, 4, 2}}},
      {R"({"type":"pattern","pattern":"[,;]"})", ",;,", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.def) + " " + std::string(c.text));
    EXPECT_EQ(
        tokens(fieldWith(R"({"analysis":{"analyzer":{"my":)" + std::string(c.def) + "}}}"), c.text),
        c.want);
  }
  // The built-in analyzer of that name is the default pattern analyzer.
  test::JsonArena j;
  std::vector<FieldDef> builtin(1);
  builtin[0].path = builtin[0].col = "t";
  builtin[0].os_type = OsType::text;
  builtin[0].analyzer = "pattern";
  applyAnalysis(builtin, j.parse("{}"));
  EXPECT_EQ(tokens(builtin[0], cases[0].text), cases[0].want);
  // A long text is cut by the pattern alone: a piece may hold blanks anywhere.
  const FieldDef commas =
      fieldWith(R"({"analysis":{"analyzer":{"my":{"type":"pattern","pattern":","}}}})");
  const std::string piece = std::string(40000, 'a') + " " + std::string(40000, 'b');
  EXPECT_EQ(analyzeText(&commas, piece + "," + piece), (Terms{piece, piece}));
  EXPECT_EQ(normalizeTerm(&commas, "Foo Bar"), "foo bar");
}

// A clause per position of the analysed text: a term, or a term with the synonyms beside it.
TEST(OneAnalysis, MatchClausesAreTermsOrWordsWithTheirSynonyms) {
  auto shape = [](const std::vector<QueryClause>& cs) {
    std::string out;
    for (const QueryClause& c : cs) {
      out += "[";
      for (size_t i = 0; i < c.size(); ++i) out += (i > 0 ? "|" : "") + c[i];
      out += "]";
    }
    return out;
  };
  EXPECT_EQ(shape(queryClauses(nullptr, "cat-fox Cat")), "[cat][fox][cat]");
  EXPECT_EQ(shape(queryClauses(nullptr, "...")), "");
  const FieldDef syn = fieldWith(
      R"({"analysis":{"filter":{"s":{"type":"synonym","synonyms":["quick, fast","ny => new york"]}},)"
      R"("analyzer":{"my":{"filter":["lowercase","stop","s"]}}}})");
  // "ny" stands for two words, each at its own position.
  EXPECT_EQ(shape(queryClauses(&syn, "Quick the NY")), "[quick|fast][new][york]");
}

}  // namespace
}  // namespace kvl::index::mapping
