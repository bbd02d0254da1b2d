#include "wsp/batch_classifier.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace korvane::wsp {
namespace {

// Batches below this are classified by the caller alone: the helper's wake-up would cost more
// than it takes over.
constexpr std::size_t SHARED_FROM = 32;
// Messages a thread takes at a time: few enough that both threads end together, enough that the
// shared counter is not touched for every message.
constexpr std::size_t CHUNK = 8;

struct Batch {
  std::span<const web::WsMessage> messages;
  BackendMessageKind* kinds;
  std::atomic<std::size_t> next{0};
};

void classify_chunks(Batch& batch) {
  const std::size_t n = batch.messages.size();
  for (;;) {
    const std::size_t first = batch.next.fetch_add(CHUNK, std::memory_order_relaxed);
    if (first >= n) return;
    const std::size_t last = first + CHUNK < n ? first + CHUNK : n;
    for (std::size_t i = first; i < last; ++i) {
      const auto& m = batch.messages[i];
      batch.kinds[i] = classify_backend_message(m.data, !m.binary);
    }
  }
}

// The helper thread, started on first use and joined when the process ends.
class Helper {
 public:
  ~Helper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void classify(std::span<const web::WsMessage> messages, BackendMessageKind* kinds) {
    Batch batch{messages, kinds};
    // One batch at a time is shared; a second caller meanwhile works alone.
    std::unique_lock submit(submit_mutex_, std::try_to_lock);
    if (!submit.owns_lock()) return classify_chunks(batch);
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      offered_ = &batch;
    }
    wake_.notify_one();
    classify_chunks(batch);
    std::unique_lock lock(mutex_);
    // Not taken yet: it is withdrawn, and the helper finds nothing when it wakes. Taken: the
    // helper finishes the chunk it is on, and the batch is done once it lets go of it.
    offered_ = nullptr;
    done_.wait(lock, [this] { return !working_; });
  }

 private:
  void run() {
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "wsp-classify");
#endif
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || offered_ != nullptr; });
      if (stopping_) return;
      Batch* batch = offered_;
      offered_ = nullptr;
      working_ = true;
      lock.unlock();
      classify_chunks(*batch);
      lock.lock();
      working_ = false;
      done_.notify_one();
    }
  }

  std::mutex submit_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Batch* offered_ = nullptr;
  bool working_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Helper& helper() {
  static Helper h;
  return h;
}

// Whether the process may run on enough cores for the helper to have one of its own: besides the
// relay's thread, the log writer and the compression of rolled files take their share, and on two
// cores the helper only took turns with them (and with the relay's peers, on the same machine).
bool cores_to_spare() {
  static const bool spare = [] {
#if defined(__linux__)
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 4;
#endif
    return std::thread::hardware_concurrency() >= 4;
  }();
  return spare;
}

}  // namespace

void classify_batch(std::span<const web::WsMessage> messages, BackendMessageKind* kinds, Sharing sharing) {
  if (messages.size() < SHARED_FROM || (sharing == Sharing::with_cores_to_spare && !cores_to_spare())) {
    for (std::size_t i = 0; i < messages.size(); ++i) kinds[i] = classify_backend_message(messages[i].data, !messages[i].binary);
    return;
  }
  helper().classify(messages, kinds);
}

}  // namespace korvane::wsp
