// Text analysis: tokenizers and token filters.
//
// ICU break iterators and Snowball stemmers are not safe to share between threads and are
// expensive to create, so each thread keeps its own (thread_local), created on first use.
// Plain ASCII tokens skip ICU entirely: most text is ASCII and lowercasing or folding it needs
// no tables.
#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <iterator>
#include <memory>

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
// Extra parameters: a flat JSON object; integers are read, strings are skipped (room for future
// keys), anything else is refused.
struct Extra {
  std::vector<std::pair<std::string, int64_t>> ints;
};

std::expected<Extra, std::string> parseExtra(std::string_view s) {
  Extra out;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto str = [&](std::string* dst) -> bool {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
      }
      if (dst) dst->push_back(s[i]);
      ++i;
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
        if (!str(nullptr)) return std::unexpected("unterminated string in extra parameters");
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
    } else {
      return std::unexpected(Err{Code::InvalidArgument, "unknown token filter '" + f + "'"});
    }
  }
  auto extra = parseExtra(params.extra_params_json);
  if (!extra) return std::unexpected(Err{Code::InvalidArgument, extra.error()});
  for (const auto& [k, v] : extra->ints) {
    if (k == "ngram_min" || k == "ngram_max") {
      if (v < 1 || v > 64)
        return std::unexpected(
            Err{Code::InvalidArgument, k + " must be between 1 and 64, got " + std::to_string(v)});
      (k == "ngram_min" ? a.ngram_min_ : a.ngram_max_) = static_cast<uint32_t>(v);
    }
  }
  if (a.ngram_min_ > a.ngram_max_)
    return std::unexpected(Err{Code::InvalidArgument, "ngram_min is greater than ngram_max"});
  return a;
}

namespace {

struct FilterRun {
  const std::vector<Analyzer::Filter>* filters;
  bool skip_stemmer;

  // Runs the filters over one raw token; returns false when the token became empty.
  bool apply(std::string_view raw, std::string& out) const {
    out.assign(raw);
    if (filters->empty()) {
      // Normalise invalid UTF-8 to replacement characters so terms are always valid text.
      if (!isValidUtf8(out)) replaceInvalidUtf8(out);
      return !out.empty();
    }
    bool ascii = isAscii(out);
    icu::UnicodeString u;
    bool in_u = false;  // the current value lives in u rather than out
    for (Analyzer::Filter f : *filters) {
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
          if (skip_stemmer) break;
          if (in_u) {
            out.clear();
            u.toUTF8String(out);
            in_u = false;
            ascii = isAscii(out);
          }
          sb_stemmer* st = englishStemmer();
          if (!st || out.empty()) break;
          const sb_symbol* r = sb_stemmer_stem(st, reinterpret_cast<const sb_symbol*>(out.data()),
                                               static_cast<int>(out.size()));
          if (r) out.assign(reinterpret_cast<const char*>(r), sb_stemmer_length(st));
          break;
        }
      }
    }
    if (in_u) {
      out.clear();
      u.toUTF8String(out);
    } else if (!isValidUtf8(out)) {
      // No filter went through ICU (stemming only): still replace invalid UTF-8.
      replaceInvalidUtf8(out);
    }
    return !out.empty();
  }
};

}  // namespace

LentTokens::LentTokens(std::string_view text, std::vector<Token>& tokens) {
  t_loan = Loan{text.data(), text.size(), &tokens};
}

LentTokens::~LentTokens() {
  t_loan = Loan{};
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
  FilterRun run{&filters_, false};
  uint32_t pos = 0;
  // Each term is written straight into its token: no copy of the term text, and short terms
  // (most of them) never touch the heap.
  auto emit = [&](std::string_view raw) {
    Token& t = out.emplace_back();
    if (run.apply(raw, t.term)) {
      t.position = pos++;
      t.start = static_cast<uint32_t>(raw.data() - text.data());
      t.end = static_cast<uint32_t>(t.start + raw.size());
    } else {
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

std::vector<Token> Analyzer::analyze(std::string_view text) const {
  std::vector<Token> out;
  analyze(text, out);
  return out;
}

std::string Analyzer::normalize(std::string_view word) const {
  FilterRun run{&filters_, true};
  std::string out;
  run.apply(word, out);
  return out;
}

}  // namespace zvec::fts
