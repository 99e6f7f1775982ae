// Full-text index: BM25 scores, match and query-string search, pruning, persistence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "deadline.h"
#include "fts/fts.h"

namespace zvec::fts {
namespace {

// Creates an index over the column "body" and adds each text under its position in the vector, so
// docs[0] becomes document 0. The numbers ascend, as add requires. The analyzer defaults to
// whitespace tokens with lowercasing. Failures are recorded as non-fatal expectations.
std::unique_ptr<FullTextIndex> build(const std::vector<std::string>& docs,
                                     AnalyzerParams p = {"whitespace", {"lowercase"}, ""}) {
  auto idx = FullTextIndex::create(p, "body");
  EXPECT_TRUE(idx.has_value());
  for (uint32_t d = 0; d < docs.size(); ++d) EXPECT_TRUE((*idx)->add(d, docs[d]).has_value());
  return std::move(*idx);
}

// addRange's upper bound is exclusive, so all(3) allows exactly {0, 1, 2}; every search takes such
// a set of allowed document numbers.
roaring::Roaring all(uint32_t n) {
  roaring::Roaring r;
  r.addRange(0, n);
  return r;
}

// Keeps the hits in ranked order and drops the scores, so comparing the result checks the ranking
// as well as membership.
std::vector<uint32_t> docsOf(const std::vector<Hit>& hits) {
  std::vector<uint32_t> d;
  for (const Hit& h : hits) d.push_back(h.doc);
  return d;
}

// Runs a query string with k = 100 and the given default operator. On an error it records a
// failure naming the text and returns no documents.
std::vector<uint32_t> qs(const FullTextIndex& idx, std::string_view text, uint32_t n,
                         Operator op = Operator::or_op) {
  auto r = idx.searchQueryString(text, all(n), 100, {.default_operator = op});
  EXPECT_TRUE(r.has_value()) << text;
  return r ? docsOf(*r) : std::vector<uint32_t>{};
}

using D = std::vector<uint32_t>;

// d0 "a b c" (3 tokens), d1 "a a" (2), d2 "b d" (2): N = 3, avgdl = 7/3. Expected values by hand:
// idf(n) = ln(1 + (3 - n + 0.5) / (n + 0.5)); tf part = tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl /
// avgdl)).
TEST(FtsIndex, Bm25ScoresMatchHandComputedValues) {
  // Worked check of c in d0: idf(1) = ln(1 + 2.5 / 1.5) = 0.9808, dl / avgdl = 9 / 7 gives a tf
  // part of 2.2 / (1 + 1.2 * 1.2143) = 0.8953, and the product is 0.8782.
  auto idx = build({"a b c", "a a", "b d"});
  // OR ranks by descending score. For a in d1: idf(2) = ln 1.6 = 0.4700 and tf part 4.4 / 3.0714 =
  // 1.4326, which gives 0.6733.
  auto r = idx->searchMatch("a b", Operator::or_op, all(3), 10);
  ASSERT_EQ(docsOf(r), (D{0, 1, 2}));
  EXPECT_NEAR(r[0].score, 0.8416344058586429, 1e-6);  // a + b in d0
  EXPECT_NEAR(r[1].score, 0.6733075246869143, 1e-6);  // a twice in the short d1
  EXPECT_NEAR(r[2].score, 0.49917626830236755, 1e-6);
  // The query passes through the same lowercase filter as the documents, so "C" finds the indexed
  // "c".
  auto c = idx->searchMatch("C", Operator::or_op, all(3), 10);  // rarer term, higher idf
  ASSERT_EQ(docsOf(c), (D{0}));
  EXPECT_NEAR(c[0].score, 0.8781843311849178, 1e-6);
  // AND keeps only documents holding every term, and only d0 has both a and b.
  EXPECT_EQ(docsOf(idx->searchMatch("a b", Operator::and_op, all(3), 10)), (D{0}));
  // An unknown word: ignored by OR, fatal to AND; repeated words count once.
  EXPECT_EQ(docsOf(idx->searchMatch("zzz c", Operator::or_op, all(3), 10)), (D{0}));
  EXPECT_TRUE(idx->searchMatch("zzz c", Operator::and_op, all(3), 10).empty());
  // The whole hit list, scores included, must equal the single-term search.
  EXPECT_EQ(idx->searchMatch("c c c", Operator::or_op, all(3), 10), c);
  // The query string "a b" is the same search.
  EXPECT_EQ(*idx->searchQueryString("a b", all(3), 10), r);
}

// Documents 0, 1, 3 and 4 have the same length and term frequency, so their scores tie.
TEST(FtsIndex, TiesByDocumentNumberAllowedSetAndK) {
  auto idx = build({"x y", "x y", "z", "x y", "x y"});
  // Equal scores are ordered by ascending document number; d2 lacks x.
  auto r = idx->searchMatch("x", Operator::or_op, all(5), 10);
  EXPECT_EQ(docsOf(r), (D{0, 1, 3, 4}));
  // With k = 2 the first two of that tie order are kept.
  EXPECT_EQ(docsOf(idx->searchMatch("x", Operator::or_op, all(5), 2)), (D{0, 1}));
  roaring::Roaring some;
  some.add(1);
  some.add(4);
  // The allowed set filters before ranking: only 1 and 4 can be returned, even though others score
  // the same.
  EXPECT_EQ(docsOf(idx->searchMatch("x", Operator::or_op, some, 10)), (D{1, 4}));
  EXPECT_EQ(docsOf(idx->searchMatch("x", Operator::and_op, some, 1)), (D{1}));
  // An empty allowed set, k = 0 and empty text each give an empty result rather than an error.
  EXPECT_TRUE(idx->searchMatch("x", Operator::or_op, roaring::Roaring(), 10).empty());
  EXPECT_TRUE(idx->searchMatch("x", Operator::or_op, all(5), 0).empty());
  EXPECT_TRUE(idx->searchMatch("", Operator::or_op, all(5), 10).empty());
}

TEST(FtsIndex, NumbersMustGrowAndRemoveLeavesTheStatistics) {
  auto idx = build({"a b", "a", "b"});
  // Document 2 is already used; a number equal to or below the highest one added so far is
  // rejected.
  auto again = idx->add(2, "c");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, Code::InvalidArgument);
  EXPECT_FALSE(idx->add(1, "c").has_value());
  // The blank text is accepted and uses up number 10, but it adds no document to the statistics.
  // The next line shows 10 cannot be reused.
  ASSERT_TRUE(idx->add(10, "   ").has_value());  // no tokens: not counted
  EXPECT_EQ(idx->stats().docs, 3u);
  EXPECT_FALSE(idx->add(10, "c").has_value());

  // Top score for "a" with three documents, kept to show that removal changes the scores.
  const float before = idx->searchMatch("a", Operator::or_op, all(3), 1)[0].score;
  // remove is given the document's original text so it can find that document's terms.
  idx->remove(1, "a");
  idx->remove(1, "a");  // twice: no effect
  idx->remove(7, "a");  // never added: no effect
  // After the removal 2 documents remain, d0 "a b" with 2 tokens and d2 "b" with 1, so
  // total_length is 3 and avgdl is 1.5.
  IndexStats st = idx->stats();
  EXPECT_EQ(st.docs, 2u);
  EXPECT_EQ(st.total_length, 3u);
  roaring::Roaring live;
  live.add(0);
  live.add(2);
  // "a" now occurs in 1 of 2 documents instead of 2 of 3: idf and length norms change.
  auto r = idx->searchMatch("a", Operator::or_op, live, 10);
  ASSERT_EQ(docsOf(r), (D{0}));
  // Worked value: idf = ln(1 + 1.5 / 1.5) = ln 2 = 0.6931. The tf part is 2.2 / (1 + 1.2 * 1.25) =
  // 0.88, so want is about 0.610.
  const double idf = std::log(1 + (2 - 1 + 0.5) / (1 + 0.5));
  const double want = idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / 1.5));
  EXPECT_NEAR(r[0].score, want, 1e-6);
  EXPECT_NE(r[0].score, before);
}

TEST(FtsIndex, PlannerQueryStringShapes) {
  auto idx = build({
      "quick brown fox",      // 0
      "quick fox",            // 1
      "brown dog",            // 2
      "fast television",      // 3
      "rock n roll forever",  // 4
      "roll n rock",          // 5
      "a ab abc",             // 6
  });
  const uint32_t n = 7;
  EXPECT_EQ(qs(*idx, "quick brown", n), (D{0, 1, 2}));
  EXPECT_EQ(qs(*idx, "quick brown", n, Operator::and_op), (D{0}));
  EXPECT_EQ(qs(*idx, "quick AND brown", n), (D{0}));
  // Dog occurs in one document and fox in two, so dog's higher idf puts d2 first. The two-token d1
  // beats the three-token d0 for fox.
  EXPECT_EQ(qs(*idx, "dog OR fox", n), (D{2, 1, 0}));
  EXPECT_EQ(qs(*idx, "(quick brown) AND (fox)", n), (D{0, 1}));
  EXPECT_EQ(qs(*idx, "(quick AND brown) OR (dog)", n), (D{0, 2}));
  // A phrase needs the words consecutive and in order; d5 holds them reversed.
  EXPECT_EQ(qs(*idx, "\"rock n roll\"", n), (D{4}));
  EXPECT_EQ(qs(*idx, "(quick OR fast) OR television", n), (D{3, 1, 0}));
  // Without a trailing * a word matches only itself, so "a" does not reach "ab" or "abc".
  EXPECT_EQ(qs(*idx, "a AND ab", n), (D{6}));
  EXPECT_EQ(qs(*idx, "fox -brown", n), (D{1}));
  // The + mark makes fox required; d2 has brown but no fox, so it is left out.
  EXPECT_EQ(qs(*idx, "+fox brown", n), (D{0, 1}));  // brown only adds score
  // A lone negation returns every allowed document lacking fox, listed here in ascending number.
  EXPECT_EQ(qs(*idx, "NOT fox", n), (D{2, 3, 4, 5, 6}));
  EXPECT_EQ(qs(*idx, "quick^10 dog", n)[0], 1u);  // the boost lifts the short quick document
  EXPECT_EQ(qs(*idx, "nosuchword", n), D{});
  EXPECT_EQ(qs(*idx, "nosuchword AND fox", n), D{});
  // OR ignores the unknown word and returns the fox documents, the shorter d1 first.
  EXPECT_EQ(qs(*idx, "nosuchword OR fox", n), (D{1, 0}));
}

TEST(FtsIndex, PhrasesAndSlop) {
  auto idx = build({
      "quick brown fox",      // 0: exact
      "brown quick fox",      // 1: reversed (spread 2)
      "quick red brown fox",  // 2: one word between (spread 1)
      "quick x y z brown",    // 3: far apart
      "brown brown",          // 4
  });
  const uint32_t n = 5;
  EXPECT_EQ(qs(*idx, "\"quick brown\"", n), (D{0}));
  // Slop 1 admits d2, whose words have one word between them; d3 stays out.
  EXPECT_EQ(qs(*idx, "\"quick brown\"~1", n), (D{0, 2}));
  // Slop 2 also admits the reversed d1, which is listed after d2.
  EXPECT_EQ(qs(*idx, "\"quick brown\"~2", n), (D{0, 2, 1}));
  // Slop 10 reaches d3 as well; d4 never matches because it lacks quick.
  EXPECT_EQ(qs(*idx, "\"quick brown\"~10", n).size(), 4u);
  // A repeated word needs two consecutive positions holding it, which only d4 has.
  EXPECT_EQ(qs(*idx, "\"brown brown\"", n), (D{4}));
  EXPECT_EQ(qs(*idx, "\"quick nosuch\"", n), D{});
  EXPECT_EQ(qs(*idx, "\"fox\"", n), (D{0, 1, 2}));  // one word: a term
  // The required phrase matches d0 and d2; excluding red removes d2.
  EXPECT_EQ(qs(*idx, "\"quick brown\" -red", n), (D{0}));
  EXPECT_EQ(qs(*idx, "\"quick brown", n), (D{0}));  // unterminated: closes at the end
}

// A long phrase over documents made of its words costs the phrase's length for every position
// it tries; the calling thread's deadline stops it (and any other evaluation) part way.
TEST(FtsIndex, TheThreadDeadlineStopsALongPhrase) {
  std::string text;
  // Each document is 400 tokens of alternating alpha and beta, so the phrase can start at many
  // positions.
  for (int i = 0; i < 400; ++i) text += i % 2 ? "beta " : "alpha ";
  auto idx = build({text, text, "alpha"});
  std::string phrase = "\"";
  // The 3000-word phrase is longer than any document, so it can never match; only the work of
  // trying it is being tested.
  for (int i = 0; i < 3000; ++i) phrase += i % 2 ? "beta " : "alpha ";
  phrase += "\"";
  deadline::set(1);  // long past
  // Both the ranking path and the counting path must throw DeadlineExceeded rather than return a
  // value or an error.
  EXPECT_THROW(static_cast<void>(idx->searchQueryString(phrase, all(3), 10)),
               deadline::DeadlineExceeded);
  EXPECT_THROW(static_cast<void>(idx->countQueryString(phrase, all(3), 10)),
               deadline::DeadlineExceeded);
  // The deadline belongs to the calling thread, so it is cleared before any later code on this
  // thread runs.
  deadline::set(0);
  // Without one the short forms answer as always.
  EXPECT_EQ(qs(*idx, "\"alpha beta alpha\"", 3), (D{0, 1}));
}

TEST(FtsIndex, PrefixAndFuzzyExpansion) {
  auto idx = build({"quick", "quack quack", "quilt", "quack", "queen", "quick quiet"},
                   {"standard", {"lowercase", "ascii_folding"}, ""});
  const uint32_t n = 6;
  // qu* expands to every indexed word, and each of the six documents has one.
  EXPECT_EQ(qs(*idx, "qu*", n).size(), 6u);
  // QUI* expands to quick, quilt and quiet, which give documents 0, 2 and 5.
  EXPECT_EQ(qs(*idx, "QUI*", n).size(), 3u);  // normalised like the documents
  EXPECT_EQ(qs(*idx, "zz*", n), D{});
  // With a cap of one expansion, the most frequent term wins ("quack" and "quick" occur in two
  // documents each; the dictionary order breaks the tie).
  auto capped = idx->searchQueryString("qu*", all(n), 10, {.max_expansions = 1});
  ASSERT_TRUE(capped);
  // Only quack survives the cap; it sorts before quick, and d1, with quack twice, ranks first.
  EXPECT_EQ(docsOf(*capped), (D{1, 3}));
  // Fuzzy hits are compared as sets, since their order depends on scores from several expanded
  // terms.
  auto sorted = [](D d) {
    std::sort(d.begin(), d.end());
    return d;
  };
  // quck is one insertion away from both quick (docs 0 and 5) and quack (docs 1 and 3).
  EXPECT_EQ(sorted(qs(*idx, "quck~1", n)), (D{0, 1, 3, 5}));  // quick and quack: one insertion
  EXPECT_EQ(qs(*idx, "quikc~1", n), D{});                     // a swap is two edits
  EXPECT_EQ(sorted(qs(*idx, "quikc~2", n)), (D{0, 2, 5}));    // quick (swap), quilt (two changes)
  // Distance 0 matches the word exactly.
  EXPECT_EQ(qs(*idx, "quick~0", n), (D{0, 5}));
  EXPECT_EQ(qs(*idx, "Quéen~1", n), (D{4}));  // folded, then compared in characters
  // Terms that arrive after a prefix search are found by the next one.
  ASSERT_TRUE(idx->add(6, "quirk"));
  ASSERT_TRUE(idx->add(7, "aardvark quiz"));
  // quirk and quiz, added after earlier prefix searches, must now be among the expansions.
  EXPECT_EQ(sorted(qs(*idx, "qui*", 8)), (D{0, 2, 5, 6, 7}));
  EXPECT_EQ(qs(*idx, "aa*", 8), (D{7}));
}

TEST(FtsIndex, FieldPrefixesMatchOnlyThisColumn) {
  // The index is created for the column "body", so a prefix naming any other field matches
  // nothing.
  auto idx = build({"red fox", "blue fox", "red dog"});
  const uint32_t n = 3;
  EXPECT_EQ(qs(*idx, "body:red", n), (D{0, 2}));
  EXPECT_EQ(qs(*idx, "title:red", n), D{});
  // title:red contributes nothing, so the OR returns just the fox documents.
  EXPECT_EQ(qs(*idx, "title:red OR fox", n), (D{0, 1}));
  // A required clause that matches nothing empties the whole result.
  EXPECT_EQ(qs(*idx, "+title:red fox", n), D{});
  // Excluding a clause that matches nothing removes nothing.
  EXPECT_EQ(qs(*idx, "-title:red fox", n), (D{0, 1}));
  EXPECT_EQ(qs(*idx, "body:(red AND fox)", n), (D{0}));
  // The title group is optional and empty, so only dog's d2 remains.
  EXPECT_EQ(qs(*idx, "title:(red fox) dog", n), (D{2}));
  EXPECT_EQ(qs(*idx, "body:\"red fox\"", n), (D{0}));
}

TEST(FtsIndex, MalformedUserTextNeverFails) {
  auto idx = build({"a b", "c d"});
  // Each of these texts must parse into some query and succeed, even if it has no hits.
  const char* texts[] = {"\"",       "(",     ")",           "((a", "a))))",  ":",    "^",
                         "a^",       "+",     "-",           "NOT", "AND OR", "a~",   "~",
                         "*",        "**",    "\"\"~5",      "b:",  "\\",     "a \\", "(((\"b",
                         "\x01\xff", "+-+-a", "a AND AND b", "OR a"};
  for (const char* t : texts) {
    auto r = idx->searchQueryString(t, all(2), 10);
    EXPECT_TRUE(r.has_value()) << t;
  }
  // Excessive nesting is the one case the query string rejects, and it is reported as
  // InvalidArgument.
  auto deep = idx->searchQueryString(std::string(100, '(') + "a", all(2), 10);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, Code::InvalidArgument);
}

TEST(FtsIndex, MultiTokenWordsUseTheDefaultOperator) {
  // The standard tokenizer splits "wi-fi" into wi and fi, which are then joined by the default
  // operator.
  auto idx = build({"wi fi router", "wi router", "fi"}, {"standard", {"lowercase"}, ""});
  // With OR, any document holding either token matches: all three.
  EXPECT_EQ(qs(*idx, "wi-fi", 3).size(), 3u);
  // With AND, both tokens are required, and only d0 has them.
  EXPECT_EQ(qs(*idx, "wi-fi", 3, Operator::and_op), (D{0}));
}

// A random corpus with a skewed vocabulary: the pruned search must return exactly what scoring
// every posting returns, for OR and AND, several k and filtered subsets.
TEST(FtsIndex, PrunedTopKEqualsExhaustiveScoring) {
  // The fixed seed makes the corpus and the queries the same on every run.
  std::mt19937 rng(42);
  const uint32_t n_docs = 20000;
  const int vocab = 400;
  std::vector<double> weights(vocab);
  // Weights 1 / (i + 1) make a few words very common and most words rare, which gives long and
  // short posting lists.
  for (int i = 0; i < vocab; ++i) weights[i] = 1.0 / (i + 1);
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> len(1, 30);
  // No filters: the tokens w0 to w399 are indexed as written.
  auto idx = FullTextIndex::create({"whitespace", {}, ""}, "body");
  ASSERT_TRUE(idx);
  for (uint32_t d = 0; d < n_docs; ++d) {
    std::string text;
    for (int i = len(rng); i > 0; --i) text += "w" + std::to_string(word(rng)) + " ";
    // Gaps in the numbering, as retired numbers leave them.
    ASSERT_TRUE((*idx)->add(d * 2, text));
  }
  // The set every also covers the odd numbers that hold no document. half keeps about 1 in 2
  // documents, sparse about 1 in 50.
  roaring::Roaring every, half, sparse;
  every.addRange(0, 2 * n_docs);
  for (uint32_t d = 0; d < 2 * n_docs; d += 2) {
    if (rng() % 2) half.add(d);
    if (rng() % 50 == 0) sparse.add(d);
  }
  const roaring::Roaring* sets[] = {&every, &half, &sparse};
  std::uniform_int_distribution<int> nterms(1, 5);
  int compared = 0;
  for (int q = 0; q < 300; ++q) {
    std::string text;
    for (int i = nterms(rng); i > 0; --i)
      text += "w" + std::to_string(q % 3 == 0 ? rng() % vocab : word(rng)) + " ";
    for (Operator op : {Operator::or_op, Operator::and_op}) {
      for (size_t k : {1, 10, 100}) {
        const roaring::Roaring& a = *sets[q % 3];
        auto fast = (*idx)->searchMatch(text, op, a, k);
        auto slow = (*idx)->searchMatchExhaustive(text, op, a, k);
        // The pruned and exhaustive searches must match exactly: same documents, same order, same
        // scores.
        ASSERT_EQ(fast, slow) << text << (op == Operator::and_op ? " AND" : " OR") << " k=" << k;
        // Counts comparisons with results; the final check of more than 1000 guards against
        // passing only on empty results.
        compared += !slow.empty();
      }
      // Every match, in any order: the hits and scores of a ranking of them all, for match text
      // and for a query string that is not a flat group of terms.
      const roaring::Roaring& a = *sets[q % 3];
      auto byDoc = [](std::vector<Hit> hits) {
        std::ranges::sort(hits, [](const Hit& x, const Hit& y) { return x.doc < y.doc; });
        return hits;
      };
      // kEveryMatch returns all matches in no set order, so both lists are sorted by document
      // before comparing.
      ASSERT_EQ(byDoc((*idx)->searchMatch(text, op, a, FullTextIndex::kEveryMatch)),
                byDoc((*idx)->searchMatchExhaustive(text, op, a, 2 * n_docs)))
          << text;
      // The required group plus two optional words makes a query that is not a flat group of
      // terms.
      const std::string mixed = "+(" + text + ") w1 w2";
      auto all = (*idx)->searchQueryString(mixed, a, 2 * n_docs, {.default_operator = op});
      auto any = (*idx)->searchQueryString(mixed, a, FullTextIndex::kEveryMatch,
                                           {.default_operator = op});
      ASSERT_TRUE(all && any);
      ASSERT_EQ(byDoc(*any), byDoc(*all)) << mixed;
      // Counted without ranking, the optional words aside: as many as the ranking finds.
      for (uint64_t limit : {uint64_t{5}, uint64_t{2} * n_docs}) {
        // Limits of 5 and 40000 check both a capped count and an uncapped one against min(ranked
        // matches, limit).
        auto counted = (*idx)->countQueryString(mixed, a, limit, {.default_operator = op});
        ASSERT_TRUE(counted);
        ASSERT_EQ(*counted, std::min<uint64_t>(all->size(), limit)) << mixed;
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

TEST(FtsIndex, SaveLoadRoundTripAndDamage) {
  // The directory name includes the process id, so concurrent runs do not share files.
  const std::string dir = ::testing::TempDir() + "fts_rt_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/body.fts";
  std::vector<std::string> docs;
  for (int i = 0; i < 500; ++i)
    docs.push_back("Doc " + std::to_string(i % 37) + " café naïve word" + std::to_string(i % 11));
  auto idx = build(docs, {"standard", {"lowercase", "ascii_folding"}, ""});
  // Doc 3 is removed before saving, so the saved statistics reflect the removal; live excludes it
  // from searches.
  idx->remove(3, docs[3]);
  roaring::Roaring live = all(500);
  live.remove(3);
  ASSERT_TRUE(idx->save(path));
  // save must leave no temporary file behind once it succeeds.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  auto back = FullTextIndex::load(path);
  ASSERT_TRUE(back) << back.error().message;
  const FullTextIndex& b = **back;
  EXPECT_EQ(b.column(), "body");
  EXPECT_EQ(b.analyzer().params().filters,
            (std::vector<std::string>{"lowercase", "ascii_folding"}));
  EXPECT_EQ(b.stats().docs, idx->stats().docs);
  EXPECT_EQ(b.stats().terms, idx->stats().terms);
  EXPECT_EQ(b.stats().postings, idx->stats().postings);
  // Term, phrase, prefix, fuzzy and exclusion queries must give identical hits before and after
  // the reload.
  for (const char* q : {"cafe word3", "doc 5", "\"naive word7\"", "wor*", "cafe~1 -word1"}) {
    EXPECT_EQ(*b.searchQueryString(q, live, 50), *idx->searchQueryString(q, live, 50)) << q;
  }
  // Numbering continues after a reload.
  EXPECT_FALSE((*back)->add(499, "x").has_value());
  EXPECT_TRUE((*back)->add(500, "x").has_value());

  auto missing = FullTextIndex::load(dir + "/none.fts");
  ASSERT_FALSE(missing);
  // A missing file is NotFound, which is distinct from the Corrupt code the damaged files below
  // must give.
  EXPECT_EQ(missing.error().code, Code::NotFound);

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [&](const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  };
  std::string flipped = bytes;
  // A flipped bit, a truncated file, a changed header byte and plain text must each be reported as
  // Corrupt.
  flipped[bytes.size() / 2] ^= 0x40;
  std::string wrong_version = bytes;
  wrong_version[8] = 99;
  for (const std::string& bad :
       {flipped, bytes.substr(0, bytes.size() / 3), wrong_version, std::string("garbage")}) {
    write(bad);
    auto r = FullTextIndex::load(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::Corrupt) << r.error().message;
  }
  // The temporary directory is removed once the round-trip and damage checks are done.
  std::filesystem::remove_all(dir);
}

// The file layout is a contract with files already on disk: a tiny index must still save to
// exactly the current layout's bytes, and the bytes of every layout must still load and answer
// (layout 1 has no stored dictionary; layout 2 stores the record offsets and the dictionary).
TEST(FtsIndex, FileLayoutMatchesGoldenSample) {
  static const char kLayout1[] =
      "\x4b\x56\x4c\x46\x54\x53\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x73\x74\x61"
      "\x6e"
      "\x64\x61\x72\x64\x01\x00\x00\x00\x09\x00\x00\x00\x6c\x6f\x77\x65\x72\x63\x61\x73\x65\x00\x00"
      "\x00"
      "\x00\x04\x00\x00\x00\x62\x6f\x64\x79\x02\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00"
      "\x00"
      "\x00\x04\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x02\x00"
      "\x00"
      "\x00\x00\x00\x00\x00\x03\x00\x00\x00\x14\x00\x00\x00\x3a\x30\x00\x00\x01\x00\x00\x00\x00\x00"
      "\x01"
      "\x00\x10\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00\x03\x00\x00\x00\x72\x65\x64\x02\x00\x00"
      "\x00"
      "\x02\x00\x00\x00\x02\x00\x00\x00\x18\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00"
      "\x02\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x00\x01\x02\x02\x03\x00\x00"
      "\x00"
      "\x00\x00\x01\x03\x00\x00\x00\x66\x6f\x78\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x18"
      "\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01"
      "\x00"
      "\x00\x00\x02\x00\x00\x00\x00\x01\x01\x00\x00\x00\x01\x03\x00\x00\x00\x64\x6f\x67\x01\x00\x00"
      "\x00"
      "\x01\x00\x00\x00\x02\x00\x00\x00\x18\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00"
      "\x01\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x02\x01\x01\x00\x00\x00\x02"
      "\x60"
      "\xc5\xe2\x00\x57\xfd\x22\xb3";
  static const char kLayout2[] =
      "\x4b\x56\x4c\x46\x54\x53\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x73\x74\x61\x6e"
      "\x64\x61\x72\x64\x01\x00\x00\x00\x09\x00\x00\x00\x6c\x6f\x77\x65\x72\x63\x61\x73\x65\x00\x00\x00"
      "\x00\x04\x00\x00\x00\x62\x6f\x64\x79\x02\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00"
      "\x00\x04\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x02\x00\x00"
      "\x00\x00\x00\x00\x00\x03\x00\x00\x00\x14\x00\x00\x00\x3a\x30\x00\x00\x01\x00\x00\x00\x00\x00\x01"
      "\x00\x10\x00\x00\x00\x00\x00\x02\x00\x03\x00\x00\x00\x08\x00\x00\x00\xb2\x00\x00\x00\x00\x00\x00"
      "\x00\x03\x00\x00\x00\x72\x65\x64\x02\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x18\x00\x00\x00"
      "\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00"
      "\x04\x00\x00\x00\x00\x01\x02\x02\x03\x00\x00\x00\x00\x00\x01\x03\x00\x00\x00\x66\x6f\x78\x01\x00"
      "\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x18\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00\x01\x01\x00\x00\x00"
      "\x01\x03\x00\x00\x00\x64\x6f\x67\x01\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x18\x00\x00\x00"
      "\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00"
      "\x02\x00\x00\x00\x02\x01\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x91\x00\x00\x00\x00\x00\x00\x00"
      "\xcf\x00\x00\x00\x00\x00\x00\x00\x09\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00"
      "\x57\x25\x6d\xe2\x2a\x2c\x5a\x9a";
  // sizeof counts the literal's terminating NUL, so one is subtracted; the explicit length keeps
  // the embedded zero bytes.
  const std::string layout1(kLayout1, sizeof(kLayout1) - 1);
  const std::string layout2(kLayout2, sizeof(kLayout2) - 1);
  const std::string dir = ::testing::TempDir() + "fts_golden_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Doc 1 is empty, so it adds no tokens but still uses up its number.
  auto idx = build({"Red fox", "", "red red dog"}, {"standard", {"lowercase"}, ""});
  ASSERT_TRUE(idx->save(dir + "/a.fts"));
  std::ifstream in(dir + "/a.fts", std::ios::binary);
  // A fresh save must reproduce the current layout byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), layout2);

  for (const std::string* golden : {&layout1, &layout2}) {
    {
      std::ofstream out(dir + "/b.fts", std::ios::binary | std::ios::trunc);
      out << *golden;
    }
    auto back = FullTextIndex::load(dir + "/b.fts");
    ASSERT_TRUE(back) << back.error().message;
    // RED finds red in d2 (twice) and d0, with d2 ranked first.
    EXPECT_EQ(docsOf((*back)->searchMatch("RED", Operator::or_op, all(3), 10)), (D{2, 0}));
    EXPECT_EQ(docsOf(*(*back)->searchQueryString("\"red dog\"", all(3), 10)), (D{2}));
    // do* must expand to dog through the loaded terms in both layouts.
    EXPECT_EQ(docsOf(*(*back)->searchQueryString("do* OR fox", all(3), 10)), (D{0, 2}));
    EXPECT_TRUE((*back)->searchMatch("cat", Operator::or_op, all(3), 10).empty());
    // A loaded layout 1 index saves in the current layout.
    ASSERT_TRUE((*back)->save(dir + "/c.fts"));
    std::ifstream again(dir + "/c.fts", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), layout2);
  }
  std::filesystem::remove_all(dir);
}

TEST(FtsIndex, SearchesRunAlongsideOneWriter) {
  auto created = FullTextIndex::create({"standard", {"lowercase"}, ""}, "body");
  ASSERT_TRUE(created);
  FullTextIndex& idx = **created;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> added{0};
  std::thread writer([&] {
    for (uint32_t d = 0; d < 20000; ++d) {
      ASSERT_TRUE(idx.add(d, d % 2 ? "alpha beta" : "alpha gamma"));
      // added is published only after add returns, so a reader that sees n knows that documents 0
      // to n-1 are in the index.
      added.store(d + 1);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<bool> ok{true};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        uint32_t seen = added.load();
        roaring::Roaring a;
        // The allowed set stops at the documents known to be added, so the writer's later
        // additions stay outside this search.
        a.addRange(0, seen);
        auto r = idx.searchMatch("alpha", Operator::or_op, a, 5);
        // Everything added before the search started is found.
        if (seen >= 5 && r.size() != 5) ok = false;
        // The query-string path, with its exclusion, must not fail while the writer is adding.
        if (!idx.searchQueryString("alpha -beta", a, 5)) ok = false;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(ok);
  // Every document added by the writer is counted once the writer has finished.
  EXPECT_EQ(idx.stats().docs, 20000u);
}

}  // namespace
}  // namespace zvec::fts
