// A whole file mapped read-only into memory, shared by the objects that borrow from it.
//
// Why: on open the store reads hundreds of megabytes of index and column files that are
// usually in the page cache already. Mapping them hands those cached pages to the process
// without copying them into freshly allocated heap memory, which is what made opening slow
// (first-touch of new memory costs far more than reading cached file pages). Loaders keep
// views into the mapping instead of copies and hold the shared_ptr for as long as they do.
//
// The store replaces its files by writing a new file and renaming it over the old one, and
// deletes old generations by unlinking them: both leave an existing mapping intact. Nothing
// may truncate or rewrite a mapped file in place (that would fault the readers).
//
// Thread-safety: immutable after open; any number of threads may read the bytes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace zvec::filter::io {

class MappedFile {
 public:
  struct Error {
    int errno_value = 0;  // ENOENT when the file does not exist
    std::string text;
  };

  // Maps `path` whole (an empty file maps to no bytes). Pages are populated up front: the
  // callers read every byte anyway (checksums), and populating in one call is far cheaper
  // than one fault per page.
  static std::shared_ptr<const MappedFile> open(const std::string& path, Error* err);
  // Maps `path` whole without populating it: for a file most of whose pages may never be read
  // (or not yet). populate() does what open() does up front.
  static std::shared_ptr<const MappedFile> openLazy(const std::string& path, Error* err);
  void populate() const;

  struct Key {  // only open() makes one
   private:
    friend class MappedFile;
    Key() = default;
  };
  MappedFile(Key, const char* data, size_t size) : data_(data), size_(size) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::string_view bytes() const { return {data_, size_}; }

 private:
  static std::shared_ptr<const MappedFile> map(const std::string& path, Error* err, bool populate);

  const char* data_;
  size_t size_;
};

// Asks the kernel to back [p, p + bytes) with huge pages. Loading fills large fresh arrays
// (ids, offsets, per-term tables), and on virtual machines the first touch of each small page
// is what such a fill costs most; with huge pages it is a small fraction of that. A hint only:
// nothing changes where huge pages are unavailable. Call before the memory is first written.
void adviseHugePages(const void* p, size_t bytes);
// For a large block about to be written whole (2 MiB or more): advised for huge pages, then its
// pages put in place with one call rather than one fault each. A hint, as above.
void prepareForWrite(void* p, size_t bytes);

template <class Vec>
void reserveHuge(Vec& v, size_t n) {
  v.reserve(n);
  adviseHugePages(v.data(), v.capacity() * sizeof(*v.data()));
}

// A block of at least `bytes` for data about to be written. One of a huge page (2 MiB) or more
// is a mapping of its own, aligned to and rounded up to whole huge pages and advised for them,
// so that each is faulted in once rather than 512 times (an unaligned block only gets the huge
// pages that fit inside it); with `populate` its pages are also put in place by one call
// before they are written, for a block that is filled at once. Smaller blocks come from malloc
// as they are. `granted` (when given) receives the usable size. Release with giveBlock and the
// same `bytes`. Throws std::bad_alloc.
[[nodiscard]] void* takeBlock(size_t bytes, bool populate, size_t* granted = nullptr);
void giveBlock(void* p, size_t bytes) noexcept;

// An allocator for the large arrays a collection keeps in memory and grows as rows arrive
// (per-row values, hash tables over the rows): their new buffers are taken with takeBlock.
template <class T>
struct HugeAllocator {
  using value_type = T;
  HugeAllocator() = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  [[nodiscard]] T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(takeBlock(n * sizeof(T), /*populate=*/false));
  }
  void deallocate(T* p, size_t n) noexcept { giveBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zvec::filter::io
