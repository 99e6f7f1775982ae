// Small durable-file helpers of the store: whole-file reads, and writes that
// land atomically (temporary file, fsync, rename, fsync of the directory) so
// a crash leaves either the old or the new file, never a torn one.
// Thread-safety: free functions; callers serialise writes to one path.
#pragma once

#include <string>
#include <string_view>

#include "status.h"

namespace zvec::storage {

[[nodiscard]] Result<void> writeFileDurable(const std::string& path, std::string_view data);
[[nodiscard]] Result<std::string> readFile(const std::string& path);
[[nodiscard]] Result<void> syncDir(const std::string& dir);

// Test hook: while on, flushes write segment files in their first layout (row by row), so
// tests can build collections whose files mix both layouts. Off by default.
void setLegacySegmentsForTesting(bool on);

}  // namespace zvec::storage
