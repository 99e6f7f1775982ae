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
// Thread-safety: none of its own; the owning index guards it (appends under its exclusive lock,
// cursors under its shared lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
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

inline void putVarint(std::vector<uint8_t>& out, uint32_t v) {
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
  std::vector<uint8_t> docs;
  std::vector<uint8_t> pos;
  std::vector<BlockMeta> blocks;
  uint32_t count = 0;    // postings stored
  uint32_t live_df = 0;  // documents still counted in the statistics
  uint32_t last_doc = 0;

  // Requires: doc greater than every document appended before; positions ascending, tf >= 1.
  void append(uint32_t doc, const uint32_t* positions, uint32_t tf, uint32_t dl) {
    if (blocks.empty() || blocks.back().count == kBlockSize) {
      uint32_t base = blocks.empty() ? 0 : blocks.back().last_doc;
      blocks.push_back(BlockMeta{doc, static_cast<uint32_t>(docs.size()),
                                 static_cast<uint32_t>(pos.size()), tf, dl, 0});
      putVarint(docs, doc - base);
    } else {
      BlockMeta& b = blocks.back();
      putVarint(docs, doc - b.last_doc);
      if (tf > b.max_tf) b.max_tf = tf;
      if (dl < b.min_dl) b.min_dl = dl;
    }
    BlockMeta& b = blocks.back();
    b.last_doc = doc;
    ++b.count;
    putVarint(docs, tf);
    uint32_t prev = 0;
    for (uint32_t i = 0; i < tf; ++i) {
      putVarint(pos, positions[i] - prev);
      prev = positions[i];
    }
    ++count;
    ++live_df;
    last_doc = doc;
  }

  size_t memoryBytes() const {
    return docs.capacity() + pos.capacity() + blocks.capacity() * sizeof(BlockMeta) + sizeof(*this);
  }
};

// Forward cursor over one term's postings. Blocks are decoded whole on first touch; shallow()
// moves only the block pointer so that block bounds can be read without decoding.
class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(const TermPostings* p) : p_(p) {
    if (p_->blocks.empty()) {
      block_ = 0;
      doc_ = kNoDoc;
    } else {
      decode(0);
    }
  }

  uint32_t doc() const { return doc_; }
  uint32_t tf() const { return tfs_[i_]; }
  bool done() const { return doc_ == kNoDoc; }

  void next() {
    if (++i_ < n_) {
      doc_ = docs_[i_];
      return;
    }
    if (block_ + 1 < p_->blocks.size()) {
      decode(block_ + 1);
    } else {
      doc_ = kNoDoc;
    }
  }

  // Moves to the first posting with doc >= target.
  void advance(uint32_t target) {
    if (doc_ >= target) return;
    if (p_->blocks[block_].last_doc < target) {
      size_t b = findBlock(std::max(block_, sblock_), target);
      if (b == p_->blocks.size()) {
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
    if (sblock_ < p_->blocks.size() && p_->blocks[sblock_].last_doc >= target) return true;
    sblock_ = findBlock(sblock_, target);
    return sblock_ < p_->blocks.size();
  }
  const BlockMeta& shallowMeta() const { return p_->blocks[sblock_]; }

  // Positions of the current posting (tf entries written to out).
  void positions(std::vector<uint32_t>& out) {
    if (pos_i_ > i_ || pos_block_ != block_) {
      pos_block_ = block_;
      pos_i_ = 0;
      pos_ptr_ = p_->pos.data() + p_->blocks[block_].pos_offset;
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
    const auto& bl = p_->blocks;
    const size_t n = bl.size();
    if (from >= n || bl[from].last_doc >= target) return from;
    // Gallop from the current block (most moves are short), then bisect (lo, hi].
    size_t lo = from, step = 1, hi = from + 1;
    while (hi < n && bl[hi].last_doc < target) {
      lo = hi;
      step <<= 1;
      hi = lo + step;
    }
    if (hi > n) hi = n;
    size_t l = lo + 1, h = hi;
    while (l < h) {
      size_t mid = (l + h) / 2;
      if (bl[mid].last_doc < target)
        l = mid + 1;
      else
        h = mid;
    }
    return l;
  }

  void decode(size_t b) {
    block_ = b;
    const BlockMeta& m = p_->blocks[b];
    const uint8_t* q = p_->docs.data() + m.offset;
    uint32_t d = b == 0 ? 0 : p_->blocks[b - 1].last_doc;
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
