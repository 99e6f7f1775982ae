#include "vector/dense_index.h"

#include <roaring/roaring.hh>

#include <cmath>
#include <mutex>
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

// Locking: `gate` orders structural changes: add and remove share it,
// rebuild and save take it exclusively (so a saved file or a rebuilt index
// never misses a write that returned). `swap_mu` guards `impl`: searches and
// writes share it, the swap after a rebuild takes it exclusively for a
// moment. Lock order: gate -> swap_mu -> the implementation's own locks.
struct DenseIndex::State {
  mutable std::shared_mutex gate;
  mutable std::shared_mutex swap_mu;  // guards:
  std::unique_ptr<detail::DenseImpl> impl;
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
  return state_->impl->add(doc, pv);
}

void DenseIndex::remove(uint32_t doc) {
  std::shared_lock g(state_->gate);
  std::shared_lock s(state_->swap_mu);
  state_->impl->remove(doc);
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
  std::unique_lock g(state_->gate);
  std::expected<std::unique_ptr<detail::DenseImpl>, Error> fresh;
  {
    std::shared_lock s(state_->swap_mu);
    fresh = state_->impl->rebuild(live);
  }
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh) {
    std::unique_ptr<detail::DenseImpl> old;
    {
      std::unique_lock s(state_->swap_mu);
      old = std::exchange(state_->impl, std::move(*fresh));
    }
    // `old` is freed here, outside the lock.
  }
  return {};
}

std::expected<void, Error> DenseIndex::save(const std::string& path) const {
  auto w = io::Writer::open(path);
  if (!w) return std::unexpected(w.error());
  std::unique_lock g(state_->gate);
  std::shared_lock s(state_->swap_mu);
  w->bytes(kMagic, 8);
  w->put<uint32_t>(kVersion);
  w->put<uint8_t>(static_cast<uint8_t>(params_.kind));
  w->put<uint8_t>(static_cast<uint8_t>(params_.metric));
  w->put<uint8_t>(static_cast<uint8_t>(params_.quantize));
  w->put<uint32_t>(params_.dim);
  w->put<int32_t>(params_.m);
  w->put<int32_t>(params_.ef_construction);
  w->put<int32_t>(params_.n_list);
  state_->impl->write(*w);
  return w->commit();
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
