// Where a vector is stored: its document id within its namespace, and the lookup of vectors by
// id that also finds those stored before namespaces had document ids of their own.
#include <charconv>
#include <new>

#include <fmt/format.h>

#include "server/pinecone/internal.h"

namespace kvl::server::pinecone {

using engine::local::Err;

std::string_view docId(std::pmr::memory_resource& arena, std::string_view ns, std::string_view id) {
  if (ns.empty() && (id.empty() || id.front() != kNsMark)) return id;
  return json::copyText(arena, fmt::format("{}{}:{}:{}", kNsMark, ns.size(), ns, id));
}

std::string_view vectorId(std::string_view doc_id) {
  if (doc_id.empty() || doc_id.front() != kNsMark) return doc_id;
  const std::string_view rest = doc_id.substr(1);
  size_t len = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), len);
  if (r.ec != std::errc() || r.ptr == rest.data() || r.ptr == rest.data() + rest.size() ||
      *r.ptr != ':')
    return doc_id;
  const size_t ns_at = static_cast<size_t>(r.ptr - rest.data()) + 1;
  if (len > rest.size() - ns_at || rest.size() - ns_at - len < 1 || rest[ns_at + len] != ':')
    return doc_id;
  return rest.substr(ns_at + len + 1);
}

std::expected<std::pmr::vector<std::optional<Found>>, engine::local::Error> locate(
    Ctx& ctx, std::pmr::memory_resource& arena, std::span<const std::string_view> ids,
    std::string_view ns) {
  std::pmr::vector<std::optional<Found>> out(ids.size(), &arena);
  // First the document ids; then, for those that held nothing, the vectors' own ids.
  std::pmr::vector<std::string_view> look(&arena);
  std::pmr::vector<size_t> at(&arena);
  look.reserve(ids.size());
  at.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    look.push_back(docId(arena, ns, ids[i]));
    at.push_back(i);
  }
  for (const bool own_ids : {false, true}) {
    if (look.empty()) break;
    auto got = ctx.engine->bulkGetDocs(arena, ctx.index_name, look);
    if (!got) {
      if (got.error().err == Err::IndexNotFound) return out;
      return std::unexpected(got.error());
    }
    std::pmr::vector<std::string_view> again(&arena);
    std::pmr::vector<size_t> again_at(&arena);
    for (size_t k = 0; k < look.size(); ++k) {
      const size_t i = at[k];
      const auto& doc = (*got)[k];
      if (doc) {
        auto src = json::parse(arena, doc->source);
        std::optional<json::Value> source;
        if (src) source = *src;
        const auto stored = source ? json::getStr(*source, kNsField) : std::nullopt;
        if (inNamespace(stored, ns))
          out[i] = Found{.doc_id = look[k], .doc = *doc, .source = source};
        continue;
      }
      // An id that reads as a document id of that form would find another vector there.
      if (!own_ids && look[k] != ids[i] && vectorId(ids[i]) == ids[i]) {
        again.push_back(ids[i]);
        again_at.push_back(i);
      }
    }
    look = std::move(again);
    at = std::move(again_at);
  }
  return out;
}

}  // namespace kvl::server::pinecone
