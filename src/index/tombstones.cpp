// The remembered deletions of an index: in memory for lookups, in an append-only file so that
// they outlive a crash or a restart.
#include "index/tombstones.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory_resource>

#include "api/jsonutil.h"

namespace kvl::index::tombstones {

namespace json = api::jsonutil;

namespace {

// Lines parsed between two releases of the scratch arena when a file is read.
constexpr size_t kLinesPerArena = 4096;

void appendLine(std::pmr::string& out, std::string_view id, int64_t version, int64_t ms) {
  out.append(R"({"id":)");
  json::writeTo(out, json::str(id));
  fmt::format_to(std::back_inserter(out), R"(,"version":{},"ms":{}}})", version, ms);
  out.push_back('\n');
}

}  // namespace

size_t Store::Hash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

std::expected<Store, fsx::Err> Store::open(std::string path, int64_t now_ms, int64_t window_ms) {
  Store s;
  s.path_ = std::move(path);
  auto text = fsx::readWhole(s.path_);
  if (!text) {
    if (text.error() == fsx::Err::NotFound) return s;
    return std::unexpected(text.error());
  }
  std::string_view rest = *text;
  size_t read = 0;  // lines read, torn and unreadable ones included
  std::pmr::monotonic_buffer_resource scratch;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    ++read;
    // A line without its line feed was cut short by a crash: its deletion was never made.
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (read % kLinesPerArena == 0) scratch.release();
    const auto v = json::parse(scratch, line);
    if (!v || !v->isObject()) continue;
    const auto id = json::getStr(*v, "id");
    const auto version = json::get(*v, "version").and_then(json::asI64);
    const auto ms = json::get(*v, "ms").and_then(json::asI64);
    if (!id || !version || !ms || *version < 1) continue;
    const Tomb t{.version = *version, .ms = *ms};
    if (alive(t, now_ms, window_ms)) {
      s.map_.insert_or_assign(std::string(*id), t);
    } else {
      s.map_.erase(*id);  // an expired later deletion outdates an earlier one all the same
    }
  }
  s.lines_ = read;
  s.torn_ = !rest.empty();
  if (read != s.map_.size()) {
    // Without the rewrite the file keeps lines that cost only room, unless the last is torn,
    // which the next append must not run into.
    auto w = s.rewrite();
    if (!w && s.torn_) w = s.cutTorn(text->size() - rest.size());
    if (!w) return std::unexpected(w.error());
  }
  s.sweep_at_ = std::max(kMinSweep, 2 * s.map_.size());
  return s;
}

std::expected<void, fsx::Err> Store::cutTorn(uint64_t whole) {
  auto fd = fsx::openAppend(path_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
  auto cut = fsx::ftruncateHandle(*fd_, whole);
  if (cut) cut = fsx::fsyncHandle(*fd_);
  if (!cut) {
    closeFile();
    return cut;
  }
  torn_ = false;
  return {};
}

Store::Store(Store&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, std::nullopt)),
      map_(std::move(o.map_)),
      lines_(o.lines_),
      sweep_at_(o.sweep_at_),
      torn_(o.torn_),
      unsynced_(std::exchange(o.unsynced_, false)) {}

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    closeFile();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, std::nullopt);
    map_ = std::move(o.map_);
    lines_ = o.lines_;
    sweep_at_ = o.sweep_at_;
    torn_ = o.torn_;
    unsynced_ = std::exchange(o.unsynced_, false);
  }
  return *this;
}

Store::~Store() {
  closeFile();
}

void Store::closeFile() {
  if (!fd_) return;
  // A closed handle can no longer be synced: its lines go to the disk now (a rewrite that
  // follows replaces them with a synced file anyway).
  if (unsynced_) kvl::ignoreResult(fsx::fsyncHandle(*fd_), "the file is rewritten or let go");
  unsynced_ = false;
  fsx::closeHandle(*std::exchange(fd_, std::nullopt));
}

std::optional<int64_t> Store::find(std::string_view id, int64_t now_ms, int64_t window_ms) const {
  const auto it = map_.find(id);
  if (it == map_.end() || !alive(it->second, now_ms, window_ms)) return std::nullopt;
  return it->second.version;
}

std::expected<void, fsx::Err> Store::remember(std::span<const Deletion> dels, int64_t now_ms,
                                              int64_t window_ms) {
  if (window_ms <= 0) return {};
  std::pmr::monotonic_buffer_resource scratch;
  std::pmr::string lines(&scratch);
  size_t n = 0;
  for (const Deletion& d : dels) {
    if (d.version < 1) continue;
    appendLine(lines, d.id, d.version, now_ms);
    ++n;
  }
  if (n == 0) return {};
  if (!path_.empty()) {
    // A failed append that could not be cut off leaves the file to be written anew first.
    if (torn_) {
      if (auto w = rewrite(); !w) return w;
    }
    if (!fd_) {
      auto fd = fsx::openAppend(path_);
      if (!fd) return std::unexpected(fd.error());
      fd_ = *fd;
    }
    const auto before = fsx::handleSize(*fd_);
    if (!before) return std::unexpected(before.error());
    auto wrote = fsx::writeAll(*fd_, lines);
    if (!wrote) {
      // What went out of the batch must not be taken for deletions that were made, nor run
      // into the next append's first line.
      if (!fsx::ftruncateHandle(*fd_, *before)) {
        closeFile();
        torn_ = true;
      }
      return std::unexpected(wrote.error());
    }
    lines_ += n;
    unsynced_ = true;
  }
  for (const Deletion& d : dels) {
    if (d.version < 1) continue;
    map_.insert_or_assign(std::string(d.id), Tomb{.version = d.version, .ms = now_ms});
  }
  if (map_.size() >= sweep_at_ || lines_ >= 2 * map_.size() + kMinSweep) {
    // The deletions are made already: a rewrite that fails leaves the file longer, not wrong.
    kvl::ignoreResult(prune(now_ms, window_ms), "the file keeps its lines until a later rewrite");
  }
  return {};
}

std::expected<void, fsx::Err> Store::sync() {
  if (!fd_ || !unsynced_) return {};
  if (auto r = fsx::fsyncHandle(*fd_); !r) return r;
  unsynced_ = false;
  return {};
}

void Store::dropExpired(int64_t now_ms, int64_t window_ms) {
  boost::unordered::erase_if(map_,
                             [&](const auto& e) { return !alive(e.second, now_ms, window_ms); });
  // A table emptied of most of its entries gives its room back.
  if (map_.size() * 4 < map_.bucket_count()) map_.rehash(0);
  sweep_at_ = std::max(kMinSweep, 2 * map_.size());
}

std::expected<void, fsx::Err> Store::prune(int64_t now_ms, int64_t window_ms) {
  dropExpired(now_ms, window_ms);
  if (path_.empty() || lines_ <= 2 * map_.size() + (map_.empty() ? 0 : kMinSweep)) return {};
  return rewrite();
}

std::expected<void, fsx::Err> Store::rewrite() {
  // The handle may name the file being replaced; appends go to the new one.
  closeFile();
  if (map_.empty()) {
    auto gone = fsx::deletePath(path_);
    if (!gone && gone.error() != fsx::Err::NotFound) return gone;
    lines_ = 0;
    torn_ = false;
    return {};
  }
  std::pmr::monotonic_buffer_resource scratch;
  std::pmr::string all(&scratch);
  for (const auto& [id, t] : map_) appendLine(all, id, t.version, t.ms);
  if (auto w = fsx::writeWholeAtomic(path_, all); !w) return w;
  lines_ = map_.size();
  torn_ = false;
  return {};
}

std::vector<std::pair<std::string, int64_t>> Store::live(int64_t now_ms, int64_t window_ms) const {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& [id, t] : map_)
    if (alive(t, now_ms, window_ms)) out.emplace_back(id, t.version);
  return out;
}

}  // namespace kvl::index::tombstones
