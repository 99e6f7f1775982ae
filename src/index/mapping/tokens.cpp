// The one analysis of text: the field's rewrites, then the store's analyzer of its full-text
// index. Analyzers are made once per distinct description and kept for the process's life, so
// a field table can point at them without owning them and a lookup costs nothing per call.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "index/mapping.h"

namespace kvl::index::mapping {

namespace {

std::string specKey(const store::FtsIndex& spec) {
  std::string key = spec.tokenizer;
  key.push_back('\0');
  for (const std::string& f : spec.filters) {
    key.append(f);
    key.push_back('\x01');
  }
  key.push_back('\0');
  if (spec.extra_params) {
    key.push_back('+');
    key.append(*spec.extra_params);
  }
  return key;
}

struct AnalyzerCache {
  std::mutex mu;  // guards: made
  std::map<std::string, std::unique_ptr<store::TextAnalyzer>, std::less<>> made;
};

AnalyzerCache& cache() {
  static AnalyzerCache* c = new AnalyzerCache();  // never freed: analyzers outlive every table
  return *c;
}

store::FtsIndex specOf(const FieldDef& f) {
  return std::get<store::FtsIndex>(ftsIndexSpec(f));
}

const store::TextAnalyzer& defaultAnalyzer() {
  static const store::TextAnalyzer* a = [] {
    FieldDef def;
    def.os_type = OsType::text;
    return analyzerFor(specOf(def));
  }();
  if (a == nullptr) throw std::bad_alloc();  // the store refuses its own default: no memory
  return *a;
}

bool isText(const FieldDef* f) {
  return f != nullptr && f->os_type == OsType::text;
}

}  // namespace

const store::TextAnalyzer* analyzerFor(const store::FtsIndex& spec) {
  AnalyzerCache& c = cache();
  std::string key = specKey(spec);
  std::lock_guard lock(c.mu);
  if (auto it = c.made.find(key); it != c.made.end()) return it->second.get();
  auto made = store::TextAnalyzer::create(spec);
  if (!made) return nullptr;
  auto owned = std::make_unique<store::TextAnalyzer>(std::move(*made));
  const store::TextAnalyzer* out = owned.get();
  c.made.emplace(std::move(key), std::move(owned));
  return out;
}

const store::TextAnalyzer& textAnalyzer(const FieldDef* f) {
  if (!isText(f)) return defaultAnalyzer();
  if (f->text_analyzer != nullptr) return *f->text_analyzer;
  // A table that was never bound (built outside a metadata snapshot): the same cache.
  const store::TextAnalyzer* a = analyzerFor(specOf(*f));
  return a != nullptr ? *a : defaultAnalyzer();
}

void bindAnalyzers(std::vector<FieldDef>& fields) {
  for (FieldDef& f : fields) {
    if (f.os_type != OsType::text) continue;
    // A description the store refuses cannot have a full-text index either; its text is
    // still cut the default way rather than not at all.
    f.text_analyzer = analyzerFor(specOf(f));
    if (f.text_analyzer == nullptr) f.text_analyzer = &defaultAnalyzer();
  }
}

namespace {

// A field whose text is rewritten before its analyzer sees it (keyword joining, an expansion);
// stopwords and synonyms are the analyzer's own otherwise.
bool rewrites(const FieldDef* f) {
  return isText(f) && (hasExpansion(*f) || f->join_tokens);
}

}  // namespace

std::string_view indexedText(std::pmr::memory_resource& mr, const FieldDef& f,
                             std::string_view text) {
  if (!rewrites(&f)) return text;
  if (!f.stops.empty()) text = stripStopwords(mr, text, f.stops);
  return expandTokens(mr, f, text);
}

namespace detail {

void walkTokens(const FieldDef* f, std::string_view text, TokenFn fn, void* ctx) {
  const store::TextAnalyzer& a = textAnalyzer(f);
  if (!rewrites(f)) {
    a.analyze(text, [&](const TextToken& t) { return fn(ctx, t); });
    return;
  }
  // Each piece of the rewrite is analysed on its own (a blank separates pieces, so that cuts
  // them as the whole rewritten text is cut), its terms numbered on from the last piece's and
  // given the bytes of the original text the piece came from.
  uint32_t next = 0;
  bool go = true;
  for (const TextPiece& p : rewrittenPieces(*f, text)) {
    uint32_t first = next;
    a.analyze(p.text, [&](const TextToken& t) {
      TextToken out = t;
      out.position = first + t.position;
      next = std::max(next, out.position + 1);
      out.start = p.start;
      out.end = p.end;
      go = fn(ctx, out);
      return go;
    });
    if (!go) return;
  }
}

}  // namespace detail

std::vector<std::string> analyzeText(const FieldDef* f, std::string_view text) {
  std::vector<std::string> out;
  forEachToken(f, text, [&](const TextToken& t) {
    out.emplace_back(t.term);
    return true;
  });
  return out;
}

std::vector<std::string> queryTerms(const FieldDef* f, std::string_view text) {
  std::vector<std::string> out;
  forEachToken(f, text, [&](const TextToken& t) {
    if (std::find(out.begin(), out.end(), t.term) == out.end()) out.emplace_back(t.term);
    return true;
  });
  return out;
}

std::vector<QueryClause> queryClauses(const FieldDef* f, std::string_view text) {
  std::vector<QueryClause> out;
  uint32_t at = 0;
  forEachToken(f, text, [&](const TextToken& t) {
    // Terms at one position (a word and its synonyms) are alternatives of one clause.
    if (out.empty() || t.position != at) {
      out.emplace_back();
      at = t.position;
    }
    if (std::find(out.back().begin(), out.back().end(), t.term) == out.back().end())
      out.back().emplace_back(t.term);
    return true;
  });
  return out;
}

std::string normalizeTerm(const FieldDef* f, std::string_view word) {
  // A keyword-joined field holds each piece as one term with its blanks joined by "_".
  if (isText(f) && f->join_tokens) {
    std::pmr::monotonic_buffer_resource scratch;
    return textAnalyzer(f).normalize(expandTokens(scratch, *f, word));
  }
  return textAnalyzer(f).normalize(word);
}

}  // namespace kvl::index::mapping
