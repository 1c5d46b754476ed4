#pragma once
// The result word of every offer of work to a dialogue. The port runtime acts on its bits in
// the order Move, Reroute, FreeRequest, FreeMessage, Keep, Done, Detach; Consumed ends the
// offer for this pass.
#include <cstdint>

namespace zk::dr {

inline constexpr std::uint16_t Keep = 1;           // a new dialogue stays in the collection
inline constexpr std::uint16_t Done = 2;           // remove the dialogue and free it
inline constexpr std::uint16_t Detach = 4;         // remove without freeing (it moved)
inline constexpr std::uint16_t Move = 8;           // move the dialogue to the runtime of MovePort
inline constexpr std::uint16_t Reroute = 16;       // re-queue the handed-back request on its next route
inline constexpr std::uint16_t FreeRequest = 32;   // free the offered request
inline constexpr std::uint16_t FreeMessage = 64;   // free the offered message
inline constexpr std::uint16_t Consumed = 128;     // offer nothing more in this pass

inline constexpr std::uint16_t kNothing = 0;
inline constexpr std::uint16_t kStarted = Keep;                                   // 1
inline constexpr std::uint16_t kDone = Done;                                      // 2
inline constexpr std::uint16_t kDoneReroute = Reroute | Done;                     // 18
inline constexpr std::uint16_t kConsumedMove = Consumed | Move;                   // 136
inline constexpr std::uint16_t kConsumedFreeRequestDone = Consumed | FreeRequest | Done; // 162
inline constexpr std::uint16_t kConsumedFreeMessage = Consumed | FreeMessage;     // 192
inline constexpr std::uint16_t kConsumedFreeMessageKeep = Consumed | FreeMessage | Keep; // 193
inline constexpr std::uint16_t kConsumedFreeMessageDone = Consumed | FreeMessage | Done; // 194

} // namespace zk::dr
