#pragma once
// Which messages carry the keys of a paired link: the pairing feature's write-bond and
// set-remote-OOB requests (the keys after the specifier, the command and the 16-bit length) and
// its read-bond and local-OOB events (the keys after the 16-bit event type), all in the RTLS NWP
// tunnel. Every layer's log lines mask them by this rule (common/key_material.hpp).
#include "common/key_material.hpp"

namespace ble_device::wire {

const korvane::KeyRule& key_rule();

// Makes the rule the one this program's log lines mask by; call it at start, before any board is
// opened. Calling it again changes nothing.
void install_key_rule();

}  // namespace ble_device::wire
