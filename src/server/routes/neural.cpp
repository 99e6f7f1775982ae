// The steps the search family runs around the executor with the embedding and reranking
// service: "neural" clauses become "knn" clauses carrying the service's embedding, and a
// "rerank" section reorders the hits by the service's scores.
//
// The service is called with no index pinned and no lock held: what the mapping says about a
// field is read under a short pin first, and the call comes after.
#include <algorithm>
#include <limits>
#include <new>

#include "search/executor.h"
#include "server/inference.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;

namespace {

constexpr int64_t kDefaultK = 10;
constexpr int64_t kDefaultWindow = 50;
constexpr int64_t kDefaultMaxChars = 2000;

// The answers of a neural clause the embedding service could not serve: 503, so that clients
// try again once the service is back, rather than 500 for a fault of this server.
constexpr std::string_view kEmbedUnreachable =
    "neural query not run: the embedding service (inference.url) is unreachable";
constexpr std::string_view kEmbedFailed =
    "neural query not run: the embedding service (inference.url) answered with an error or "
    "without an embedding";
constexpr std::string_view kEmbedFaultType = "korva_nel_inference_exception";

// Reads the mapped field under a pin and lets go of the index before returning.
template <class Read>
auto withField(const Ctx& ctx, std::string_view index, std::string_view path, Read&& read)
    -> decltype(read(static_cast<const index::mapping::FieldDef*>(nullptr))) {
  auto pinned = ctx.engine->acquire(index);
  if (!pinned) return read(nullptr);
  return read((*pinned)->snap().table.byPath(path));
}

NeuralFault clientFault(std::string_view reason) {
  return {.reason = reason, .client = true};
}

// One "neural" member's value turned into the value of a "knn" member.
std::expected<json::Value, NeuralFault> embedClause(const Ctx& ctx,
                                                    std::pmr::memory_resource& arena,
                                                    const json::Value& neural,
                                                    std::string_view index) {
  // One snapshot of the endpoint for the whole call: a switch meanwhile leaves this one alive.
  const auto ep = ctx.inferenceEp();
  // A setting the request cannot do without: refused as the request's, naming the setting.
  if (ep == nullptr) {
    return std::unexpected(clientFault(
        "neural query needs an embedding service, and none is configured (inference.url)"));
  }
  const json::Object* on = neural.asObject();
  if (on == nullptr || on->size() != 1)
    return std::unexpected(clientFault("neural query needs exactly one field"));
  const std::string_view field = on->begin()->key;
  const json::Value spec = on->begin()->value;

  inference::Input input;
  if (const auto text = json::getStr(spec, "query_text")) {
    input = {.value = *text};
  } else if (const auto image = json::getStr(spec, "query_image")) {
    input = {.value = *image, .is_image = true};
  } else {
    return std::unexpected(clientFault("neural query needs query_text or query_image"));
  }
  std::string_view model;
  if (const auto m = json::getStr(spec, "model"))
    model = *m;
  else
    model = mappingEmbedModel(ctx, arena, index, field).value_or("");
  const uint32_t dims = mappingFieldDim(ctx, index, field);

  auto vectors = inference::embed(
      arena, *ep, std::span(&input, 1), model,
      static_cast<int32_t>(std::min<uint32_t>(dims, std::numeric_limits<int32_t>::max())));
  if (!vectors) {
    if (vectors.error() == inference::EmbedErr::OutOfMemory) throw std::bad_alloc();
    return std::unexpected(NeuralFault{
        vectors.error() == inference::EmbedErr::Unreachable ? kEmbedUnreachable : kEmbedFailed});
  }
  json::Value knn = json::obj(arena);
  add(knn, "vector", vectors->front());
  add(knn, "k", json::get(spec, "k").value_or(json::int_(kDefaultK)));
  if (const auto filter = json::get(spec, "filter")) add(knn, "filter", *filter);
  json::Value out = json::obj(arena);
  add(out, field, knn);
  return out;
}

std::expected<json::Value, NeuralFault> embedThroughCtx(const void* ctx,
                                                        std::pmr::memory_resource& arena,
                                                        const json::Value& neural,
                                                        std::string_view index) {
  return embedClause(*static_cast<const Ctx*>(ctx), arena, neural, index);
}

std::string_view cutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // Back off past continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The text a hit offers for reranking: its source's `field` when that is a string.
std::string_view hitText(std::pmr::memory_resource& arena, const json::Value& hit,
                         std::string_view field) {
  auto source = json::get(hit, "_source");
  if (!source) return {};
  if (source->isNumberText()) source = json::parse(arena, source->textValue());
  if (!source) return {};
  return json::getStr(*source, field).value_or("");
}

bool rerankSectionUsable(const json::Value& section) {
  return json::getStr(section, "query") && json::getStr(section, "field");
}

}  // namespace

std::optional<std::string_view> mappingEmbedModel(const Ctx& ctx, std::pmr::memory_resource& arena,
                                                  std::string_view index, std::string_view path) {
  return withField(ctx, index, path,
                   [&](const index::mapping::FieldDef* f) -> std::optional<std::string_view> {
                     if (f == nullptr || f->embed_model.empty()) return std::nullopt;
                     return json::copyText(arena, f->embed_model);
                   });
}

uint32_t mappingFieldDim(const Ctx& ctx, std::string_view index, std::string_view path) {
  return withField(ctx, index, path,
                   [](const index::mapping::FieldDef* f) { return f ? f->dims : 0u; });
}

search::executor::EmbedHook embedHook(const Ctx& ctx) {
  return {.fn = &embedThroughCtx, .ctx = &ctx};
}

void sendNeuralFault(std::pmr::memory_resource& arena, http::Responder rsp, const NeuralFault& f) {
  if (f.client) return sendBuilt(arena, rsp, em::illegalArgument(arena, f.reason));
  if (f.reason == kEmbedUnreachable || f.reason == kEmbedFailed) {
    return sendBuilt(arena, rsp,
                     em::make(arena, {.status = 503, .type = kEmbedFaultType, .reason = f.reason}));
  }
  sendBuilt(arena, rsp, em::engineError(arena, f.reason));
}

RerankPrep prepareRerank(const Ctx& ctx, std::pmr::memory_resource& arena,
                         const std::optional<json::Value>& body, const RerankSizes& sizes,
                         http::Responder rsp) {
  if (!body || !body->isObject()) return {};
  const auto section = json::get(*body, "rerank");
  if (!section) return {};
  if (ctx.inferenceEp() == nullptr) {
    sendBuilt(arena, rsp, em::engineError(arena, "rerank requires inference.url to be configured"));
    return {.answered = true};
  }
  if (!rerankSectionUsable(*section)) {
    sendBuilt(arena, rsp,
              em::illegalArgument(arena, R"(rerank needs a string "query" and a string "field")"));
    return {.answered = true};
  }
  const int64_t window = json::get(*section, "window")
                             .and_then([](const json::Value& w) { return json::asI64(w); })
                             .value_or(kDefaultWindow);
  return {.plan = RerankPlan{.section = *section, .size = std::max<int64_t>(sizes.requested, 0)},
          .size = std::max(sizes.fetch, window)};
}

bool applyRerank(const Ctx& ctx, std::pmr::memory_resource& arena, json::Value& answer,
                 const RerankPlan& plan) {
  const auto ep = ctx.inferenceEp();
  if (ep == nullptr || !rerankSectionUsable(plan.section)) return false;
  const std::string_view query = *json::getStr(plan.section, "query");
  const std::string_view field = *json::getStr(plan.section, "field");
  const std::string_view model = json::getStr(plan.section, "model").value_or("");
  int64_t max_chars = json::get(plan.section, "max_chars")
                          .and_then([](const json::Value& v) { return json::asI64(v); })
                          .value_or(kDefaultMaxChars);
  if (max_chars <= 0) max_chars = kDefaultMaxChars;

  const auto hits_obj = json::get(answer, "hits");
  const auto hits = hits_obj ? json::get(*hits_obj, "hits") : std::nullopt;
  if (!answer.isObject() || !hits || !hits->isArray() || hits->arrayRef().empty()) return true;
  const json::Array& list = hits->arrayRef();

  std::pmr::vector<inference::Input> docs(&arena);
  docs.reserve(list.size());
  for (const json::Value& hit : list)
    docs.push_back({.value = cutUtf8(hitText(arena, hit, field), static_cast<size_t>(max_chars))});
  auto ranked = inference::rerank(
      arena, *ep,
      {.query = {.value = query}, .documents = docs, .top_n = plan.size, .model = model});
  if (!ranked) return false;

  json::Value out = json::arr(arena);
  double max = 0;
  for (const inference::RerankHit& r : *ranked) {
    if (out.arrayRef().size() >= static_cast<uint64_t>(plan.size)) break;
    if (r.index >= list.size()) continue;  // the service named a document it was not sent
    json::Value copy = list[r.index];
    if (const json::Object* src = copy.asObject()) {
      copy = json::obj(arena);
      copy.objectRef().reserve(src->size() + 1);
      for (const json::Member& m : *src) copy.objectRef().appendUnique(m.key, m.value);
      copy.objectRef().set("_score", json::float_(r.score));
    }
    out.arrayRef().push_back(copy);
    max = std::max(max, r.score);
  }
  hits_obj->objectRef().set("hits", out);
  hits_obj->objectRef().set("max_score", json::float_(max));
  answer.objectRef().erase("reranked");
  answer.objectRef().set("reranked", json::boolean(true));
  return true;
}

}  // namespace kvl::server::routes
