#include "web/event_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/logging.hpp"
#include "web/detail/loop_access.hpp"

namespace korvane::web {

struct EventLoop::Impl {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

void EventLoop::post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }
void EventLoop::run() {
  // A handler that throws loses its own connection only; the loop goes on with the others.
  for (;;) {
    try {
      impl_->io.run();
      return;
    } catch (const std::exception& e) {
      log::root()->error("Event loop: a connection failed: {}", e.what());
    }
  }
}
void EventLoop::stop() { impl_->io.stop(); }
bool EventLoop::stopped() const { return impl_->io.stopped(); }
bool EventLoop::in_loop_thread() const { return impl_->io.get_executor().running_in_this_thread(); }

boost::asio::io_context& detail::LoopAccess::io(EventLoop& loop) { return loop.impl_->io; }

LoopThread::LoopThread() : thread_([this] { loop_.run(); }) {}
LoopThread::~LoopThread() { stop(); }
void LoopThread::stop() {
  loop_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::web
