// The client's wire behaviour is covered end to end (tests/e2e/cli_*); this
// covers what must not compile: a message sent with another type's record
// (its body would go missing) or with a type the protocol does not have.
#include "daemon/src/lib/client.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

template <MsgType T, typename Args>
concept Sendable = requires(const Args& args) { send_msg_to_server<T>(args); };
template <MsgType T>
concept SendableWithout = requires { send_msg_to_server<T>(); };

TEST(ClientTest, EachMessageTypeIsSentOnlyWithItsOwnRecord) {
  static_assert(Sendable<MsgType::Enable, BufferArgs>);
  static_assert(Sendable<MsgType::Create, BufferArgs>);
  static_assert(Sendable<MsgType::Load, LoadArgs>);
  static_assert(Sendable<MsgType::Load, LoadFileArgs>);
  static_assert(Sendable<MsgType::Start, DomainArgs>);
  static_assert(Sendable<MsgType::Destroy, DomainArgs>);
  static_assert(Sendable<MsgType::GetInfo, DomainArgs>);
  static_assert(Sendable<MsgType::Debug, DebugArgs>);
  static_assert(SendableWithout<MsgType::Disable>);

  static_assert(!Sendable<MsgType::Enable, DomainArgs>);
  static_assert(!Sendable<MsgType::Create, std::monostate>);
  static_assert(!Sendable<MsgType::Load, DomainArgs>);
  static_assert(!Sendable<MsgType::Load, BufferArgs>);
  static_assert(!Sendable<MsgType::Start, LoadArgs>);
  static_assert(!Sendable<MsgType::Debug, std::monostate>);
  static_assert(!Sendable<MsgType::GetInfo, DebugArgs>);
  static_assert(!SendableWithout<MsgType::Start>);
  static_assert(!Sendable<static_cast<MsgType>(8), DomainArgs>);
  static_assert(!Sendable<static_cast<MsgType>(8), std::monostate>);
}

}  // namespace
}  // namespace tarvex
