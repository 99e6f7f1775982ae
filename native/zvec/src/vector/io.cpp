/*
 * Implements the checksum, the in-memory writer, durable file replacement and the bounds-checked
 * mapped reader declared in vector/io.h. A file is built with Writer, whose finish appends the
 * checksum of every earlier byte. writeFile puts those bytes on disk through a temporary file.
 * Reader::open maps the file, checks magic, checksum and version, and positions at the body.
 * Callers then read fields in the order they were written and end with finish, which rejects short
 * or overlong bodies.
 */
#include "vector/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace zvec::vec::io {

// Each word is folded into the running h_ and then multiplied, so the result depends on both the
// words and their order.
void Checksum::mix(uint64_t w) {
  h_ ^= w + 0x9e3779b97f4a7c15ull + (h_ << 6) + (h_ >> 2);
  h_ *= 0xff51afd7ed558ccdull;
}

// Words are taken at multiples of 8 bytes from the start of the whole stream, not of each call, so
// a partial word waits in tail_. Example: two updates of 5 bytes. The first leaves 5 bytes in
// tail_; the second completes the word with 3 bytes, mixes it and leaves 2.
void Checksum::update(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  len_ += n;
  while (n > 0 && tail_n_ != 0) {
    tail_[tail_n_++] = *b++;
    --n;
    if (tail_n_ == 8) {
      uint64_t w;
      std::memcpy(&w, tail_, 8);
      mix(w);
      tail_n_ = 0;
    }
  }
  for (; n >= 8; n -= 8, b += 8) {
    uint64_t w;
    std::memcpy(&w, b, 8);
    mix(w);
  }
  for (; n > 0; --n) tail_[tail_n_++] = *b++;
}

// Works on a copy, so value() can be taken mid-stream and updating can go on. The leftover tail is
// zero-padded into one last word and the total length is mixed after it, so inputs that differ
// only by trailing zero bytes still give different values.
uint64_t Checksum::value() const {
  Checksum c = *this;
  uint64_t w = 0;
  std::memcpy(&w, c.tail_, c.tail_n_);
  c.mix(w);
  c.mix(len_);
  return c.h_ ^ (c.h_ >> 29);
}

Error corrupt(const std::string& path, const char* what) {
  return Error{Err::Corrupt, path + ": " + what};
}

namespace {
// Reads errno when called, so it must run before anything else can change errno.
Error ioError(const std::string& path, const char* what) {
  return Error{Err::Io, path + ": " + what + ": " + std::strerror(errno)};
}
}  // namespace

std::string Writer::finish() {
  Checksum c;
  c.update(buf_.data(), buf_.size());
  put<uint64_t>(c.value());
  return std::move(buf_);
}

std::expected<void, Error> writeFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ioError(tmp, "cannot create"));
  // Any failure after creation closes the descriptor and deletes the partial temporary file, which
  // leaves path untouched.
  auto failed = [&](const char* what) {
    auto e = ioError(tmp, what);
    ::close(fd);
    std::remove(tmp.c_str());
    return std::unexpected(e);
  };
  // write may store fewer bytes than asked, so loop until all are written, and retry calls
  // interrupted by a signal.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write failed");
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave a renamed but partial
  // file.
  if (::fsync(fd) != 0) return failed("fsync failed");
  // Not routed through failed, which would close fd a second time.
  if (::close(fd) != 0) {
    auto e = ioError(tmp, "close failed");
    std::remove(tmp.c_str());
    return std::unexpected(e);
  }
  // rename swaps the file in one step: readers see either the old file or the new one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = ioError(path, "rename failed");
    std::remove(tmp.c_str());
    return std::unexpected(e);
  }
  // Syncing the parent directory makes the rename itself durable. A bare file name has an empty
  // parent, hence ".".
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(ioError(dir, "cannot open directory"));
  const int src = ::fsync(dfd);
  ::close(dfd);
  if (src != 0) return std::unexpected(ioError(dir, "directory fsync failed"));
  return {};
}

std::expected<Reader, Error> Reader::open(const std::string& path, const char (&magic)[9],
                                          uint32_t max_version) {
  filter::io::MappedFile::Error merr;
  auto file = filter::io::MappedFile::open(path, &merr);
  // ENOENT becomes NotFound. Other errors are copied into errno so that ioError reports them.
  if (!file) {
    if (merr.errno_value == ENOENT)
      return std::unexpected(Error{Err::NotFound, path + ": no such file"});
    errno = merr.errno_value;
    return std::unexpected(ioError(path, "cannot open"));
  }
  Reader r;
  r.path_ = path;
  r.data_ = file->data();
  r.size_ = file->size();
  // The reader holds the shared mapping, so data_ stays valid as long as the reader or any copy of
  // it lives.
  r.file_ = std::move(file);
  // 20 bytes is the smallest valid file: 8 magic, 4 version and the 8-byte checksum around an
  // empty body.
  if (r.size_ < 20 || std::memcmp(r.data_, magic, 8) != 0) {
    return std::unexpected(corrupt(path, "not a vector index file of this type"));
  }
  Checksum c;
  // Covers everything except the stored checksum, mirroring Writer::finish.
  c.update(r.data_, r.size_ - 8);
  uint64_t want;
  std::memcpy(&want, r.data_ + r.size_ - 8, 8);
  if (c.value() != want) return std::unexpected(corrupt(path, "checksum mismatch"));
  std::memcpy(&r.version_, r.data_ + 8, 4);
  if (r.version_ == 0 || r.version_ > max_version) {
    return std::unexpected(
        Error{Err::NotSupported,
              path + ": layout version " + std::to_string(r.version_) + " is not supported"});
  }
  r.pos_ = 12;
  return r;
}

// Failure is sticky. Once a read runs past the body, every later read fails too and fills its
// destination with zeros, so a caller can read a whole record and check failed() or finish() once.
bool Reader::bytes(void* p, size_t n) {
  if (failed_ || n > remaining()) {
    failed_ = true;
    if (n > 0) std::memset(p, 0, n);
    return false;
  }
  if (n > 0) std::memcpy(p, data_ + pos_, n);
  pos_ += n;
  return true;
}

std::expected<void, Error> Reader::finish() const {
  if (failed_) return std::unexpected(corrupt(path_, "truncated or inconsistent body"));
  if (remaining() != 0) return std::unexpected(corrupt(path_, "trailing bytes after the body"));
  return {};
}

}  // namespace zvec::vec::io
