// Binary file helpers shared by the vector index files.
//
// Every file is encoded whole in memory, then written to "<path>.tmp",
// fsynced, renamed over <path> and its directory fsynced, so a crash leaves
// either the old or the new file. Layout of every file (little-endian):
//
//   offset 0   8 bytes  magic (one per file type)
//   offset 8   u32      layout version
//   offset 12  ...      body (described beside each writer)
//   end - 8    u64      checksum of everything before it
//
// Thread-safety: a writer or reader belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "filter/mapped_file.h"
#include "vector/types.h"

namespace zvec::vec::io {

// Word-wise rolling checksum: cheap enough for files of hundreds of MiB and
// catches truncation and torn writes.
class Checksum {
 public:
  void update(const void* p, size_t n);
  uint64_t value() const;

 private:
  uint64_t h_ = 0x9e3779b97f4a7c15ull;
  uint64_t len_ = 0;
  uint8_t tail_[8] = {};
  size_t tail_n_ = 0;
  void mix(uint64_t w);
};

// Collects a file's bytes in memory: an index is encoded while its owner
// holds it still, and written out afterwards without holding anything.
class Writer {
 public:
  void bytes(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  template <class T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  template <class T>
  void array(std::span<const T> v) {
    put<uint64_t>(v.size());
    bytes(v.data(), v.size_bytes());
  }
  // The whole file: everything written, then its checksum. The writer is
  // spent afterwards.
  [[nodiscard]] std::string finish();

 private:
  std::string buf_;
};

// Replaces `path` with `bytes` (a file made by Writer::finish): writes
// "<path>.tmp", fsyncs it, renames it over <path> and fsyncs the directory.
[[nodiscard]] std::expected<void, Error> writeFile(const std::string& path, std::string_view bytes);

class Reader {
 public:
  // Maps the whole file and checks magic, version (<= max_version) and
  // checksum. Mapping hands the reader the file's cached pages instead of a
  // fresh copy of them, which is most of what loading a large index cost.
  [[nodiscard]] static std::expected<Reader, Error> open(const std::string& path,
                                                         const char (&magic)[9],
                                                         uint32_t max_version);
  uint32_t version() const { return version_; }

  // Bounded reads: a short file sets the failed flag and yields zeros.
  bool bytes(void* p, size_t n);
  template <class T>
  T get() {
    T v{};
    bytes(&v, sizeof v);
    return v;
  }
  // Reads an array written by Writer::array; at most `max_count` elements.
  template <class T>
  bool array(std::vector<T>& out, uint64_t max_count) {
    uint64_t n = get<uint64_t>();
    if (failed_ || n > max_count || n > remaining() / (sizeof(T) ? sizeof(T) : 1)) {
      failed_ = true;
      return false;
    }
    out.resize(n);
    return bytes(out.data(), n * sizeof(T));
  }
  size_t remaining() const { return size_ - 8 - pos_; }
  bool failed() const { return failed_; }
  // Corrupt unless every byte of the body was consumed without a short read.
  [[nodiscard]] std::expected<void, Error> finish() const;
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<const filter::io::MappedFile> file_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  uint32_t version_ = 0;
  bool failed_ = false;
  std::string path_;
};

Error corrupt(const std::string& path, const char* what);

}  // namespace zvec::vec::io
