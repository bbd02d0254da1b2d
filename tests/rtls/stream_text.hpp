#pragma once
// How the tests of the board WebSocket tell a node's message from the other texts on the stream.
#include <string>

namespace rtls_stream_text {

inline bool is_node_message(const std::string& m) { return m.rfind("{\"identifier\"", 0) == 0; }

}  // namespace rtls_stream_text
