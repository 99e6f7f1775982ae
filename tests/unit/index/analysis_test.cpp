/*
 * Checks how an index's analysis settings become per-field choices, and how those choices rewrite
 * and cut text. Most tests run applyAnalysis over a vector of FieldDef with parsed settings and
 * read back what it set: the tokenizer, extra parameters, filter chain, join or reverse flags,
 * edge and shingle ranges, stopwords and synonyms. Later tests pass such fields to expandTokens,
 * expandedQueryString, stripStopwords, forEachToken, queryClauses, indexedText and ftsIndexSpec,
 * so a field must go through applyAnalysis before those readers see its analyzer. analysisRefusal,
 * parseSynRule, splitTerms and settingInt are checked on their own.
 */
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <tuple>
#include <vector>

#include "index/json_fixture.h"
#include "index/mapping.h"

namespace kvl::index::mapping {
namespace {

using store::FtsOperator;
using test::JsonArena;

// Path and column are both "body", and the type is text because applyAnalysis leaves other types
// alone (OnlyTextFieldsWithADefinedAnalyzerChange), so callers that want another type change
// os_type afterwards.
FieldDef textField(std::string analyzer) {
  FieldDef f;
  f.path = f.col = "body";
  f.os_type = OsType::text;
  f.analyzer = std::move(analyzer);
  return f;
}

// What applyAnalysis leaves on one text field.
struct Options {
  // An empty optional means applyAnalysis left the field's default in place; the cases compare
  // against these empties directly.
  std::optional<std::string> tok{};
  std::optional<std::string> extra{};
  std::optional<std::vector<std::string>> filters{};
  bool join = false;
  bool reverse = false;
  // Zero in a range means no expansion of that kind; the cases that expect nothing leave these at
  // zero.
  int edge_min = 0, edge_max = 0, shingle_min = 0, shingle_max = 0;
  // Only the sizes of the stopword and synonym lists are kept here; their contents are checked
  // separately where needed.
  size_t stops = 0, syns = 0;
};

// Runs applyAnalysis on one text field and copies its results into an Options by brace order, so
// this initializer must follow the struct's member order. The default analyzer name "my" matches
// what analyzer() defines.
Options analyse(std::string_view settings, std::string analyzer = "my") {
  JsonArena j;
  std::vector<FieldDef> fields{textField(std::move(analyzer))};
  applyAnalysis(fields, j.parse(settings));
  const FieldDef& f = fields[0];
  return {f.tok_override,   f.tok_extra,    f.zfilters_override, f.join_tokens,
          f.reverse_tokens, f.edge_min,     f.edge_max,          f.shingle_min,
          f.shingle_max,    f.stops.size(), f.syns.size()};
}

// Wraps one definition as analyzer "my". extra is spliced after the analyzer object inside
// "analysis", so it must begin with a comma: `,"filter":{...}` gives
// {"analysis":{"analyzer":{"my":DEF},"filter":{...}}}.
std::string analyzer(std::string_view def, std::string_view extra = "") {
  return std::string(R"({"analysis":{"analyzer":{"my":)") + std::string(def) + "}" +
         std::string(extra) + "}}";
}

using Filters = std::vector<std::string>;

// Each input lacks an object analyzer named "my" where applyAnalysis looks: the settings are not
// an object, "analyzer" is an array, index.analysis is a number, or only another analyzer is
// defined. Every field keeps its defaults.
TEST(AnalysisSettings, SettingsWithoutAUsableSectionChangeNothing) {
  for (std::string_view s : {R"([])", R"({})", R"({"analysis":{"analyzer":[]}})",
                             R"({"analysis":{"filter":{}}})", R"({"index":{"analysis":7}})",
                             R"({"analysis":{"analyzer":{"other":{"tokenizer":"whitespace"}}}})"}) {
    Options o = analyse(s);
    EXPECT_FALSE(o.tok || o.extra || o.filters || o.join) << s;
  }
}

// join is set only for the exact lower-case name "keyword", and only while no custom analyzer of
// that name is defined; "Keyword" and "standard" leave it off.
TEST(AnalysisSettings, TheBuiltInKeywordAnalyzerKeepsWholeValues) {
  struct Case {
    std::string settings;
    std::string analyzer;
    bool join;
  } cases[] = {
      {"{}", "keyword", true},
      {R"({"analysis":{"analyzer":{"other":{"tokenizer":"whitespace"}}}})", "keyword", true},
      {"{}", "standard", false},
      {"{}", "Keyword", false},
      // A custom analyzer named keyword is what its definition says.
      {R"({"analysis":{"analyzer":{"keyword":{"tokenizer":"whitespace"}}}})", "keyword", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.analyzer);
    const Options o = analyse(c.settings, c.analyzer);
    EXPECT_EQ(o.join, c.join);
  }
  // Both sides of the index then see one lower-cased term per value.
  FieldDef f = textField("keyword");
  JsonArena j;
  std::vector<FieldDef> fields{f};
  applyAnalysis(fields, j.parse("{}"));
  std::pmr::monotonic_buffer_resource mr;
  // The join rewrite lower-cases and turns the space into an underscore, so "Foo Bar" becomes the
  // single term "foo_bar".
  EXPECT_EQ(expandTokens(mr, fields[0], "Foo Bar"), "foo_bar");
  // On the query side the leading minus is escaped with a backslash, so it stays part of the term
  // rather than negating it.
  EXPECT_EQ(expandedQueryString(mr, fields[0], "-foo", FtsOperator::or_op), "\\-foo");
}

// Filters keep their given order; "lowercase" is put first only when the chain lacks it, and the
// names asciifolding and porter_stem come out as ascii_folding and stemmer. Unknown tokenizers
// such as "letter" fall back to standard. Custom tokenizers of type keyword or pattern, or defined
// as a plain text, also fall back to standard.
TEST(AnalysisSettings, AnalyzerDefinitionsToLibraryChoices) {
  // The extra parameters an ngram tokenizer gets when no gram sizes are given.
  const std::string ngram23 = R"({"ngram_min":2,"ngram_max":3})";
  struct Case {
    std::string settings;
    Options want;
  } cases[] = {
      {analyzer(R"({"tokenizer":"whitespace","filter":["asciifolding"]})"),
       {"whitespace", {}, Filters{"lowercase", "ascii_folding"}}},
      {analyzer(R"({"tokenizer":"standard","filter":["ascii_folding","lowercase","porter_stem"]})"),
       {"standard", {}, Filters{"ascii_folding", "lowercase", "stemmer"}}},
      // A definition that is not an object still gives the standard tokenizer and lowercase.
      {analyzer(R"("simple")"), {"standard", {}, Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"jieba"})"), {"jieba", {}, Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"letter"})"), {"standard", {}, Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"ngram"})"), {"ngram", ngram23, Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"edges"})",
                R"(,"tokenizer":{"edges":{"type":"edge_ngram","min_gram":"1","max_gram":5.0}})"),
       {"ngram", R"({"ngram_min":1,"ngram_max":5})", Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"grams"})",
                R"(,"tokenizer":{"grams":{"type":"ngram","min_gram":-1,"max_gram":"x"}})"),
       {"ngram", R"({"ngram_min":-1,"ngram_max":3})", Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"kw"})", R"(,"tokenizer":{"kw":{"type":"keyword"}})"),
       {"standard", {}, Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"p"})", R"(,"tokenizer":{"p":{"type":"pattern"}})"),
       {"standard", {}, Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"t"})", R"(,"tokenizer":{"t":"whitespace"})"),
       {"standard", {}, Filters{"lowercase"}}},
      // Tokenizer definitions that are not an object are not consulted.
      {analyzer(R"({"tokenizer":"whitespace"})", R"(,"tokenizer":[1])"),
       {"whitespace", {}, Filters{"lowercase"}}},
      // A pattern analyzer is the store's pattern tokenizer, lowercasing unless told not to.
      {analyzer(R"({"type":"pattern"})"),
       {"pattern", R"({"pattern":"\\W+"})", Filters{"lowercase"}}},
      {analyzer(R"({"type":"pattern","pattern":"[,;]\\s*","lowercase":false})"),
       {"pattern", R"({"pattern":"[,;]\\s*"})", Filters{}}},
      {analyzer(R"({"type":"pattern","pattern":"\"|\\\\","lowercase":"false"})"),
       {"pattern", R"({"pattern":"\"|\\\\"})", Filters{}}},
      {analyzer(R"({"type":"pattern","lowercase":true,"filter":["stemmer"]})"),
       {"pattern", R"({"pattern":"\\W+"})", Filters{"lowercase"}}},
      {analyzer(R"({"tokenizer":"keyword","filter":["stop"]})"), {{}, {}, {}, true}},
  };
  // The edge_ngram tokenizer case shows that sizes are read from texts and floats alike ("1" and
  // 5.0 give 1 and 5). In the "grams" case -1 is kept, while the unreadable max "x" falls back to
  // 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Options o = analyse(c.settings);
    EXPECT_EQ(o.tok, c.want.tok);
    EXPECT_EQ(o.extra, c.want.extra);
    EXPECT_EQ(o.filters, c.want.filters);
    EXPECT_EQ(o.join, c.want.join);
    // No case keeps stopwords, including the keyword tokenizer whose "stop" filter is dropped with
    // the whole chain once tokens are joined.
    EXPECT_EQ(o.stops, 0u);
  }
}

// Shingle sizes are clamped: 1..11 gives 2..10, and a bare max of "3" is read from its text with
// the min defaulting to 2. Edge sizes 0..50 become 1..20. The built-in stop filter adds 33 English
// words, and listing it after st_en counts them twice (66). Of syn's four entries, " => x" and the
// number are dropped, leaving 2 rules.
TEST(AnalysisSettings, TokenFiltersSetExpansionsStopwordsAndSynonyms) {
  const std::string defs = R"(,"filter":{
      "sh":{"type":"shingle","min_shingle_size":1,"max_shingle_size":11},
      "sh3":{"type":"shingle","max_shingle_size":"3"},
      "eg":{"type":"edge_ngram","min_gram":0,"max_gram":50},
      "eg13":{"type":"edge_ngram","min_gram":1,"max_gram":3},
      "st_en":{"type":"stop","stopwords":"_english_"},
      "st_other":{"type":"stop","stopwords":"_french_"},
      "st_none":{"type":"stop"},
      "st_list":{"type":"stop","stopwords":["The",3,"AND"]},
      "syn":{"type":"synonym","synonyms":["quick, fast","tv => television"," => x",7]},
      "syn_empty":{"type":"synonym_graph","synonyms":[]},
      "lc":{"type":"lowercase"},
      "notype":{"stopwords":"_english_"}})";
  // Stopword and synonym filters leave a mark where they stand in the chain.
  const Filters stop{"lowercase", "stop"};
  struct Case {
    std::string filters;
    Options want;
  } cases[] = {
      {R"(["reverse"])", {.reverse = true}},
      {R"(["shingle"])", {.shingle_min = 2, .shingle_max = 2}},
      {R"(["sh"])", {.shingle_min = 2, .shingle_max = 10}},
      {R"(["sh3"])", {.shingle_min = 2, .shingle_max = 3}},
      {R"(["eg"])", {.edge_min = 1, .edge_max = 20}},
      {R"(["eg13"])", {.edge_min = 1, .edge_max = 3}},
      {R"(["stop"])", {.filters = stop, .stops = 33}},
      {R"(["st_en","stop"])", {.filters = stop, .stops = 66}},
      // A list this server does not have adds nothing (index creation refuses it); a stop
      // filter without words drops the English ones, as the built-in one does.
      {R"(["st_other"])", {.filters = stop}},
      {R"(["st_none"])", {.filters = stop, .stops = 33}},
      {R"(["st_list"])", {.filters = stop, .stops = 2}},
      {R"(["syn","syn_empty"])", {.filters = Filters{"lowercase", "synonym"}, .syns = 2}},
      {R"(["lc","notype","unknown",5])", {}},
  };
  // A case that names no filter list expects only "lowercase", through value_or.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    // Each case's list becomes analyzer "my"'s filter array, with defs appended as the
    // analysis-level filter section.
    Options o = analyse(analyzer(R"({"filter":)" + c.filters + "}", defs));
    EXPECT_EQ(o.filters, c.want.filters.value_or(Filters{"lowercase"}));
    EXPECT_EQ(o.reverse, c.want.reverse);
    EXPECT_EQ(o.edge_min, c.want.edge_min);
    EXPECT_EQ(o.edge_max, c.want.edge_max);
    EXPECT_EQ(o.shingle_min, c.want.shingle_min);
    EXPECT_EQ(o.shingle_max, c.want.shingle_max);
    EXPECT_EQ(o.stops, c.want.stops);
    EXPECT_EQ(o.syns, c.want.syns);
  }

  // st_list's words come out lower-cased in list order, with the number 3 skipped. syn's "quick,
  // fast" is an equivalence (explicit_ false), and "tv => television" is explicit, with one
  // target.
  JsonArena j;
  std::vector<FieldDef> fields{textField("my")};
  applyAnalysis(fields, j.parse(analyzer(R"({"filter":["st_list","syn"]})", defs)));
  EXPECT_EQ(fields[0].stops, (std::vector<std::string>{"the", "and"}));
  ASSERT_EQ(fields[0].syns.size(), 2u);
  EXPECT_FALSE(fields[0].syns[0].explicit_);
  EXPECT_TRUE(fields[0].syns[1].explicit_);
  EXPECT_EQ(fields[0].syns[1].to, std::vector<std::string>{"television"});
}

// Built-in analyzer types read a stopwords setting given as a list, a comma-separated text,
// _english_ or _none_. The stop and english types default to the English list, english also adds
// stemmer, and a custom type ignores the key.
TEST(AnalysisSettings, AnalyzersOfABuiltInTypeReadTheirOwnStopwords) {
  struct Case {
    std::string def;
    std::vector<std::string> stops;
    Filters filters;
    std::string tok = "standard";
  } cases[] = {
      {R"({"type":"standard"})", {}, {"lowercase"}},
      {R"({"type":"standard","stopwords":"_english_"})",
       {ENGLISH_STOPS.begin(), ENGLISH_STOPS.end()},
       {"lowercase"}},
      {R"({"type":"standard","stopwords":["The","a"]})", {"the", "a"}, {"lowercase"}},
      {R"({"type":"standard","stopwords":"the, an"})", {"the", "an"}, {"lowercase"}},
      {R"({"type":"standard","stopwords":"_none_"})", {}, {"lowercase"}},
      {R"({"type":"stop"})", {ENGLISH_STOPS.begin(), ENGLISH_STOPS.end()}, {"lowercase"}},
      {R"({"type":"stop","stopwords":["x"]})", {"x"}, {"lowercase"}},
      {R"({"type":"english"})",
       {ENGLISH_STOPS.begin(), ENGLISH_STOPS.end()},
       {"lowercase", "stemmer"}},
      {R"({"type":"english","stopwords":"_none_"})", {}, {"lowercase", "stemmer"}},
      {R"({"type":"whitespace"})", {}, {"lowercase"}, "whitespace"},
      // A custom analyzer takes stopwords from its filters only.
      {R"({"type":"custom","tokenizer":"standard","stopwords":"_english_"})", {}, {"lowercase"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    JsonArena j;
    std::vector<FieldDef> fields{textField("my")};
    applyAnalysis(fields, j.parse(analyzer(c.def)));
    EXPECT_EQ(fields[0].stops, c.stops);
    EXPECT_EQ(fields[0].zfilters_override, c.filters);
    EXPECT_EQ(fields[0].tok_override, c.tok);
  }
  // The built-in analyzers by name, without a definition.
  for (const auto& [name, stops] : {std::pair{"stop", 33u}, {"english", 33u}, {"standard", 0u}}) {
    JsonArena j;
    std::vector<FieldDef> fields{textField(name)};
    applyAnalysis(fields, j.parse("{}"));
    EXPECT_EQ(fields[0].stops.size(), stops) << name;
  }
}

// analysisRefusal returns a message when a setting cannot be honoured: a stopwords_path in an
// analyzer or a filter, an unknown named list (even inside an array), or a pattern that is invalid
// or not a string. A filter defined as a plain text, or a pattern key on a non-pattern analyzer,
// is not refused.
TEST(AnalysisSettings, StopwordsAndPatternsTheServerCannotReadAreRefused) {
  JsonArena j;
  struct Case {
    std::string analysis;
    std::string_view says;  // empty: taken
  } cases[] = {
      {R"({"analyzer":{"a":{"type":"standard","stopwords_path":"s.txt"}}})",
       "analyzer [a]: [stopwords_path]"},
      {R"({"filter":{"f":{"type":"stop","stopwords_path":"s.txt"}}})",
       "filter [f]: [stopwords_path]"},
      {R"({"analyzer":{"a":{"type":"stop","stopwords":"_french_"}}})",
       "unknown stopword list [_french_]"},
      {R"({"filter":{"f":{"type":"stop","stopwords":["_german_","x"]}}})", "[_german_]"},
      {R"({"analyzer":{"a":{"type":"stop","stopwords":"_english_,_none_"}}})", ""},
      {R"({"analyzer":{"a":{"type":"standard","stopwords":["the"]}},"filter":{"f":"x"}})", ""},
      {R"({"analyzer":{"a":{"type":"pattern","pattern":"["}}})",
       "analyzer [a]: invalid pattern [[]"},
      {R"({"analyzer":{"a":{"type":"pattern","pattern":"(?<=x),"}}})", "invalid pattern"},
      {R"({"analyzer":{"a":{"type":"pattern","pattern":7}}})", "[pattern] must be a string"},
      {R"({"analyzer":{"a":{"type":"pattern","pattern":"\\W+|[,;]\\s*"},"b":{"type":"pattern"}}})",
       ""},
      // Only a pattern analyzer's pattern is read.
      {R"({"analyzer":{"a":{"type":"standard","pattern":"["}}})", ""},
  };
  for (const Case& c : cases) {
    // Only a fragment of the message is matched, so the wording around it may grow without
    // breaking these cases.
    const auto why = analysisRefusal(j.parse(c.analysis));
    if (c.says.empty()) {
      EXPECT_FALSE(why) << c.analysis;
    } else {
      ASSERT_TRUE(why) << c.analysis;
      EXPECT_NE(why->find(c.says), std::string::npos) << *why;
    }
  }
}

// index.analysis is used when it is the only section; when both are present the top-level analysis
// wins, so "jieba" and not "whitespace".
TEST(AnalysisSettings, SectionUnderIndexWorksAndTopLevelWins) {
  EXPECT_EQ(analyse(R"({"index":{"analysis":{"analyzer":{"my":{"tokenizer":"whitespace"}}}}})").tok,
            "whitespace");
  EXPECT_EQ(analyse(R"({"analysis":{"analyzer":{"my":{"tokenizer":"jieba"}}},
                        "index":{"analysis":{"analyzer":{"my":{"tokenizer":"whitespace"}}}}})")
                .tok,
            "jieba");
}

// Only the first field changes: the second names the built-in standard analyzer, and the third is
// a keyword field although it names "my".
TEST(AnalysisSettings, OnlyTextFieldsWithADefinedAnalyzerChange) {
  JsonArena j;
  FieldDef kw = textField("my");
  kw.os_type = OsType::keyword;
  std::vector<FieldDef> fields{textField("my"), textField("standard"), kw};
  applyAnalysis(fields, j.parse(analyzer(R"({"filter":["reverse"]})")));
  EXPECT_TRUE(fields[0].reverse_tokens);
  EXPECT_FALSE(fields[1].reverse_tokens || fields[1].zfilters_override);
  EXPECT_FALSE(fields[2].reverse_tokens || fields[2].zfilters_override);
}

// Comma lists are equivalences with empty entries skipped, so from equals to. "=>" needs a term on
// both sides. Terms are lower-cased, and "A B" stays the one term "a b". Only the first arrow
// splits, so "telly => z" is a single target.
TEST(AnalysisRules, SynonymRulesTermsPatternsAndIntegerSettings) {
  struct Syn {
    std::string_view text;
    std::optional<SynRule> want;
  } syns[] = {
      {"a,,b", SynRule{{"a", "b"}, {"a", "b"}, false}},
      {" => x", std::nullopt},
      {"x =>", std::nullopt},
      {"A B => c", SynRule{{"a b"}, {"c"}, true}},
      {"tv => television, TELLY => z", SynRule{{"tv"}, {"television", "telly => z"}, true}},
      {" \t ", std::nullopt},
  };
  for (const Syn& s : syns) {
    SCOPED_TRACE(s.text);
    auto r = parseSynRule(s.text);
    ASSERT_EQ(r.has_value(), s.want.has_value());
    if (!r) continue;
    EXPECT_EQ(r->from, s.want->from);
    EXPECT_EQ(r->to, s.want->to);
    EXPECT_EQ(r->explicit_, s.want->explicit_);
  }
  // splitTerms trims and lower-cases each comma-separated term and drops the empty ones, so "  New
  // York\t, ,LA," gives two terms.
  EXPECT_EQ(splitTerms("  New York\t, ,LA,"), (std::vector<std::string>{"new york", "la"}));

  JsonArena j;
  struct Int {
    std::string_view json;
    int64_t want;
  } ints[] = {{"7", 7},        {"-7", -7},     {"2.9", 2},      {"-2.9", -2},
              {R"("12")", 12}, {R"("+3")", 3}, {R"("-4")", -4}, {R"("1x")", 99},
              {R"("")", 99},   {"true", 99},   {"null", 99},    {"[1]", 99}};
  // settingInt truncates numbers toward zero (-2.9 gives -2) and parses signed integer texts
  // whole. Booleans, null, arrays, empty or partly numeric texts and a null pointer all give the
  // fallback, here 99.
  for (const Int& c : ints) {
    json::Value v = j.parse(c.json);
    EXPECT_EQ(settingInt(&v, 99), c.want) << c.json;
  }
  EXPECT_EQ(settingInt(nullptr, 99), 99);
}

// One expandTokens case: a label shown on failure, the field settings, the input and the expected
// output.
struct Rewrite {
  std::string_view name;
  FieldDef field;
  std::string_view text;
  std::string_view want;
};

// Only captureless lambdas convert to this function pointer, so every case's setter must capture
// nothing.
FieldDef with(void (*set)(FieldDef&)) {
  FieldDef f = textField("my");
  set(f);
  return f;
}

// Join beats reverse and edge grams beat shingles. Join lower-cases, trims the ends and turns each
// inner space into an underscore, keeping other bytes: " New York ,  LA" gives "new_york_,__la".
// Edge 1..3 on "Search" gives s, se, sea, and tokens shorter than edge_min are dropped. Shingles
// list the single words first, then each size in turn.
TEST(AnalysisRewrites, ExpandTokens) {
  Rewrite cases[] = {
      {"keyword tokenizer keeps one piece", with([](FieldDef& f) { f.join_tokens = true; }),
       " New York ,  LA", "new_york_,__la"},
      {"join keeps inner line breaks", with([](FieldDef& f) { f.join_tokens = true; }),
       "A\r\nB| |c", "a\r\nb|_|c"},
      {"join wins over reversal",
       with([](FieldDef& f) { f.join_tokens = true, f.reverse_tokens = true; }), "Ab Cd", "ab_cd"},
      {"reverse", with([](FieldDef& f) { f.reverse_tokens = true; }), "Hello  World\n",
       "olleh dlrow"},
      {"edge 1..3", with([](FieldDef& f) { f.edge_min = 1, f.edge_max = 3; }), "Search",
       "s se sea"},
      {"edge skips short tokens", with([](FieldDef& f) { f.edge_min = 2, f.edge_max = 3; }), "a Go",
       "go"},
      {"edge wins over shingles",
       with([](FieldDef& f) { f.edge_min = 1, f.edge_max = 1, f.shingle_min = 2; }), "ab cd",
       "a c"},
      {"shingles 2..3", with([](FieldDef& f) { f.shingle_min = 2, f.shingle_max = 3; }),
       "Quick brown fox", "quick brown fox quick_brown brown_fox quick_brown_fox"},
      {"shingles longer than the text",
       with([](FieldDef& f) { f.shingle_min = 2, f.shingle_max = 2; }), "Solo", "solo"},
      {"no expansion returns the text", textField("my"), "Left As Is", "Left As Is"},
  };
  std::pmr::monotonic_buffer_resource mr;
  for (const Rewrite& c : cases) EXPECT_EQ(expandTokens(mr, c.field, c.text), c.want) << c.name;

  // With nothing to expand, expandTokens hands back the input view itself: the same data pointer,
  // with nothing copied into the buffer resource.
  FieldDef plain = textField("my");
  std::string_view in = "same bytes";
  EXPECT_EQ(expandTokens(mr, plain, in).data(), in.data());
}

TEST(AnalysisRewrites, StopwordsAndQueryStrings) {
  std::pmr::monotonic_buffer_resource mr;
  // Stopwords match case-insensitively, and punctuation goes with them; the words left are joined
  // by single spaces. A hyphen splits "e-mail", and non-ASCII bytes stay as they are.
  EXPECT_EQ(stripStopwords(mr, "The cat, the hat!", {"the"}), "cat hat");
  EXPECT_EQ(stripStopwords(mr, "e-mail caf\xC3\xA9", {}), "e mail caf\xC3\xA9");
  EXPECT_EQ(stripStopwords(mr, "THE", {"the"}), "");

  // With edges 1..2, "ab" expands to a and ab, which and_op joins with " AND " and or_op with a
  // space. Once "the" is a stopword, it is removed before expansion, so "the, xy" gives "x AND
  // xy".
  FieldDef edge = textField("my");
  edge.edge_min = 1;
  edge.edge_max = 2;
  EXPECT_EQ(expandedQueryString(mr, edge, "ab", FtsOperator::and_op), "a AND ab");
  EXPECT_EQ(expandedQueryString(mr, edge, "ab", FtsOperator::or_op), "a ab");
  edge.stops = {"the"};
  EXPECT_EQ(expandedQueryString(mr, edge, "the, xy", FtsOperator::and_op), "x AND xy");
}

// The field's whole analyzer: its tokenizer cuts, its filters run in their order, stopwords
// and synonyms among them, on every road that reads text as the field indexes it.
class FieldAnalysis : public ::testing::Test {
 protected:
  // Defines analyzer "my" from the given tokenizer and filter array, with three named filters on
  // offer: my_stop, syn and syn_only. The field returned is a copy of the one analysed.
  FieldDef field(std::string_view filters, std::string_view tokenizer = "standard") {
    std::vector<FieldDef> fields{textField("my")};
    const std::string settings = std::string(R"({"analysis":{"analyzer":{"my":{"tokenizer":")") +
                                 std::string(tokenizer) + R"(","filter":)" + std::string(filters) +
                                 R"(}},"filter":{
        "my_stop":{"type":"stop","stopwords":["über","the","x"]},
        "syn":{"type":"synonym","synonyms":["tv => television","quick, fast",
                                           "new york, nyc","wi fi => wifi"]},
        "syn_only":{"type":"synonym","synonyms":["tv => television"]}}}})";
    applyAnalysis(fields, j.parse(settings));
    return fields[0];
  }
  // "term@position" for each token.
  static std::string tokens(const FieldDef& f, std::string_view text) {
    std::string out;
    // The callback returns true to keep the walk going. Positions count the tokenizer's cuts, so a
    // gap shows where a stopword stood.
    forEachToken(&f, text, [&](const TextToken& t) {
      if (!out.empty()) out += ' ';
      out += std::string(t.term) + "@" + std::to_string(t.position);
      return true;
    });
    return out;
  }
  JsonArena j;
};

TEST_F(FieldAnalysis, StopwordsComeAfterLowercasingAndKeepTheTokenizersCuts) {
  const FieldDef f = field(R"(["lowercase","my_stop"])");
  // Über: lowercased, then a stopword, whose place stays taken.
  EXPECT_EQ(tokens(f,
                   "\xC3\x9C"
                   "ber alles"),
            "alles@1");
  // "x.y" and "don't" are one token each; the stopword "x" does not cut them.
  EXPECT_EQ(tokens(f, "x.y don't The x"), "x.y@0 don't@1");
  // "the" is dropped but keeps its slot, so fox stays at position 2.
  EXPECT_EQ(tokens(f, "quick the fox"), "quick@0 fox@2");
  // Before lowercasing, "Über" is not the stopword "über".
  EXPECT_EQ(tokens(field(R"(["my_stop","lowercase"])"),
                   "\xC3\x9C"
                   "ber"),
            "\xC3\xBC"
            "ber@0");
  // The text is what the full-text column holds: nothing rewritten.
  std::pmr::monotonic_buffer_resource mr;
  EXPECT_EQ(indexedText(mr, f, "The x.y"), "The x.y");
}

TEST_F(FieldAnalysis, SynonymsAreTermsAtTheSamePositionWhenIndexedAndQueried) {
  const FieldDef f = field(R"(["lowercase","syn"])");
  // An explicit rule replaces its term, so only television remains. An equivalence adds every
  // alternative at the same position, in rule order. A multi-word alternative takes its first
  // word's position, and the next word follows. "wi fi" is replaced by wifi, and position 1 stays
  // empty.
  EXPECT_EQ(tokens(f, "TV show"), "television@0 show@1");
  EXPECT_EQ(tokens(f, "a fast car"), "a@0 quick@1 fast@1 car@2");
  EXPECT_EQ(tokens(f, "in New York now"), "in@0 new@1 nyc@1 york@2 now@3");
  EXPECT_EQ(tokens(f, "nyc"), "new@0 nyc@0 york@1");
  EXPECT_EQ(tokens(f, "wi fi wi"), "wifi@0 wi@2");
  // x.y and don't reach the rules whole.
  EXPECT_EQ(tokens(f, "x.y don't"), "x.y@0 don't@1");
  // A query's clauses: one per position, its synonyms as alternatives.
  EXPECT_EQ(queryClauses(&f, "fast tv"),
            (std::vector<QueryClause>{{"quick", "fast"}, {"television"}}));
  // Offsets are those of the words the synonyms stand for.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  // Each synonym of "New York" spans the whole phrase, bytes 4 to 12, as do the two words it
  // stands for.
  forEachToken(&f, "see New York", [&](const TextToken& t) {
    spans.emplace_back(t.start, t.end);
    return true;
  });
  EXPECT_EQ(spans, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {4, 12}, {4, 12}, {4, 12}}));
}

TEST_F(FieldAnalysis, TheIndexDescriptionCarriesStopwordsAndSynonyms) {
  // ftsIndexSpec returns a variant, and std::get expects the store::FtsIndex alternative here. The
  // stopwords appear in list order, stop_gaps is 1, and the synonym rules are given as written.
  const auto spec =
      std::get<store::FtsIndex>(ftsIndexSpec(field(R"(["lowercase","my_stop","syn_only"])")));
  EXPECT_EQ(spec.filters, (Filters{"lowercase", "stop", "synonym"}));
  EXPECT_EQ(spec.extra_params,
            R"({"stopwords":["über","the","x"],"stop_gaps":1,"synonyms":["tv => television"]})");
  // A field without either keeps the description it always had.
  const auto plain = std::get<store::FtsIndex>(ftsIndexSpec(field(R"(["lowercase"])")));
  EXPECT_EQ(plain.filters, Filters{"lowercase"});
  EXPECT_FALSE(plain.extra_params.has_value());
  // Expansions drop stopwords in their rewrite: the description stays as it was.
  FieldDef edge = field(R"(["lowercase","my_stop"])");
  edge.edge_min = 1;
  edge.edge_max = 2;
  const auto rewritten = std::get<store::FtsIndex>(ftsIndexSpec(edge));
  // With edge grams the stop filter leaves the chain, and its words are dropped during the rewrite
  // instead.
  EXPECT_EQ(rewritten.filters, Filters{"lowercase"});
  EXPECT_FALSE(rewritten.extra_params.has_value());
}

TEST_F(FieldAnalysis, RewrittenTextKeepsTheOffsetsOfItsWords) {
  FieldDef kw = textField("keyword");
  std::vector<FieldDef> fields{kw};
  // The built-in keyword analyzer joins the tokens; the term "new_york" covers bytes 2 to 10 of
  // the original, leaving out the spaces at both ends.
  applyAnalysis(fields, j.parse("{}"));
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> got;
  forEachToken(&fields[0], "  New York ", [&](const TextToken& t) {
    got.emplace_back(std::string(t.term), t.start, t.end);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{{"new_york", 2, 10}}));
  FieldDef rev = textField("my");
  // Reversed terms keep the offsets of the words they came from.
  rev.reverse_tokens = true;
  got.clear();
  forEachToken(&rev, "ab cd", [&](const TextToken& t) {
    got.emplace_back(std::string(t.term), t.start, t.end);
    return true;
  });
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, uint32_t, uint32_t>>{{"ba", 0, 2}, {"dc", 3, 5}}));
}

}  // namespace
}  // namespace kvl::index::mapping
