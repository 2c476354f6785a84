#pragma once
// The scheduler slice of the calling thread. A thread that asks for a short
// slice is put on a core sooner when it wakes while other programs keep every
// core busy: the scheduler picks the earliest deadline, and a short slice
// brings the deadline near. Linux keeps a slice of a thread's own from 6.12
// on; older kernels keep their own.
#include <chrono>

namespace platform {

// Asks for slices of `slice` for the calling thread, keeping its policy and
// nice value; threads of real-time policies are left as they are. Whether
// the kernel took it.
bool ask_for_slice(std::chrono::microseconds slice);

// The calling thread's slice as the kernel reports it; zero where it reports
// none.
std::chrono::microseconds thread_slice();

}  // namespace platform
