// The operation log: opening, appending, reading, truncation and bases.
#include "cluster/oplog.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "api/jsonutil.h"
#include "fsx.h"

namespace kvl::cluster::oplog {
namespace json = api::jsonutil;

namespace {

// Opening reads segments in pieces of this size, so a large segment costs no more memory.
constexpr size_t kScanChunk = size_t{1} << 20;

// The value of a run of decimal digits; nothing when it is empty, holds anything else, or
// overflows.
std::optional<uint64_t> digitsValue(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The sequence a record line starts with ("{\"seq\":N,"), read without decoding the line;
// nothing when the line does not start that way.
std::optional<uint64_t> leadingSeq(std::string_view line) {
  constexpr std::string_view kPre = R"({"seq":)";
  if (!line.starts_with(kPre)) return std::nullopt;
  const size_t end = line.find_first_not_of("0123456789", kPre.size());
  if (end == std::string_view::npos || (line[end] != ',' && line[end] != '}')) return std::nullopt;
  return digitsValue(line.substr(kPre.size(), end - kPre.size()));
}

// Whether the record `seq`, next in its segment, is due a mark: the segment's first record,
// then one every kMarkStride.
bool markDue(const std::vector<Mark>& marks, uint64_t seq) {
  return marks.empty() || seq >= marks.back().seq + kMarkStride;
}

// Splits `text` at newlines, calling `fn` for each non-empty line; stops when fn says so.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty() && !fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Closes a file opened for reading when it goes.
struct ReadHandle {
  explicit ReadHandle(fsx::Handle handle) : h(handle) {}
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle() { fsx::closeHandle(h); }

  fsx::Handle h;
};

void appendLine(std::pmr::string& out, const oprecord::Record& r) {
  r.encodeTo(out);
  out.push_back('\n');
}

}  // namespace

std::string_view errName(Err e) {
  switch (e) {
    case Err::OutOfMemory:
      return "OutOfMemory";
    case Err::OpenFailed:
      return "OpenFailed";
    case Err::NoSpace:
      return "NoSpace";
    case Err::WriteFailed:
      return "WriteFailed";
  }
  return "Unknown";
}

// ---- opening --------------------------------------------------------------------------------

Oplog::Oplog(std::string dir, const Options& opts) : dir_(std::move(dir)), opts_(opts) {}

Oplog::~Oplog() {
  if (fd_ >= 0) fsx::closeHandle(fd_);
}

std::string Oplog::segFullPath(uint64_t start) const {
  if (start == 1) return dir_ + "/oplog.ndjson";
  return fmt::format("{}/oplog.{}.ndjson", dir_, start);
}

std::string Oplog::basePath() const {
  return dir_ + "/snapshot.meta";
}

std::optional<uint64_t> Oplog::parseSegName(std::string_view name) {
  if (name == "oplog.ndjson") return 1;
  constexpr std::string_view pre = "oplog.", suf = ".ndjson";
  if (name.size() <= pre.size() + suf.size() || !name.starts_with(pre) || !name.ends_with(suf))
    return std::nullopt;
  return digitsValue(name.substr(pre.size(), name.size() - pre.size() - suf.size()));
}

std::expected<std::unique_ptr<Oplog>, Err> Oplog::openWith(std::string_view dir,
                                                           const Options& opts,
                                                           const OpenVisitor& visitor) {
  try {
    ignoreResult(fsx::makeDir(dir), "an existing directory is fine; opening reports the rest");
    // Nothing else sees the log before it is returned, so its fields are set without the lock.
    std::unique_ptr<Oplog> log(new Oplog(std::string(dir), opts));
    if (auto names = fsx::listDir(dir)) {
      for (const std::string& n : *names)
        if (auto start = parseSegName(n))
          log->segments_.push_back({.start_seq = *start, .path = log->segFullPath(*start)});
    }
    std::stable_sort(log->segments_.begin(), log->segments_.end(),
                     [](const Segment& a, const Segment& b) { return a.start_seq < b.start_seq; });
    if (log->segments_.empty())
      log->segments_.push_back({.start_seq = 1, .path = log->segFullPath(1)});
    // The base comes first: the pass below notes terms only above it.
    log->loadBase();

    // One pass over every segment: marks, terms, and the visitor's records. The log continues
    // after the last line of its last segment that decodes.
    ScanResult last{};
    for (Segment& seg : log->segments_) last = log->scanSegment(seg, visitor);
    const Segment& active = log->segments_.back();
    log->next_seq_ = last.last_seq != 0 ? last.last_seq + 1 : active.start_seq;

    auto fd = fsx::openAppend(active.path);
    if (!fd) return std::unexpected(Err::OpenFailed);
    log->fd_ = *fd;
    const uint64_t size = fsx::handleSize(log->fd_).value_or(last.valid);
    if (last.read && last.valid < size) {
      // A torn tail: bytes after the last newline, left by a crash in mid-write.
      ignoreResult(fsx::ftruncateHandle(log->fd_, last.valid), "a torn tail that stays is skipped");
      ignoreResult(fsx::fsyncHandle(log->fd_), "the cut is redone at the next opening");
      log->active_bytes_ = last.valid;
    } else {
      log->active_bytes_ = size;
    }
    ignoreResult(fsx::fsyncParentDir(active.path), "a new empty segment is recreated at opening");
    if (log->base_index_ >= log->next_seq_) {
      log->next_seq_ = log->base_index_ + 1;
      log->term_ranges_.clear();
    }
    log->publishEndLocked();
    return log;
  } catch (const std::bad_alloc&) {
    // Opening runs at start-up, outside any request; the caller reports the error.
    return std::unexpected(Err::OutOfMemory);
  }
}

Oplog::ScanResult Oplog::scanSegment(Segment& seg, const OpenVisitor& visitor) {
  ScanResult out;
  auto fd = fsx::openRead(seg.path);
  if (!fd) {
    // Missing (a segment list raced with a deletion) or unreadable: readers try it whole.
    seg.indexed = fd.error() == fsx::Err::NotFound;
    return out;
  }
  files_opened_.fetch_add(1, std::memory_order_relaxed);
  const ReadHandle closer(*fd);
  std::string buf;      // the unread rest of the previous piece, then the next piece
  uint64_t buf_at = 0;  // the file offset of buf[0]
  std::vector<oprecord::Record> batch;
  for (;;) {
    const size_t keep = buf.size();
    buf.resize(keep + kScanChunk);
    const auto got = fsx::readSome(*fd, std::span<char>(buf.data() + keep, kScanChunk));
    if (!got) {
      seg.indexed = false;
      seg.marks.clear();
      return out;
    }
    buf.resize(keep + *got);
    bytes_read_.fetch_add(*got, std::memory_order_relaxed);
    if (*got == 0) break;
    const size_t nl = buf.rfind('\n');
    if (nl == std::string::npos) continue;  // a line longer than the piece: read on
    const std::string_view whole(buf.data(), nl + 1);
    std::pmr::monotonic_buffer_resource mr;
    batch.clear();
    forEachLine(whole, [&](std::string_view line) {
      auto r = oprecord::Record::decode(mr, line);
      if (!r) return true;
      if (markDue(seg.marks, r->seq))
        seg.marks.push_back({r->seq, buf_at + static_cast<uint64_t>(line.data() - whole.data())});
      if (r->seq > base_index_) noteTermLocked(r->seq, r->term);
      out.last_seq = r->seq;
      if (visitor) batch.push_back(*r);
      return true;
    });
    if (visitor && !batch.empty()) visitor(base_index_, batch);
    out.valid = buf_at + whole.size();
    buf.erase(0, whole.size());
    buf_at += whole.size();
  }
  seg.bytes = out.valid;
  out.read = true;
  return out;
}

void Oplog::loadBase() {
  const auto text = fsx::readWhole(basePath());
  if (!text) return;
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, *text);
  if (!v || v->kind() != json::Kind::Object) return;
  auto u = [&](std::string_view key) -> uint64_t {
    const auto m = json::get(*v, key);
    const auto i = m ? json::asI64(*m) : std::nullopt;
    return i && *i > 0 ? static_cast<uint64_t>(*i) : 0;
  };
  base_index_ = u("base_index");
  base_term_ = u("base_term");
}

void Oplog::saveBaseLocked() {
  const std::string text =
      fmt::format("{{\"base_index\":{},\"base_term\":{}}}", base_index_, base_term_);
  // writeWholeAtomic syncs the file and the directory after the rename.
  ignoreResult(fsx::writeWholeAtomic(basePath(), text), "the base is rewritten at the next change");
}

// ---- appending ------------------------------------------------------------------------------

fsx::Status Oplog::openActiveLocked() {
  if (segments_.empty()) return std::unexpected(fsx::Err::NotFound);
  auto fd = fsx::openAppend(segments_.back().path);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
  active_bytes_ = fsx::handleSize(fd_).value_or(0);
  return {};
}

void Oplog::closeActiveLocked() {
  if (fd_ >= 0) fsx::closeHandle(fd_);
  fd_ = -1;
}

std::expected<void, Err> Oplog::writeSyncedLocked(std::string_view bytes) {
  // A full disk is told apart from other failures all the way to the answer, so that the
  // operator frees space instead of hunting for a bug.
  auto failed = [&](fsx::Err why, std::string_view step) -> std::unexpected<Err> {
    fmt::print(stderr, "error: op-log append to {} failed ({}): {}\n", dir_, step,
               fsx::errText(why));
    return std::unexpected(why == fsx::Err::NoSpace ? Err::NoSpace : Err::WriteFailed);
  };
  if (fd_ < 0) {
    if (auto opened = openActiveLocked(); !opened) return failed(opened.error(), "reopen");
  }
  const uint64_t good = active_bytes_;
  auto done = fsx::writeAll(fd_, bytes);
  const char* step = "write";
  if (done) {
    done = fsx::fsyncHandle(fd_);
    step = "sync";
  }
  if (done) {
    active_bytes_ += bytes.size();
    return {};
  }
  // Nothing of a failed append may stay: a later append would otherwise continue a half line
  // or leave unsynced bytes that a reader takes for records.
  ignoreResult(fsx::ftruncateHandle(fd_, good), "the next opening cuts a torn tail");
  ignoreResult(fsx::fsyncHandle(fd_), "the cut is redone at the next failure or opening");
  return failed(done.error(), step);
}

std::expected<void, Err> Oplog::trialWrite() {
  // A page: the smallest amount a file system hands out, so a disk that cannot hold it is
  // full for any record.
  static const std::string kPage(4096, '\n');
  const std::string path = dir_ + "/append.trial";
  const auto wrote = fsx::writeWhole(path, kPage);
  ignoreResult(fsx::deletePath(path), "a leftover trial file is overwritten by the next trial");
  if (!wrote)
    return std::unexpected(wrote.error() == fsx::Err::NoSpace ? Err::NoSpace : Err::WriteFailed);
  return {};
}

std::expected<uint64_t, Err> Oplog::append(const oprecord::Record& rec) {
  return appendMany(std::span(&rec, 1));
}

std::expected<uint64_t, Err> Oplog::appendMany(std::span<const oprecord::Record> recs) {
  if (recs.empty()) return 0;
  try {
    std::lock_guard lock(mu_);
    std::pmr::string buf(std::pmr::new_delete_resource());
    std::vector<size_t> ends;
    ends.reserve(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      oprecord::Record r = recs[i];
      r.seq = next_seq_ + i;
      appendLine(buf, r);
      ends.push_back(buf.size());
    }
    if (auto written = writeSyncedLocked(buf); !written) return std::unexpected(written.error());
    const uint64_t at = active_bytes_ - buf.size();
    size_t begin = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
      const uint64_t seq = next_seq_ + i;
      noteMarkLocked(seq, at + begin);
      noteTermLocked(seq, recs[i].term);
      noteTailLocked(seq, std::string_view(buf).substr(begin, ends[i] - begin - 1));
      begin = ends[i];
    }
    next_seq_ += recs.size();
    maybeRollLocked();
    publishEndLocked();
    cond_.notify_all();
    return next_seq_ - 1;
  } catch (const std::bad_alloc&) {
    // Appends come through the engine's op sink, which takes a failure as a value; nothing was
    // written and next_seq_ has not moved.
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<void, Err> Oplog::appendExactMany(std::span<const oprecord::Record> recs) {
  try {
    std::lock_guard lock(mu_);
    std::pmr::string buf(std::pmr::new_delete_resource());
    std::vector<std::pair<const oprecord::Record*, size_t>> kept;
    for (const oprecord::Record& r : recs) {
      if (r.seq < next_seq_) continue;
      appendLine(buf, r);
      kept.emplace_back(&r, buf.size());
    }
    if (kept.empty()) return {};
    if (auto written = writeSyncedLocked(buf); !written) return std::unexpected(written.error());
    const uint64_t at = active_bytes_ - buf.size();
    size_t begin = 0;
    for (const auto& [r, end] : kept) {
      noteMarkLocked(r->seq, at + begin);
      noteTermLocked(r->seq, r->term);
      noteTailLocked(r->seq, std::string_view(buf).substr(begin, end - begin - 1));
      begin = end;
    }
    next_seq_ = kept.back().first->seq + 1;
    maybeRollLocked();
    publishEndLocked();
    cond_.notify_all();
    return {};
  } catch (const std::bad_alloc&) {
    // The raft and replication receivers take a failure as a value and refuse the batch, which the
    // sender resends; nothing was written.
    return std::unexpected(Err::OutOfMemory);
  }
}

void Oplog::noteTermLocked(uint64_t seq, uint64_t term) {
  if (!term_ranges_.empty() && term_ranges_.back().term == term && term_ranges_.back().start <= seq)
    return;
  try {
    term_ranges_.push_back({seq, term});
  } catch (const std::bad_alloc&) {
    // termAt then answers from the previous range; raft re-reads records when it matters.
  }
}

void Oplog::noteMarkLocked(uint64_t seq, uint64_t offset) {
  if (segments_.empty()) return;
  std::vector<Mark>& marks = segments_.back().marks;
  if (!markDue(marks, seq)) return;
  try {
    marks.push_back({seq, offset});
  } catch (const std::bad_alloc&) {
    // A missing mark only makes reads start at an earlier one.
  }
}

void Oplog::noteTailLocked(uint64_t seq, std::string_view line) {
  const size_t slot = seq % kTailSlots;
  tail_[slot].clear();
  tail_set_[slot] = false;
  try {
    tail_[slot].assign(line);
    tail_set_[slot] = true;
  } catch (const std::bad_alloc&) {
    if (tail_lo_ != 0 && tail_lo_ <= seq) tail_lo_ = seq + 1;
    return;
  }
  if (tail_lo_ == 0 || tail_lo_ > seq) tail_lo_ = seq;
  if (seq >= kTailSlots && tail_lo_ < seq - (kTailSlots - 1)) tail_lo_ = seq - (kTailSlots - 1);
}

void Oplog::dropTailFromLocked(uint64_t from) {
  if (tail_lo_ != 0) {
    for (uint64_t s = std::max(tail_lo_, from); s < next_seq_; ++s) {
      tail_[s % kTailSlots].clear();
      tail_set_[s % kTailSlots] = false;
    }
  }
  if (tail_lo_ >= from) tail_lo_ = 0;
}

void Oplog::clearTailLocked() {
  for (size_t i = 0; i < kTailSlots; ++i) {
    tail_[i].clear();
    tail_set_[i] = false;
  }
  tail_lo_ = 0;
}

void Oplog::maybeRollLocked() {
  if (active_bytes_ < opts_.segment_max_bytes) return;
  std::string path;
  try {
    path = segFullPath(next_seq_);
  } catch (const std::bad_alloc&) {
    // Not rolling now is harmless: the roll is tried again after the next append.
    return;
  }
  auto fd = fsx::openAppend(path);
  if (!fd) return;  // the roll is tried again after the next append
  try {
    segments_.back().bytes = active_bytes_;
    segments_.push_back({.start_seq = next_seq_, .path = std::move(path)});
  } catch (const std::bad_alloc&) {
    // The new segment's name cannot be recorded: drop it, and the roll is tried again later.
    fsx::closeHandle(*fd);
    return;
  }
  ignoreResult(fsx::fsyncParentDir(segments_.back().path),
               "an unsynced new segment loses only its name, which opening recreates");
  closeActiveLocked();
  fd_ = *fd;
  active_bytes_ = 0;
  applyRetentionLocked();
}

void Oplog::deleteSegmentFrontLocked() {
  ignoreResult(fsx::deletePath(segments_.front().path), "a stale segment is skipped by readers");
  segments_.erase(segments_.begin());
}

void Oplog::applyRetentionLocked() {
  if (opts_.retain_segments == 0) return;
  // Only segments whose every record is at or below the base may go: the rest is still the
  // only copy of records that nothing outside the log holds.
  while (segments_.size() > opts_.retain_segments && segments_.size() >= 2 &&
         segments_[1].start_seq - 1 <= base_index_)
    deleteSegmentFrontLocked();
}

// ---- reading --------------------------------------------------------------------------------

uint64_t Oplog::lastSeq() {
  std::lock_guard lock(mu_);
  return next_seq_ - 1;
}

uint64_t Oplog::earliestSeq() {
  std::lock_guard lock(mu_);
  return segments_.empty() ? 1 : segments_.front().start_seq;
}

size_t Oplog::segmentCount() {
  std::lock_guard lock(mu_);
  return segments_.size();
}

uint64_t Oplog::baseIndex() {
  std::lock_guard lock(mu_);
  return base_index_;
}

ReadStats Oplog::readStats() const {
  return {.files_opened = files_opened_.load(std::memory_order_relaxed),
          .bytes_read = bytes_read_.load(std::memory_order_relaxed)};
}

std::vector<Oplog::Range> Oplog::rangesLocked(uint64_t from, size_t max) const {
  std::vector<Range> out;
  // The first sequence not wanted.
  const uint64_t stop = from > UINT64_MAX - max ? UINT64_MAX : from + max;
  size_t i = 0;
  for (size_t k = 0; k < segments_.size(); ++k)
    if (segments_[k].start_seq <= from) i = k;
  for (bool first = true; i < segments_.size(); ++i, first = false) {
    const Segment& seg = segments_[i];
    if (!first && seg.start_seq >= stop) break;
    Range r{.path = seg.path};
    if (!seg.indexed) {
      r.to_eof = true;
      out.push_back(std::move(r));
      continue;
    }
    r.end = i + 1 == segments_.size() ? active_bytes_ : seg.bytes;
    const auto by_seq = [](const Mark& m, uint64_t s) { return m.seq < s; };
    if (first) {
      // The last mark at or before `from`: the line it points at starts the read.
      auto at = std::lower_bound(seg.marks.begin(), seg.marks.end(), from + 1, by_seq);
      if (at != seg.marks.begin()) r.begin = std::prev(at)->offset;
    }
    // The first mark at or past `stop` ends it, and the segments after it are not needed.
    auto past = std::lower_bound(seg.marks.begin(), seg.marks.end(), stop, by_seq);
    const bool last_needed = past != seg.marks.end();
    if (last_needed) r.end = std::min(r.end, past->offset);
    if (r.begin < r.end) out.push_back(std::move(r));
    if (last_needed) break;
  }
  return out;
}

std::string_view Oplog::readRange(std::pmr::memory_resource& arena, const Range& r) {
  auto fd = fsx::openRead(r.path);
  if (!fd) return {};  // deleted meanwhile, or unreadable
  const ReadHandle closer(*fd);
  files_opened_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t end = r.to_eof ? fsx::handleSize(*fd).value_or(0) : r.end;
  if (end <= r.begin) return {};
  const size_t want = static_cast<size_t>(end - r.begin);
  char* buf = static_cast<char*>(arena.allocate(want, 1));
  const auto got = fsx::readAt(*fd, r.begin, std::span<char>(buf, want));
  if (!got) return {};
  bytes_read_.fetch_add(*got, std::memory_order_relaxed);
  return {buf, *got};
}

std::expected<std::vector<oprecord::Record>, Err> Oplog::readFrom(std::pmr::memory_resource& arena,
                                                                  uint64_t from, size_t max) {
  try {
    std::vector<oprecord::Record> out;
    if (max == 0) return out;
    std::vector<Range> ranges;
    {
      std::unique_lock lock(mu_);
      const uint64_t first = segments_.empty() ? 1 : segments_.front().start_seq;
      from = std::max(from, first);
      // Past the end: nothing to read (the heartbeat of a follower that holds everything).
      if (from >= next_seq_ || segments_.empty()) return out;
      if (tail_lo_ != 0 && from >= tail_lo_) {
        const uint64_t n = std::min<uint64_t>(next_seq_ - from, max);
        std::vector<std::string_view> lines;
        lines.reserve(n);
        bool complete = true;
        for (uint64_t s = from; s < from + n; ++s) {
          const size_t slot = s % kTailSlots;
          if (!tail_set_[slot]) {
            complete = false;
            break;
          }
          lines.push_back(json::copyText(arena, tail_[slot]));
        }
        if (complete) {
          lock.unlock();
          for (std::string_view line : lines)
            if (auto r = oprecord::Record::decode(arena, line)) out.push_back(*r);
          return out;
        }
      }
      ranges = rangesLocked(from, max);
    }
    uint64_t last = 0;  // the last sequence taken: a file rewritten meanwhile may repeat lines
    for (const Range& range : ranges) {
      forEachLine(readRange(arena, range), [&](std::string_view line) {
        // Lines before `from` (since the mark) are passed over without decoding them.
        if (const auto seq = leadingSeq(line); seq && (*seq < from || *seq <= last)) return true;
        if (auto r = oprecord::Record::decode(arena, line); r && r->seq >= from && r->seq > last) {
          out.push_back(*r);
          last = r->seq;
        }
        return out.size() < max;
      });
      if (out.size() >= max) break;
    }
    return out;
  } catch (const std::bad_alloc&) {
    // The readers (raft senders, the apply thread, raft receivers) take a failure as a value and
    // try again later.
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::string_view, Err> Oplog::readLinesFrom(std::pmr::memory_resource& arena,
                                                          uint64_t from, size_t max) {
  auto recs = readFrom(arena, from, max);
  if (!recs) return std::unexpected(recs.error());
  try {
    std::pmr::string text(&arena);
    for (const oprecord::Record& r : *recs) appendLine(text, r);
    return json::copyText(arena, text);
  } catch (const std::bad_alloc&) {
    // The reader is the replication sender thread, which takes a failure as a value and tries
    // again.
    return std::unexpected(Err::OutOfMemory);
  }
}

void Oplog::waitForSeqBeyond(uint64_t seq, uint32_t timeout_ms) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (next_seq_ - 1 <= seq) {
    if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) return;
  }
}

void Oplog::publishEndLocked() {
  const uint64_t term = next_seq_ - 1 == base_index_ ? base_term_
                        : term_ranges_.empty()       ? 0
                                                     : term_ranges_.back().term;
  last_term_.store(term, std::memory_order_release);
}

uint64_t Oplog::lastTerm() const {
  return last_term_.load(std::memory_order_acquire);
}

uint64_t Oplog::lastTermFrom() {
  std::lock_guard lock(mu_);
  if (next_seq_ - 1 == base_index_) return base_index_;
  if (term_ranges_.empty()) return 0;
  const uint64_t term = term_ranges_.back().term;
  size_t k = term_ranges_.size() - 1;
  while (k > 0 && term_ranges_[k - 1].term == term) --k;
  if (k == 0 && base_index_ != 0 && base_term_ == term) return base_index_;
  return term_ranges_[k].start;
}

uint64_t Oplog::firstAbove(uint64_t term) {
  std::lock_guard lock(mu_);
  if (base_index_ != 0 && base_term_ > term) return base_index_;
  const auto it = std::ranges::find_if(
      term_ranges_, [&](const TermRange& r) { return r.term > term && r.start < next_seq_; });
  return it == term_ranges_.end() ? 0 : it->start;
}

std::optional<uint64_t> Oplog::termAt(uint64_t index) {
  if (index == 0) return 0;
  std::lock_guard lock(mu_);
  if (base_index_ != 0) {
    if (index == base_index_) return base_term_;
    if (index < base_index_) return std::nullopt;
  }
  if (index >= next_seq_) return std::nullopt;
  if (!segments_.empty() && index < segments_.front().start_seq) return std::nullopt;
  auto it = std::upper_bound(term_ranges_.begin(), term_ranges_.end(), index,
                             [](uint64_t v, const TermRange& r) { return v < r.start; });
  if (it == term_ranges_.begin()) return std::nullopt;
  return std::prev(it)->term;
}

// ---- truncation, compaction, bases ----------------------------------------------------------

bool Oplog::truncateFrom(uint64_t from) {
  try {
    std::lock_guard lock(mu_);
    if (from >= next_seq_) return true;
    auto failed = [&](std::string_view step, fsx::Err why) {
      fmt::print(stderr, "error: op-log truncation of {} from {} failed ({}): {}\n", dir_, from,
                 step, fsx::errText(why));
      return false;
    };
    // Segments [0, keep) stay; the last of them is cut at `from`.
    size_t keep = segments_.size();
    while (keep > 0 && segments_[keep - 1].start_seq >= from) --keep;
    // Everything that can fail without harm happens before the log changes: a segment that
    // cannot be read must not pass for an empty one, or the records before the cut would go
    // with it. Only a segment that is truly gone is taken as empty.
    std::string tmp;
    std::vector<Mark> kept_marks;  // the kept segment's marks once it is rewritten
    uint64_t file_end = keep > 0 ? segments_[keep - 1].start_seq : 1;
    if (keep > 0) {
      const std::string& path = segments_[keep - 1].path;
      auto bytes = fsx::readWhole(path);
      if (!bytes && bytes.error() != fsx::Err::NotFound) return failed("read", bytes.error());
      std::pmr::string kept(std::pmr::new_delete_resource());
      std::pmr::monotonic_buffer_resource mr;
      forEachLine(bytes ? std::string_view(*bytes) : std::string_view(),
                  [&](std::string_view line) {
                    auto r = oprecord::Record::decode(mr, line);
                    if (!r) return true;
                    file_end = std::max(file_end, r->seq + 1);
                    if (r->seq < from) {
                      if (markDue(kept_marks, r->seq)) kept_marks.push_back({r->seq, kept.size()});
                      kept.append(line);
                      kept.push_back('\n');
                    }
                    return true;
                  });
      tmp = path + ".trunc";
      if (auto w = fsx::writeWhole(tmp, kept); !w) {
        ignoreResult(fsx::deletePath(tmp), "a stale cut file is overwritten by the next cut");
        return failed("write", w.error());
      }
    }
    dropTailFromLocked(from);
    closeActiveLocked();
    // Later segments go first: a crash before the rename below leaves an older log that still
    // ends where its last file ends, never one with a hole in the middle.
    while (segments_.size() > keep) {
      ignoreResult(fsx::deletePath(segments_.back().path), "readers skip a stale segment");
      segments_.pop_back();
    }
    if (keep > 0) {
      const std::string& path = segments_.back().path;
      if (auto moved = fsx::renamePath(tmp, path); !moved) {
        // The later segments are gone but this one is whole: the log now ends where it ends,
        // and a later cut (or the leader's retry) finishes the job.
        next_seq_ = std::min(next_seq_, file_end);
        while (!term_ranges_.empty() && term_ranges_.back().start >= next_seq_)
          term_ranges_.pop_back();
        ignoreResult(openActiveLocked(), "appends retry the open and are refused meanwhile");
        publishEndLocked();
        cond_.notify_all();
        return failed("rename", moved.error());
      }
      ignoreResult(fsx::fsyncParentDir(path), "the rename is redone by a later truncation");
      segments_.back().marks = std::move(kept_marks);
      segments_.back().indexed = true;
    } else {
      const std::string path = segFullPath(1);
      ignoreResult(fsx::deletePath(path), "a missing file is what we want");
      segments_.push_back({.start_seq = 1, .path = path});
    }
    if (!openActiveLocked()) return false;  // appends retry the open and are refused meanwhile
    ignoreResult(fsx::fsyncParentDir(segments_.back().path), "recreated at opening");
    next_seq_ = from;
    while (!term_ranges_.empty() && term_ranges_.back().start >= from) term_ranges_.pop_back();
    publishEndLocked();
    cond_.notify_all();
    return true;
  } catch (const std::bad_alloc&) {
    // Raft's receiver refuses the append when the cut fails, and the leader retries it.
    return false;
  }
}

// The base moves and the segments behind it go under one hold of the lock, so that no reader
// (a peer's catch-up, the console) sees the new base beside segments it already left behind.
void Oplog::compactTo(uint64_t index, uint64_t term) {
  std::lock_guard lock(mu_);
  if (index <= base_index_ || index + 1 >= next_seq_) return;
  base_index_ = index;
  base_term_ = term;
  saveBaseLocked();
  while (segments_.size() >= 2 && segments_[1].start_seq <= index) deleteSegmentFrontLocked();
}

bool Oplog::installBase(uint64_t index, uint64_t term) {
  try {
    std::lock_guard lock(mu_);
    clearTailLocked();
    closeActiveLocked();
    while (!segments_.empty()) deleteSegmentFrontLocked();
    const std::string path = segFullPath(index + 1);
    ignoreResult(fsx::deletePath(path), "a missing file is what we want");
    segments_.push_back({.start_seq = index + 1, .path = path});
    base_index_ = index;
    base_term_ = term;
    next_seq_ = index + 1;
    term_ranges_.clear();
    saveBaseLocked();
    publishEndLocked();
    cond_.notify_all();
    if (!openActiveLocked()) return false;  // appends retry the open and are refused meanwhile
    ignoreResult(fsx::fsyncParentDir(path), "recreated at opening");
    return true;
  } catch (const std::bad_alloc&) {
    // Raft refuses a snapshot it cannot install, and the leader retries it.
    return false;
  }
}

}  // namespace kvl::cluster::oplog
