#include "car_access/request_loop.hpp"

#include <atomic>
#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "car_access/car_access_device.hpp"
#include "car_access/resource.hpp"
#include "common/logging.hpp"

namespace car_access {
namespace asio = boost::asio;

struct Wakes::Shared {
  std::atomic<bool> pending{false};
  // The sleepers' count, for the threads that wake: with none a wake posts nothing, so a board's
  // stream costs the loop nothing while no request waits on it.
  std::atomic<size_t> sleeping{0};
  std::set<asio::steady_timer*> sleepers;  // loop thread only
};

Wakes::Wakes() : shared_(std::make_shared<Shared>()) {}

void Wakes::wake() {
  // Pairs with the fence after a sleeper counts itself: either the sleeper's first look at its
  // condition sees what the caller changed before this wake, or this wake sees the sleeper.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (shared_->sleeping.load(std::memory_order_relaxed) == 0) return;
  if (shared_->pending.exchange(true)) return;
  asio::post(RequestLoop::instance().context(), [shared = shared_] {
    shared->pending = false;
    for (auto* timer : shared->sleepers) timer->cancel();
  });
}

Sleeper::Sleeper(Waiting& waiting, WakeSources sources, asio::steady_timer& timer)
    : waiting_(waiting), timer_(timer) {
  for (Wakes* source : sources) {
    if (!source) continue;
    source->shared_->sleepers.insert(&timer_);
    source->shared_->sleeping.fetch_add(1, std::memory_order_relaxed);
    sources_.push_back(source->shared_);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);  // before the wait's first look (see wake)
  waiting_.sleeping_ = &timer_;
}

Sleeper::~Sleeper() {
  for (const auto& source : sources_) {
    source->sleepers.erase(&timer_);
    source->sleeping.fetch_sub(1, std::memory_order_relaxed);
  }
  waiting_.sleeping_ = nullptr;
}

void Waiting::leave() {
  gone_ = true;
  if (sleeping_) sleeping_->cancel();
}

Task<std::optional<korvane::ordered_json>> Waiting::event(CarAccessBleDevice& board, int64_t type, Seconds timeout,
                                                          std::optional<uint64_t> after) {
  std::optional<korvane::ordered_json> record;
  co_await until({&board.wakes()}, timeout, [&] {
    if (board.closing()) return true;
    record = board.all_event_list().get_event_from_list(type, after);
    return record.has_value();
  });
  co_return record;
}

Task<void> Waiting::sleep(Seconds duration) {
  co_await until({}, duration, [] { return false; });
}

RequestLoop& RequestLoop::instance() {
  static RequestLoop loop;
  return loop;
}

RequestLoop::RequestLoop() {
  thread_ = std::thread([this] {
    auto work = asio::make_work_guard(context_);
    context_.run();
  });
}

RequestLoop::~RequestLoop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
  commands_.join();
  boards_.join();
}

void RequestLoop::spawn(const korvane::web::HttpRequest& request, korvane::web::Responder responder,
                        std::function<Task<korvane::web::HttpResponse>(const korvane::web::HttpRequest&, Waiting&)> body) {
  auto waiting = std::make_shared<Waiting>();
  // Held weakly: the server keeps this callback as long as the connection, and the request must
  // not outlive its coroutine through it.
  responder.on_gone([this, weak = std::weak_ptr<Waiting>(waiting)] {
    asio::post(context_, [weak] {
      if (auto w = weak.lock()) w->leave();
    });
  });
  asio::co_spawn(
      context_,
      [waiting, responder, request, body = std::move(body)]() -> Task<void> {
        korvane::web::HttpResponse answer;
        try {
          answer = co_await body(request, *waiting);
        } catch (const ClientGone&) {
          co_return;
        } catch (...) {
          answer = answer_failure(std::current_exception(), request);
        }
        responder.send(std::move(answer));
      },
      asio::detached);
}

void RequestLoop::detach(std::function<Task<void>(Waiting&)> body) {
  asio::co_spawn(
      context_,
      [body = std::move(body)]() -> Task<void> {
        Waiting waiting;
        try {
          co_await body(waiting);
        } catch (const std::exception& e) {
          korvane::log::root()->error("A background demonstration step failed: {}", e.what());
        }
      },
      asio::detached);
}

}  // namespace car_access
