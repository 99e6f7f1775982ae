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

std::string_view indexedText(std::pmr::memory_resource& mr, const FieldDef& f,
                             std::string_view text) {
  if (!f.stops.empty()) text = stripStopwords(mr, text, f.stops);
  if (hasExpansion(f) || f.join_tokens) text = expandTokens(mr, f, text);
  return text;
}

namespace detail {

void walkTokens(const FieldDef* f, std::string_view text, TokenFn fn, void* ctx) {
  const store::TextAnalyzer& a = textAnalyzer(f);
  if (!isText(f) || (f->stops.empty() && !hasExpansion(*f) && !f->join_tokens)) {
    a.analyze(text, [&](const TextToken& t) { return fn(ctx, t); });
    return;
  }
  std::pmr::monotonic_buffer_resource scratch;
  const std::string_view rewritten = indexedText(scratch, *f, text);
  // The rewrites keep the bytes of the words they keep (lowercased at most): each is found
  // again in the original, searching on from the previous one.
  size_t from = 0;
  uint32_t last_start = 0, last_end = 0;
  std::string lowered;  // the original ASCII-lowercased, made when first needed
  a.analyze(rewritten, [&](const TextToken& t) {
    const std::string_view raw = rewritten.substr(t.start, t.end - t.start);
    size_t at = text.find(raw, from);
    if (at == std::string_view::npos) {
      if (lowered.empty()) {
        lowered.assign(text);
        for (char& c : lowered)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      at = lowered.find(raw, from);
    }
    if (at != std::string_view::npos) {
      last_start = static_cast<uint32_t>(at);
      last_end = static_cast<uint32_t>(at + raw.size());
      from = last_end;
    }
    TextToken out = t;
    out.start = last_start;
    out.end = last_end;
    return fn(ctx, out);
  });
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
  // Synonyms apply where the full-text query is built from the words with their rules (a field
  // with expansions or joining builds it from the expansion, where no rule applies).
  if (isText(f) && !f->syns.empty() && !hasExpansion(*f) && !f->join_tokens) {
    const store::TextAnalyzer& a = textAnalyzer(f);
    for (const std::vector<std::string>& word : matchWords(*f, text)) {
      QueryClause clause;
      for (const std::string& alt : word) {
        std::vector<std::string> terms;
        a.analyze(alt, [&](const TextToken& t) {
          terms.emplace_back(t.term);
          return true;
        });
        if (!terms.empty()) clause.push_back(std::move(terms));
      }
      if (!clause.empty()) out.push_back(std::move(clause));
    }
    return out;
  }
  forEachToken(f, text, [&](const TextToken& t) {
    out.push_back(QueryClause{{std::string(t.term)}});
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
