// Fields first seen in a later document: a write maps the fields its documents bring before it
// checks and stores them, so that every query road finds them as it finds the fields of the
// index's first document.
//
// The change goes through the one mapping-change road (changeMapping): it is logged before the
// documents' records and carried out the same way on every node, in both cluster modes. Two
// writes that bring the same field at once do not both change the mapping: dynamic_mu keeps one
// of them from working out what is new until the other's change is in place, so the second
// finds the field mapped and its document is checked against it like any other.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/local.h"
#include "index/docvalues.h"

namespace kvl::engine::local {

namespace mp = index::mapping;

namespace {

// A change refused because another change of the same field got in first is worked out again
// against the mapping that change made, and one whose documents do not all fit it again without
// the ones that do not; a few rounds settle either.
constexpr int kRounds = 6;

json::Value propertiesBody(std::pmr::memory_resource& arena, const json::Value& props) {
  json::Value body = json::obj(arena);
  body.objectRef().appendUnique("properties", props);
  return body;
}

// A deep copy of a JSON value in `arena`.
json::Value copyOf(std::pmr::memory_resource& arena, const json::Value& v) {
  auto text = json::stringify(arena, v);
  if (!text) throw std::bad_alloc();
  auto back = json::parse(arena, *text);
  if (!back) throw std::bad_alloc();
  return *back;
}

mp::Inference inferenceOf(const Engine::BulkDocIn& d) {
  return d.infer != nullptr ? d.infer : &mp::inferDocument;
}

// Whether item `i` is a document still to be written.
bool pendingDoc(std::span<const Engine::BulkDocIn> in,
                std::span<const std::optional<json::Value>> parsed,
                std::span<const Engine::BulkDocOut> out, size_t i) {
  return !in[i].remove && parsed[i].has_value() && !out[i].err;
}

}  // namespace

void Engine::mapNewFields(std::pmr::memory_resource& arena, IndexState& st,
                          std::span<const BulkDocIn> in,
                          std::span<const std::optional<json::Value>> parsed,
                          std::span<BulkDocOut> out, BulkMode mode) {
  // A replicated write's fields were mapped by the change logged before it.
  if (suppress_emit) return;
  // What each document brings that the mapping lacks, as its road types it; the first
  // document to name a path decides its type.
  struct Own {
    size_t i;
    json::Value props;
  };
  std::vector<Own> own;
  const MetaSnapshot* seen = &st.snap();
  // A write the index refuses anyway changes nothing, its mapping included.
  if (seen->write_blocked) return;
  for (size_t i = 0; i < in.size(); ++i) {
    if (!pendingDoc(in, parsed, out, i) || in[i].infer == &mp::inferNothing) continue;
    const mp::MappedPaths::Scan found = seen->mapped.scan(*parsed[i], seen->limits);
    if (found.strict) {
      out[i].err = Err::StrictDynamic;
      out[i].reason = json::copyText(arena, *found.strict);
    } else if (found.concrete) {
      out[i].err = Err::BadDocument;
      out[i].reason = json::copyText(arena, *found.concrete);
    } else if (found.limit) {
      out[i].err = Err::MappingLimit;
      out[i].reason = json::copyText(arena, *found.limit);
    } else if (found.unmapped) {
      // A member the mapping lacks may still type to nothing (a list of booleans, say).
      json::Value p = seen->mapped.unmapped(arena, inferenceOf(in[i])(arena, *parsed[i]));
      if (p.objectRef().empty()) continue;
      // What the document alone would add, held to the limits: a document too deep is refused
      // alone, before its fields join those of the others.
      if (auto bad = mp::propertiesProblem(p, seen->limits)) {
        out[i].err = Err::MappingLimit;
        out[i].reason = json::copyText(arena, bad->reason);
        continue;
      }
      own.push_back({i, p});
    }
  }
  if (own.empty()) return;

  std::lock_guard dl(st.dynamic_mu);
  // Against the mapping as it is now: another write may have mapped some of it meanwhile.
  auto whatIsNew = [&]() {
    const MetaSnapshot* now = &st.snap();
    if (now == seen) return;
    seen = now;
    std::vector<Own> left;
    for (const Own& o : own) {
      if (out[o.i].err) continue;
      json::Value p = now->mapped.unmapped(arena, o.props);
      if (!p.objectRef().empty()) left.push_back({o.i, p});
    }
    own = std::move(left);
  };
  // Deferred mode: the change is carried out when the log is applied; the documents are checked
  // against the mapping it makes, so they wait for it here.
  auto settled = [&] {
    return !defer_apply || !op_sink || op_sink->settle == nullptr || op_sink->settle(op_sink->ctx);
  };
  auto refuse = [&](const Own& o, const MappingErr& e) {
    if (e.err == Err::OutOfMemory) throw std::bad_alloc();
    out[o.i].err = e.err;
    if (e.err == Err::TooManyFields) {
      const uint64_t n = mp::countMappedFields(propertiesBody(arena, o.props));
      out[o.i].reason = json::copyText(
          arena, fmt::format("Limit of total fields [{}] has been exceeded while adding new "
                             "fields [{}]",
                             e.fields_limit, n));
    } else if (e.err == Err::BadMapping) {
      out[o.i].err = Err::BadDocument;
      out[o.i].reason = "the fields the document brings cannot be added to the index's mapping";
    } else if (!e.reason.empty()) {
      out[o.i].reason = json::copyText(arena, e.reason);
    }
  };
  const bool whole = mode == BulkMode::all_or_nothing;

  for (int round = 0; round < kRounds; ++round) {
    whatIsNew();
    if (own.empty()) return;
    json::Value all = json::obj(arena);
    // Merged into copies: each document's own part stays its own for the refusals below.
    for (const Own& o : own) mp::mergeProperties(all, copyOf(arena, o.props));
    const json::Value body = propertiesBody(arena, all);
    // A document that does not fit the mapping the change would make is refused before the
    // change is made: its fields are not mapped (as a refused write changes nothing), and
    // nothing of a batch refused whole.
    if (!fitsChange(arena, st, body, in, parsed, out)) {
      if (whole) return;
      std::erase_if(own, [&](const Own& o) { return out[o.i].err.has_value(); });
      continue;
    }
    auto put = changeMapping(arena, st, st.name, body);
    if (put) {
      // The write's own answer waits on the log and says what happened to it.
      if (!settled() || &st.snap() == seen) return;
      continue;  // once more: nothing is left unless a change got in between
    }
    const Err e = put.error().err;
    if (e == Err::IndexNotFound) return;  // the write finds no index either
    // Another change of these fields may have been made meanwhile (an explicit mapping
    // change): what is new is worked out again.
    if (e == Err::BadMapping && round + 1 < kRounds) continue;
    if ((e != Err::TooManyFields && e != Err::BadMapping) || whole || own.size() == 1) {
      for (const Own& o : own) refuse(o, put.error());
      return;
    }
    // Together they are too many: each document on its own, in order, as separate writes
    // would be, so the ones that fit are mapped and written.
    for (const Own& o : own) {
      json::Value mine = st.snap().mapped.unmapped(arena, o.props);
      if (mine.objectRef().empty()) continue;
      auto one = changeMapping(arena, st, st.name, propertiesBody(arena, mine));
      if (!one) {
        refuse({o.i, mine}, one.error());
      } else if (!settled()) {
        return;
      }
    }
    return;
  }
}

bool Engine::fitsChange(std::pmr::memory_resource& arena, const IndexState& st,
                        const json::Value& body, std::span<const BulkDocIn> in,
                        std::span<const std::optional<json::Value>> parsed,
                        std::span<BulkDocOut> out) {
  const MetaSnapshot& cur = st.snap();
  auto merged = mergeMappings(arena, cur, body);
  if (!merged) return true;  // the change itself is refused, and says why
  // The mapping the change would make: the fields the index has and the ones it adds.
  const mp::FieldTable added{.fields = fieldsAsRead(std::move(merged->added), cur)};
  bool fits = true;
  for (size_t i = 0; i < in.size(); ++i) {
    if (!pendingDoc(in, parsed, out, i)) continue;
    auto why = index::docvalues::documentProblem(cur.table, *parsed[i]);
    if (!why) why = index::docvalues::documentProblem(added, *parsed[i]);
    if (why) {
      out[i].err = Err::BadDocument;
      out[i].reason = json::copyText(arena, *why);
      fits = false;
    }
  }
  return fits;
}

}  // namespace kvl::engine::local
