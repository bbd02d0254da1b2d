#pragma once
// Request-kind markers: a definition is a LorimRequest plus one frame-type marker and one
// originator marker. They carry nothing but these two constants.
#include "tesk/message.hpp"

namespace tesk {

struct SyncReq { static constexpr TESKTypes type = TESKTypes::SyncReq; };
struct AsyncReq { static constexpr TESKTypes type = TESKTypes::AsyncReq; };
struct SyncRsp { static constexpr TESKTypes type = TESKTypes::SyncRsp; };

struct FromAp { static constexpr LorimOriginator originator = LorimOriginator::Ap; };
struct FromNwp { static constexpr LorimOriginator originator = LorimOriginator::Nwp; };
struct FromAny { static constexpr LorimOriginator originator = LorimOriginator::Any; };

}  // namespace tesk
