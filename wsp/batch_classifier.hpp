#pragma once
// Classifies the messages of one read on two threads: the calling thread and a helper thread of
// the process take chunks of the batch from the same counter until none is left, and the call
// returns once every message has its kind. A helper that is busy with another caller's batch, or
// not scheduled in time, takes nothing: the caller then classifies the whole batch itself and
// never waits for it. So on a machine with a core to spare the classifier's share of a relay's
// thread about halves, and on one without it costs one wake-up a read.
#include <cstddef>
#include <span>

#include "web/websocket.hpp"
#include "wsp/backend_message.hpp"

namespace korvane::wsp {

// Whether the helper takes part: only where the process may run on at least four cores (on two
// it only took turns with the relay's own threads and its peers), or for every batch large
// enough (the tests, which run on any number of cores).
enum class Sharing { with_cores_to_spare, always };

// `kinds[i]` receives classify_backend_message(messages[i].data, !messages[i].binary): a text
// message's connection has checked its UTF-8 already. `kinds` holds at least as many entries.
void classify_batch(std::span<const web::WsMessage> messages, BackendMessageKind* kinds,
                    Sharing sharing = Sharing::with_cores_to_spare);

}  // namespace korvane::wsp
