// "neural" clauses: embedded once through the server's hook into typed overrides, then read
// into the query that runs without changing the request's own tree.
#include <algorithm>
#include <new>

#include "search/executor.h"

namespace kvl::search::executor {
namespace {

std::optional<EmbedFault> walk(std::pmr::memory_resource& mr, const json::Value& v,
                               std::string_view index, const EmbedHook& hook,
                               std::pmr::vector<NeuralOverride>& out) {
  const json::Object* o = v.asObject();
  if (o == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < o->size(); ++i) {
    const json::Member& m = o->begin()[i];
    if (m.key != "neural") {
      if (m.value.isObject()) {
        if (auto f = walk(mr, m.value, index, hook, out)) return f;
      } else if (const json::Array* a = m.value.asArray()) {
        // Only the objects of an array can hold a clause (arrays in arrays are not looked
        // into); the kind is tested here so a query vector's numbers cost no call each.
        for (const json::Value& el : *a) {
          if (!el.isObject()) continue;
          if (auto f = walk(mr, el, index, hook, out)) return f;
        }
      }
      continue;
    }
    // An object holding "knn" beside "neural" is no single query; the parser refuses it as
    // it stands, so nothing is embedded for it.
    if (o->find("knn") != nullptr) continue;
    if (hook.fn == nullptr)
      return EmbedFault{.reason = "neural query requires an embedding service"};
    auto knn = hook.fn(hook.ctx, mr, m.value, index);
    if (!knn) return knn.error();
    out.push_back({.clause = o, .member = i, .knn = *knn});
  }
  return std::nullopt;
}

const NeuralOverride* overrideAt(std::span<const NeuralOverride> done, const json::Object* o,
                                 std::size_t i) noexcept {
  for (const NeuralOverride& n : done)
    if (n.clause == o && n.member == i) return &n;
  return nullptr;
}

// The rewritten value, or nothing when no override lies below `v`.
std::optional<json::Value> rebuilt(std::pmr::memory_resource& mr, const json::Value& v,
                                   std::span<const NeuralOverride> done) {
  if (const json::Object* o = v.asObject()) {
    std::optional<std::pmr::vector<json::Member>> members;
    for (std::size_t i = 0; i < o->size(); ++i) {
      const json::Member& m = o->begin()[i];
      std::optional<json::Member> now;
      if (const NeuralOverride* n = overrideAt(done, o, i)) {
        now = json::Member{.key = "knn", .value = n->knn};
      } else if (auto below = rebuilt(mr, m.value, done)) {
        now = json::Member{.key = m.key, .value = *below};
      }
      if (!now) continue;
      if (!members) members.emplace(o->begin(), o->end(), &mr);
      (*members)[i] = *now;
    }
    if (!members) return std::nullopt;
    json::Value out = json::obj(mr);
    // The keys were unique and a "neural" key becomes "knn" only where no "knn" was.
    if (!out.objectRef().assignUnique(std::move(*members))) throw std::bad_alloc();
    return out;
  }
  if (const json::Array* a = v.asArray()) {
    std::optional<json::Value> out;
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto below = rebuilt(mr, (*a)[i], done);
      if (!below) continue;
      if (!out) {
        out = json::arr(mr);
        out->arrayRef().assign(a->begin(), a->end());
      }
      out->arrayRef()[i] = *below;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EmbedFault> embedNeural(std::pmr::memory_resource& mr, const json::Value& query,
                                      std::string_view index, const EmbedHook& hook,
                                      std::pmr::vector<NeuralOverride>& out) {
  try {
    return walk(mr, query, index, hook, out);
  } catch (const std::bad_alloc&) {
    // A neural query that cannot be embedded is answered with the engine error "oom".
    return EmbedFault{.reason = "oom"};
  }
}

json::Value withNeural(std::pmr::memory_resource& mr, const json::Value& v,
                       std::span<const NeuralOverride> done) {
  if (done.empty()) return v;
  return rebuilt(mr, v, done).value_or(v);
}

}  // namespace kvl::search::executor
