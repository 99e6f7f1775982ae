// Text analysis: tokenizers and token filters.
//
// ICU break iterators and Snowball stemmers are not safe to share between threads and are
// expensive to create, so each thread keeps its own (thread_local), created on first use.
// Plain ASCII tokens skip ICU entirely: most text is ASCII and lowercasing or folding it needs
// no tables.
#include <libstemmer.h>
#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <span>
#include <unordered_map>

#include "fts/fts.h"
#include "fts/words.h"

namespace zvec::fts {
namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Well-formed UTF-8 passes through ICU unchanged, so only text that is not needs the round trip
// (which costs two conversions and two allocations per token).
bool isValidUtf8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

void replaceInvalidUtf8(std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  s.clear();
  u.toUTF8String(s);
}

// The tokens lent to this thread by a LentTokens (see words.h).
struct Loan {
  const char* data = nullptr;
  size_t size = 0;
  std::vector<Token>* tokens = nullptr;
};
thread_local Loan t_loan;

// ---------------------------------------------------------------------------------------------
// Extra parameters: a flat JSON object of integers, strings and arrays of strings; anything
// else is refused.
struct Extra {
  std::vector<std::pair<std::string, int64_t>> ints;
  std::vector<std::pair<std::string, std::string>> strs;
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::expected<Extra, std::string> parseExtra(std::string_view s) {
  Extra out;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto hex4 = [&](uint32_t& v) -> bool {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    i += 4;
    return true;
  };
  // A JSON string, escapes decoded.
  auto str = [&](std::string* dst) -> bool {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] != '\\') {
        if (dst) dst->push_back(s[i]);
        ++i;
        continue;
      }
      if (++i >= s.size()) return false;
      const char e = s[i++];
      char plain = 0;
      switch (e) {
        case 'n': plain = '\n'; break;
        case 't': plain = '\t'; break;
        case 'r': plain = '\r'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            i += 2;
            uint32_t lo = 0;
            if (!hex4(lo) || lo < 0xDC00 || lo >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (dst) appendUtf8(*dst, cp);
          continue;
        }
        default: plain = e; break;  // '"', '\\', '/' and anything else as itself
      }
      if (dst) dst->push_back(plain);
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  ws();
  if (i == s.size()) return out;  // blank text: no parameters
  if (s[i] != '{') return std::unexpected("extra parameters must be a JSON object");
  ++i;
  ws();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string key;
      ws();
      if (!str(&key)) return std::unexpected("bad key in extra parameters");
      ws();
      if (i >= s.size() || s[i] != ':') return std::unexpected("missing ':' in extra parameters");
      ++i;
      ws();
      if (i < s.size() && s[i] == '"') {
        std::string text;
        if (!str(&text)) return std::unexpected("unterminated string in extra parameters");
        out.strs.emplace_back(std::move(key), std::move(text));
      } else if (i < s.size() && s[i] == '[') {
        ++i;
        std::vector<std::string> items;
        ws();
        if (i < s.size() && s[i] == ']') {
          ++i;
        } else {
          for (;;) {
            ws();
            std::string item;
            if (!str(&item))
              return std::unexpected("extra parameter '" + key + "' is not a list of strings");
            items.push_back(std::move(item));
            ws();
            if (i < s.size() && s[i] == ',') {
              ++i;
              continue;
            }
            if (i < s.size() && s[i] == ']') {
              ++i;
              break;
            }
            return std::unexpected("malformed list in extra parameters");
          }
        }
        out.lists.emplace_back(std::move(key), std::move(items));
      } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
        if (ec != std::errc())
          return std::unexpected("extra parameter '" + key + "' is not an integer");
        i = p - s.data();
        if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
          return std::unexpected("extra parameter '" + key + "' is not an integer");
        out.ints.emplace_back(std::move(key), v);
      }
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return std::unexpected("malformed extra parameters");
    }
  }
  ws();
  if (i != s.size()) return std::unexpected("trailing text after extra parameters");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Per-thread ICU and Snowball objects.

icu::BreakIterator* wordBreaker(bool chinese) {
  thread_local std::unique_ptr<icu::BreakIterator> root, zh;
  auto& slot = chinese ? zh : root;
  if (!slot) {
    UErrorCode st = U_ZERO_ERROR;
    slot.reset(icu::BreakIterator::createWordInstance(
        chinese ? icu::Locale("zh") : icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) slot.reset();
  }
  return slot.get();
}

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

sb_stemmer* englishStemmer() {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> s(sb_stemmer_new("english", "UTF_8"));
  return s.get();
}

// Latin letters whose ASCII spelling is not a base letter plus marks.
const char* foldSpecial(UChar32 c) {
  switch (c) {
    case 0xDF:
      return "ss";
    case 0xE6:
      return "ae";
    case 0xC6:
      return "AE";
    case 0xF8:
      return "o";
    case 0xD8:
      return "O";
    case 0x153:
      return "oe";
    case 0x152:
      return "OE";
    case 0x111:
      return "d";
    case 0x110:
      return "D";
    case 0x142:
      return "l";
    case 0x141:
      return "L";
    case 0xFE:
      return "th";
    case 0xDE:
      return "TH";
    case 0xF0:
      return "d";
    case 0xD0:
      return "D";
    case 0x131:
      return "i";
    case 0x1E9E:
      return "SS";
    case 0xFB00:
      return "ff";
    case 0xFB01:
      return "fi";
    case 0xFB02:
      return "fl";
    default:
      return nullptr;
  }
}

void foldAscii(icu::UnicodeString& s) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
  icu::UnicodeString out;
  icu::UnicodeString dec;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (c < 0x80) {
      out.append(c);
      continue;
    }
    if (const char* sp = foldSpecial(c)) {
      out.append(icu::UnicodeString(sp, -1, icu::UnicodeString::kInvariant));
      continue;
    }
    // An ASCII base letter followed only by combining marks folds to the base ("é" -> "e");
    // anything else (CJK, Cyrillic, Greek) stays as it is.
    if (U_SUCCESS(st) && nfd->getDecomposition(c, dec) && dec.length() > 0 &&
        dec.charAt(0) < 0x80) {
      bool marks = true;
      for (int32_t j = 1; j < dec.length();) {
        UChar32 m = dec.char32At(j);
        j += U16_LENGTH(m);
        if (u_charType(m) != U_NON_SPACING_MARK) marks = false;
      }
      if (marks) {
        out.append(dec.charAt(0));
        continue;
      }
    }
    out.append(c);
  }
  s = std::move(out);
}

bool isSpace(UChar32 c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c);
}

}  // namespace

namespace detail {

void icuWordSpans(std::string_view text, bool chinese, std::vector<Span>& out) {
  icu::BreakIterator* bi = wordBreaker(chinese);
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
  if (!bi || U_FAILURE(st)) {
    utext_close(ut);
    return;
  }
  bi->setText(ut, st);
  int32_t start = bi->first();
  for (int32_t end = bi->next(); end != icu::BreakIterator::DONE; start = end, end = bi->next()) {
    if (bi->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;  // blanks and punctuation
    out.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
  }
  // Do not leave the per-thread iterator pointing at text that is about to go away.
  icu::UnicodeString empty;
  bi->setText(empty);
  utext_close(ut);
}

namespace {

// ASCII classes of the word-boundary rules.
enum class Wb : uint8_t { other, letter, digit, connector, mid_num_let, mid_num };

constexpr Wb wbClass(unsigned char c) {
  // ICU's rules count "@" as a letter (so "user@host" stays one word).
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@') return Wb::letter;
  if (c >= '0' && c <= '9') return Wb::digit;
  if (c == '_') return Wb::connector;
  if (c == '.' || c == '\'') return Wb::mid_num_let;
  if (c == ',' || c == ';') return Wb::mid_num;
  return Wb::other;
}

}  // namespace

void asciiWordSpans(std::string_view text, std::vector<Span>& out) {
  const size_t n = text.size();
  auto cls = [&](size_t i) { return wbClass(static_cast<unsigned char>(text[i])); };
  auto wordish = [](Wb c) { return c == Wb::letter || c == Wb::digit || c == Wb::connector; };
  size_t i = 0;
  while (i < n) {
    Wb last = cls(i);
    if (!wordish(last)) {
      ++i;
      continue;
    }
    const size_t start = i;
    size_t j = i + 1;
    while (j < n) {
      Wb c = cls(j);
      if (wordish(c)) {
        // Letters, digits and "_" always hold together.
        last = c;
        ++j;
        continue;
      }
      // "." and "'" join two letters or two digits ("e.g", "don't", "3.14"); "," and ";" only
      // two digits ("1,000").
      if (j + 1 < n && (c == Wb::mid_num_let || c == Wb::mid_num)) {
        Wb next = cls(j + 1);
        const bool letters = c == Wb::mid_num_let && last == Wb::letter && next == Wb::letter;
        const bool digits = last == Wb::digit && next == Wb::digit;
        if (letters || digits) {
          last = next;
          j += 2;
          continue;
        }
      }
      break;
    }
    // A lone "_" matches no word rule in ICU and so is not a word; "__" is.
    if (!(j == start + 1 && text[start] == '_'))
      out.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(j));
    i = j;
  }
}

}  // namespace detail

// -----------------------------------------------------------------------------------------------

// The synonym rules of an analyzer: for each run of terms a rule names (as the filters before
// the rules leave them), the term runs it stands for, the run itself included where the rule
// says so. Immutable once built.
struct Analyzer::Synonyms {
  std::unordered_map<std::string, std::vector<std::vector<std::string>>> to;  // key: runKey
  size_t longest = 0;  // terms in the longest run a rule names

  // Terms joined by a byte no term holds.
  static std::string runKey(const std::vector<Token>& toks, size_t from, size_t n) {
    std::string key;
    for (size_t k = 0; k < n; ++k) {
      if (k) key.push_back('\x1f');
      key.append(toks[from + k].term);
    }
    return key;
  }
};

namespace {

// Comma-separated words of one side of a rule, trimmed; empty pieces dropped.
std::vector<std::string> ruleWords(std::string_view side) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= side.size(); ++i) {
    if (i < side.size() && side[i] != ',') continue;
    std::string_view w = side.substr(start, i - start);
    while (!w.empty() && (w.front() == ' ' || w.front() == '\t')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == ' ' || w.back() == '\t')) w.remove_suffix(1);
    if (!w.empty()) out.emplace_back(w);
    start = i + 1;
  }
  return out;
}

}  // namespace

std::expected<Analyzer, Err> Analyzer::create(const AnalyzerParams& params) {
  Analyzer a;
  a.params_ = params;
  const std::string& t = params.tokenizer;
  if (t == "standard" || t.empty()) {
    a.tok_ = Tok::standard;
  } else if (t == "whitespace") {
    a.tok_ = Tok::whitespace;
  } else if (t == "ngram") {
    a.tok_ = Tok::ngram;
  } else if (t == "jieba") {
    a.tok_ = Tok::jieba;
  } else if (t == "pattern") {
    a.tok_ = Tok::pattern;
  } else {
    return std::unexpected(Err{Code::InvalidArgument, "unknown tokenizer '" + t + "'"});
  }
  for (const std::string& f : params.filters) {
    if (f == "lowercase") {
      a.filters_.push_back(Filter::lowercase);
    } else if (f == "ascii_folding") {
      a.filters_.push_back(Filter::ascii_folding);
    } else if (f == "stemmer") {
      a.filters_.push_back(Filter::stemmer);
    } else if (f == "stop") {
      a.filters_.push_back(Filter::stop);
    } else if (f == "synonym") {
      if (std::find(a.filters_.begin(), a.filters_.end(), Filter::synonym) != a.filters_.end())
        return std::unexpected(Err{Code::InvalidArgument, "at most one synonym filter"});
      a.filters_.push_back(Filter::synonym);
    } else {
      return std::unexpected(Err{Code::InvalidArgument, "unknown token filter '" + f + "'"});
    }
  }
  auto extra = parseExtra(params.extra_params_json);
  if (!extra) return std::unexpected(Err{Code::InvalidArgument, extra.error()});
  for (const auto& [k, v] : extra->ints) {
    if (k == "stop_gaps") {
      if (v != 0 && v != 1)
        return std::unexpected(
            Err{Code::InvalidArgument, "stop_gaps must be 0 or 1, got " + std::to_string(v)});
      a.stop_gaps_ = v == 1;
    } else if (k == "ngram_min" || k == "ngram_max") {
      if (v < 1 || v > 64)
        return std::unexpected(
            Err{Code::InvalidArgument, k + " must be between 1 and 64, got " + std::to_string(v)});
      (k == "ngram_min" ? a.ngram_min_ : a.ngram_max_) = static_cast<uint32_t>(v);
    }
  }
  if (a.ngram_min_ > a.ngram_max_)
    return std::unexpected(Err{Code::InvalidArgument, "ngram_min is greater than ngram_max"});
  if (a.tok_ == Tok::pattern) {
    std::string pattern = "\\W+";
    for (const auto& [k, v] : extra->strs)
      if (k == "pattern") pattern = v;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok())
      return std::unexpected(
          Err{Code::InvalidArgument, "pattern '" + pattern + "' does not compile: " + re->error()});
    a.pattern_ = std::move(re);
  }
  std::vector<std::string> stops;
  const std::vector<std::string>* rules = nullptr;
  for (const auto& [k, v] : extra->lists) {
    if (k == "stopwords") stops.insert(stops.end(), v.begin(), v.end());
    if (k == "synonyms") rules = &v;
  }
  std::sort(stops.begin(), stops.end());
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  a.stops_ = std::make_shared<const std::vector<std::string>>(std::move(stops));

  const auto syn_at = std::find(a.filters_.begin(), a.filters_.end(), Filter::synonym);
  if (syn_at != a.filters_.end() && rules != nullptr) {
    // A rule's words are cut and filtered as the text they are to meet.
    Analyzer before = a;
    before.filters_.assign(a.filters_.begin(), syn_at);
    auto map = std::make_shared<Synonyms>();
    auto run = [&](std::string_view word) {
      std::vector<Token> toks;
      before.analyzeBefore(word, toks);
      std::vector<std::string> terms;
      for (Token& tk : toks) terms.push_back(std::move(tk.term));
      return terms;
    };
    for (const std::string& rule : *rules) {
      const size_t arrow = rule.find("=>");
      const bool explicit_rule = arrow != std::string::npos;
      std::vector<std::vector<std::string>> from, to;
      for (const std::string& w : ruleWords(std::string_view(rule).substr(0, arrow)))
        if (auto r = run(w); !r.empty()) from.push_back(std::move(r));
      if (explicit_rule) {
        for (const std::string& w : ruleWords(std::string_view(rule).substr(arrow + 2)))
          if (auto r = run(w); !r.empty()) to.push_back(std::move(r));
      } else {
        to = from;
      }
      if (from.empty() || to.empty()) continue;
      for (const auto& f : from) {
        std::vector<Token> key_toks;
        for (const std::string& term : f) key_toks.push_back(Token{term, 0, 0, 0});
        auto& outs = map->to[Synonyms::runKey(key_toks, 0, key_toks.size())];
        for (const auto& o : to)
          if (std::find(outs.begin(), outs.end(), o) == outs.end()) outs.push_back(o);
        map->longest = std::max(map->longest, f.size());
      }
    }
    a.synonyms_ = std::move(map);
  }
  return a;
}

namespace {

struct FilterRun {
  std::span<const Analyzer::Filter> filters;
  const std::vector<std::string>* stops;  // sorted; the stop filter's words
  bool normalizing;  // prefix and fuzzy words: no stemming, no stopwords

  enum class Kept : uint8_t { yes, empty, stopword };

  // Runs the filters over one raw token; returns false when the token became empty or a
  // stopword.
  bool apply(std::string_view raw, std::string& out) const { return run(raw, out) == Kept::yes; }

  // As apply, telling an emptied token from a stopword.
  Kept run(std::string_view raw, std::string& out) const {
    out.assign(raw);
    if (filters.empty()) {
      // Normalise invalid UTF-8 to replacement characters so terms are always valid text.
      if (!isValidUtf8(out)) replaceInvalidUtf8(out);
      return out.empty() ? Kept::empty : Kept::yes;
    }
    bool ascii = isAscii(out);
    icu::UnicodeString u;
    bool in_u = false;  // the current value lives in u rather than out
    auto settle = [&] {
      if (in_u) {
        out.clear();
        u.toUTF8String(out);
        in_u = false;
        ascii = isAscii(out);
      }
    };
    for (Analyzer::Filter f : filters) {
      switch (f) {
        case Analyzer::Filter::lowercase:
          if (!in_u && ascii) {
            for (char& c : out)
              if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          } else {
            if (!in_u) u = icu::UnicodeString::fromUTF8(out), in_u = true;
            u.toLower(icu::Locale::getRoot());
          }
          break;
        case Analyzer::Filter::ascii_folding:
          if (!in_u && ascii) break;
          if (!in_u) u = icu::UnicodeString::fromUTF8(out), in_u = true;
          foldAscii(u);
          break;
        case Analyzer::Filter::stemmer: {
          if (normalizing) break;
          settle();
          sb_stemmer* st = englishStemmer();
          if (!st || out.empty()) break;
          const sb_symbol* r = sb_stemmer_stem(st, reinterpret_cast<const sb_symbol*>(out.data()),
                                               static_cast<int>(out.size()));
          if (r) out.assign(reinterpret_cast<const char*>(r), sb_stemmer_length(st));
          break;
        }
        case Analyzer::Filter::stop:
          // Compared with the term as the filters before this one left it.
          if (normalizing || stops == nullptr || stops->empty()) break;
          settle();
          if (std::binary_search(stops->begin(), stops->end(), out)) return Kept::stopword;
          break;
        case Analyzer::Filter::synonym:
          break;  // a stage of the whole stream (Analyzer::analyze), never of one token
      }
    }
    if (in_u) {
      out.clear();
      u.toUTF8String(out);
    } else if (!isValidUtf8(out)) {
      // No filter went through ICU (stemming only): still replace invalid UTF-8.
      replaceInvalidUtf8(out);
    }
    return out.empty() ? Kept::empty : Kept::yes;
  }
};

}  // namespace

LentTokens::LentTokens(std::string_view text, std::vector<Token>& tokens) {
  t_loan = Loan{text.data(), text.size(), &tokens};
}

LentTokens::~LentTokens() {
  t_loan = Loan{};
}

void Analyzer::analyzeBefore(std::string_view text, std::vector<Token>& out) const {
  const auto syn_at = std::find(filters_.begin(), filters_.end(), Filter::synonym);
  FilterRun run{std::span<const Filter>(filters_.begin(), syn_at), stops_.get(), false};
  uint32_t pos = 0;
  // Each term is written straight into its token: no copy of the term text, and short terms
  // (most of them) never touch the heap.
  auto emit = [&](std::string_view raw) {
    Token& t = out.emplace_back();
    const FilterRun::Kept kept = run.run(raw, t.term);
    if (kept == FilterRun::Kept::yes) {
      t.position = pos++;
      t.start = static_cast<uint32_t>(raw.data() - text.data());
      t.end = static_cast<uint32_t>(t.start + raw.size());
    } else {
      // A dropped stopword still takes its place where the analyzer keeps stop gaps, so a
      // phrase does not join the words on either side of it.
      if (kept == FilterRun::Kept::stopword && stop_gaps_) ++pos;
      out.pop_back();
    }
  };

  switch (tok_) {
    case Tok::standard:
    case Tok::jieba: {
      // Reused across calls: a writer analyses millions of short texts.
      thread_local std::vector<detail::Span> spans;
      spans.clear();
      if (isAscii(text))
        detail::asciiWordSpans(text, spans);
      else
        detail::icuWordSpans(text, tok_ == Tok::jieba, spans);
      out.reserve(out.size() + spans.size());
      for (const auto& [b, e] : spans) emit(text.substr(b, e - b));
      break;
    }
    case Tok::whitespace: {
      size_t i = 0;
      const size_t n = text.size();
      while (i < n) {
        // Only ASCII blanks and the Unicode spaces ICU knows separate; a multi-byte space is
        // decoded to tell it apart from a letter.
        UChar32 c;
        size_t j = i;
        U8_NEXT(text.data(), j, n, c);
        if (isSpace(c)) {
          i = j;
          continue;
        }
        size_t start = i;
        i = j;
        while (i < n) {
          size_t k = i;
          U8_NEXT(text.data(), k, n, c);
          if (isSpace(c)) break;
          i = k;
        }
        emit(text.substr(start, i - start));
      }
      break;
    }
    case Tok::pattern: {
      // The pieces between matches; an empty match steps one character on, so a pattern that
      // can match nothing cuts between every two characters instead of looping.
      const size_t n = text.size();
      const re2::StringPiece all(text.data(), n);
      re2::StringPiece m;
      size_t start = 0;  // where the current piece begins
      size_t from = 0;   // where the next match is looked for
      while (from <= n && pattern_->Match(all, from, n, RE2::UNANCHORED, &m, 1)) {
        const auto ms = static_cast<size_t>(m.data() - text.data());
        const size_t me = ms + m.size();
        if (ms > start) emit(text.substr(start, ms - start));
        start = me;
        if (me > ms) {
          from = me;
          continue;
        }
        if (me >= n) break;
        UChar32 c;
        size_t next = me;
        U8_NEXT(text.data(), next, n, c);
        from = next;
      }
      if (start < n) emit(text.substr(start));
      break;
    }
    case Tok::ngram: {
      // Grams are taken inside each run of non-blank characters, counted in code points, so a
      // gram never spans two words.
      std::vector<size_t> cps;  // byte offsets of the code points of the current word, plus end
      size_t i = 0;
      const size_t n = text.size();
      while (i < n) {
        cps.clear();
        UChar32 c;
        size_t j = i;
        U8_NEXT(text.data(), j, n, c);
        if (isSpace(c)) {
          i = j;
          continue;
        }
        cps.push_back(i);
        i = j;
        while (i < n) {
          size_t k = i;
          U8_NEXT(text.data(), k, n, c);
          if (isSpace(c)) break;
          cps.push_back(i);
          i = k;
        }
        cps.push_back(i);
        const size_t len = cps.size() - 1;
        for (size_t s = 0; s < len; ++s) {
          for (size_t g = ngram_min_; g <= ngram_max_ && s + g <= len; ++g)
            emit(text.substr(cps[s], cps[s + g] - cps[s]));
        }
      }
      break;
    }
  }
}

void Analyzer::analyze(std::string_view text, std::vector<Token>& out) const {
  if (t_loan.tokens && t_loan.data == text.data() && t_loan.size == text.size()) {
    std::vector<Token>* lent = t_loan.tokens;
    t_loan = Loan{};
    if (out.empty()) {
      out.swap(*lent);
    } else {
      out.insert(out.end(), std::make_move_iterator(lent->begin()),
                 std::make_move_iterator(lent->end()));
    }
    return;
  }
  if (!synonyms_) {
    analyzeBefore(text, out);
    return;
  }
  std::vector<Token> before;
  analyzeBefore(text, before);
  // The longest run a rule names, at each place; the terms it stands for take the run's first
  // position (and one more per further word) and the bytes of the whole run.
  std::vector<Token> mid;
  mid.reserve(before.size());
  const Synonyms& syn = *synonyms_;
  for (size_t i = 0; i < before.size();) {
    const std::vector<std::vector<std::string>>* outs = nullptr;
    size_t len = std::min(syn.longest, before.size() - i);
    for (; len > 0; --len) {
      auto it = syn.to.find(Synonyms::runKey(before, i, len));
      if (it != syn.to.end()) {
        outs = &it->second;
        break;
      }
    }
    if (outs == nullptr) {
      mid.push_back(std::move(before[i]));
      ++i;
      continue;
    }
    const Token& first = before[i];
    const Token& last = before[i + len - 1];
    const size_t group = mid.size();
    for (const std::vector<std::string>& alt : *outs) {
      for (size_t k = 0; k < alt.size(); ++k) {
        const uint32_t p = first.position + static_cast<uint32_t>(k);
        bool seen = false;
        for (size_t g = group; g < mid.size() && !seen; ++g)
          seen = mid[g].position == p && mid[g].term == alt[k];
        if (!seen) mid.push_back(Token{alt[k], p, first.start, last.end});
      }
    }
    i += len;
  }
  // Positions never go back: a longer alternative's later words come before the next run.
  std::stable_sort(mid.begin(), mid.end(),
                   [](const Token& x, const Token& y) { return x.position < y.position; });
  const auto syn_at = std::find(filters_.begin(), filters_.end(), Filter::synonym);
  const FilterRun after{std::span<const Filter>(syn_at + 1, filters_.end()), stops_.get(), false};
  out.reserve(out.size() + mid.size());
  for (Token& t : mid) {
    Token& o = out.emplace_back();
    if (!after.apply(t.term, o.term)) {
      out.pop_back();
      continue;
    }
    o.position = t.position;
    o.start = t.start;
    o.end = t.end;
  }
}

std::vector<Token> Analyzer::analyze(std::string_view text) const {
  std::vector<Token> out;
  analyze(text, out);
  return out;
}

std::string Analyzer::normalize(std::string_view word) const {
  FilterRun run{filters_, stops_.get(), true};
  std::string out;
  run.apply(word, out);
  return out;
}

}  // namespace zvec::fts
