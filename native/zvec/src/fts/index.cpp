// FullTextIndex: building (add/remove), statistics and the file format.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "disk_space.h"
#include "filter/mapped_file.h"
#include "fts/index_impl.h"

namespace zvec::fts {

FullTextIndex::FullTextIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FullTextIndex::~FullTextIndex() = default;

std::expected<std::unique_ptr<FullTextIndex>, Err> FullTextIndex::create(
    const AnalyzerParams& params, std::string column) {
  auto a = Analyzer::create(params);
  if (!a) return std::unexpected(a.error());
  auto impl = std::make_unique<Impl>();
  impl->analyzer = std::move(*a);
  impl->column = std::move(column);
  return std::unique_ptr<FullTextIndex>(new FullTextIndex(std::move(impl)));
}

const Analyzer& FullTextIndex::analyzer() const {
  return impl_->analyzer;
}
const std::string& FullTextIndex::column() const {
  return impl_->column;
}

std::expected<void, Err> FullTextIndex::add(uint32_t doc, std::string_view text) {
  std::vector<Token> tokens;
  impl_->analyzer.analyze(text, tokens);
  const uint32_t dl = static_cast<uint32_t>(tokens.size());

  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (static_cast<int64_t>(doc) <= s.last_doc)
    return std::unexpected(Err{Code::InvalidArgument, "document number " + std::to_string(doc) +
                                                          " is not above the last one added (" +
                                                          std::to_string(s.last_doc) + ")"});
  s.last_doc = doc;
  if (dl == 0) return {};
  if (s.doc_len.size() <= doc) s.doc_len.resize(static_cast<size_t>(doc) + 1, 0);
  s.doc_len[doc] = dl;
  s.counted.add(doc);
  ++s.n_docs;
  s.total_length += dl;

  // (term id << 32 | position): one hash lookup per token, then an integer sort groups the
  // positions of each term, which is far cheaper than sorting the term texts.
  std::vector<uint64_t> keyed;
  keyed.reserve(tokens.size());
  for (const Token& t : tokens) {
    uint32_t id = s.termIdLocked(t.term);
    if (id == kNoTerm) {
      id = static_cast<uint32_t>(s.termCount());
      s.term_text.push_back(t.term);
      s.dict.emplace(t.term, id);
      s.postings.emplace_back();
    }
    keyed.push_back(static_cast<uint64_t>(id) << 32 | t.position);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < keyed.size();) {
    const uint32_t id = static_cast<uint32_t>(keyed[i] >> 32);
    positions.clear();
    size_t j = i;
    for (; j < keyed.size() && (keyed[j] >> 32) == id; ++j)
      positions.push_back(static_cast<uint32_t>(keyed[j]));
    s.mutablePostingsLocked(id).append(doc, positions.data(),
                                       static_cast<uint32_t>(positions.size()), dl);
    ++s.n_postings;
    i = j;
  }
  return {};
}

void FullTextIndex::remove(uint32_t doc, std::string_view text) {
  std::vector<Token> tokens;
  impl_->analyzer.analyze(text, tokens);
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.counted.contains(doc)) return;
  s.counted.remove(doc);
  --s.n_docs;
  s.total_length -= s.doc_len[doc];
  std::vector<uint32_t> ids;
  for (const Token& t : tokens) {
    uint32_t id = s.termIdLocked(t.term);
    if (id != kNoTerm) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint32_t id : ids) {
    detail::TermPostings& p = s.mutablePostingsLocked(id);
    if (p.live_df > 0) --p.live_df;
  }
}

IndexStats FullTextIndex::stats() const {
  const Impl& s = *impl_;
  std::shared_lock lock(s.mu);
  IndexStats st;
  st.docs = s.n_docs;
  st.terms = s.termCount();
  st.postings = s.n_postings;
  st.total_length = s.total_length;
  uint64_t mem = sizeof(Impl) + (s.file ? s.file->size() : 0) +
                 s.doc_len.capacity() * sizeof(uint32_t) + s.counted.getSizeInBytes() +
                 s.postings.size() * sizeof(detail::TermPostings) + s.frozen.n * sizeof(void*) +
                 (s.frozen.owned_at ? s.frozen.n * sizeof(uint64_t) : 0) +
                 (s.frozen.owned_slots ? (size_t{s.frozen.mask} + 1) * sizeof(uint32_t) : 0);
  for (const auto& p : s.postings) mem += p.memoryBytes() - sizeof(p);
  {
    std::lock_guard g(s.thaw_mu);
    for (const auto& p : s.thawed_store) mem += p.memoryBytes();
  }
  for (const auto& t : s.term_text)
    mem += sizeof(std::string) + (t.capacity() > 15 ? t.capacity() : 0);
  // Dictionary hash slots and ordered-set nodes, roughly.
  mem += s.dict.bucket_count() * (sizeof(std::string) + sizeof(uint32_t) + 1);
  {
    std::lock_guard g(s.sorted_mu);
    mem += s.sorted_ids.capacity() * sizeof(uint32_t);
  }
  st.memory_bytes = mem;
  return st;
}

// ---------------------------------------------------------------------------------------------
// File format (native little-endian; this store runs on x86-64 and arm64 only):
//
//   "KVLFTS\0\0"            8-byte magic
//   u32 version             u32 reserved (0)
//   payload:
//     str tokenizer, u32 filter count, str filters..., str extra parameters, str column
//     u64 counted documents, u64 total length, u64 postings, i64 last number added
//     u32 n, u32 doc_len[n]
//     u32 n, n bytes: the counted-document bitmap (portable roaring serialisation)
//     u32 term count                              (version 2 adds:)  u32 slot count S,
//                                                                    u64 bytes of the records
//     per term, back to back: str text, u32 count, u32 live_df, u32 last_doc,
//       u32 blocks, BlockMeta[blocks] (six u32), u32 n, n doc bytes, u32 n, n position bytes
//     version 2 only: zero bytes up to a multiple of 8 from the start of the file,
//       u64 record offset[term count] (from the start of the file, increasing),
//       u32 slot[S]: the dictionary, S a power of two above 1.5 times the term count; a term
//       id + 1 sits in the first free slot from termHash(text) & (S - 1) on, 0 is free
//   u64 checksum of the payload: version 1 FNV-1a over 8-byte words, version 2 sum8
//
// str = u32 length + bytes. Version 2 is written; version 1 is still read (load() builds the
// offsets and the dictionary that version 2 stores, so that opening a version 2 file does no
// work per term). load() checks the checksum and every table; a term's record is bounds-checked
// when it is read and its postings are decoded in full with bounds checks when a search first
// reaches them (see Impl::postingsLocked), so a damaged file is Corrupt, or at worst a term that
// reads as empty, never a crash.
namespace {

constexpr char kMagic[8] = {'K', 'V', 'L', 'F', 'T', 'S', 0, 0};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kVersion1 = 1;

uint64_t fnv1a(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  // Eight bytes at a time: the file can be hundreds of megabytes.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 1099511628211ull;
  }
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

// Eight independent multiply-rotate lanes: the multiplications overlap, so a file of hundreds
// of megabytes is checked at memory speed (the single chain of FNV-1a runs about four times
// slower). Each lane step is a bijection, so any change confined to one word always shows.
// Catches torn and flipped bytes; no defence against deliberate tampering and need not be.
uint64_t sum8(const char* p, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t lane[8];
  for (int l = 0; l < 8; ++l) lane[l] = 0x243F6A8885A308D3ull + static_cast<uint64_t>(l);
  auto step = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * kMul;
    return (h << 31) | (h >> 33);
  };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (int l = 0; l < 8; ++l) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      lane[l] = step(lane[l], w);
    }
  }
  for (int l = 0; i < n; ++l) {
    uint64_t w = 0;
    const size_t take = std::min<size_t>(8, n - i);
    std::memcpy(&w, p + i, take);
    lane[l] = step(lane[l], w);
    i += take;
  }
  uint64_t h = n;
  for (int l = 0; l < 8; ++l) h = step(h, lane[l]) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 32);
}

// Slots for a stored dictionary of n terms: at most two thirds full, so that a lookup probes two
// or three slots, while the table stays about 6 bytes a term.
uint32_t slotCount(uint32_t n) {
  return std::bit_ceil(n + n / 2 + 1);
}

struct Writer {
  std::string buf;
  template <class T>
  void pod(const T& v) {
    buf.append(reinterpret_cast<const char*>(&v), sizeof(T));
  }
  void bytes(const void* p, size_t n) {
    pod(static_cast<uint32_t>(n));
    buf.append(static_cast<const char*>(p), n);
  }
  void str(std::string_view s) { bytes(s.data(), s.size()); }
};

struct Reader {
  const char* p;
  const char* end;
  bool ok = true;
  template <class T>
  T pod() {
    T v{};
    if (static_cast<size_t>(end - p) < sizeof(T)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }
  std::string_view bytes() {
    uint32_t n = pod<uint32_t>();
    if (!ok || static_cast<size_t>(end - p) < n) {
      ok = false;
      return {};
    }
    std::string_view v(p, n);
    p += n;
    return v;
  }
};

Err ioErr(const std::string& what, const std::string& path) {
  return Err{Code::IoError, what + " '" + path + "': " + std::strerror(errno)};
}

std::expected<void, Err> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = plannedWrite(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ioErr("cannot write", path));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Version 1: one walk over the term records checks their layout, notes where each starts and
// enters each term in the dictionary while its text is still in cache.
std::expected<void, std::string> loadTermsV1(FrozenTerms& f, Reader& r, uint32_t nterms,
                                             uint64_t n_postings) {
  f.owned_at = std::make_unique_for_overwrite<uint64_t[]>(nterms);
  filter::io::adviseHugePages(f.owned_at.get(), size_t{nterms} * sizeof(uint64_t));
  const uint32_t nslots = slotCount(nterms);
  f.owned_slots = std::make_unique<uint32_t[]>(nslots);
  f.at = f.owned_at.get();
  f.slots = f.owned_slots.get();
  f.mask = nslots - 1;
  uint64_t postings = 0;
  for (uint32_t id = 0; r.ok && id < nterms; ++id) {
    f.owned_at[id] = static_cast<uint64_t>(r.p - f.base);
    const std::string_view text = r.bytes();
    const uint32_t count = r.pod<uint32_t>();
    const uint32_t live_df = r.pod<uint32_t>();
    r.pod<uint32_t>();  // last_doc
    std::string_view blocks = r.bytes();
    r.bytes();  // docs
    r.bytes();  // positions
    if (!r.ok || blocks.size() % sizeof(detail::BlockMeta) != 0)
      return std::unexpected("truncated terms");
    if (live_df > count) return std::unexpected("bad postings for a term");
    postings += count;
    uint32_t i = static_cast<uint32_t>(termHash(text)) & f.mask;
    for (; f.owned_slots[i] != 0; i = (i + 1) & f.mask) {
      const char* p = f.base + f.owned_at[f.owned_slots[i] - 1];
      const uint32_t len = FrozenTerms::u32(p);
      if (std::string_view(p, len) == text) return std::unexpected("duplicate term");
    }
    f.owned_slots[i] = id + 1;
  }
  if (!r.ok || r.p != r.end) return std::unexpected("bad layout");
  if (postings != n_postings) return std::unexpected("postings count mismatch");
  f.records_end = static_cast<uint64_t>(r.end - f.base);
  return {};
}

// Version 2: the record offsets and the dictionary are used where they lie in the mapping. The
// offsets are checked to rise within the records (one pass over 8 bytes a term); each record is
// checked when it is read (FrozenTerms).
std::expected<void, std::string> mapTermsV2(FrozenTerms& f, Reader& r, uint32_t nterms) {
  const uint32_t nslots = r.pod<uint32_t>();
  const uint64_t records_len = r.pod<uint64_t>();
  if (!r.ok || !std::has_single_bit(nslots) || nslots <= nterms)
    return std::unexpected("bad dictionary size");
  const uint64_t records_at = static_cast<uint64_t>(r.p - f.base);
  const uint64_t left = static_cast<uint64_t>(r.end - r.p);
  if (records_len > left) return std::unexpected("truncated terms");
  const uint64_t records_end = records_at + records_len;
  const uint64_t tables_at = (records_end + 7) / 8 * 8;
  const uint64_t payload_end = static_cast<uint64_t>(r.end - f.base);
  if (tables_at + uint64_t{nterms} * 8 + uint64_t{nslots} * 4 != payload_end)
    return std::unexpected("bad layout");
  f.records_end = records_end;
  f.at = reinterpret_cast<const uint64_t*>(f.base + tables_at);
  f.slots = reinterpret_cast<const uint32_t*>(f.base + tables_at + uint64_t{nterms} * 8);
  f.mask = nslots - 1;
  // A record takes at least its fixed fields (text, three counts, three lengths: 28 bytes).
  if (nterms > 0 && f.at[0] != records_at) return std::unexpected("bad term offsets");
  for (uint32_t id = 0; id < nterms; ++id) {
    const uint64_t next = id + 1 < nterms ? f.at[id + 1] : records_end;
    if (next < f.at[id] + 28 || next > records_end) return std::unexpected("bad term offsets");
  }
  return {};
}

}  // namespace

uint64_t FullTextIndex::fileChecksum(std::string_view payload) {
  return sum8(payload.data(), payload.size());
}

bool detail::validPostings(const detail::TermPostings& t, uint32_t doc_limit) {
  const size_t nb = t.nblocks();
  uint64_t total = 0;
  uint32_t prev_last = 0;
  for (size_t b = 0; b < nb; ++b) {
    const detail::BlockMeta& m = t.meta(b);
    const size_t dend = b + 1 < nb ? t.meta(b + 1).offset : t.docs.size();
    const size_t pend = b + 1 < nb ? t.meta(b + 1).pos_offset : t.pos.size();
    if (m.count == 0 || m.count > detail::kBlockSize || m.offset > dend || dend > t.docs.size() ||
        m.pos_offset > pend || pend > t.pos.size())
      return false;
    auto varint = [](const uint8_t*& p, const uint8_t* e, uint32_t& v) {
      v = 0;
      for (uint32_t shift = 0; shift < 35; shift += 7) {
        if (p == e) return false;
        uint8_t c = *p++;
        v |= static_cast<uint32_t>(c & 0x7F) << shift;
        if (c < 0x80) return true;
      }
      return false;
    };
    const uint8_t* p = t.docs.data() + m.offset;
    const uint8_t* e = t.docs.data() + dend;
    const uint8_t* q = t.pos.data() + m.pos_offset;
    const uint8_t* qe = t.pos.data() + pend;
    uint64_t d = b == 0 ? 0 : prev_last;
    uint32_t max_tf = 0;
    for (uint32_t i = 0; i < m.count; ++i) {
      uint32_t delta, tf, pd;
      if (!varint(p, e, delta) || !varint(p, e, tf) || tf == 0) return false;
      if ((b > 0 || i > 0) && delta == 0) return false;
      d += delta;
      if (d >= doc_limit) return false;
      max_tf = std::max(max_tf, tf);
      for (uint32_t j = 0; j < tf; ++j)
        if (!varint(q, qe, pd)) return false;
    }
    if (p != e || q != qe || d != m.last_doc || max_tf != m.max_tf) return false;
    prev_last = m.last_doc;
    total += m.count;
  }
  return total == t.count && t.live_df <= t.count &&
         (nb == 0 || t.last_doc == t.meta(nb - 1).last_doc);
}

const detail::TermPostings FullTextIndex::Impl::kNoPostings{};

const detail::TermPostings& FullTextIndex::Impl::thawLocked(uint32_t id) const {
  std::lock_guard g(thaw_mu);
  if (auto* p = thawed[id].load(std::memory_order_acquire)) return *p;
  const FrozenTerms::Record rec = frozen.record(id);
  if (!rec.ok) {
    thawed[id].store(const_cast<detail::TermPostings*>(&kNoPostings), std::memory_order_release);
    return kNoPostings;
  }
  detail::TermPostings t;
  t.count = rec.count;
  t.live_df = rec.live_df;
  t.last_doc = rec.last_doc;
  // Every block but the last is full; a last block that is not full becomes the open one.
  // Block lists are copied (the file places them at any byte offset); the bytes are borrowed.
  const auto nmeta = static_cast<uint32_t>(rec.blocks.size() / sizeof(detail::BlockMeta));
  bool sound = true;
  if (nmeta > 0) {
    detail::BlockMeta last;
    std::memcpy(&last, rec.blocks.data() + (nmeta - 1) * sizeof(last), sizeof(last));
    const uint32_t nclosed = last.count == detail::kBlockSize ? nmeta : nmeta - 1;
    t.closed.copyFrom(rec.blocks.data(), nclosed);
    if (nclosed < nmeta) t.open = last;
    for (uint32_t b = 0; b + 1 < nmeta; ++b)
      if (t.closed[b].count != detail::kBlockSize) sound = false;
  }
  t.docs.borrow(reinterpret_cast<const uint8_t*>(rec.docs.data()),
                static_cast<uint32_t>(rec.docs.size()));
  t.pos.borrow(reinterpret_cast<const uint8_t*>(rec.pos.data()),
               static_cast<uint32_t>(rec.pos.size()));
  if (!sound || !detail::validPostings(t, static_cast<uint32_t>(doc_len.size()))) {
    thawed[id].store(const_cast<detail::TermPostings*>(&kNoPostings), std::memory_order_release);
    return kNoPostings;
  }
  detail::TermPostings* p = &thawed_store.emplace_back(std::move(t));
  thawed[id].store(p, std::memory_order_release);
  return *p;
}

std::expected<void, Err> FullTextIndex::save(const std::string& path) const {
  return writeFile(path, image());
}

std::string FullTextIndex::image() const {
  Writer w;
  w.buf.append(kMagic, sizeof(kMagic));
  w.pod(kVersion);
  w.pod(uint32_t{0});
  const size_t payload_start = w.buf.size();
  {
    const Impl& s = *impl_;
    std::shared_lock lock(s.mu);
    const AnalyzerParams& ap = s.analyzer.params();
    w.str(ap.tokenizer);
    w.pod(static_cast<uint32_t>(ap.filters.size()));
    for (const auto& f : ap.filters) w.str(f);
    w.str(ap.extra_params_json);
    w.str(s.column);
    w.pod(s.n_docs);
    w.pod(s.total_length);
    w.pod(s.n_postings);
    w.pod(s.last_doc);
    w.bytes(s.doc_len.data(), s.doc_len.size() * sizeof(uint32_t));
    std::string bm(s.counted.getSizeInBytes(true), '\0');
    s.counted.write(bm.data(), true);
    w.str(bm);
    const auto nterms = static_cast<uint32_t>(s.termCount());
    const uint32_t nslots = slotCount(nterms);
    w.pod(nterms);
    w.pod(nslots);
    const size_t records_len_at = w.buf.size();
    w.pod(uint64_t{0});  // set below
    std::vector<uint64_t> at(nterms);
    for (uint32_t id = 0; id < nterms; ++id) {
      at[id] = w.buf.size();
      if (id < s.frozen.n && !s.thawed[id].load(std::memory_order_acquire) &&
          s.frozen.record(id).ok) {
        // Untouched since it was loaded: its record goes out as it came in.
        w.buf.append(s.frozen.bytes(id));
        continue;
      }
      const detail::TermPostings& t = s.postingsLocked(id);
      w.str(s.termText(id));
      w.pod(t.count);
      w.pod(t.live_df);
      w.pod(t.last_doc);
      // Closed blocks then the open one, as one list.
      w.pod(static_cast<uint32_t>(t.nblocks() * sizeof(detail::BlockMeta)));
      if (!t.closed.empty())
        w.buf.append(reinterpret_cast<const char*>(t.closed.data()),
                     t.closed.size() * sizeof(detail::BlockMeta));
      if (t.open.count) w.pod(t.open);
      w.bytes(t.docs.data(), t.docs.size());
      w.bytes(t.pos.data(), t.pos.size());
    }
    const uint64_t records_len = w.buf.size() - (records_len_at + 8);
    std::memcpy(w.buf.data() + records_len_at, &records_len, 8);
    w.buf.append((8 - w.buf.size() % 8) % 8, '\0');
    w.buf.append(reinterpret_cast<const char*>(at.data()), at.size() * sizeof(uint64_t));
    std::vector<uint32_t> slots(nslots, 0);
    for (uint32_t id = 0; id < nterms; ++id) {
      uint32_t i = static_cast<uint32_t>(termHash(s.termText(id))) & (nslots - 1);
      while (slots[i] != 0) i = (i + 1) & (nslots - 1);
      slots[i] = id + 1;
    }
    w.buf.append(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(uint32_t));
  }
  w.pod(sum8(w.buf.data() + payload_start, w.buf.size() - payload_start));
  return std::move(w.buf);
}

std::expected<void, Err> FullTextIndex::writeFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ioErr("cannot create", tmp));
  auto wr = writeAll(fd, bytes, tmp);
  if (wr && ::fsync(fd) != 0) wr = std::unexpected(ioErr("cannot sync", tmp));
  if (::close(fd) != 0 && wr) wr = std::unexpected(ioErr("cannot close", tmp));
  if (!wr) {
    ::unlink(tmp.c_str());
    return wr;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Err e = ioErr("cannot rename to", path);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // The rename is durable only once the folder entry is.
  std::string dir =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (dir.empty()) dir = path.find('/') == 0 ? "/" : ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    ::close(dfd);
    if (rc != 0) return std::unexpected(ioErr("cannot sync folder", dir));
  }
  return {};
}

std::expected<std::unique_ptr<FullTextIndex>, Err> FullTextIndex::load(const std::string& path) {
  // Mapped, not read: the postings stay in the (usually cached) file pages and the terms
  // borrow them, so opening allocates only the per-term pointers (and, for a version 1 file,
  // the dictionary).
  filter::io::MappedFile::Error merr;
  auto file = filter::io::MappedFile::open(path, &merr);
  if (!file) {
    if (merr.errno_value == ENOENT)
      return std::unexpected(Err{Code::NotFound, "no index file '" + path + "'"});
    return std::unexpected(Err{Code::IoError, merr.text});
  }
  const std::string_view data = file->bytes();
  auto corrupt = [&](const std::string& why) {
    return std::unexpected(Err{Code::Corrupt, "full-text index file '" + path + "': " + why});
  };
  const size_t header = sizeof(kMagic) + 8;
  if (data.size() < header + 8 || std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0)
    return corrupt("not an index file");
  uint32_t version;
  std::memcpy(&version, data.data() + sizeof(kMagic), 4);
  if (version != kVersion && version != kVersion1)
    return corrupt("unsupported version " + std::to_string(version));
  uint64_t sum;
  std::memcpy(&sum, data.data() + data.size() - 8, 8);
  const char* payload = data.data() + header;
  const size_t payload_len = data.size() - header - 8;
  if ((version == kVersion1 ? fnv1a(payload, payload_len) : sum8(payload, payload_len)) != sum)
    return corrupt("checksum mismatch");

  Reader r{payload, payload + payload_len};
  AnalyzerParams ap;
  ap.tokenizer = r.bytes();
  uint32_t nf = r.pod<uint32_t>();
  for (uint32_t i = 0; r.ok && i < nf; ++i) ap.filters.emplace_back(r.bytes());
  ap.extra_params_json = r.bytes();
  std::string column(r.bytes());
  if (!r.ok) return corrupt("truncated header");
  auto created = create(ap, std::move(column));
  if (!created) return corrupt(created.error().message);
  std::unique_ptr<FullTextIndex> idx = std::move(*created);
  Impl& s = *idx->impl_;
  std::unique_lock lock(s.mu);
  s.n_docs = r.pod<uint64_t>();
  s.total_length = r.pod<uint64_t>();
  s.n_postings = r.pod<uint64_t>();
  s.last_doc = r.pod<int64_t>();
  std::string_view dl = r.bytes();
  if (!r.ok || dl.size() % 4 != 0) return corrupt("bad document lengths");
  filter::io::reserveHuge(s.doc_len, dl.size() / 4);
  s.doc_len.resize(dl.size() / 4);
  if (!dl.empty()) std::memcpy(s.doc_len.data(), dl.data(), dl.size());
  std::string_view bm = r.bytes();
  if (!r.ok) return corrupt("bad document bitmap");
  try {
    s.counted = roaring::Roaring::readSafe(bm.data(), bm.size());
  } catch (...) {
    return corrupt("bad document bitmap");
  }
  if (s.counted.cardinality() != s.n_docs) return corrupt("document count mismatch");
  const uint32_t nterms = r.pod<uint32_t>();
  // Each term takes at least its fixed fields, so a count beyond that is damage, not a reason to
  // reserve gigabytes.
  if (!r.ok || nterms > static_cast<size_t>(r.end - r.p) / 28) return corrupt("bad term count");
  s.frozen.base = data.data();
  auto loaded = version == kVersion1 ? loadTermsV1(s.frozen, r, nterms, s.n_postings)
                                     : mapTermsV2(s.frozen, r, nterms);
  if (!loaded) return corrupt(loaded.error());
  s.frozen.n = nterms;
  s.thawed = std::make_unique<std::atomic<detail::TermPostings*>[]>(nterms);
  s.file = std::move(file);
  lock.unlock();
  return idx;
}

}  // namespace zvec::fts
