#pragma once
// What both servers of the web layer do alike when they accept a connection.
#include <chrono>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::web::detail {

// How long a server waits before accepting again when the process is out of descriptors:
// accepting again at once would only fail again.
inline constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(200);

// Whether a failed accept means the process or the system is out of descriptors or memory.
inline bool out_of_descriptors(const boost::system::error_code& ec) {
  namespace net = boost::asio;
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// "address:port" of a connection's peer, for log lines.
inline std::string peer_of(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "an unknown peer";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace korvane::web::detail
