#pragma once
// A small pool of worker threads that splits loops of the encoder across
// cores. Callers on several threads (a search's query beside a batch, two
// batches) run their loops on the pool at once, each with its share of the
// workers, and never wait for each other's tasks.
#include <cstddef>
#include <functional>
#include <memory>

namespace embedding {

// Threads the encoder splits its loops over: one per core unless set.
int encoder_threads();

// Runs body(i) for i in [0, count), on up to `threads` threads (the caller
// included). Returns when every call has returned. Beside other loops on the
// pool, a loop gets at most the pool's workers divided by the loops running.
void parallel_for(int count, int threads, const std::function<void(int)>& body);

// Picks the number of threads for repeated passes of a given size from how
// long recent passes took on each choice. Where other programs keep the cores
// busy, a pass split over many threads waits at each step for whichever of
// them lost its core, and fewer threads finish sooner; where short passes
// gain nothing from more threads, fewer win too. Sizes are grouped by powers
// of two; the choices are 1, 2, 4, ... and the most allowed. Each choice
// gets a few passes first and the fastest is taken; from then on a neighbour
// of it is tried now and then and takes over when it has been faster. Safe
// to use from several threads.
class ThreadTuner {
 public:
  ThreadTuner();
  ~ThreadTuner();
  ThreadTuner(ThreadTuner&&) noexcept;
  ThreadTuner& operator=(ThreadTuner&&) noexcept;

  // Threads for the next pass of `size` units with at most `most` threads.
  int choose(std::size_t size, int most);
  // A pass of `size` units took `seconds` on `used` of at most `most` threads.
  void record(std::size_t size, int used, int most, double seconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// For tests: not for other modules.
void set_encoder_threads(int threads);

}  // namespace embedding
