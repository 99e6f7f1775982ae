// Internal helpers of the filter layer's files: an append-only byte builder, a bounds-checked
// reader, a checksum, and the atomic replace (write .tmp, fsync, rename, fsync directory).
// Integers are stored in the host's byte order (little-endian on every supported machine).
//
// Thread-safety: plain values; the file functions touch only the paths given.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "filter/types.h"

namespace zvec::filter::io {

[[nodiscard]] uint64_t checksum(std::string_view bytes);

// Replaces `path` with `bytes` so that a crash leaves either the old or the new file.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);
// Writes `bytes` to `path` (created or truncated) without syncing: for files under new names
// that nothing refers to until syncFilesystem has made them durable.
[[nodiscard]] Result<void> writeFileUnsynced(const std::string& path, std::string_view bytes);
// Makes everything written to the file system holding `dir` durable, in one call however many
// files were written (one fsync each would cost a disk flush per file).
[[nodiscard]] Result<void> syncFilesystem(const std::string& dir);
// NotFound when missing, IoError otherwise.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// seal() appends the trailing checksum; unseal() verifies and strips it.
void seal(std::string& bytes);
[[nodiscard]] Result<std::string_view> unseal(std::string_view file, const std::string& path);

class Writer {
 public:
  // Sizes the output once for `bytes` in all, backed by huge pages where it is large: a file
  // image of hundreds of megabytes built by doubling would copy and fault its pages in again
  // with every growth.
  void reserve(size_t bytes);
  template <typename T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void str(std::string_view s) {
    put<uint32_t>(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Every read checks the remaining length; a short file sets failed() instead of overrunning.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  T get() {
    T v{};
    if (in_.size() - pos_ < sizeof v) {
      failed_ = true;
      pos_ = in_.size();
      return v;
    }
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  // Copies n elements of T into dst (sized by the caller); false on a short file.
  template <typename T>
  bool array(T* dst, size_t n) {
    if (n > (in_.size() - pos_) / sizeof(T)) {
      failed_ = true;
      pos_ = in_.size();
      return false;
    }
    if (n) std::memcpy(dst, in_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }
  std::string_view str() {
    auto n = get<uint32_t>();
    return take(n);
  }
  std::string_view take(size_t n) {
    if (failed_ || n > in_.size() - pos_) {
      failed_ = true;
      pos_ = in_.size();
      return {};
    }
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  [[nodiscard]] size_t remaining() const { return in_.size() - pos_; }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace zvec::filter::io
