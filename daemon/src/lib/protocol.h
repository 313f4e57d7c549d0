// Control message records exchanged between tarvex_cli and tarvex_server_v2
// over the unix socket. The records travel as raw little-endian memory, so
// their layout is pinned here byte for byte.
#ifndef TARVEX_LIB_PROTOCOL_H_
#define TARVEX_LIB_PROTOCOL_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/src/lib/fixed_paths.h"

namespace tarvex {

static_assert(std::endian::native == std::endian::little,
              "the records travel as this machine's raw memory; the wire form is little-endian");

inline constexpr std::size_t kDomainNameLen = 32;

enum class MsgType : uint32_t {
  Enable = 0,
  Disable = 1,
  Create = 2,
  Load = 3,
  Start = 4,
  Destroy = 5,
  Debug = 6,
  GetInfo = 7,
};
inline constexpr uint32_t kMsgTypeCount = 8;

struct MsgHeader {
  uint32_t msg_type;
  uint32_t reserved0;
  int32_t domain_id;  // -1: the domain is named by domain_name
  uint32_t reserved1;
  uint8_t domain_name[kDomainNameLen];  // zero padded, no NUL when full
  uint64_t load_addr;
  uint64_t body_len;
};
static_assert(sizeof(MsgHeader) == 64);
static_assert(offsetof(MsgHeader, msg_type) == 0);
static_assert(offsetof(MsgHeader, domain_id) == 8);
static_assert(offsetof(MsgHeader, domain_name) == 16);
static_assert(offsetof(MsgHeader, load_addr) == 48);
static_assert(offsetof(MsgHeader, body_len) == 56);

struct MsgAck {
  int32_t result;
  uint32_t reserved0;
  uint64_t reserved1;
};
static_assert(sizeof(MsgAck) == 16);
static_assert(offsetof(MsgAck, result) == 0);

// The daemon's own refusals carried by MsgAck::result (negative errno
// values). 0 is success; a positive result is a refused driver request's
// errno (16 when the driver is busy) or, for GetInfo, the domain's state.
enum class AckResult : int32_t {
  Ok = 0,
  NotFound = -2,        // no registered domain matches the header's query
  StateNotSaved = -5,   // the registry's state could not be written first (Enable, Create)
  BodyTooLarge = -7,    // body longer than its type allows
  NoMemory = -12,       // body that cannot be allocated
  MappingRefused = -16, // the hypervisor memory could not be mapped (Enable)
  NameTaken = -17,      // a domain of that name is registered (Create)
  Invalid = -22,        // configuration or firmware refused; Debug body not one byte
};
// The value on the wire.
constexpr int32_t ack_result(AckResult result) { return static_cast<int32_t>(result); }

// What a daemon refusal means, in words for people (tarvexctl's messages);
// empty for a value that is none of AckResult's (a driver's errno, a state).
constexpr std::string_view ack_result_meaning(int32_t result) {
  switch (static_cast<AckResult>(result)) {
    case AckResult::Ok: return "success";
    case AckResult::NotFound: return "the daemon knows no such domain";
    case AckResult::StateNotSaved: return "the daemon could not save its state before the change";
    case AckResult::BodyTooLarge: return "the message was longer than the daemon takes for its type";
    case AckResult::NoMemory: return "the daemon could not allocate memory for the message";
    case AckResult::MappingRefused: return "the daemon could not map the hypervisor memory";
    case AckResult::NameTaken: return "a domain of that name is already registered";
    case AckResult::Invalid: return "the daemon refused the configuration";
  }
  return {};
}

// Client argument records; the caller owns them and the data they point to.
struct BufferArgs {  // Enable, Create
  const uint8_t* data;
  uint32_t length;
};
struct DomainArgs {  // Start, Destroy, GetInfo
  int32_t id;
  uint8_t name[kDomainNameLen];
};
struct LoadArgs {  // Load
  int32_t id;
  uint8_t name[kDomainNameLen];
  const uint8_t* data;
  uint64_t length;
  uint64_t load_addr;
};
struct DebugArgs {  // Debug: only the low byte goes on the wire
  uint32_t value;
};

}  // namespace tarvex

#endif  // TARVEX_LIB_PROTOCOL_H_
