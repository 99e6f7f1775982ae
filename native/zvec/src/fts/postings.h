// Block-compressed postings of one term and a cursor over them (internal to the full-text index).
//
// Layout: postings are cut into blocks of kBlockSize documents. In `docs`, each posting is
// varint(doc - previous doc) then varint(tf); the first posting of a block is relative to the
// previous block's last document (0 for the first block). In `pos`, each posting holds tf
// varints of position deltas (the first relative to 0). A BlockMeta per block gives its last
// document, the byte offsets of its first posting in both streams, and the largest tf and the
// smallest document length in it: enough to bound the block's BM25 contribution for any average
// length, which is what lets search skip whole blocks.
//
// A term loaded from a file borrows its bytes and block list from the index's file buffer (Run,
// below) instead of copying them: opening an index then costs one read of the file, not one
// allocation per term. The first append to such a term copies its bytes out.
//
// Thread-safety: none of its own; the owning index guards it (appends under its exclusive lock,
// cursors under its shared lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zvec::fts::detail {

inline constexpr uint32_t kBlockSize = 128;
inline constexpr uint32_t kNoDoc = 0xFFFFFFFFu;

struct BlockMeta {
  uint32_t last_doc;
  uint32_t offset;      // into TermPostings::docs
  uint32_t pos_offset;  // into TermPostings::pos
  uint32_t max_tf;
  uint32_t min_dl;
  uint32_t count;
};

// An array that either borrows memory owned elsewhere (the index's file buffer, which outlives
// every term) or owns its own; the first write to a borrowed run copies it. Sizes are u32 like
// the block offsets that point into it.
template <class T>
class Run {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Run() = default;
  Run(Run&& o) noexcept : ptr_(o.ptr_), owned_(std::move(o.owned_)), size_(o.size_), cap_(o.cap_) {
    o.ptr_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  Run& operator=(Run&& o) noexcept {
    if (this != &o) {
      ptr_ = o.ptr_;
      owned_ = std::move(o.owned_);
      size_ = o.size_;
      cap_ = o.cap_;
      o.ptr_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Requires: p[0, n) stays valid and unchanged for as long as this run borrows it.
  void borrow(const T* p, uint32_t n) {
    owned_.reset();
    cap_ = 0;
    ptr_ = n ? p : nullptr;
    size_ = n;
  }

  // Copies n elements from `bytes`, which may sit at any alignment (a file's bytes).
  void copyFrom(const void* bytes, uint32_t n) {
    borrow(nullptr, 0);
    if (n == 0) return;
    grow(n);
    std::memcpy(owned_.get(), bytes, size_t{n} * sizeof(T));
    size_ = n;
  }

  const T* data() const { return ptr_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return ptr_[i]; }
  const T& back() const { return ptr_[size_ - 1]; }
  // Owned capacity (0 while borrowed).
  size_t capacity() const { return cap_; }
  bool borrowed() const { return size_ != 0 && cap_ == 0; }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(const T& v) {
    if (size_ >= cap_) grow(cap_ ? size_t{cap_} * 2 : std::max<size_t>(size_ * 2, 8));
    owned_[size_++] = v;
  }

 private:
  // Moves the contents (borrowed or owned) into an owned array of n slots.
  void grow(size_t n) {
    auto fresh = std::make_unique_for_overwrite<T[]>(n);
    if (size_) std::memcpy(fresh.get(), ptr_, size_ * sizeof(T));
    owned_ = std::move(fresh);
    ptr_ = owned_.get();
    cap_ = static_cast<uint32_t>(n);
  }

  const T* ptr_ = nullptr;  // owned_.get() when owned
  std::unique_ptr<T[]> owned_;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // 0: borrowed (or empty)
};

inline void putVarint(Run<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Requires: p points into a buffer holding a complete varint (postings are validated on load).
inline uint32_t getVarint(const uint8_t*& p) {
  uint32_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7F;
  uint32_t shift = 7;
  for (;;) {
    uint32_t b = *p++;
    v |= (b & 0x7F) << shift;
    if (b < 0x80) return v;
    shift += 7;
  }
}

struct TermPostings {
  // Written on every append, so kept together at the front (one cache line for most terms).
  BlockMeta open{};      // the block being filled; count 0 when none is
  uint32_t count = 0;    // postings stored
  uint32_t live_df = 0;  // documents still counted in the statistics
  uint32_t last_doc = 0;
  Run<uint8_t> docs;
  Run<uint8_t> pos;
  Run<BlockMeta> closed;  // full blocks; most terms never fill one

  size_t nblocks() const { return closed.size() + (open.count ? 1 : 0); }
  const BlockMeta& meta(size_t b) const { return b < closed.size() ? closed[b] : open; }

  // Requires: doc greater than every document appended before; positions ascending, tf >= 1.
  void append(uint32_t doc, const uint32_t* positions, uint32_t tf, uint32_t dl) {
    if (open.count == 0) {
      if (docs.capacity() == 0) {
        // Most terms stay tiny: one small allocation each instead of a chain of doublings.
        docs.reserve(std::max<size_t>(8, docs.size() * 2));
        pos.reserve(std::max<size_t>(8, pos.size() * 2));
      }
      uint32_t base = closed.empty() ? 0 : closed.back().last_doc;
      open = BlockMeta{
          doc, static_cast<uint32_t>(docs.size()), static_cast<uint32_t>(pos.size()), tf, dl, 0};
      putVarint(docs, doc - base);
    } else {
      putVarint(docs, doc - open.last_doc);
      if (tf > open.max_tf) open.max_tf = tf;
      if (dl < open.min_dl) open.min_dl = dl;
    }
    open.last_doc = doc;
    ++open.count;
    putVarint(docs, tf);
    uint32_t prev = 0;
    for (uint32_t i = 0; i < tf; ++i) {
      putVarint(pos, positions[i] - prev);
      prev = positions[i];
    }
    ++count;
    ++live_df;
    last_doc = doc;
    if (open.count == kBlockSize) {
      closed.push_back(open);
      open.count = 0;
    }
  }

  size_t memoryBytes() const {
    return docs.capacity() + pos.capacity() + closed.capacity() * sizeof(BlockMeta) + sizeof(*this);
  }
};

// Decodes every block of `t` with bounds checks: true when cursors may decode it unchecked
// (lengths, offsets, block counts and bounds agree and every document is below doc_limit).
bool validPostings(const TermPostings& t, uint32_t doc_limit);

// Forward cursor over one term's postings. Blocks are decoded whole on first touch; shallow()
// moves only the block pointer so that block bounds can be read without decoding.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(const TermPostings* p) : p_(p) {
    if (p_->nblocks() == 0) {
      block_ = 0;
      doc_ = kNoDoc;
    } else {
      decode(0);
    }
  }

  uint32_t doc() const { return doc_; }
  uint32_t tf() const { return tfs_[i_]; }
  uint32_t size() const { return p_ ? p_->count : 0; }  // postings of the term
  bool done() const { return doc_ == kNoDoc; }

  void next() {
    if (++i_ < n_) {
      doc_ = docs_[i_];
      return;
    }
    if (block_ + 1 < p_->nblocks()) {
      decode(block_ + 1);
    } else {
      doc_ = kNoDoc;
    }
  }

  // Moves to the first posting with doc >= target.
  void advance(uint32_t target) {
    if (doc_ >= target) return;
    if (p_->meta(block_).last_doc < target) {
      size_t b = findBlock(std::max(block_, sblock_), target);
      if (b == p_->nblocks()) {
        doc_ = kNoDoc;
        return;
      }
      decode(b);
    }
    // Within a block of at most 128 entries a linear scan beats a binary search.
    while (docs_[i_] < target) ++i_;
    doc_ = docs_[i_];
  }

  // Moves a separate block pointer (never the posting) to the block that could hold target, so
  // its bound can be read without decoding; returns false when no document >= target remains.
  bool shallow(uint32_t target) {
    if (sblock_ < block_) sblock_ = block_;
    if (sblock_ < p_->nblocks() && p_->meta(sblock_).last_doc >= target) return true;
    sblock_ = findBlock(sblock_, target);
    return sblock_ < p_->nblocks();
  }
  const BlockMeta& shallowMeta() const { return p_->meta(sblock_); }

  // Positions of the current posting (tf entries written to out).
  void positions(std::vector<uint32_t>& out) {
    if (pos_i_ > i_ || pos_block_ != block_) {
      pos_block_ = block_;
      pos_i_ = 0;
      pos_ptr_ = p_->pos.data() + p_->meta(block_).pos_offset;
    }
    while (pos_i_ < i_) {
      for (uint32_t j = 0, t = tfs_[pos_i_]; j < t; ++j) getVarint(pos_ptr_);
      ++pos_i_;
    }
    out.clear();
    const uint8_t* q = pos_ptr_;
    uint32_t prev = 0;
    for (uint32_t j = 0, t = tfs_[i_]; j < t; ++j) {
      prev += getVarint(q);
      out.push_back(prev);
    }
  }

 private:
  // First block at or after from whose last document is >= target (blocks.size() when none).
  size_t findBlock(size_t from, uint32_t target) const {
    const size_t n = p_->nblocks();
    auto last = [&](size_t b) { return p_->meta(b).last_doc; };
    if (from >= n || last(from) >= target) return from;
    // Gallop from the current block (most moves are short), then bisect (lo, hi].
    size_t lo = from, step = 1, hi = from + 1;
    while (hi < n && last(hi) < target) {
      lo = hi;
      step <<= 1;
      hi = lo + step;
    }
    if (hi > n) hi = n;
    size_t l = lo + 1, h = hi;
    while (l < h) {
      size_t mid = (l + h) / 2;
      if (last(mid) < target)
        l = mid + 1;
      else
        h = mid;
    }
    return l;
  }

  void decode(size_t b) {
    block_ = b;
    const BlockMeta& m = p_->meta(b);
    const uint8_t* q = p_->docs.data() + m.offset;
    uint32_t d = b == 0 ? 0 : p_->meta(b - 1).last_doc;
    n_ = m.count;
    for (uint32_t i = 0; i < n_; ++i) {
      d += getVarint(q);
      docs_[i] = d;
      tfs_[i] = getVarint(q);
    }
    i_ = 0;
    doc_ = docs_[0];
    pos_block_ = kNoBlock;
  }

  static constexpr size_t kNoBlock = ~size_t{0};
  const TermPostings* p_ = nullptr;
  size_t block_ = 0;   // the decoded block
  size_t sblock_ = 0;  // the block shallow() looked at last
  uint32_t i_ = 0, n_ = 0;
  uint32_t doc_ = kNoDoc;
  size_t pos_block_ = kNoBlock;
  uint32_t pos_i_ = 0;
  const uint8_t* pos_ptr_ = nullptr;
  uint32_t docs_[kBlockSize];
  uint32_t tfs_[kBlockSize];
};

}  // namespace zvec::fts::detail
