// Queries on what a document is rather than what it holds: its id and the index it lives in.
// Neither is in the stored source, so no column or per-document read of the source can answer
// them; they are rewritten into queries that can, once per index searched.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "search/fallback.h"
#include "search/planner.h"

namespace kvl::search::planner {

namespace {

using dsl::Query;
using Kind = Query::Kind;
namespace json = api::jsonutil;

// Metadata fields clients know from other servers that no query here can read.
constexpr std::array<std::string_view, 13> kUnsearchable = {
    "_source",  "_seq_no", "_version",    "_primary_term",          "_routing",
    "_ignored", "_tier",   "_doc_count",  "_data_stream_timestamp", "_field_names",
    "_size",    "_type",   "_nested_path"};

// The field a leaf query reads, when it reads one.
std::string_view leafField(const Query& q) {
  switch (q.kind()) {
    case Kind::term:
      return q.as<Query::Term>()->field;
    case Kind::terms:
      return q.as<Query::Terms>()->field;
    case Kind::range:
      return q.as<Query::Range>()->field;
    case Kind::exists:
      return q.as<Query::Exists>()->field;
    case Kind::prefix:
      return q.as<Query::Prefix>()->field;
    case Kind::wildcard:
      return q.as<Query::Wildcard>()->field;
    case Kind::match:
      return q.as<Query::Match>()->field;
    case Kind::match_phrase:
      return q.as<Query::MatchPhrase>()->field;
    case Kind::fuzzy:
      return q.as<Query::Fuzzy>()->field;
    case Kind::terms_set:
      return q.as<Query::TermsSet>()->field;
    default:
      return {};
  }
}

std::string_view kindName(const Query& q) {
  switch (q.kind()) {
    case Kind::range:
      return "range";
    case Kind::prefix:
      return "prefix";
    case Kind::wildcard:
      return q.as<Query::Wildcard>()->regex ? "regexp" : "wildcard";
    case Kind::fuzzy:
      return "fuzzy";
    case Kind::terms_set:
      return "terms_set";
    case Kind::match:
      return q.as<Query::Match>()->prefix_last ? "match_phrase_prefix" : "match";
    default:
      return "this";
  }
}

// A value as the text a client means by it: a string as it is, a number or a boolean as its
// JSON text. Nothing for other values.
std::optional<std::string_view> valueText(std::pmr::memory_resource& mr, const json::Value& v) {
  if (v.isString()) return v.textValue();
  if (v.isInt() || v.isFloat() || v.isBool() || v.isNumberText()) {
    auto text = json::stringify(mr, v);
    if (text) return *text;
  }
  return std::nullopt;
}

// The values an id or index query compares: a term's, each of a terms', a match's text.
std::optional<dsl::List<std::string_view>> exactValues(std::pmr::memory_resource& mr,
                                                       const Query& q) {
  dsl::List<std::string_view> out(&mr);
  auto add = [&](const json::Value& v) {
    if (auto t = valueText(mr, v)) out.push_back(*t);
  };
  switch (q.kind()) {
    case Kind::term:
      add(q.as<Query::Term>()->value);
      return out;
    case Kind::terms:
      for (const json::Value& v : q.as<Query::Terms>()->values) add(v);
      return out;
    case Kind::match:
      if (q.as<Query::Match>()->prefix_last) return std::nullopt;
      out.push_back(q.as<Query::Match>()->query);
      return out;
    case Kind::match_phrase:
      out.push_back(q.as<Query::MatchPhrase>()->value);
      return out;
    default:
      return std::nullopt;
  }
}

std::string_view refusal(std::pmr::memory_resource& mr, std::string_view field,
                         std::string_view kind, std::string_view allowed) {
  return json::copyText(mr, fmt::format("field [{}] cannot be searched by a [{}] query; it takes "
                                        "{}",
                                        field, kind, allowed));
}

}  // namespace

std::optional<std::string_view> resolveMetaFields(const filter::Ctx& ctx, dsl::Query& q,
                                                  const IndexNames& names) {
  std::pmr::memory_resource& mr = *ctx.arena;
  std::optional<std::string_view> why;
  std::string prefix;
  dsl::forEachLeaf(q, prefix, [&](Query& leaf, const std::string& nested) {
    if (why || !nested.empty()) return;
    const std::string_view field = leafField(leaf);
    if (!field.starts_with('_')) return;
    // A field the mapping gives that name is the document's own.
    if (ctx.table != nullptr && ctx.table->byPath(field) != nullptr) return;
    if (field == "_id") {
      if (leaf.kind() == Kind::exists) {
        leaf.v = Query::MatchAll{};
      } else if (auto ids = exactValues(mr, leaf)) {
        leaf.v = Query::Ids{std::move(*ids)};
      } else {
        why = refusal(mr, field, kindName(leaf), "term, terms, ids, match and exists queries");
      }
      return;
    }
    if (field == "_index") {
      // The index's own name, or the name the search was given (an alias, shown as the hits'
      // index), each read as the peers read index patterns in such a query.
      auto names_match = [&](auto&& test) { return test(names.concrete) || test(names.given); };
      std::optional<bool> hit;
      if (leaf.kind() == Kind::exists) {
        hit = true;
      } else if (leaf.kind() == Kind::prefix) {
        const std::string_view p = leaf.as<Query::Prefix>()->value;
        hit = names_match([&](std::string_view n) { return n.starts_with(p); });
      } else if (leaf.kind() == Kind::wildcard && !leaf.as<Query::Wildcard>()->regex) {
        const std::string_view p = leaf.as<Query::Wildcard>()->value;
        hit = names_match([&](std::string_view n) { return fallback::globMatch(p, n); });
      } else if (auto values = exactValues(mr, leaf)) {
        hit = std::ranges::any_of(*values, [&](std::string_view v) {
          return names_match([&](std::string_view n) { return fallback::globMatch(v, n); });
        });
      }
      if (!hit) {
        why = refusal(mr, field, kindName(leaf),
                      "term, terms, match, prefix, wildcard and exists queries");
      } else if (*hit) {
        leaf.v = Query::MatchAll{};
      } else {
        leaf.v = Query::MatchNone{};
      }
      return;
    }
    if (std::ranges::find(kUnsearchable, field) != kUnsearchable.end()) {
      why = json::copyText(
          mr, fmt::format("field [{}] is a metadata field that cannot be searched", field));
    }
  });
  return why;
}

}  // namespace kvl::search::planner
