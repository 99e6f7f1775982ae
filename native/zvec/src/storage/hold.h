// Named points inside long maintenance work (flush, optimize) where a test can hold the work
// to show what goes on beside it.
//
// What: holdPoint(name) runs the hook a test installed, if any. Without one, when the
// environment variable ZVEC_TEST_HOLD_FILE names a file, a point whose name appears in that
// file's text waits while the file exists (checked every 5 ms, at most 60 s), with the file
// "<that name>.held" present meanwhile: a test that drives a whole server holds the work from
// outside, sees that it is held, and removes the file to let it go on. Points:
//   "optimize.handover"  the renumbered rows are built; the exclusive hand-over comes next
//   "optimize.indexes"   index maintenance (dropping retired numbers, re-training) comes next
//   "flush.image"        a flush has built the state to write beside the collection
//   "flush.write"        the files are encoded; writing them comes next
//   "flush.files"        the files are written; the manifest that names them comes next
//   "flush.trim"         the manifest is written; trimming the journal it covers comes next
// Thread-safety: the hook is set before the work it watches starts and cleared after it ends.
#pragma once

#include <functional>
#include <string_view>

namespace zvec::storage {

void holdPoint(std::string_view name);

// Installs (or, with an empty function, removes) the process-wide hook.
void setHoldHookForTesting(std::function<void(std::string_view)> hook);

}  // namespace zvec::storage
