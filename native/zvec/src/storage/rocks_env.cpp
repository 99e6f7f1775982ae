#include "storage/rocks_env.h"

#include "disk_space.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

namespace zvec::storage {

namespace {

std::atomic<int64_t> g_reopen_gap_ms{1000};

// Keeps the library's fatal messages and drops the rest (see the header).
class StderrFatalLogger final : public rocksdb::Logger {
 public:
  StderrFatalLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::FATAL_LEVEL) {}
  using rocksdb::Logger::Logv;
  void LogHeader(const char* /*format*/, va_list /*ap*/) override {}
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::FATAL_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level != rocksdb::InfoLogLevel::FATAL_LEVEL) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    std::fprintf(stderr, "zvec storage: %s\n", line);
  }
};

// A data write under the test plan: writes what fits, then fails as a full disk does.
template <class Write>
rocksdb::IOStatus planned(const rocksdb::Slice& data, Write write) {
  const size_t fits = takeDiskSpace(data.size());
  if (fits == data.size()) return write(data);
  if (fits > 0) {
    if (auto s = write(rocksdb::Slice(data.data(), fits)); !s.ok()) return s;
  }
  return rocksdb::IOStatus::NoSpace("No space left on device", "test disk space exhausted");
}

class PlannedFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  using FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;

  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           rocksdb::IODebugContext* dbg) override {
    return planned(data, [&](const rocksdb::Slice& d) { return target()->Append(d, o, dbg); });
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo& v,
                           rocksdb::IODebugContext* dbg) override {
    return planned(data, [&](const rocksdb::Slice& d) { return target()->Append(d, o, v, dbg); });
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset,
                                     const rocksdb::IOOptions& o,
                                     rocksdb::IODebugContext* dbg) override {
    return planned(data, [&](const rocksdb::Slice& d) {
      return target()->PositionedAppend(d, offset, o, dbg);
    });
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset,
                                     const rocksdb::IOOptions& o,
                                     const rocksdb::DataVerificationInfo& v,
                                     rocksdb::IODebugContext* dbg) override {
    return planned(data, [&](const rocksdb::Slice& d) {
      return target()->PositionedAppend(d, offset, o, v, dbg);
    });
  }
};

// The default file system, with every writable file under the test plan.
class PlannedFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  PlannedFileSystem() : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "ZvecPlannedFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                    rocksdb::IODebugContext* dbg) override {
    return wrap(target()->NewWritableFile(f, o, r, dbg), r);
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* dbg) override {
    return wrap(target()->ReopenWritableFile(f, o, r, dbg), r);
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old,
                                      const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* dbg) override {
    return wrap(target()->ReuseWritableFile(f, old, o, r, dbg), r);
  }

 private:
  static rocksdb::IOStatus wrap(rocksdb::IOStatus s, std::unique_ptr<rocksdb::FSWritableFile>* r) {
    if (s.ok() && *r) *r = std::make_unique<PlannedFile>(std::move(*r));
    return s;
  }
};

}  // namespace

rocksdb::Env* storageEnv() {
  // Never destroyed: databases may still be closing while the process exits.
  static rocksdb::Env* env = [] {
    rocksdb::Env* e = rocksdb::NewCompositeEnv(std::make_shared<PlannedFileSystem>()).release();
    // Compactions run only inside background work (a flush, an optimisation): they take the
    // CPU that writes and queries leave, as that work does. Write buffers go to disk at the
    // normal priority (the high pool), since writes wait for them when they lag.
    (void)e->LowerThreadPoolCPUPriority(rocksdb::Env::LOW, rocksdb::CpuPriority::kLow);
    return e;
  }();
  return env;
}

std::shared_ptr<rocksdb::Logger> storageLogger() {
  static const auto* logger =
      new std::shared_ptr<rocksdb::Logger>(std::make_shared<StderrFatalLogger>());
  return *logger;
}

int64_t reopenGapMs() {
  return g_reopen_gap_ms.load(std::memory_order_relaxed);
}

namespace testing {
void setReopenGapMs(int64_t ms) {
  g_reopen_gap_ms.store(ms < 0 ? 0 : ms, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace zvec::storage
