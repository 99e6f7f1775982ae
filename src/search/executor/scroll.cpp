// The scroll store and the answer of one scroll page.
#include "search/executor/scroll.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "engine/local.h"
#include "fsx.h"
#include "search/executor/scan.h"

namespace kvl::search::executor {

std::uint64_t ScrollStore::deadline(std::uint64_t now, std::uint64_t ttl_ns) noexcept {
  const std::uint64_t ttl = std::min(ttl_ns, kMaxScrollTtlNs);
  return ttl > std::numeric_limits<std::uint64_t>::max() - now
             ? std::numeric_limits<std::uint64_t>::max()
             : now + ttl;
}

namespace {

// The share of a store limit one key may hold; at least one.
template <class T>
T keyShare(T limit) noexcept {
  return std::max<T>(1, limit / 4);
}

// The share of a store limit all keys together may hold: the rest, a quarter (at least one
// when the limit allows two), is the admin's reserve, so that keys filling their shares side
// by side never lock the admin out.
template <class T>
T keysShare(T limit) noexcept {
  return limit <= 1 ? limit : limit - std::max<T>(1, limit / 4);
}

// Texts one after another in `text`, with where each ends in `ends`: two allocations for a whole
// list instead of one string per text. The caller keeps the total under 2^32.
template <class Texts>
void packTexts(const Texts& texts, std::string& text, std::vector<std::uint32_t>& ends) {
  std::size_t total = 0;
  for (const std::string_view t : texts) total += t.size();
  text.reserve(total);
  ends.reserve(texts.size());
  for (const std::string_view t : texts) {
    text.append(t);
    ends.push_back(static_cast<std::uint32_t>(text.size()));
  }
}

// kScrollIdPrefix and 32 hex digits of random bytes; nothing when the kernel has none.
std::optional<std::string> randomScrollId() {
  std::array<std::byte, 16> raw;
  if (!fsx::randomBytes(raw)) return std::nullopt;
  std::string id(kScrollIdPrefix);
  for (std::byte b : raw)
    fmt::format_to(std::back_inserter(id), "{:02x}", std::to_integer<unsigned>(b));
  return id;
}

}  // namespace

std::uint64_t ScrollStore::cursorBytes(const CreateArgs& a) noexcept {
  // The cursor, its map slot and the allocator's headers of its eight buffers.
  constexpr std::uint64_t kOverhead = sizeof(Cursor) + 200;
  std::uint64_t n = kOverhead + a.caller.owner.size() + a.caller.share.size() + a.index.size() +
                    a.source_spec.size() +
                    a.hit_options.size() + a.ids.size() * sizeof(std::uint32_t) +
                    a.scores.size() * sizeof(double) + a.sorts.size() * sizeof(std::uint32_t);
  for (const std::string_view id : a.ids) n += id.size();
  for (const std::string_view t : a.sorts) n += t.size();
  return n;
}

void ScrollStore::countLocked(bool key, std::string_view share, std::uint64_t ids,
                              std::uint64_t bytes) {
  held_.add(ids, bytes);
  if (key) keys_.add(ids, bytes);
  if (!share.empty()) usage_[std::string(share)].add(ids, bytes);
}

void ScrollStore::releaseLocked(bool key, std::string_view share, std::uint64_t ids,
                                std::uint64_t bytes) {
  held_.sub(ids, bytes);
  if (key) keys_.sub(ids, bytes);
  if (share.empty()) return;
  auto it = usage_.find(share);
  if (it == usage_.end()) return;
  it->second.sub(ids, bytes);
  if (it->second.open == 0) usage_.erase(it);
}

void ScrollStore::sweepLocked(std::uint64_t now) {
  boost::unordered::erase_if(map_, [&](const auto& kv) {
    const Cursor& c = *kv.second;
    if (c.deadline_ns >= now) return false;
    releaseLocked(!c.owner.empty(), c.share, c.count(), c.bytes);
    return true;
  });
}

namespace {

// Whether `add` more fits beside `used` under `limit`.
bool fits(std::uint64_t used, std::uint64_t add, std::uint64_t limit) noexcept {
  return add <= limit && used <= limit - add;
}

}  // namespace

bool ScrollStore::fitsLocked(bool key, std::string_view share, std::uint64_t ids,
                             std::uint64_t bytes) const noexcept {
  const auto within = [&](const Usage& used, auto share) {
    return fits(used.open, 1, share(std::uint64_t{limits_.max_open})) &&
           fits(used.ids, ids, share(limits_.max_ids)) &&
           fits(used.bytes, bytes, share(limits_.max_bytes));
  };
  const auto whole = [](std::uint64_t limit) { return limit; };
  if (!within(held_, whole)) return false;
  if (!share.empty()) {
    const auto it = usage_.find(share);
    const Usage own = it == usage_.end() ? Usage{} : it->second;
    // A client address without a key (no keys are configured) may go past its quarter while
    // the store stays within three quarters of each limit: the usual single client of such a
    // server keeps most of the store, and every other address still finds a quarter free.
    if (!within(own, keyShare<std::uint64_t>) && (key || !within(held_, keysShare<std::uint64_t>)))
      return false;
  }
  return !key || within(keys_, keysShare<std::uint64_t>);
}

ScrollStore::Map::iterator ScrollStore::findLocked(const ScrollCaller& who, std::string_view id) {
  auto it = map_.find(id);
  if (it == map_.end()) return it;
  if (!who.admin() && it->second->owner != who.owner) return map_.end();
  return it;
}

std::expected<std::string, ScrollStore::CreateErr> ScrollStore::create(const CreateArgs& a) {
  const std::uint64_t n_ids = a.ids.size();
  const std::uint64_t n_bytes = cursorBytes(a);
  const bool key = !a.caller.owner.empty();
  const std::string_view share = a.caller.shareOf();
  // One packed list keeps the ends in 32 bits.
  if (n_bytes > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(CreateErr::TooMany);
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    // The cursor is counted before its copy is made, so that concurrent creations cannot
    // together copy more than the store may hold.
    std::lock_guard lock(mu_);
    if (n % 16 == 0) sweepLocked(now_ns());
    if (!fitsLocked(key, share, n_ids, n_bytes)) {
      sweepLocked(now_ns());
      if (!fitsLocked(key, share, n_ids, n_bytes)) return std::unexpected(CreateErr::TooMany);
    }
    countLocked(key, share, n_ids, n_bytes);
  }
  auto made = build(a, n_bytes);
  std::lock_guard lock(mu_);
  // 128 random bits do not repeat; a collision would only refuse this one cursor.
  if (made && map_.contains(made->first)) made = std::unexpected(CreateErr::TooMany);
  if (!made) {
    releaseLocked(key, share, n_ids, n_bytes);
    return std::unexpected(made.error());
  }
  map_.emplace(made->first, std::move(made->second));
  return std::move(made->first);
}

std::expected<std::pair<std::string, std::unique_ptr<ScrollStore::Cursor>>, ScrollStore::CreateErr>
ScrollStore::build(const CreateArgs& a, std::uint64_t n_bytes) const try {
  auto id = randomScrollId();
  // Without random bytes there is no id nobody could guess: no cursor rather than a weak one.
  if (!id) return std::unexpected(CreateErr::OutOfMemory);
  auto cur = std::make_unique<Cursor>();
  cur->owner.assign(a.caller.owner);
  cur->share.assign(a.caller.shareOf());
  cur->index.assign(a.index);
  packTexts(a.ids, cur->id_text, cur->id_ends);
  cur->bytes = n_bytes;
  cur->pos = std::min(a.pos, a.ids.size());
  cur->size = a.size;
  cur->deadline_ns = deadline(now_ns(), a.ttl_ns);
  cur->total = a.total;
  cur->source_spec.assign(a.source_spec);
  cur->hit_options.assign(a.hit_options);
  cur->scores.assign(a.scores.begin(), a.scores.end());
  packTexts(a.sorts, cur->sort_text, cur->sort_ends);
  cur->sorted = a.sorted;
  return std::pair{std::move(*id), std::move(cur)};
} catch (const std::bad_alloc&) {
  return std::unexpected(CreateErr::OutOfMemory);
}

std::optional<ScrollStore::Batch> ScrollStore::next(std::pmr::memory_resource& mr,
                                                    const ScrollCaller& who, std::string_view id,
                                                    std::uint64_t ttl_ns) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = now_ns();
  sweepLocked(now);
  auto it = findLocked(who, id);
  if (it == map_.end()) return std::nullopt;
  Cursor& c = *it->second;
  c.deadline_ns = deadline(now, ttl_ns);
  const std::size_t take = std::min(c.size, c.count() - c.pos);
  // The arena copies are made under the lock: the cursor may be removed the moment it is
  // released. A failed copy leaves the cursor where it was.
  Batch b{.index = json::copyText(mr, c.index),
          .ids = std::pmr::vector<std::string_view>(&mr),
          .total = c.total,
          .source_spec = json::copyText(mr, c.source_spec),
          .hit_options = json::copyText(mr, c.hit_options),
          .scores = std::pmr::vector<double>(&mr),
          .sorts = std::pmr::vector<std::string_view>(&mr),
          .sorted = c.sorted};
  b.ids.reserve(take);
  b.scores.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const std::size_t at = c.pos + i;
    b.ids.push_back(json::copyText(mr, c.id(at)));
    b.scores.push_back(at < c.scores.size() ? c.scores[at] : 1.0);
    if (at < c.sort_ends.size()) b.sorts.push_back(json::copyText(mr, c.sortValues(at)));
  }
  c.pos += take;
  b.done = c.pos >= c.count();
  return b;
}

bool ScrollStore::remove(const ScrollCaller& who, std::string_view id) {
  std::unique_ptr<Cursor> gone;  // freed after the lock is released
  std::lock_guard lock(mu_);
  auto it = findLocked(who, id);
  if (it == map_.end()) return false;
  gone = std::move(it->second);
  releaseLocked(!gone->owner.empty(), gone->share, gone->count(), gone->bytes);
  map_.erase(it);
  return true;
}

std::size_t ScrollStore::removeAll(const ScrollCaller& who) {
  std::vector<std::unique_ptr<Cursor>> gone;  // freed after the lock is released
  std::lock_guard lock(mu_);
  boost::unordered::erase_if(map_, [&](auto& kv) {
    if (!who.admin() && kv.second->owner != who.owner) return false;
    releaseLocked(!kv.second->owner.empty(), kv.second->share, kv.second->count(),
                  kv.second->bytes);
    gone.push_back(std::move(kv.second));
    return true;
  });
  return gone.size();
}

std::size_t ScrollStore::openCount() {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::size_t ScrollStore::openCount(std::string_view share) {
  std::lock_guard lock(mu_);
  if (share.empty()) {
    return static_cast<std::size_t>(std::count_if(
        map_.begin(), map_.end(), [](const auto& kv) { return kv.second->share.empty(); }));
  }
  const auto it = usage_.find(share);
  return it == usage_.end() ? 0 : it->second.open;
}

std::uint64_t ScrollStore::heldIds() {
  std::lock_guard lock(mu_);
  return held_.ids;
}

std::uint64_t ScrollStore::heldBytes() {
  std::lock_guard lock(mu_);
  return held_.bytes;
}

std::expected<json::Value, Error> runScroll(engine::local::Engine& eng, ScrollStore& store,
                                            std::pmr::memory_resource& mr, const ScrollCaller& who,
                                            std::string_view id, std::uint64_t ttl_ns) {
  auto batch = store.next(mr, who, id, ttl_ns);
  if (!batch) return std::unexpected(Err::ScrollMissing);
  auto pinned = eng.acquire(batch->index);
  if (!pinned) return std::unexpected(pinFailure(pinned.error(), batch->index));

  std::pmr::vector<Match> page(&mr);
  page.reserve(batch->ids.size());
  for (std::size_t i = 0; i < batch->ids.size(); ++i) {
    page.push_back(Match{.id = batch->ids[i],
                         .score = batch->scores[i],
                         .keys = std::pmr::vector<SortKey>(&mr),
                         .ord = i});
  }
  // Pages show the hits as the search asked for them: sources, versions, fields, highlights,
  // and each hit's score or sort values as the first page did.
  json::Value spec = json::boolean(true);
  if (!batch->source_spec.empty()) {
    auto parsed = json::parse(mr, batch->source_spec);
    if (parsed) spec = *parsed;
  }
  auto shape = hitOptionsOfText(mr, batch->hit_options, spec);
  if (!shape) return std::unexpected(std::move(shape.error()));
  auto docs = fetchStored(**pinned, mr, page, shape->seq_no);
  if (!docs) return std::unexpected(std::move(docs.error()));

  json::Value hits = json::arr(mr);
  hits.arrayRef().reserve(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    PageHit hit{.parts = {.index = batch->index, .id = page[i].id, .score = page[i].score}};
    shapeHit(mr, *shape, &(*pinned)->snap().table, (*docs)[i], hit.parts);
    if (batch->sorted) {
      hit.sort_values = i < batch->sorts.size()
                            ? json::parse(mr, batch->sorts[i]).value_or(json::arr(mr))
                            : json::arr(mr);
    }
    hits.arrayRef().push_back(renderPageHit(mr, hit));
  }
  // A client pages until the hits run out and reads the total and "_shards" of every page:
  // both stay as the first page gave them.
  const json::Value page_body = renderAnswer(mr, {.took_ms = 0,
                                                  .trace = nullptr,
                                                  .total = batch->total,
                                                  .max_score = batch->sorted
                                                                   ? std::nullopt
                                                                   : pageMaxScore(page),
                                                  .hits = hits});
  json::Value body = json::obj(mr);
  body.objectRef().reserve(page_body.objectRef().size() + 1);
  body.objectRef().appendUnique("_scroll_id", json::strCopy(mr, id));
  for (const json::Member& m : page_body.objectRef()) body.objectRef().appendUnique(m.key, m.value);
  return body;
}

}  // namespace kvl::search::executor
