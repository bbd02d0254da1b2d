#pragma once
// The Asio context behind an EventLoop, for the web layer's own sources only.
#include <boost/asio/io_context.hpp>

#include "web/event_loop.hpp"

namespace korvane::web::detail {

struct LoopAccess {
  static boost::asio::io_context& io(EventLoop& loop);
};

}  // namespace korvane::web::detail
