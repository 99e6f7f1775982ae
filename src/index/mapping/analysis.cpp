// Text analysis: analysis settings into field options, and the text rewrites that give the
// full-text index features its own analysers lack (stopwords, synonyms, keyword joining,
// reversed tokens, edge n-grams, shingles).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <re2/re2.h>

#include "index/mapping.h"

namespace kvl::index::mapping {
namespace {

using store::FtsOperator;

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void appendLower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(lowerAscii(c));
}

bool eqIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

void appendEnglishStops(std::vector<std::string>& stops) {
  for (std::string_view w : ENGLISH_STOPS) stops.emplace_back(w);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view toArena(std::pmr::memory_resource& mr, const std::string& s) {
  return json::copyText(mr, s);
}

bool isStop(std::string_view tok, const std::vector<std::string>& stops) {
  return std::ranges::any_of(stops,
                             [&](const std::string& s) { return eqIgnoreAsciiCase(tok, s); });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of non-blank bytes, as pieces of themselves.
std::vector<TextPiece> blankPieces(std::string_view text) {
  std::vector<TextPiece> toks;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start)
      toks.push_back({std::string(text.substr(start, i - start)), static_cast<uint32_t>(start),
                      static_cast<uint32_t>(i)});
  }
  return toks;
}

// Maximal runs of token bytes that are not stopwords (ASCII case ignored), as themselves.
std::vector<TextPiece> keptWords(std::string_view text, const std::vector<std::string>& stops) {
  std::vector<TextPiece> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !isTokenByte(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && isTokenByte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start) continue;
    const std::string_view tok = text.substr(start, i - start);
    if (isStop(tok, stops)) continue;
    out.push_back({std::string(tok), static_cast<uint32_t>(start), static_cast<uint32_t>(i)});
  }
  return out;
}

// Keyword joining: the value trimmed (keywordPieces), its blanks joined by "_" and its capitals
// lowered, with the bytes it came from.
std::vector<TextPiece> joinedPieces(std::string_view text) {
  std::vector<TextPiece> out;
  for (const std::string_view piece : keywordPieces(text)) {
    std::string joined;
    for (char c : piece) joined.push_back((c == ' ' || c == '\t') ? '_' : lowerAscii(c));
    const auto from = static_cast<uint32_t>(piece.data() - text.data());
    out.push_back({std::move(joined), from, from + static_cast<uint32_t>(piece.size())});
  }
  return out;
}

// The one expansion of blank-separated tokens (reversal, else edge n-grams, else shingles);
// each piece keeps the bytes of the tokens it came from.
std::vector<TextPiece> expandedPieces(const FieldDef& f, const std::vector<TextPiece>& toks) {
  std::vector<TextPiece> out;
  auto lower = [](std::string_view t) {
    std::string s;
    appendLower(s, t);
    return s;
  };
  if (f.reverse_tokens) {
    for (const TextPiece& t : toks) {
      std::string r;
      for (size_t i = t.text.size(); i > 0; --i) r.push_back(lowerAscii(t.text[i - 1]));
      out.push_back({std::move(r), t.start, t.end});
    }
  } else if (f.edge_min != 0) {
    for (const TextPiece& t : toks) {
      if (t.text.size() < f.edge_min) continue;
      size_t hi = std::min<size_t>(f.edge_max, t.text.size());
      for (size_t n = f.edge_min; n <= hi; ++n)
        out.push_back({lower(std::string_view(t.text).substr(0, n)), t.start,
                       static_cast<uint32_t>(t.start + n)});
    }
  } else {
    // Shingles: the single tokens first, then every run of shingle_min..shingle_max tokens
    // joined by "_" so the library indexes the run as one term.
    for (const TextPiece& t : toks) out.push_back({lower(t.text), t.start, t.end});
    for (size_t n = f.shingle_min; n <= f.shingle_max && n <= toks.size(); ++n) {
      for (size_t i = 0; i + n <= toks.size(); ++i) {
        std::string sh;
        for (size_t k = 0; k < n; ++k) {
          if (k > 0) sh.push_back('_');
          appendLower(sh, toks[i + k].text);
        }
        out.push_back({std::move(sh), toks[i].start, toks[i + n - 1].end});
      }
    }
  }
  return out;
}

std::string joinPieces(const std::vector<TextPiece>& pieces) {
  std::string out;
  for (const TextPiece& p : pieces) {
    if (!out.empty()) out.push_back(' ');
    out.append(p.text);
  }
  return out;
}

}  // namespace

std::vector<std::string> splitTerms(std::string_view text) {
  std::vector<std::string> terms;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',') continue;
    std::string_view piece = text.substr(start, i - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      std::string t;
      appendLower(t, piece);
      terms.push_back(std::move(t));
    }
    start = i + 1;
  }
  return terms;
}

std::optional<SynRule> parseSynRule(std::string_view rule) {
  SynRule r;
  size_t arrow = rule.find("=>");
  if (arrow == std::string_view::npos) {
    r.from = splitTerms(rule);
    r.to = r.from;
  } else {
    r.explicit_ = true;
    r.from = splitTerms(rule.substr(0, arrow));
    r.to = splitTerms(rule.substr(arrow + 2));
  }
  if (r.from.empty() || r.to.empty()) return std::nullopt;
  return r;
}

int64_t settingInt(const json::Value* v, int64_t def) {
  if (v == nullptr) return def;
  if (v->isInt()) return v->intValue();
  if (v->isFloat()) {
    double d = std::trunc(v->floatValue());
    // Out of range (or NaN) cannot be a size setting; the default is the sound answer.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return def;
    return static_cast<int64_t>(d);
  }
  if (v->isString()) {
    std::string_view s = v->textValue();
    size_t off = (!s.empty() && s.front() == '+') ? 1 : 0;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data() + off, s.data() + s.size(), out);
    if (ec != std::errc() || p != s.data() + s.size() || s.size() == off) return def;
    // "+-5" is not a number.
    if (off == 1 && s.size() > 1 && s[1] == '-') return def;
    return out;
  }
  return def;
}

std::vector<std::string_view> keywordPieces(std::string_view text) {
  std::vector<std::string_view> out;
  if (std::string_view piece = trimBlanks(text); !piece.empty()) out.push_back(piece);
  return out;
}

bool hasExpansion(const FieldDef& f) {
  return f.shingle_min != 0 || f.edge_min != 0 || f.reverse_tokens;
}

std::string_view expandTokens(std::pmr::memory_resource& mr, const FieldDef& f,
                              std::string_view text) {
  if (f.join_tokens) return toArena(mr, joinPieces(joinedPieces(text)));
  if (!hasExpansion(f)) return text;
  return toArena(mr, joinPieces(expandedPieces(f, blankPieces(text))));
}

std::string_view stripStopwords(std::pmr::memory_resource& mr, std::string_view text,
                                const std::vector<std::string>& stops) {
  return toArena(mr, joinPieces(keptWords(text, stops)));
}

std::vector<TextPiece> rewrittenPieces(const FieldDef& f, std::string_view text) {
  if (f.join_tokens) return joinedPieces(text);
  std::vector<TextPiece> toks = f.stops.empty() ? blankPieces(text) : keptWords(text, f.stops);
  if (!hasExpansion(f)) return toks;
  return expandedPieces(f, toks);
}

void appendQsWord(std::string& out, std::string_view word) {
  if (word == "AND" || word == "OR" || word == "NOT") out.push_back('\\');
  for (char c : word) {
    if (!isTokenByte(static_cast<unsigned char>(c))) out.push_back('\\');
    out.push_back(c);
  }
}

std::string_view expandedQueryString(std::pmr::memory_resource& mr, const FieldDef& f,
                                     std::string_view text, FtsOperator op) {
  if (!f.stops.empty()) text = stripStopwords(mr, text, f.stops);
  std::string_view expanded = expandTokens(mr, f, text);
  // Pieces are the user's bytes (a keyword-joined value keeps "-", "*" or "~"): each is
  // escaped so it is searched as written.
  std::string_view sep = op == FtsOperator::or_op ? " " : " AND ";
  std::string out;
  for (const TextPiece& part : blankPieces(expanded)) {
    if (!out.empty()) out.append(sep);
    appendQsWord(out, part.text);
  }
  return toArena(mr, out);
}

// ---- stopword settings ----------------------------------------------------------------------

namespace {

// The words of a "stopwords" value one by one: an array's strings, or a string's
// comma-separated words, trimmed. Other values (and other elements) give none.
template <class F>
void eachStopword(const json::Value& v, F&& fn) {
  auto fromText = [&](std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ',') continue;
      std::string_view w = trimBlanks(text.substr(start, i - start));
      if (!w.empty()) fn(w);
      start = i + 1;
    }
  };
  if (v.isString()) {
    fromText(v.textValue());
  } else if (const json::Array* a = v.asArray()) {
    for (const json::Value& e : *a)
      if (e.isString()) fn(e.textValue());
  }
}

bool isNamedList(std::string_view w) {
  return w.size() >= 2 && w.front() == '_' && w.back() == '_';
}

}  // namespace

void appendStopwords(std::vector<std::string>& stops, const json::Value& v, bool lower) {
  eachStopword(v, [&](std::string_view w) {
    if (w == "_english_") {
      appendEnglishStops(stops);
    } else if (!isNamedList(w)) {  // "_none_", and lists this server does not have
      std::string lw;
      if (lower) {
        appendLower(lw, w);
      } else {
        lw = w;
      }
      stops.push_back(std::move(lw));
    }
  });
}

namespace {

// Why a pattern analyzer's "pattern" cannot cut text: not a text, or no regular expression the
// store's tokenizer (RE2) compiles, such as one with look-around or back-references.
std::optional<std::string> patternRefusal(std::string_view name, const json::Object& def) {
  const json::Value* type = def.find("type");
  if (type == nullptr || !type->isString() || type->textValue() != kPatternAnalyzer)
    return std::nullopt;
  const json::Value* p = def.find("pattern");
  if (p == nullptr) return std::nullopt;
  if (!p->isString())
    return "analysis analyzer [" + std::string(name) + "]: [pattern] must be a string";
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(p->textValue(), opts);
  if (re.ok()) return std::nullopt;
  return "analysis analyzer [" + std::string(name) + "]: invalid pattern [" +
         std::string(p->textValue()) + "]: " + re.error();
}

}  // namespace

std::optional<std::string> analysisRefusal(const json::Value& analysis) {
  const json::Object* a = analysis.asObject();
  if (a == nullptr) return std::nullopt;
  std::optional<std::string> why;
  for (std::string_view kind : {"analyzer", "filter"}) {
    const json::Value* defs = a->find(kind);
    if (defs == nullptr || !defs->isObject()) continue;
    for (const json::Member& m : defs->objectRef()) {
      const json::Object* def = m.value.asObject();
      if (def == nullptr) continue;
      if (kind == "analyzer") {
        if (auto bad = patternRefusal(m.key, *def)) return bad;
      }
      if (def->find("stopwords_path")) {
        return "analysis " + std::string(kind) + " [" + std::string(m.key) +
               "]: [stopwords_path] is not supported, as this server reads no word files; give "
               "the words in [stopwords]";
      }
      const json::Value* sw = def->find("stopwords");
      if (sw == nullptr) continue;
      eachStopword(*sw, [&](std::string_view w) {
        if (why || !isNamedList(w) || w == "_english_" || w == "_none_") return;
        why = "analysis " + std::string(kind) + " [" + std::string(m.key) +
              "]: unknown stopword list [" + std::string(w) +
              "]; the lists known are [_english_] and [_none_], or give the words themselves";
      });
      if (why) return why;
    }
  }
  return std::nullopt;
}

// ---- analysis settings ----------------------------------------------------------------------

const json::Object* analysisOf(const json::Value& settings) {
  const json::Object* root = settings.asObject();
  if (root == nullptr) return nullptr;
  const json::Value* analysis = root->find("analysis");
  if (analysis == nullptr) {
    const json::Value* idx = root->find("index");
    if (idx != nullptr && idx->isObject()) analysis = idx->objectRef().find("analysis");
  }
  return analysis != nullptr ? analysis->asObject() : nullptr;
}

bool knowsAnalyzer(const json::Value* settings, std::string_view name) {
  static constexpr std::string_view kBuiltin[] = {
      "standard", "simple",   "whitespace", "stop",       "keyword",   "pattern",   "fingerprint",
      "arabic",   "armenian", "basque",     "bengali",    "brazilian", "bulgarian", "catalan",
      "cjk",      "czech",    "danish",     "dutch",      "english",   "estonian",  "finnish",
      "french",   "galician", "german",     "greek",      "hindi",     "hungarian", "indonesian",
      "irish",    "italian",  "latvian",    "lithuanian", "norwegian", "persian",   "portuguese",
      "romanian", "russian",  "sorani",     "spanish",    "swedish",   "turkish",   "thai"};
  if (std::ranges::find(kBuiltin, name) != std::end(kBuiltin)) return true;
  const json::Object* analysis = settings != nullptr ? analysisOf(*settings) : nullptr;
  const json::Value* analyzers = analysis != nullptr ? analysis->find("analyzer") : nullptr;
  return analyzers != nullptr && analyzers->isObject() && analyzers->objectRef().find(name);
}

namespace {

struct AnalysisSection {
  const json::Object* analyzers = nullptr;
  const json::Value* filters = nullptr;      // taken as it is
  const json::Object* tokenizers = nullptr;  // only when an object
};

std::optional<AnalysisSection> findSection(const json::Value& settings) {
  const json::Object* analysis = analysisOf(settings);
  if (analysis == nullptr) return std::nullopt;
  const json::Value* analyzers = analysis->find("analyzer");
  if (analyzers == nullptr || !analyzers->isObject()) return std::nullopt;
  AnalysisSection s;
  s.analyzers = &analyzers->objectRef();
  s.filters = analysis->find("filter");
  if (const json::Value* t = analysis->find("tokenizer"); t && t->isObject()) {
    s.tokenizers = &t->objectRef();
  }
  return s;
}

std::optional<std::string_view> strMember(const json::Object* o, std::string_view key) {
  if (o == nullptr) return std::nullopt;
  const json::Value* v = o->find(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->textValue();
}

std::string ngramParams(int64_t min, int64_t max) {
  return "{\"ngram_min\":" + std::to_string(min) + ",\"ngram_max\":" + std::to_string(max) + "}";
}

uint8_t clampSetting(const json::Object& def, std::string_view key, int64_t dflt, int64_t lo,
                     int64_t hi) {
  int64_t v = settingInt(def.find(key), dflt);
  return static_cast<uint8_t>(std::clamp(v, lo, hi));
}

void chooseTokenizer(FieldDef& f, const json::Object* analyzer, const AnalysisSection& sec) {
  std::string name(strMember(analyzer, "tokenizer").value_or("standard"));
  std::optional<std::string> extra;
  if (sec.tokenizers != nullptr) {
    if (const json::Value* tdef = sec.tokenizers->find(name)) {
      const json::Object* to = tdef->asObject();
      name = std::string(strMember(to, "type").value_or("standard"));
      if (to != nullptr && (name == "ngram" || name == "edge_ngram")) {
        int64_t mn = settingInt(to->find("min_gram"), 2);
        int64_t mx = settingInt(to->find("max_gram"), 3);
        extra = ngramParams(mn, mx);
        name = "ngram";
      }
    }
  }
  if (name == "ngram" && !extra) extra = ngramParams(2, 3);
  bool known = name == "standard" || name == "whitespace" || name == "ngram" || name == "jieba";
  f.tok_override = known ? name : "standard";
  f.tok_extra = std::move(extra);
}

struct FilterState {
  std::vector<std::string> filters;
  std::vector<std::string> stops;
  std::vector<SynRule> syns;
  bool lowercase = false;
};

// Where in the chain a stage of the whole token stream stands (stopwords, synonyms): the first
// filter that names it. The full-text index description drops the mark when the stage has
// nothing to do (see ftsIndexSpec).
void markStage(FilterState& st, std::string_view name) {
  if (std::ranges::find(st.filters, name) == st.filters.end()) st.filters.emplace_back(name);
}

// The built-in analyzers that drop English stopwords unless told otherwise.
bool englishStopsByDefault(std::string_view analyzer) {
  return analyzer == "english" || analyzer == "stop";
}

void applyCustomFilter(FieldDef& f, FilterState& st, const json::Object& def,
                       std::string_view type) {
  if (type == "shingle") {
    f.shingle_min = clampSetting(def, "min_shingle_size", 2, 2, 10);
    f.shingle_max = clampSetting(def, "max_shingle_size", 2, 2, 10);
  } else if (type == "edge_ngram") {
    f.edge_min = clampSetting(def, "min_gram", 1, 1, 20);
    f.edge_max = clampSetting(def, "max_gram", 2, 1, 20);
  } else if (type == "stop") {
    // The stop filter's own default is the English list.
    if (const json::Value* sw = def.find("stopwords")) {
      appendStopwords(st.stops, *sw);
    } else {
      appendEnglishStops(st.stops);
    }
  } else if (type == "synonym" || type == "synonym_graph") {
    const json::Value* syn = def.find("synonyms");
    const json::Array* a = syn ? syn->asArray() : nullptr;
    if (a == nullptr) return;
    for (const json::Value& e : *a) {
      if (!e.isString()) continue;
      if (auto r = parseSynRule(e.textValue())) st.syns.push_back(std::move(*r));
    }
  }
}

// A pattern analyzer: the store's pattern tokenizer cuts the text between the matches of its
// pattern (RE2, which reads the common Java classes such as \W and \s alike), then the terms
// are lowercased unless "lowercase" is false, then its stopwords go with their positions kept.
void applyPattern(FieldDef& f, const json::Object* analyzer) {
  std::pmr::monotonic_buffer_resource mr;
  json::Writer w(mr);
  w.raw("{\"pattern\":");
  w.string(strMember(analyzer, "pattern").value_or(kDefaultPattern));
  w.raw("}");
  f.tok_override = std::string(kPatternAnalyzer);
  f.tok_extra = std::string(w.view());
  // "lowercase": false (or "false") keeps the case.
  const json::Value* lower = analyzer != nullptr ? analyzer->find("lowercase") : nullptr;
  const bool keeps_case =
      lower != nullptr && ((lower->isBool() && !lower->boolValue()) ||
                           (lower->isString() && lower->textValue() == "false"));
  f.zfilters_override = std::vector<std::string>();
  if (!keeps_case) f.zfilters_override->emplace_back("lowercase");
  // Terms that keep their case meet stopwords as written.
  if (const json::Value* sw = analyzer != nullptr ? analyzer->find("stopwords") : nullptr)
    appendStopwords(f.stops, *sw, !keeps_case);
}

void applyFilters(FieldDef& f, const json::Object* analyzer, const AnalysisSection& sec) {
  FilterState st;
  const json::Value* list = analyzer ? analyzer->find("filter") : nullptr;
  const json::Array* names = list ? list->asArray() : nullptr;
  const json::Object* defs = sec.filters ? sec.filters->asObject() : nullptr;
  if (names != nullptr) {
    for (const json::Value& e : *names) {
      if (!e.isString()) continue;
      std::string_view n = e.textValue();
      if (n == "lowercase") {
        st.filters.emplace_back("lowercase");
        st.lowercase = true;
      } else if (n == "ascii_folding" || n == "asciifolding") {
        st.filters.emplace_back("ascii_folding");
      } else if (n == "stemmer" || n == "porter_stem") {
        st.filters.emplace_back("stemmer");
      } else if (n == "stop") {
        appendEnglishStops(st.stops);
        markStage(st, "stop");
      } else if (n == "reverse") {
        f.reverse_tokens = true;
      } else if (n == "shingle") {
        f.shingle_min = 2;
        f.shingle_max = 2;
      } else if (defs != nullptr) {
        const json::Value* d = defs->find(n);
        const json::Object* dobj = d ? d->asObject() : nullptr;
        if (auto type = strMember(dobj, "type")) {
          applyCustomFilter(f, st, *dobj, *type);
          if (*type == "stop") markStage(st, "stop");
          if (*type == "synonym" || *type == "synonym_graph") markStage(st, "synonym");
        }
      }
    }
  }
  // The library's analysers are case-sensitive without it, and every rewrite here lowercases.
  if (!st.lowercase) st.filters.insert(st.filters.begin(), "lowercase");
  f.zfilters_override = std::move(st.filters);
  f.stops = std::move(st.stops);
  f.syns = std::move(st.syns);
}

}  // namespace

void applyAnalysis(std::vector<FieldDef>& fields, const json::Value& settings) {
  std::optional<AnalysisSection> sec = findSection(settings);
  for (FieldDef& f : fields) {
    if (f.os_type != OsType::text) continue;
    // An analyzer the index names "default" analyses every text field that names none.
    if (!f.analyzer_given && sec && sec->analyzers->find(kDefaultAnalyzer) != nullptr)
      f.analyzer = std::string(kDefaultAnalyzer);
    const json::Value* def = sec ? sec->analyzers->find(f.analyzer) : nullptr;
    if (def == nullptr) {
      // The built-in keyword analyzer keeps the whole value as one term, exactly like a
      // custom analyzer on the keyword tokenizer; the standard tokenizer would split "-foo"
      // down to "foo" and match both.
      if (f.analyzer == kKeywordAnalyzer) f.join_tokens = true;
      if (f.analyzer == kPatternAnalyzer) applyPattern(f, nullptr);
      if (englishStopsByDefault(f.analyzer)) appendEnglishStops(f.stops);
      continue;
    }
    const json::Object* analyzer = def->asObject();
    const std::optional<std::string_view> type = strMember(analyzer, "type");
    if (type == kPatternAnalyzer) {
      applyPattern(f, analyzer);
      continue;
    }
    if (strMember(analyzer, "tokenizer") == "keyword") {
      f.join_tokens = true;
      continue;
    }
    chooseTokenizer(f, analyzer, *sec);
    applyFilters(f, analyzer, *sec);
    // An analyzer of a built-in type (standard, stop, english, ...) is configured by its own
    // members rather than by a filter list: its stopwords, and the stemming of english.
    if (type && *type != "custom") {
      if (!analyzer->find("tokenizer")) f.tok_override = std::string(analyzerTokenizer(*type));
      if (const json::Value* sw = analyzer->find("stopwords")) {
        appendStopwords(f.stops, *sw);
      } else if (englishStopsByDefault(*type)) {
        appendEnglishStops(f.stops);
      }
      if (*type == "english" && f.zfilters_override &&
          std::ranges::find(*f.zfilters_override, "stemmer") == f.zfilters_override->end())
        f.zfilters_override->emplace_back("stemmer");
    }
  }
  bindAnalyzers(fields);
}

}  // namespace kvl::index::mapping
