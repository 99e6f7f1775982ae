// Index templates as the engine replicates them, and the payload of the records that change a
// name table (aliases, templates). The templates themselves are kept by the server, which
// matches them to new indexes (TemplateKeeper); the engine decides, as for its own changes,
// whether a change is made here and logged, or only logged and made when it is applied.
#include <algorithm>
#include <memory_resource>
#include <new>
#include <mutex>

#include "engine/local.h"

namespace kvl::engine::local {

std::string tableChangePayload(const TableChange& c, TableValues values) {
  std::pmr::monotonic_buffer_resource mr;
  std::pmr::string out(&mr);
  out.append(R"({"set":{)");
  for (size_t i = 0; i < c.set.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::writeTo(out, json::str(c.set[i].first));
    out.push_back(':');
    if (values == TableValues::text)
      json::writeTo(out, json::str(c.set[i].second));
    else
      out.append(c.set[i].second);
  }
  out.append(R"(},"unset":[)");
  for (size_t i = 0; i < c.unset.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::writeTo(out, json::str(c.unset[i]));
  }
  out.push_back(']');
  if (c.whole) out.append(R"(,"whole":true)");
  out.push_back('}');
  return std::string(out);
}

std::optional<TableChange> parseTableChange(std::string_view payload, TableValues values) {
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, payload);
  if (!v || !v->isObject()) return std::nullopt;
  TableChange c;
  if (const auto set = json::get(*v, "set")) {
    const json::Object* o = set->asObject();
    if (o == nullptr) return std::nullopt;
    for (const json::Member& m : *o) {
      if (values == TableValues::text) {
        const auto target = json::asStr(m.value);
        if (!target) return std::nullopt;
        c.set.emplace_back(std::string(m.key), std::string(*target));
        continue;
      }
      if (!m.value.isObject()) return std::nullopt;
      const auto text = json::stringify(mr, m.value);
      if (!text) throw std::bad_alloc();
      c.set.emplace_back(std::string(m.key), std::string(*text));
    }
  }
  if (const auto unset = json::get(*v, "unset")) {
    if (!unset->isArray()) return std::nullopt;
    for (const json::Value& e : unset->arrayRef()) {
      const auto name = json::asStr(e);
      if (!name) return std::nullopt;
      c.unset.emplace_back(*name);
    }
  }
  if (const auto whole = json::get(*v, "whole")) c.whole = json::asBool(*whole).value_or(false);
  return c;
}

std::expected<void, Err> Engine::putTemplate(std::string_view name, std::string_view body) {
  std::lock_guard lock(template_mu);
  TableChange c;
  c.set.emplace_back(name, body);
  return changeTemplatesLocked(c);
}

std::expected<void, Err> Engine::deleteTemplate(std::string_view name) {
  std::lock_guard lock(template_mu);
  if (!template_keeper) return std::unexpected(Err::Engine);
  // Checked here, where the answer is given: a removal that finds nothing is logged nowhere.
  const auto all = template_keeper->list(template_keeper->ctx);
  if (std::none_of(all.begin(), all.end(), [&](const auto& e) { return e.first == name; }))
    return std::unexpected(Err::IndexNotFound);
  TableChange c;
  c.unset.emplace_back(name);
  return changeTemplatesLocked(c);
}

std::expected<void, Err> Engine::changeTemplatesLocked(const TableChange& c) {
  if (!template_keeper) return std::unexpected(Err::Engine);
  const std::string payload = tableChangePayload(c, TableValues::json);
  const oprecord::Record rec{.payload = payload, .op = oprecord::OpKind::template_change};
  // Deferred: every node, this one included, stores the change when it applies the record.
  if (defer_apply && !suppress_emit) {
    emitOp(rec);
    return {};
  }
  if (auto r = template_keeper->change(template_keeper->ctx, c); !r) return r;
  emitOp(rec);
  return {};
}

std::expected<void, Err> Engine::applyTemplateChange(const TableChange& c) {
  // A node without a template store has nothing to keep them in (a tool built on the engine).
  if (!template_keeper) return {};
  return template_keeper->change(template_keeper->ctx, c);
}

TableChange Engine::templateTable() {
  TableChange c{.whole = true};
  if (template_keeper) c.set = template_keeper->list(template_keeper->ctx);
  return c;
}

}  // namespace kvl::engine::local
