// How every collection's RocksDB meets the disk: its info logger, and the
// file system all of its files go through, which applies the store's
// full-disk test hook (disk_space.h).
//
// What: RocksDB's own info log writes through the same file writer as its
// data files, and that writer aborts the process when it is used again after
// an I/O error (an assertion in the library's build). On a full disk the
// first failed write logs an error and the next log line would end the
// process, so collections never get a file-backed info log: fatal messages
// go to standard error, everything else is dropped (the store reports every
// failure to its caller anyway).
// Thread-safety: the logger and the environment are process-wide and safe
// for concurrent use; the fault plan is a set of atomics.
// Ownership: `storageEnv` and `storageLogger` live for the whole process.
#pragma once

#include <cstdint>
#include <memory>

namespace rocksdb {
class Env;
class Logger;
}  // namespace rocksdb

namespace zvec::storage {

// The environment every collection's database is opened with.
[[nodiscard]] rocksdb::Env* storageEnv();
// The info logger every collection's database is opened with (see above).
[[nodiscard]] std::shared_ptr<rocksdb::Logger> storageLogger();

namespace testing {
// How long after a failed reopen of a collection's database the next is tried (default
// 1000 ms).
void setReopenGapMs(int64_t ms);
}  // namespace testing

// The current gap between two reopen attempts, in milliseconds.
[[nodiscard]] int64_t reopenGapMs();

}  // namespace zvec::storage
