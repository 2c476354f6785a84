#pragma once
// A small pool of worker threads that splits one loop of the encoder across
// cores. One loop runs on the pool at a time; a caller that finds the pool
// busy (another sentence is being encoded) runs its loop alone, so concurrent
// callers never wait for each other.
#include <functional>

namespace ingestion {

// Threads the encoder splits its loops over: one per core unless set.
int encoder_threads();
void set_encoder_threads(int threads);

// Runs body(i) for i in [0, count), on up to `threads` threads (the caller
// included). Returns when every call has returned.
void parallel_for(int count, int threads, const std::function<void(int)>& body);

}  // namespace ingestion
