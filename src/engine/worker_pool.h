// A small pool of worker threads for one call of an entry point. The thread
// of the call takes part in every round as worker 0, so a pool of n threads
// starts n - 1 of its own. Tasks must not touch R's state: no random numbers,
// no allocation by R, no console output, no interrupt checks, no R errors.
// The two services of R that tasks may use read and write only their
// arguments: the index-carrying sort (host::sortWithIndex) and
// host::larger. A failure inside a task is held and reported on the thread of
// the call after the round has ended.
#ifndef TALVO_WORKER_POOL_H
#define TALVO_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "talvo/types.h"

namespace talvo {

// The number of threads a call asks for, bounded so that an absurd request
// does not obtain per-worker memory for thousands of threads: at most the
// machine's hardware threads, but never fewer than 16. The bound has no
// effect on the results, which are the same for every number.
inline int usableThreads(int requested) {
  if (requested <= 1) return 1;
  const unsigned hardware = std::thread::hardware_concurrency();
  const int bound = hardware > 16 ? static_cast<int>(hardware) : 16;
  return requested < bound ? requested : bound;
}

class WorkerPool {
 public:
  // Starts up to threads - 1 workers. If the system refuses a thread the pool
  // simply runs with fewer: the results never depend on the number.
  explicit WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this, i] { workerLoop(i); });
      } catch (...) {
        break;
      }
    }
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(i, worker) for i = 0 .. count-1, each exactly once, spread over
  // the workers; returns when all are done. worker is in 0 .. size()-1 and is
  // the same for every task a thread runs in this round.
  template <class Task>
  void run(int count, Task& task) {
    auto nothing = [](int) {};
    run(count, task, nothing);
  }

  // The same, and each worker that took part runs idle(worker) once, when
  // no task is left for it (the others may still be running theirs).
  template <class Task, class Idle>
  void run(int count, Task& task, Idle& idle) {
    if (count <= 0) return;
    if (workers_.empty() || count == 1) {
      for (int i = 0; i < count; ++i) task(i, 0);
      idle(0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = &invoke<Task>;
      context_ = &task;
      idleBody_ = &invokeIdle<Idle>;
      idleContext_ = &idle;
      count_ = count;
      nextTask_.store(0, std::memory_order_relaxed);
      busy_ = static_cast<int>(workers_.size());
      failed_ = false;
      ++round_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    body_ = nullptr;
    context_ = nullptr;
    idleBody_ = nullptr;
    idleContext_ = nullptr;
    if (failed_) throw std::runtime_error("worker task failed");
  }

 private:
  template <class Task>
  static void invoke(void* context, int i, int worker) {
    (*static_cast<Task*>(context))(i, worker);
  }
  template <class Idle>
  static void invokeIdle(void* context, int worker) {
    (*static_cast<Idle*>(context))(worker);
  }

  void work(int worker) {
    for (;;) {
      const int i = nextTask_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) break;
      try {
        body_(context_, i, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
      }
    }
    try {
      idleBody_(idleContext_, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
  }

  void workerLoop(int worker) {
    unsigned long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      work(worker);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
      }
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  void (*body_)(void*, int, int) = nullptr;
  void* context_ = nullptr;
  void (*idleBody_)(void*, int) = nullptr;
  void* idleContext_ = nullptr;
  int count_ = 0;
  std::atomic<int> nextTask_{0};
  int busy_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  unsigned long round_ = 0;
};

// Runs fill(i) for items i = 0 .. count-1 on up to threads threads, or all of
// them on the thread of the call if the threads cannot be had or a round
// fails; so every item must give the same result when run again. The items
// touch nothing of R's state (see above).
template <class Fill>
void spreadItems(Index count, int threads, Fill fill) {
  auto task = [&](int i, int /*worker*/) { fill(static_cast<Index>(i)); };
  try {
    WorkerPool pool(count > 1 ? threads : 1);
    pool.run(static_cast<int>(count), task);
  } catch (...) {
    for (Index i = 0; i < count; ++i) fill(i);
  }
}

}  // namespace talvo

#endif
