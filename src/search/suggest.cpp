// Suggester dictionaries, candidate search and the answer of a "suggest" section.
#include "search/suggest.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <span>

#include "engine/local.h"
#include "engine/local/attachment.h"
#include "index/docvalues.h"
#include "search/datemath.h"

namespace kvl::search::suggest {

namespace {

// Uses the cache's own clock when one is set and the wall clock otherwise, so the drop timing in
// ensureDict can run on a given clock.
std::int64_t wallMs(const Cache& c) {
  return c.now_ms != nullptr ? c.now_ms() : datemath::nowMs();
}

// Counts the words of one field over the collection into a new dictionary.
std::expected<std::unique_ptr<Dict>, Err> build(Generation& gen, engine::local::IndexState& st,
                                                const index::mapping::FieldDef& field) {
  // A source-only field has no column of its own: its text is read from the stored source column,
  // parsed, and found at the field's path.
  const bool from_source = field.state == index::mapping::FieldState::source_only;
  const std::string_view col = from_source ? index::mapping::kSourceCol : field.col;
  const std::string col_z(col);
  const std::string_view cols[] = {col};
  // The scan reads just the one column the words come from.
  auto it = st.coll.iterate(std::span<const std::string_view>(cols));
  if (!it) return std::unexpected(Err::ScanFailed);

  auto dict = std::make_unique<Dict>();
  boost::unordered_flat_map<std::string_view, std::uint32_t, StrHash> pos;  // word -> index
  std::string word;
  std::pmr::monotonic_buffer_resource scratch;
  bool full = false;
  // At most kMaxDocs documents are read, and the loop also ends once the word limit is reached; a
  // failed read fails the whole build.
  for (std::size_t read = 0; read < kMaxDocs && !full; ++read) {
    auto next = it->next();
    if (!next) return std::unexpected(Err::ScanFailed);
    if (!*next) break;
    // The view is destroyed when the iteration ends, whichever way it ends, the `continue` for a
    // missing text included.
    struct Owned {
      store::DocView v;
      ~Owned() { v.destroy(); }
    } doc{**next};
    // Each document's text and parsed source live in scratch only until the next document; the
    // words kept past that are copied out.
    scratch.release();
    std::optional<std::string_view> text = doc.v.getString(scratch, col_z.c_str());
    if (text && from_source) {
      const auto parsed = json::parse(scratch, *text);
      text = parsed ? resolvePath(*parsed, field.path) : std::nullopt;
    }
    if (!text) continue;
    // Only the first kMaxTextBytes bytes of a value are analysed.
    const std::string_view t = text->substr(0, kMaxTextBytes);
    // The column holds the text as the field's rewrites left it, so only the store's analyzer
    // is left to run; a source-only field's value goes through the whole analysis.
    std::vector<Token> toks;
    if (from_source) {
      toks = tokenize(&field, t);
    } else {
      index::mapping::textAnalyzer(&field).analyze(t, [&](const index::mapping::TextToken& k) {
        toks.push_back({.offset = k.start, .length = k.end - k.start, .term = std::string(k.term)});
        return true;
      });
    }
    for (const Token& tok : toks) {
      // Terms outside the byte-length bounds are neither counted nor added as words.
      if (tok.term.size() < kMinTokenBytes || tok.term.size() > kMaxTokenBytes) continue;
      word.assign(tok.term);
      // Counts are occurrences, not documents: a word seen three times in one text adds three.
      if (auto f = pos.find(std::string_view(word)); f != pos.end()) {
        ++dict->freqs[f->second];
        continue;
      }
      if (dict->terms.size() >= kMaxWords) {
        // Past the word limit nothing more is counted, so the counts stay those of one prefix
        // of the documents.
        full = true;
        break;
      }
      // New words are copied into the generation's arena, so the views held by pos, terms and
      // known stay valid as long as the Generation does, after this function's locals are gone.
      char* copy = static_cast<char*>(gen.arena.allocate(word.size(), 1));
      std::copy(word.begin(), word.end(), copy);
      const std::string_view kept(copy, word.size());
      pos.emplace(kept, static_cast<std::uint32_t>(dict->terms.size()));
      dict->terms.push_back(kept);
      dict->freqs.push_back(1);
    }
  }
  it->close();
  // The set of known words is filled once counting is done; termOptions uses it to leave correctly
  // spelled words alone.
  dict->known.reserve(dict->terms.size());
  for (const std::string_view w : dict->terms) dict->known.insert(w);
  return dict;
}

const index::mapping::FieldDef* findField(const index::mapping::FieldTable& table,
                                          std::string_view path) {
  // Only the last dotted part is dropped: "a.b.c" tries "a.b" when it is not mapped, never "a".
  if (const auto* f = table.byPath(path)) return f;
  // "title.keyword" falls back to "title" when the sub-field is not mapped itself.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return table.byPath(path.substr(0, dot));
}

// Each option becomes {"text", "score", "freq"}, in the order the options come in.
json::Value optionsJson(std::pmr::memory_resource& mr, std::span<const Option> opts) {
  json::Value arr = json::arr(mr);
  for (const Option& o : opts) {
    json::Value v = json::obj(mr);
    v.objectRef().appendUnique("text", json::str(o.text));
    v.objectRef().appendUnique("score", json::float_(o.score));
    v.objectRef().appendUnique("freq", json::int_(o.freq));
    arr.arrayRef().push_back(v);
  }
  return arr;
}

// One entry of a suggester's answer: the word, where it sits in the text, and its options.
json::Value entryJson(std::pmr::memory_resource& mr, std::string_view text, std::size_t offset,
                      std::size_t length, json::Value options) {
  json::Value e = json::obj(mr);
  e.objectRef().appendUnique("text", json::str(text));
  e.objectRef().appendUnique("offset", json::int_(static_cast<std::int64_t>(offset)));
  e.objectRef().appendUnique("length", json::int_(static_cast<std::int64_t>(length)));
  e.objectRef().appendUnique("options", options);
  return e;
}

// One text to correct, its words and the request's stop check.
struct Words {
  std::string_view text;
  std::span<const Token> tokens;
  const StopCheck* stop = nullptr;

  // An empty StopCheck never stops; `stop` must point at one.
  [[nodiscard]] bool stopped() const { return *stop && (*stop)(); }
};

// One entry per word of the text, with that word's own options and its offset and length in the
// text.
std::expected<json::Value, Err> termSuggest(std::pmr::memory_resource& mr, const Dict& dict,
                                            const TermParams& p, const Words& in) {
  json::Value out = json::arr(mr);
  for (const Token& tok : in.tokens) {
    if (in.stopped()) return std::unexpected(Err::Stopped);
    const std::string_view w = json::copyText(mr, tok.term);
    const auto opts = termOptions(mr, dict, p, w);
    out.arrayRef().push_back(entryJson(mr, w, tok.offset, tok.length, optionsJson(mr, opts)));
  }
  return out;
}

// Builds a single corrected phrase from the best option of each word; e.g. "helo wrld" with best
// options "hello" (0.8) and "world" (0.8) gives "hello world", scored 0.8.
std::expected<json::Value, Err> phraseSuggest(std::pmr::memory_resource& mr, const Dict& dict,
                                              const TermParams& p, const Words& in) {
  const std::string_view text = in.text;
  std::pmr::string joined(&mr);
  double sum = 0;
  std::size_t n = 0;
  bool changed = false;
  for (const Token& tok : in.tokens) {
    if (in.stopped()) return std::unexpected(Err::Stopped);
    const std::string_view w = json::copyText(mr, tok.term);
    const auto opts = termOptions(mr, dict, p, w);
    if (!joined.empty()) joined.push_back(' ');
    // A word without options keeps its own spelling and counts as a perfect 1.0 in the average.
    if (opts.empty()) {
      joined.append(w);
      sum += 1.0;
    } else {
      joined.append(opts.front().text);
      sum += opts.front().score;
      changed = true;
    }
    ++n;
  }
  json::Value options = json::arr(mr);
  // The phrase is offered only when some word was replaced; this also means an empty token list
  // never divides by zero.
  if (changed) {
    json::Value o = json::obj(mr);
    o.objectRef().appendUnique("text", json::str(json::copyText(mr, joined)));
    o.objectRef().appendUnique("score", json::float_(sum / static_cast<double>(n)));
    options.arrayRef().push_back(o);
  }
  json::Value out = json::arr(mr);
  out.arrayRef().push_back(entryJson(mr, text, 0, text.size(), options));
  return out;
}

}  // namespace

// Offsets and lengths are those the analysis reports for each term within `text`.
std::vector<Token> tokenize(const index::mapping::FieldDef* def, std::string_view text) {
  std::vector<Token> out;
  index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& k) {
    out.push_back({.offset = k.start, .length = k.end - k.start, .term = std::string(k.term)});
    return true;
  });
  return out;
}

// Edit distance where swapping two neighbouring bytes counts as one edit ("teh" to "the" is 1), or
// nullopt once it must exceed `limit`.
std::optional<std::size_t> editDistance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // The length difference alone needs that many insertions or deletions.
  if ((n > m ? n - m : m - n) > limit) return std::nullopt;
  // Three rows: the one two back is needed for transpositions.
  std::vector<std::size_t> buf(3 * (m + 1));
  std::size_t* prev2 = buf.data();
  std::size_t* prev = prev2 + (m + 1);
  std::size_t* cur = prev + (m + 1);
  // Row 0: turning an empty prefix of `a` into b[0..j) takes j insertions. The row two back is
  // only read when i > 1.
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d = std::min(d, prev2[j - 2] + 1);
      cur[j] = d;
      row_min = std::min(row_min, d);
    }
    // Distances never shrink down the rows: once a whole row is past the limit, so is the end.
    if (row_min > limit) return std::nullopt;
    // The three rows rotate by pointer, so no row is copied.
    std::size_t* spare = prev2;
    prev2 = prev;
    prev = cur;
    cur = spare;
  }
  // After the last rotation `prev` holds row n; with an empty `a` it is row 0, giving m.
  if (prev[m] > limit) return std::nullopt;
  return prev[m];
}

// Only integer values are read; anything else leaves the default. size 100 becomes 25, size 0
// becomes 1; a max_edits below 2, zero and negatives included, becomes 1, anything else 2.
TermParams parseTermParams(const json::Value& spec) noexcept {
  TermParams p;
  const auto intOf = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto v = json::get(spec, key);
    if (!v || !v->isInt()) return std::nullopt;
    return v->intValue();
  };
  const auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return static_cast<std::size_t>(std::clamp(v, lo, hi));
  };
  if (const auto v = intOf("size")) p.size = clamp(*v, 1, 25);
  if (const auto v = intOf("max_edits")) p.max_edits = *v < 2 ? 1 : 2;
  if (const auto v = intOf("prefix_length")) p.prefix_length = clamp(*v, 0, 10);
  if (const auto v = intOf("min_word_length")) p.min_word_length = clamp(*v, 1, 20);
  const auto mode = json::getStr(spec, "suggest_mode");
  // Both "always" and "popular" ask for options even for words the dictionary holds; any other
  // mode does not.
  p.always = mode && (*mode == "always" || *mode == "popular");
  return p;
}

std::pmr::vector<Option> termOptions(std::pmr::memory_resource& mr, const Dict& dict,
                                     const TermParams& p, std::string_view word) {
  std::pmr::vector<Option> out(&mr);
  // A word the dictionary already holds gets no options unless `always` is set.
  if (!p.always && dict.known.contains(word)) return out;
  if (word.size() < p.min_word_length) return out;
  const std::size_t edits = p.max_edits;
  for (std::size_t i = 0; i < dict.terms.size(); ++i) {
    const std::string_view t = dict.terms[i];
    // The word itself is never offered as its own correction.
    if (t == word) continue;
    if (p.prefix_length > 0) {
      // The prefix is compared over the shortest of the three lengths: prefix_length 3, word "ca"
      // and term "cat" compare "ca" with "ca".
      const std::size_t k = std::min({p.prefix_length, word.size(), t.size()});
      if (t.substr(0, k) != word.substr(0, k)) continue;
    }
    const std::size_t diff =
        t.size() > word.size() ? t.size() - word.size() : word.size() - t.size();
    // The length check skips the distance computation for terms that cannot be within `edits`.
    if (diff > edits || t.size() >= kMaxCandidateBytes) continue;
    const auto d = editDistance(word, t, edits);
    if (!d || *d < 1) continue;
    // Score is the share of the longer word left unchanged: "helo" to "hello" is one edit over 5
    // bytes, 0.8.
    const double longer = static_cast<double>(std::max(word.size(), t.size()));
    out.push_back(
        {.text = t, .score = 1.0 - static_cast<double>(*d) / longer, .freq = dict.freqs[i]});
  }
  // Ties fall to frequency and then to byte order, so equal inputs always give the same list.
  std::sort(out.begin(), out.end(), [](const Option& a, const Option& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.freq != b.freq) return a.freq > b.freq;
    return a.text < b.text;
  });
  if (out.size() > p.size) out.resize(p.size);
  return out;
}

// Yields a value only when the path leads to something asStr gives as text.
std::optional<std::string_view> resolvePath(const json::Value& source, std::string_view path) {
  const auto v = index::docvalues::lookupPath(source, path);
  if (!v) return std::nullopt;
  return json::asStr(*v);
}

std::expected<DictRef, Err> ensureDict(Cache& cache, engine::local::IndexState& st,
                                       const index::mapping::FieldDef& field) {
  // The lock is held through a build as well, so concurrent requests wait for one dictionary
  // rather than each building it.
  std::lock_guard lock(cache.mu);
  const std::uint64_t version = st.mutation_version.load(std::memory_order_acquire);
  const std::int64_t now = wallMs(cache);
  // A changed index replaces the generation only once kDropAfterMs have passed since the last
  // replacement; until then dictionaries built from older data keep being served.
  if (cache.version != version && now - cache.built_ms >= kDropAfterMs) {
    // Requests still reading the old generation keep it alive until they are done.
    cache.gen = std::make_shared<Generation>();
    cache.version = version;
    cache.built_ms = now;
  }
  Generation& gen = *cache.gen;
  if (auto it = gen.dicts.find(std::string_view(field.path)); it != gen.dicts.end())
    return DictRef{.gen = cache.gen, .dict = it->second.get()};
  auto built = build(gen, st, field);
  if (!built) return std::unexpected(built.error());
  // The pointer is taken before the unique_ptr is moved into the map; the Dict itself does not
  // move.
  const Dict* dict = built->get();
  gen.dicts.emplace(field.path, std::move(*built));
  // DictRef shares ownership of the generation, so the Dict stays valid after the lock is released
  // even if a later call replaces cache.gen.
  return DictRef{.gen = cache.gen, .dict = dict};
}

std::expected<json::Value, Err> run(std::pmr::memory_resource& mr, Cache& cache,
                                    engine::local::IndexState& st, const RunArgs& args) {
  const json::Value& section = *args.section;
  const bool typed = args.typed;
  if (!section.isObject()) return std::unexpected(Err::Unsupported);
  json::Value out = json::obj(mr);
  const index::mapping::FieldTable& table = st.snap().table;
  for (const json::Member& entry : section.objectRef()) {
    const json::Value& e = entry.value;
    if (!e.isObject()) return std::unexpected(Err::Unsupported);
    std::string_view kind;
    std::optional<json::Value> spec;
    // When an entry names several kinds, the last one found in this order wins.
    for (const std::string_view k : {"term", "phrase", "completion"}) {
      if (auto v = json::get(e, k)) {
        kind = k;
        spec = *v;
      }
    }
    if (!spec || kind == "completion") return std::unexpected(Err::Unsupported);
    // A "text" inside the suggester takes precedence over one beside it in the entry.
    std::optional<std::string_view> text = json::getStr(*spec, "text");
    if (!text) text = json::getStr(e, "text");
    if (!text) return std::unexpected(Err::Unsupported);
    if (!spec->isObject()) return std::unexpected(Err::BadField);
    const auto field_name = json::getStr(*spec, "field");
    if (!field_name) return std::unexpected(Err::BadField);
    const index::mapping::FieldDef* field = findField(table, *field_name);
    if (field == nullptr) return std::unexpected(Err::BadField);

    const std::vector<Token> tokens = tokenize(field, *text);
    // The word limit is checked before any dictionary is built or read.
    if (tokens.size() > kMaxTextWords) return std::unexpected(Err::TooManyWords);
    auto ref = ensureDict(cache, st, *field);
    if (!ref) return std::unexpected(ref.error());
    const TermParams p = parseTermParams(*spec);
    const Words words{.text = *text, .tokens = tokens, .stop = &args.stop};
    auto result = kind == "term" ? termSuggest(mr, *ref->dict, p, words)
                                 : phraseSuggest(mr, *ref->dict, p, words);
    if (!result) return std::unexpected(result.error());
    std::string_view key = entry.key;
    // Typed keys carry the kind first: entry "my" of a term suggester becomes "term#my".
    if (typed) {
      std::pmr::string k(kind, &mr);
      k.push_back('#');
      k.append(entry.key);
      key = json::copyText(mr, k);
    }
    out.objectRef().set(key, *result);
  }
  return out;
}

namespace {

// Installed before requests are served; chains whatever another module installed first.
[[maybe_unused]] const bool g_installed =
    engine::local::chainAttachmentRelease<&engine::local::IndexState::suggest_cache>();

}  // namespace

// The cache attached to this index state, through the suggest_cache attachment registered at
// static initialisation above.
Cache* cacheOf(engine::local::IndexState& st) noexcept {
  return engine::local::attachmentOf<&engine::local::IndexState::suggest_cache>(st);
}

}  // namespace kvl::search::suggest
