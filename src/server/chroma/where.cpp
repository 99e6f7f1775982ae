// The where and where_document clauses: the metadata part becomes a store filter expression
// (through the filter language shared with the Pinecone dialect), the document-text part a test
// run on each candidate's source.
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "search/fallback.h"
#include "search/filter.h"
#include "server/chroma/internal.h"
#include "server/dialects/filter.h"

namespace kvl::server::chroma {

namespace {

// The pushed expression when the where clause adds no store condition; `narrowed` stays false with
// it.
constexpr std::string_view kEverything = "_seq >= 0";

// A caller that needs a condition gets the bare text; other callers also get a hint about fields
// with no scalar values.
std::string_view unsupportedText(const FilterIn& in) {
  return in.require_condition ? "unsupported where filter"
                              : "unsupported where filter (no record has a string, number or "
                                "boolean in this field?)";
}

// The formatted text is copied into the arena so the refusal's view outlives the temporary string.
FilterRefusal refusal(std::pmr::memory_resource& arena, const FilterIn& in,
                      std::string_view detail) {
  return {json::copyText(arena, fmt::format("{}: {}", unsupportedText(in), detail))};
}

}  // namespace

// The where clause goes through the shared filter translator and then to a store expression;
// where_document becomes a substring test that is kept on the result.
std::expected<WhereFilter, FilterRefusal> buildFilter(std::pmr::memory_resource& arena,
                                                      const FilterIn& in) {
  WhereFilter out{.pushed = kEverything};
  if (in.where) {
    const dialects::PcFilter pc = dialects::pcFilter(arena, *in.where);
    // Any part the translator skipped refuses the whole filter, so it never matches more than was
    // asked.
    if (!pc.skipped.empty()) return std::unexpected(refusal(arena, in, pc.skipped));
    if (pc.node == nullptr) {
      // Reading `where: {}` as "every record" is harmless for a read, not for a delete.
      if (in.require_condition) {
        return std::unexpected(FilterRefusal{
            "where adds no condition; a delete by filter needs one (use ids, or a where that "
            "names a field)"});
      }
    } else {
      if (auto why = dialects::filterTooLarge(arena, *pc.node, in.max_clauses))
        return std::unexpected(FilterRefusal{*why});
      const auto r = dialects::storeFilter(arena, in.table, *pc.node);
      using K = search::filter::Result::Kind;
      // For str, the node and table are kept so recordMatches can check each record again.
      // match_none returns at once without reading where_document. match_all narrows but keeps
      // kEverything and no node.
      switch (r.kind) {
        case K::str:
          out.pushed = dialects::terminated(arena, r.text);
          out.narrowed = true;
          out.where = pc.node;
          out.table = in.table;
          break;
        case K::match_none:
          out.none = true;
          return out;
        case K::match_all:
          out.narrowed = true;
          break;
        case K::unsupported:
          return std::unexpected(r.text.empty() ? FilterRefusal{unsupportedText(in)}
                                                : refusal(arena, in, r.text));
      }
    }
  }
  if (in.where_document) {
    if (in.where_document->isObject()) {
      // `$contains` is looked for first, so an object holding both keys tests only `$contains`.
      if (auto c = json::getStr(*in.where_document, "$contains")) {
        out.contains = *c;
      } else if (auto nc = json::getStr(*in.where_document, "$not_contains")) {
        out.not_contains = *nc;
      } else {
        return std::unexpected(
            refusal(arena, in, "where_document takes one \"$contains\" or \"$not_contains\" text"));
      }
      // A where_document that is not an object is ignored on reads and refused only when a
      // condition is required.
      out.narrowed = true;
    } else if (in.require_condition) {
      return std::unexpected(FilterRefusal{
          "where_document adds no condition; a delete by filter needs one (an object with "
          "\"$contains\" or \"$not_contains\")"});
    }
  }
  return out;
}

bool WhereFilter::recordMatches(std::pmr::memory_resource& arena, const json::Value& source) const {
  // The cheap checks come first: the none verdict, then the document text, and only then the
  // metadata clause.
  if (none) return false;
  if (!docMatches(source)) return false;
  if (where == nullptr) return true;
  const search::filter::Ctx ctx{.arena = &arena,
                                .table = table,
                                .now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()};
  // The clause holds only conditions the per-record evaluator reads (terms, ranges and their
  // combinations), so it never answers Unsupported; nothing else may pass.
  return search::fallback::eval(ctx, source, *where).value_or(false);
}

bool WhereFilter::docMatches(const json::Value& source) const {
  if (!hasDocPredicate()) return true;
  // A source without a string "document" is tested as empty text. For example, `$contains` "cat"
  // fails on it and `$not_contains` "cat" passes.
  const std::string_view text = json::getStr(source, "document").value_or("");
  // When `contains` is unset, the predicate being tested is `not_contains`.
  if (contains) return text.find(*contains) != std::string_view::npos;
  return text.find(*not_contains) == std::string_view::npos;
}

}  // namespace kvl::server::chroma
