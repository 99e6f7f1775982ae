#include "vector/dense_index.h"

#include <roaring/roaring.hh>

#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "vector/dense_impl.h"

namespace zvec::vec {

namespace {

// Index file: magic "ZVECDNS1", u32 layout version, then
//   u8 kind, u8 metric, u8 quantize, u32 dim, i32 m, i32 ef_construction,
//   i32 n_list, followed by the body of the kind (hnsw.cpp, lists.cpp),
// and the checksum (io.h).
constexpr char kMagic[9] = "ZVECDNS1";
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxDim = 65536;

Error invalid(std::string msg) {
  return Error{Err::InvalidArgument, std::move(msg)};
}

std::expected<DenseParams, Error> normalise(DenseParams p) {
  if (p.dim == 0 || p.dim > kMaxDim) {
    return std::unexpected(invalid("vector dimension must be 1.." + std::to_string(kMaxDim)));
  }
  if (static_cast<uint8_t>(p.metric) > 2) return std::unexpected(invalid("unknown metric"));
  if (static_cast<uint8_t>(p.kind) > 2) return std::unexpected(invalid("unknown index kind"));
  if (static_cast<uint8_t>(p.quantize) > 4) return std::unexpected(invalid("unknown quantisation"));
  if (p.m <= 0) p.m = 16;
  if (p.ef_construction <= 0) p.ef_construction = 200;
  if (p.m < 2 || p.m > 256) return std::unexpected(invalid("m must be 2..256"));
  if (p.ef_construction > 100000) return std::unexpected(invalid("ef_construction too large"));
  if (p.n_list < 0 || p.n_list > 65536) return std::unexpected(invalid("n_list must be 0..65536"));
  if (p.kind != Kind::hnsw) p.quantize = Quantize::none;  // codes serve the graph only
  return p;
}

std::unique_ptr<detail::DenseImpl> makeImpl(const DenseParams& p) {
  return p.kind == Kind::hnsw ? detail::makeHnsw(p) : detail::makeLists(p);
}

}  // namespace

// Locking: `gate` orders structural changes: add and remove share it; the
// end of a rebuild and save take it exclusively (so a saved file or a rebuilt
// index never misses a write that returned). `swap_mu` guards `impl`:
// searches and writes share it, the swap after a rebuild takes it
// exclusively for a moment. `journal_mu` guards `journal`, which holds every
// add and remove made while a rebuild works from a copy of the contents: the
// rebuild replays them into its result before that replaces the old one, so
// writes go on during the long part of a rebuild. Lock order: gate ->
// swap_mu -> the implementation's own locks -> journal_mu.
struct DenseIndex::State {
  mutable std::shared_mutex gate;
  mutable std::shared_mutex swap_mu;  // guards:
  std::unique_ptr<detail::DenseImpl> impl;

  struct Change {
    uint32_t doc = 0;
    bool added = false;
    std::vector<float> v;  // added: the vector as the implementation got it
  };
  std::mutex journal_mu;                       // guards:
  std::optional<std::vector<Change>> journal;  // set while a rebuild runs

  void note(uint32_t doc, const float* v, uint32_t dim) {
    std::lock_guard j(journal_mu);
    if (!journal) return;
    Change c{doc, v != nullptr, {}};
    if (v != nullptr) c.v.assign(v, v + dim);
    journal->push_back(std::move(c));
  }
};

DenseIndex::DenseIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
DenseIndex::~DenseIndex() = default;

std::expected<std::unique_ptr<DenseIndex>, Error> DenseIndex::create(const DenseParams& params) {
  auto p = normalise(params);
  if (!p) return std::unexpected(p.error());
  auto st = std::make_unique<State>();
  st->impl = makeImpl(*p);
  std::unique_ptr<DenseIndex> idx(new DenseIndex(std::move(st)));
  idx->params_ = *p;
  return idx;
}

namespace {
// Cosine indexes compare unit vectors: 1 - dot is then 1 - cosine. A zero
// vector stays zero (cosine distance 1 to everything).
const float* prepared(const DenseParams& p, std::span<const float> v, std::vector<float>& buf) {
  if (p.metric != Metric::cosine) return v.data();
  buf.assign(v.begin(), v.end());
  double s = 0;
  for (float x : v) s += double(x) * x;
  if (s > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (float& x : buf) x *= inv;
  }
  return buf.data();
}

std::expected<void, Error> checkVector(const DenseParams& p, std::span<const float> v,
                                       const char* what) {
  if (v.size() != p.dim) {
    return std::unexpected(invalid(std::string(what) + " has " + std::to_string(v.size()) +
                                   " dimensions, the index has " + std::to_string(p.dim)));
  }
  for (float x : v) {
    if (!std::isfinite(x)) return std::unexpected(invalid(std::string(what) + " is not finite"));
  }
  return {};
}
}  // namespace

std::expected<void, Error> DenseIndex::add(uint32_t doc, std::span<const float> v) {
  if (auto ok = checkVector(params_, v, "vector"); !ok) return ok;
  thread_local std::vector<float> buf;
  const float* pv = prepared(params_, v, buf);
  std::shared_lock g(state_->gate);
  std::shared_lock s(state_->swap_mu);
  auto added = state_->impl->add(doc, pv);
  if (added) state_->note(doc, pv, params_.dim);
  return added;
}

void DenseIndex::remove(uint32_t doc) {
  std::shared_lock g(state_->gate);
  std::shared_lock s(state_->swap_mu);
  state_->impl->remove(doc);
  state_->note(doc, nullptr, params_.dim);
}

std::expected<std::vector<Hit>, Error> DenseIndex::search(std::span<const float> query,
                                                          const SearchOptions& opts) const {
  if (auto ok = checkVector(params_, query, "query vector"); !ok)
    return std::unexpected(ok.error());
  thread_local std::vector<float> buf;
  const float* q = prepared(params_, query, buf);
  std::vector<Hit> out;
  std::shared_lock s(state_->swap_mu);
  state_->impl->search(q, opts, out);
  return out;
}

std::expected<void, Error> DenseIndex::rebuild(const roaring::Roaring& live) {
  State& st = *state_;
  {
    std::lock_guard j(st.journal_mu);
    st.journal.emplace();
  }
  struct StopJournal {
    State& st;
    ~StopJournal() {
      std::lock_guard j(st.journal_mu);
      st.journal.reset();
    }
  } stop{st};
  std::expected<std::unique_ptr<detail::DenseImpl>, Error> fresh;
  {
    std::shared_lock s(st.swap_mu);
    fresh = st.impl->rebuild(live);
  }
  if (!fresh) return std::unexpected(fresh.error());
  if (!*fresh) return {};
  detail::DenseImpl& next = **fresh;
  auto replay = [&next](std::vector<State::Change>& changes) {
    for (auto& c : changes) {
      if (c.added) {
        // Present when the rebuild's copy already held it.
        detail::ignoreError(next.add(c.doc, c.v.data()), "already present");
      } else {
        next.remove(c.doc);
      }
    }
    changes.clear();
  };
  // Catch up with the writes made meanwhile while they go on; what is left
  // once a round finds little is replayed with writes held at the gate.
  constexpr size_t kFewChanges = 256;
  for (int round = 0; round < 16; ++round) {
    std::vector<State::Change> batch;
    {
      std::lock_guard j(st.journal_mu);
      batch.swap(*st.journal);
    }
    const size_t n = batch.size();
    replay(batch);
    if (n < kFewChanges) break;
  }
  std::unique_lock g(st.gate);
  {
    std::lock_guard j(st.journal_mu);
    replay(*st.journal);
  }
  std::unique_ptr<detail::DenseImpl> old;
  {
    std::unique_lock s(st.swap_mu);
    old = std::exchange(st.impl, std::move(*fresh));
  }
  g.unlock();
  // `old` is freed here, outside the locks.
  return {};
}

std::string DenseIndex::image() const {
  io::Writer w;
  std::unique_lock g(state_->gate);
  std::shared_lock s(state_->swap_mu);
  w.bytes(kMagic, 8);
  w.put<uint32_t>(kVersion);
  w.put<uint8_t>(static_cast<uint8_t>(params_.kind));
  w.put<uint8_t>(static_cast<uint8_t>(params_.metric));
  w.put<uint8_t>(static_cast<uint8_t>(params_.quantize));
  w.put<uint32_t>(params_.dim);
  w.put<int32_t>(params_.m);
  w.put<int32_t>(params_.ef_construction);
  w.put<int32_t>(params_.n_list);
  state_->impl->write(w);
  return w.finish();
}

std::expected<void, Error> DenseIndex::save(const std::string& path) const {
  return io::writeFile(path, image());
}

std::expected<std::unique_ptr<DenseIndex>, Error> DenseIndex::load(const std::string& path) {
  auto r = io::Reader::open(path, kMagic, kVersion);
  if (!r) return std::unexpected(r.error());
  DenseParams p;
  p.kind = static_cast<Kind>(r->get<uint8_t>());
  p.metric = static_cast<Metric>(r->get<uint8_t>());
  p.quantize = static_cast<Quantize>(r->get<uint8_t>());
  p.dim = r->get<uint32_t>();
  p.m = r->get<int32_t>();
  p.ef_construction = r->get<int32_t>();
  p.n_list = r->get<int32_t>();
  auto np = normalise(p);
  if (r->failed() || !np || np->m != p.m || np->ef_construction != p.ef_construction ||
      np->quantize != p.quantize) {
    return std::unexpected(io::corrupt(path, "bad index parameters"));
  }
  auto idx = create(*np);
  if (!idx) return std::unexpected(idx.error());
  try {
    if (!(*idx)->state_->impl->read(*r)) {
      return std::unexpected(io::corrupt(path, "inconsistent index body"));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(io::corrupt(path, "index body too large"));
  }
  if (auto fin = r->finish(); !fin) return std::unexpected(fin.error());
  return idx;
}

size_t DenseIndex::size() const {
  std::shared_lock s(state_->swap_mu);
  return state_->impl->size();
}

MemoryStats DenseIndex::memory() const {
  std::shared_lock s(state_->swap_mu);
  return state_->impl->memory();
}

}  // namespace zvec::vec
