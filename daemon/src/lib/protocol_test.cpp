// The control message records against the wire format as published: the
// numbers on the right are typed in from its tables.
#include "daemon/src/lib/protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/support/layout_pins.h"

namespace tarvex {
namespace {

TEST(ProtocolTest, RecordsMatchTheWireFormat) {
  test::expect_layout_pins({
      {"MsgHeader size", sizeof(MsgHeader), 64},
      {"msg_type", offsetof(MsgHeader, msg_type), 0},
      {"reserved at 4", offsetof(MsgHeader, reserved0), 4},
      {"domain_id", offsetof(MsgHeader, domain_id), 8},
      {"reserved at 12", offsetof(MsgHeader, reserved1), 12},
      {"domain_name", offsetof(MsgHeader, domain_name), 16},
      {"domain_name length", kDomainNameLen, 32},
      {"load_addr", offsetof(MsgHeader, load_addr), 48},
      {"body_len", offsetof(MsgHeader, body_len), 56},
      {"MsgAck size", sizeof(MsgAck), 16},
      {"result", offsetof(MsgAck, result), 0},
  });
}

TEST(ProtocolTest, MessageTypesAndSocketPathMatchTheWireFormat) {
  const std::pair<MsgType, uint32_t> types[] = {
      {MsgType::Enable, 0}, {MsgType::Disable, 1}, {MsgType::Create, 2}, {MsgType::Load, 3},
      {MsgType::Start, 4},  {MsgType::Destroy, 5}, {MsgType::Debug, 6},  {MsgType::GetInfo, 7},
  };
  for (const auto& [type, value] : types) EXPECT_EQ(static_cast<uint32_t>(type), value);
  EXPECT_EQ(kMsgTypeCount, 8u);
  EXPECT_EQ(std::string(CONTROL_SOCKET_PATH), "/tmp/tarvex_socket");
}

TEST(ProtocolTest, AcknowledgementResultsMatchTheWireFormat) {
  const std::pair<AckResult, int32_t> results[] = {
      {AckResult::Ok, 0},          {AckResult::NotFound, -2},   {AckResult::StateNotSaved, -5},
      {AckResult::BodyTooLarge, -7},
      {AckResult::NoMemory, -12},  {AckResult::MappingRefused, -16},
      {AckResult::NameTaken, -17}, {AckResult::Invalid, -22},
  };
  for (const auto& [result, value] : results) EXPECT_EQ(ack_result(result), value);
}

// Every refusal the daemon sends has words; a driver's errno (positive) or
// a value the daemon never sends has none, and is shown as a number.
TEST(ProtocolTest, EveryDaemonRefusalHasItsWords) {
  for (const int32_t wire : {-2, -5, -7, -12, -16, -17, -22})
    EXPECT_FALSE(ack_result_meaning(wire).empty()) << wire;
  EXPECT_EQ(ack_result_meaning(-17), "a domain of that name is already registered");
  for (const int32_t other : {-1, -3, -23, 16, 2, 22}) EXPECT_TRUE(ack_result_meaning(other).empty()) << other;
}

}  // namespace
}  // namespace tarvex
