// One index's typed result written as its answer.
#include <new>

#include "search/aggs.h"
#include "search/executor.h"

namespace kvl::search::executor {

std::expected<json::Value, Error> renderResult(std::pmr::memory_resource& mr, const SearchResult& r,
                                               bool typed_keys) {
  json::Value body = renderAnswer(mr, AnswerParts{.took_ms = r.took_ms,
                                                  .trace = r.trace,
                                                  .total = r.total,
                                                  .max_score = r.max_score,
                                                  .hits = r.hits,
                                                  .terminated_early = r.terminated_early});
  if (r.aggs != nullptr) {
    auto rendered = r.aggs->render(mr, typed_keys);
    // Parsing already bounds the nesting that rendering refuses.
    if (!rendered) return std::unexpected(requestError(RequestFault::AggsBad));
    body.objectRef().appendUnique("aggregations", *rendered);
  }
  if (!r.scroll_id) return body;
  // The cursor leads the answer, where clients look for it first.
  json::Value with_id = json::obj(mr);
  with_id.objectRef().reserve(body.objectRef().size() + 1);
  with_id.objectRef().appendUnique("_scroll_id", json::str(*r.scroll_id));
  for (const json::Member& m : body.objectRef()) with_id.objectRef().appendUnique(m.key, m.value);
  return with_id;
}

}  // namespace kvl::search::executor
