// The C interface of the full-text analyzer: the one place that cuts text into terms, offered
// to callers outside the store so that what they count, compare and show as words is what the
// full-text indexes hold.
#include <memory>
#include <string>
#include <vector>

#include "capi_guard.h"
#include "capi_objects.h"
#include "fts/fts.h"

struct zvec_analyzer {
  zvec::fts::Analyzer analyzer;
};

using zvec::capi::guard;
using zvec::capi::report;

namespace {

zvec_status_t nullArg(const char* what) noexcept {
  return report(zvec::Err{ZVEC_INVALID_ARGUMENT, std::string("missing argument: ") + what});
}

}  // namespace

ZVEC_API zvec_status_t zvec_analyzer_create(const char* tokenizer,
                                            const zvec_string_array_t* filters,
                                            const char* extra_params, zvec_analyzer_t** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  return guard([&]() -> zvec_status_t {
    zvec::fts::AnalyzerParams p;
    p.tokenizer = tokenizer && *tokenizer ? tokenizer : "standard";
    if (filters) p.filters = filters->items;
    if (extra_params) p.extra_params_json = extra_params;
    auto made = zvec::fts::Analyzer::create(p);
    if (!made) return report(zvec::Err{ZVEC_INVALID_ARGUMENT, made.error().message});
    *out = new zvec_analyzer{std::move(*made)};
    return ZVEC_OK;
  });
}

ZVEC_API void zvec_analyzer_destroy(zvec_analyzer_t* analyzer) {
  std::unique_ptr<zvec_analyzer> owned(analyzer);
}

namespace {

// A long text is analysed a piece at a time, so a caller that stops early (a bound on the
// number of tokens) never pays for the rest, and memory stays bounded. Pieces end at an ASCII
// blank: a tokenizer that keeps no word across one gives exactly the tokens of the whole text
// (one that may, a pattern's, takes the text whole).
constexpr size_t kPieceBytes = 64 * 1024;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t pieceEnd(std::string_view text, size_t from) {
  if (text.size() - from <= kPieceBytes) return text.size();
  for (size_t i = from + kPieceBytes; i > from + kPieceBytes / 2; --i)
    if (isBlank(text[i])) return i;
  // No blank near the limit: the piece runs on to the next one.
  for (size_t i = from + kPieceBytes; i < text.size(); ++i)
    if (isBlank(text[i])) return i;
  return text.size();
}

}  // namespace

ZVEC_API zvec_status_t zvec_analyzer_analyze(const zvec_analyzer_t* analyzer, const char* text,
                                             size_t len, zvec_token_fn fn, void* ctx) {
  if (!analyzer) return nullArg("analyzer");
  if (!fn) return nullArg("fn");
  if (!text && len != 0) return nullArg("text");
  return guard([&]() -> zvec_status_t {
    // Not shared per thread: a callback may analyse another text before it returns.
    std::vector<zvec::fts::Token> tokens;
    const std::string_view all(text ? text : "", len);
    uint32_t positions = 0;
    for (size_t from = 0; from < all.size();) {
      const size_t end = analyzer->analyzer.cutsAtBlanks() ? pieceEnd(all, from) : all.size();
      tokens.clear();
      analyzer->analyzer.analyze(all.substr(from, end - from), tokens);
      const auto base = static_cast<uint32_t>(from);
      for (const zvec::fts::Token& t : tokens) {
        if (!fn(ctx, t.term.data(), t.term.size(), positions + t.position, base + t.start,
                base + t.end))
          return ZVEC_OK;
      }
      positions += static_cast<uint32_t>(tokens.size());
      from = end;
    }
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_analyzer_normalize(const zvec_analyzer_t* analyzer, const char* word,
                                               size_t len, zvec_token_fn fn, void* ctx) {
  if (!analyzer) return nullArg("analyzer");
  if (!fn) return nullArg("fn");
  if (!word && len != 0) return nullArg("word");
  return guard([&]() -> zvec_status_t {
    std::string out = analyzer->analyzer.normalize(std::string_view(word ? word : "", len));
    if (!out.empty()) fn(ctx, out.data(), out.size(), 0, 0, static_cast<uint32_t>(len));
    return ZVEC_OK;
  });
}
