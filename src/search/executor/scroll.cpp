// The scroll store and the answer of one scroll page.
#include "search/executor/scroll.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "engine/local.h"
#include "search/executor/scan.h"

namespace kvl::search::executor {

std::uint64_t ScrollStore::deadline(std::uint64_t now, std::uint64_t ttl_ns) noexcept {
  const std::uint64_t ttl = std::min(ttl_ns, kMaxScrollTtlNs);
  return ttl > std::numeric_limits<std::uint64_t>::max() - now
             ? std::numeric_limits<std::uint64_t>::max()
             : now + ttl;
}

void ScrollStore::sweepLocked(std::uint64_t now) {
  boost::unordered::erase_if(map_, [&](const auto& kv) {
    if (kv.second->deadline_ns >= now) return false;
    held_ids_ -= kv.second->ids.size();
    return true;
  });
}

bool ScrollStore::fitsLocked(std::size_t ids) const noexcept {
  return map_.size() < limits_.max_open && ids <= limits_.max_ids &&
         held_ids_ <= limits_.max_ids - ids;
}

std::expected<std::string, ScrollStore::CreateErr> ScrollStore::create(const CreateArgs& a) try {
  // Copies are made before the lock is taken, so other scrolls never wait on them.
  auto cur = std::make_unique<Cursor>();
  cur->index.assign(a.index);
  cur->ids.reserve(a.ids.size());
  for (const std::string_view id : a.ids) cur->ids.emplace_back(id);
  cur->pos = std::min(a.pos, a.ids.size());
  cur->size = a.size;
  cur->deadline_ns = deadline(now_ns(), a.ttl_ns);
  cur->total = a.total;
  const std::size_t n_ids = cur->ids.size();

  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id = fmt::format("{}{}-{}", kScrollIdPrefix, n, now_ns());

  std::lock_guard lock(mu_);
  if (n % 16 == 0) sweepLocked(now_ns());
  if (!fitsLocked(n_ids)) {
    sweepLocked(now_ns());
    if (!fitsLocked(n_ids)) return std::unexpected(CreateErr::TooMany);
  }
  map_.emplace(id, std::move(cur));
  held_ids_ += n_ids;
  return id;
} catch (const std::bad_alloc&) {
  return std::unexpected(CreateErr::OutOfMemory);
}

std::optional<ScrollStore::Batch> ScrollStore::next(std::pmr::memory_resource& mr,
                                                    std::string_view id, std::uint64_t ttl_ns) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = now_ns();
  sweepLocked(now);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  Cursor& c = *it->second;
  c.deadline_ns = deadline(now, ttl_ns);
  const std::size_t take = std::min(c.size, c.ids.size() - c.pos);
  // The arena copies are made under the lock: the cursor may be removed the moment it is
  // released. A failed copy leaves the cursor where it was.
  Batch b{.index = json::copyText(mr, c.index),
          .ids = std::pmr::vector<std::string_view>(&mr),
          .total = c.total};
  b.ids.reserve(take);
  for (std::size_t i = 0; i < take; ++i) b.ids.push_back(json::copyText(mr, c.ids[c.pos + i]));
  c.pos += take;
  b.done = c.pos >= c.ids.size();
  return b;
}

bool ScrollStore::remove(std::string_view id) {
  std::unique_ptr<Cursor> gone;  // freed after the lock is released
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  gone = std::move(it->second);
  held_ids_ -= gone->ids.size();
  map_.erase(it);
  return true;
}

std::size_t ScrollStore::openCount() {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::uint64_t ScrollStore::heldIds() {
  std::lock_guard lock(mu_);
  return held_ids_;
}

std::expected<json::Value, Error> runScroll(engine::local::Engine& eng, ScrollStore& store,
                                            std::pmr::memory_resource& mr, std::string_view id,
                                            std::uint64_t ttl_ns) {
  auto batch = store.next(mr, id, ttl_ns);
  if (!batch) return std::unexpected(Err::ScrollMissing);
  auto pinned = eng.acquire(batch->index);
  if (!pinned) return std::unexpected(pinFailure(pinned.error(), batch->index));
  struct Unpin {
    engine::local::Engine& eng;
    engine::local::IndexState* st;
    ~Unpin() { eng.release(st); }
  } unpin{eng, *pinned};

  std::pmr::vector<Match> page(&mr);
  page.reserve(batch->ids.size());
  for (std::size_t i = 0; i < batch->ids.size(); ++i) {
    page.push_back(Match{.id = batch->ids[i], .keys = std::pmr::vector<SortKey>(&mr), .ord = i});
  }
  auto texts = fetchSources(**pinned, mr, page);
  if (!texts) return std::unexpected(std::move(texts.error()));

  // Pages show the whole stored document: the first request's source filter, highlight and
  // sort values are not kept with the cursor.
  json::Value hits = json::arr(mr);
  hits.arrayRef().reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    auto hit = renderHit(mr, {.index = batch->index,
                              .id = page[i].id,
                              .score = 1.0,
                              .source_spec = json::boolean(true),
                              .source_text = (*texts)[i],
                              .highlight = std::nullopt});
    hits.arrayRef().push_back(hit);
  }
  // A client pages until the hits run out and reads the total and "_shards" of every page:
  // both stay as the first page gave them.
  const json::Value page_body = renderAnswer(mr, {.took_ms = 0,
                                                  .trace = nullptr,
                                                  .total = batch->total,
                                                  .max_score = std::nullopt,
                                                  .hits = hits});
  json::Value body = json::obj(mr);
  body.objectRef().reserve(page_body.objectRef().size() + 1);
  body.objectRef().appendUnique("_scroll_id", json::strCopy(mr, id));
  for (const json::Member& m : page_body.objectRef()) body.objectRef().appendUnique(m.key, m.value);
  return body;
}

}  // namespace kvl::search::executor
