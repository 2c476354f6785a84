#pragma once
// The time of the last local change of the folder that syncs, which the sync
// scheduler reads to run a pass soon after a change. Thread-safe.
#include <cstdint>

namespace device_sync {

// Stores now in Unix seconds (0 when the clock reads before 1970).
void note_local_change();
// 0 until the first note.
std::int64_t last_local_change();

}  // namespace device_sync
