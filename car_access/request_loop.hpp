#pragma once
// Car-access requests wait on boards for seconds, and a scan without limit. They wait here rather
// than on HTTP workers: each request is a coroutine on one loop thread, woken when a board it waits
// on delivers an event or starts closing, so a hundred waiting requests hold no thread each. Device
// commands that wait for the board's confirmation (up to 30 s) run on a small fixed pool.
//
// Everything of a `Waiting` runs on the loop thread; `Wakes::wake` may be called from any thread.
#include <chrono>
#include <exception>
#include <functional>
#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_text.hpp"
#include "web/http_types.hpp"

namespace car_access {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

class CarAccessBleDevice;

// The client of a waiting request went away: the request ends without an answer.
class ClientGone : public std::exception {
 public:
  const char* what() const noexcept override { return "the client went away"; }
};

// The coroutines sleeping on one source of events (a board, the sounding loop).
class Wakes {
 public:
  Wakes();
  // Any thread: wakes every sleeper once, soon, on the loop thread. Calls that come while a wake
  // is on its way are folded into it, so a board's burst of events costs one wake; with no
  // sleeper a call costs nothing.
  void wake();

  struct Shared;

 private:
  friend class Sleeper;
  std::shared_ptr<Shared> shared_;
};

// What a wait sleeps on: up to two sources of events (unused places null).
using WakeSources = std::array<Wakes*, 2>;

class RequestLoop {
 public:
  static RequestLoop& instance();
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  boost::asio::io_context& context() { return context_; }
  // Device commands that wait for the board's confirmation.
  boost::asio::thread_pool& commands() { return commands_; }
  // Opening and closing boards, one job after the other in the order they came.
  boost::asio::thread_pool& boards() { return boards_; }

  // Runs `body` on the loop and answers its outcome (or its failure, through `answer_failure`)
  // via `responder`; a client that leaves meanwhile ends the request at its next wait.
  void spawn(const korvane::web::HttpRequest& request, korvane::web::Responder responder,
             std::function<Task<korvane::web::HttpResponse>(const korvane::web::HttpRequest&, class Waiting&)> body);
  // Runs `body` on the loop without a client (the sounding loop).
  void detach(std::function<Task<void>(class Waiting&)> body);

 private:
  RequestLoop();

  boost::asio::io_context context_;
  boost::asio::thread_pool commands_{4};
  boost::asio::thread_pool boards_{1};
  std::thread thread_;
};

// One request (or loop) on the request loop: its waits, and whether its client is still there.
class Waiting {
 public:
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Checks `ready()` now and again whenever one of `sources` wakes, until it holds (true) or the
  // timeout passes (false). Throws ClientGone once the client has left.
  template <typename Pred>
  Task<bool> until(WakeSources sources, Seconds timeout, Pred ready);
  // The oldest event of that type taken out of the board's `all_event_list` (with `after`, only
  // one later than that mark); absent at the limit or once the board is closing.
  Task<std::optional<korvane::ordered_json>> event(CarAccessBleDevice& board, int64_t type, Seconds timeout,
                                                   std::optional<uint64_t> after = std::nullopt);
  // A settle time the board needs; only the client leaving cuts it short.
  Task<void> sleep(Seconds duration);
  // Runs `fn` on `pool` (the loop's command pool unless told otherwise), for a device call that
  // waits for the board's confirmation.
  template <typename F>
  Task<std::invoke_result_t<F&>> blocking(F fn, boost::asio::thread_pool* pool = nullptr);

  bool gone() const { return gone_; }
  void throw_if_gone() const {
    if (gone_) throw ClientGone();
  }
  // The client left: the current wait ends at once.
  void leave();

 private:
  friend class Sleeper;
  bool gone_ = false;
  boost::asio::steady_timer* sleeping_ = nullptr;
};

// A timer registered with every source and as the request's current wait, for one `until`.
class Sleeper {
 public:
  Sleeper(Waiting& waiting, WakeSources sources, boost::asio::steady_timer& timer);
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

 private:
  Waiting& waiting_;
  boost::asio::steady_timer& timer_;
  std::vector<std::shared_ptr<Wakes::Shared>> sources_;
};

template <typename Pred>
Task<bool> Waiting::until(WakeSources sources, Seconds timeout, Pred ready) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Sleeper sleeper(*this, sources, timer);
  while (true) {
    throw_if_gone();
    if (ready()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    timer.expires_at(deadline);
    // A wake cancels the timer. An event that came after `ready()` looked has posted a wake that
    // runs only once this coroutine has suspended, so none is missed.
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

template <typename F>
Task<std::invoke_result_t<F&>> Waiting::blocking(F fn, boost::asio::thread_pool* pool) {
  using R = std::invoke_result_t<F&>;
  auto& where = pool ? *pool : RequestLoop::instance().commands();
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        where, [&fn]() -> Task<void> { fn(); co_return; }, boost::asio::use_awaitable);
    throw_if_gone();
  } else {
    R result = co_await boost::asio::co_spawn(
        where, [&fn]() -> Task<R> { co_return fn(); }, boost::asio::use_awaitable);
    throw_if_gone();
    co_return result;
  }
}

}  // namespace car_access
