// Suggesters: edit distance, tokens, parameters, candidate order, and the dictionaries of a
// real index (the one-minute drop rule and a drop while another request reads).
#include "search/suggest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/local_test_fixture.h"

namespace kvl::search::suggest {
namespace {

using engine::local::Engine;

TEST(SuggestEditDistance, OptimalStringAlignmentWithinTheLimit) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t limit;
    std::optional<std::size_t> d;
  };
  const Case cases[] = {
      {"hello", "hello", 2, 0},
      {"helo", "hello", 2, 1},
      {"ab", "ba", 1, 1},        // one transposition
      {"wrold", "world", 1, 1},  // a transposition inside a word
      {"ca", "abc", 3, 3},       // OSA never edits a transposed pair again
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, std::nullopt},
      {"", "ab", 2, 2},
      {"abc", "", 2, std::nullopt},  // lengths differ by more than the limit
      // Equal lengths, nothing in common: the rows pass the limit early.
      {"aaaaaaaaaaaa", "bbbbbbbbbbbb", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b, c.limit), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a, c.limit), c.d) << c.b << " / " << c.a;
  }
}

TEST(SuggestTokens, TheFieldsAnalysisCutsTheText) {
  // The default analysis: Unicode word boundaries ("_" inside a word, "." and "'" between
  // letters), lowercase, ASCII folding; offsets are those of the text as given.
  const std::string text = "  Héllo,world-wide_web. don't e.g ";
  const auto toks = tokenize(nullptr, text);
  std::vector<std::string> terms;
  for (const Token& t : toks) terms.push_back(t.term);
  EXPECT_EQ(terms, (std::vector<std::string>{"hello", "world", "wide_web", "don't", "e.g"}));
  ASSERT_EQ(toks.size(), 5u);
  EXPECT_EQ(text.substr(toks[0].offset, toks[0].length), "Héllo");
  EXPECT_EQ(text.substr(toks[2].offset, toks[2].length), "wide_web");
  EXPECT_TRUE(tokenize(nullptr, "").empty());
  EXPECT_TRUE(tokenize(nullptr, " -- ,. ").empty());
}

TEST(SuggestParams, IntegersAreClampedAndOtherValuesTakeDefaults) {
  std::pmr::monotonic_buffer_resource mr;
  const auto params = [&](const char* text) { return parseTermParams(*json::parse(mr, text)); };
  const TermParams d = params("{}");
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(d.max_edits, 2);
  EXPECT_EQ(d.prefix_length, 1u);
  EXPECT_EQ(d.min_word_length, 4u);
  EXPECT_FALSE(d.always);
  const TermParams hi = params(R"({"size":100,"max_edits":9,"prefix_length":99,
                                   "min_word_length":99,"suggest_mode":"popular"})");
  EXPECT_EQ(hi.size, 25u);
  EXPECT_EQ(hi.max_edits, 2);
  EXPECT_EQ(hi.prefix_length, 10u);
  EXPECT_EQ(hi.min_word_length, 20u);
  EXPECT_TRUE(hi.always);
  const TermParams lo = params(R"({"size":0,"max_edits":0,"prefix_length":-1,
                                   "min_word_length":0,"suggest_mode":"missing"})");
  EXPECT_EQ(lo.size, 1u);
  EXPECT_EQ(lo.max_edits, 1);
  EXPECT_EQ(lo.prefix_length, 0u);
  EXPECT_EQ(lo.min_word_length, 1u);
  EXPECT_FALSE(lo.always);
  const TermParams strs = params(R"({"size":"3","max_edits":1.0,"suggest_mode":"ALWAYS"})");
  EXPECT_EQ(strs.size, 5u);
  EXPECT_EQ(strs.max_edits, 2);
  EXPECT_FALSE(strs.always);
}

Dict dictOf(std::initializer_list<std::pair<const char*, std::uint32_t>> words) {
  Dict d;
  for (const auto& [w, f] : words) {
    d.terms.emplace_back(w);
    d.freqs.push_back(f);
    d.known.insert(w);
  }
  return d;
}

std::string texts(const std::pmr::vector<Option>& opts) {
  std::string out;
  for (const Option& o : opts) out += std::string(o.text) + ",";
  return out;
}

TEST(SuggestCandidates, ScoreThenFrequencyThenTextAndTheFilters) {
  std::pmr::monotonic_buffer_resource mr;
  const Dict d = dictOf({{"cart", 1},
                         {"card", 2},
                         {"care", 3},
                         {"carb", 3},
                         {"scar", 9},
                         {"cars", 1},
                         {"carts", 7},
                         {"xcarx", 50}});
  TermParams p;
  // All at distance 1 of four bytes score 0.75; ties go to the more frequent, then bytewise.
  const auto opts = termOptions(mr, d, p, "carz");
  EXPECT_EQ(texts(opts), "carb,care,card,cars,cart,");
  EXPECT_DOUBLE_EQ(opts[0].score, 0.75);
  EXPECT_EQ(opts[0].freq, 3u);
  // carts is distance 2 (0.6); scar and xcarx fail the prefix test unless it is switched off.
  p.size = 25;
  EXPECT_EQ(texts(termOptions(mr, d, p, "carz")), "carb,care,card,cars,cart,carts,");
  p.prefix_length = 0;
  // xcarx (two edits, like carts) outranks carts by frequency.
  EXPECT_EQ(texts(termOptions(mr, d, p, "carz")), "carb,care,card,cars,cart,xcarx,carts,scar,");
  p.max_edits = 1;
  EXPECT_EQ(texts(termOptions(mr, d, p, "carz")), "carb,care,card,cars,cart,");
  // A known word has no candidates unless "always"; a short word never has any.
  EXPECT_EQ(texts(termOptions(mr, d, p, "cart")), "");
  p.always = true;
  EXPECT_EQ(texts(termOptions(mr, d, p, "cart")), "carts,carb,care,card,cars,");
  p.min_word_length = 5;
  EXPECT_EQ(texts(termOptions(mr, d, p, "cart")), "");
}

// ---- Dictionaries of a real index -------------------------------------------------------

std::atomic<std::int64_t> g_now_ms{1'000'000};
std::int64_t fakeNow() {
  return g_now_ms.load();
}

class SuggestIndexTest : public engine::local::testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_now_ms = 1'000'000;
    create("s");
    add("hello world");
  }
  void add(std::string_view title) {
    const std::string id = "t" + std::to_string(next_id_++);
    ASSERT_TRUE(put("s", id, R"({"title":")" + std::string(title) + R"("})").has_value());
  }
  Cache& cache() {
    Cache* c = cacheOf(state("s"));
    EXPECT_NE(c, nullptr);
    c->now_ms = &fakeNow;
    return *c;
  }
  DictRef dict() {
    auto ref = ensureDict(cache(), state("s"), *state("s").snap().table.byPath("title"));
    EXPECT_TRUE(ref.has_value());
    return ref.value_or(DictRef{});
  }
  static bool has(const DictRef& r, std::string_view w) { return r.dict->known.contains(w); }

  int next_id_ = 0;
};

TEST_F(SuggestIndexTest, DictionariesAreDroppedOnlyAfterChangesAndAMinute) {
  const DictRef first = dict();
  EXPECT_TRUE(has(first, "hello"));
  EXPECT_EQ(cacheOf(state("s")), &cache()) << "one cache per index";

  add("goodbye moon");
  g_now_ms += 30'000;
  const DictRef kept = dict();
  EXPECT_EQ(kept.dict, first.dict) << "a change within the minute keeps the dictionary";
  EXPECT_FALSE(has(kept, "goodbye"));

  g_now_ms += 30'000;
  const DictRef rebuilt = dict();
  EXPECT_NE(rebuilt.gen, first.gen);
  EXPECT_TRUE(has(rebuilt, "goodbye"));
  // The dropped generation stays readable for those still holding it.
  EXPECT_TRUE(has(first, "hello"));
  EXPECT_EQ(first.dict->terms.size(), 2u);

  g_now_ms += 600'000;
  EXPECT_EQ(dict().gen, rebuilt.gen) << "no change: kept however old";
}

TEST_F(SuggestIndexTest, ADropWhileAnotherRequestReadsFreesNothingInUse) {
  for (int i = 0; i < 50; ++i) add("word" + std::to_string(i) + " hello");
  Cache& c = cache();
  engine::local::IndexState& st = state("s");
  const index::mapping::FieldDef& title = *st.snap().table.byPath("title");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::pmr::monotonic_buffer_resource mr;
    TermParams p;
    p.always = true;
    while (!stop.load()) {
      auto ref = ensureDict(c, st, title);
      ASSERT_TRUE(ref.has_value());
      // Read the whole dictionary after the lock is released, while drops go on.
      for (int k = 0; k < 20; ++k) (void)termOptions(mr, *ref->dict, p, "helo");
      mr.release();
    }
  });
  for (int i = 0; i < 40; ++i) {
    add("drop" + std::to_string(i));
    g_now_ms += 61'000;
    ASSERT_TRUE(ensureDict(c, st, title).has_value());
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(has(dict(), "drop39"));
}

TEST_F(SuggestIndexTest, TheSectionNamesFieldsKindsAndErrors) {
  std::pmr::monotonic_buffer_resource mr;
  const auto section = [&](const char* text, bool typed = false) {
    const json::Value v = *json::parse(mr, text);
    return run(mr, cache(), state("s"), {.section = &v, .typed = typed});
  };
  auto ok = section(R"({"fix":{"text":"helo","term":{"field":"title.keyword"}}})", true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*json::stringify(mr, *ok),
            R"({"term#fix":[{"text":"helo","offset":0,"length":4,"options":[)"
            R"({"text":"hello","score":0.8,"freq":1}]}]})");
  EXPECT_EQ(section(R"({"c":{"text":"x","completion":{"field":"title"}}})").error(),
            Err::Unsupported);
  EXPECT_EQ(section(R"({"c":{"completion":{"field":"title"},"term":{"field":"title"},"text":"x"}})")
                .error(),
            Err::Unsupported)
      << "completion looked up last wins";
  EXPECT_EQ(section(R"([])").error(), Err::Unsupported);

  // A field mapped after its documents were written has no column: its words come from the
  // stored sources, at the field's dotted path.
  ASSERT_TRUE(eng_->putMapping(mr, "s", *json::parse(mr, R"({"dynamic":false})")).has_value());
  ASSERT_TRUE(put("s", "src", R"({"meta":{"note":"Greetings, planet"}})").has_value());
  mapSourceOnly("s", R"({"properties":{"meta":{"properties":{"note":{"type":"keyword"}}}}})",
                {"meta.note"});
  const auto* note = state("s").snap().table.byPath("meta.note");
  ASSERT_TRUE(note != nullptr && note->state == index::mapping::FieldState::source_only);
  g_now_ms += 61'000;  // the write and a minute: the dictionaries are built again
  auto from_source = section(R"({"f":{"text":"planetz","term":{"field":"meta.note"}}})");
  ASSERT_TRUE(from_source.has_value());
  EXPECT_NE(json::stringify(mr, *from_source)->find(R"("options":[{"text":"planet","score":)"),
            std::string_view::npos)
      << *json::stringify(mr, *from_source);
  EXPECT_EQ(section(R"({"c":{"text":"x","phrase":{"field":"n.o.pe"}}})").error(), Err::BadField);
}

TEST_F(SuggestIndexTest, LongTextsAreRefusedAndTheStopCheckIsAskedPerWord) {
  std::pmr::monotonic_buffer_resource mr;
  const auto words = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += (i % 2 == 0 ? "helo " : "wrld, ");
    return t;
  };
  struct Case {
    const char* kind;
    std::size_t words;
    int stop_after;  // the check answers true once it was asked more often; -1: never
    std::optional<Err> want;
    int want_calls;  // how often the check is asked
  } cases[] = {
      {"term", kMaxTextWords, -1, std::nullopt, int(kMaxTextWords)},
      {"phrase", kMaxTextWords, -1, std::nullopt, int(kMaxTextWords)},
      {"term", kMaxTextWords + 1, -1, Err::TooManyWords, 0},
      {"phrase", kMaxTextWords + 1, -1, Err::TooManyWords, 0},
      {"term", 10, 0, Err::Stopped, 1},
      {"phrase", 10, 3, Err::Stopped, 4},
      {"term", 10, 10, std::nullopt, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.words) + " words, stop after " +
                 std::to_string(c.stop_after));
    int calls = 0;
    const std::string body = std::string(R"({"s":{"text":")") + words(c.words) + R"(",")" + c.kind +
                             R"(":{"field":"title"}}})";
    const json::Value v = *json::parse(mr, body);
    auto out = run(mr, cache(), state("s"), {.section = &v, .stop = [&] {
                                               ++calls;
                                               return c.stop_after >= 0 && calls > c.stop_after;
                                             }});
    if (c.want) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.want);
    } else {
      ASSERT_TRUE(out.has_value());
    }
    EXPECT_EQ(calls, c.want_calls);
  }
}

}  // namespace
}  // namespace kvl::search::suggest
