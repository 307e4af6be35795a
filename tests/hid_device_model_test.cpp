// The far-side device model that the simulated HID devices (and the other
// simulated transports) answer with: one CommandBlock in, one ResponseBlock
// out.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/device_model.h"
#include "support/hid_world.h"

namespace zelvar::sim {
namespace {

using test::Block;

const Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x04};
const Bytes kOther{0x00, 0xA4, 0x00, 0x0C};

// A conversation of blocks and the ResponseBlock each one draws, in order,
// on one model: the reader commands, the table, the GET RESPONSE chain and
// what breaks it, and malformed blocks.
TEST(DeviceModelTest, AnswersConversations) {
  struct Step {
    Bytes block;
    Bytes response;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"reader resets",
       {{Block(1, {0x10, 0x00}), {0x02, 0x90, 0x00}},
        {Block(1, {0x20, 0x00}), {0x05, 0x3B, 0x11, 0x22, 0x90, 0x00}},
        {Block(1, {0x30, 0x00}), {0x02, 0x6D, 0x00}}}},
      {"table and unknown commands",
       {{Block(2, kOther), {0x02, 0x90, 0x00}}, {Block(2, {0x00, 0xCA}), {0x02, 0x6D, 0x00}}}},
      {"GET RESPONSE fetches what 61 xx announced",
       {{Block(2, kRead), {0x02, 0x61, 0x04}},
        {Block(2, {0x00, 0xC0, 0x00, 0x00, 0x04}), {0x06, 0xD1, 0xD2, 0xD3, 0xD4, 0x90, 0x00}},
        {Block(2, {0x00, 0xC0, 0x00, 0x00, 0x04}), {0x02, 0x6F, 0x00}}}},
      {"a wrong length draws 6C with the right one, the data keep waiting",
       {{Block(2, kRead), {0x02, 0x61, 0x04}},
        {Block(2, {0x00, 0xC0, 0x00, 0x00, 0x10}), {0x02, 0x6C, 0x04}},
        {Block(2, {0x00, 0xC0, 0x00, 0x00, 0x04}), {0x06, 0xD1, 0xD2, 0xD3, 0xD4, 0x90, 0x00}}}},
      {"another command drops what was waiting",
       {{Block(2, kRead), {0x02, 0x61, 0x04}},
        {Block(2, kOther), {0x02, 0x90, 0x00}},
        {Block(2, {0x00, 0xC0, 0x00, 0x00, 0x04}), {0x02, 0x6F, 0x00}}}},
      {"malformed blocks and destinations",
       {{Bytes{0x02, 0x00}, {0x02, 0x67, 0x00}},
        {Bytes{0x02, 0x01, 0x01, 0x00}, {0x02, 0x67, 0x00}},
        {Bytes{0x02, 0x00, 0x03, 0x00}, {0x02, 0x67, 0x00}},
        {Block(5, kOther), {0x02, 0x6A, 0x00}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceModel model;
    model.SetAnswerToReset({0x3B, 0x11, 0x22});
    model.AddCardCommandWithGetResponse(kRead, {0xD1, 0xD2, 0xD3, 0xD4}, 0x9000);
    model.AddCardCommand(kOther, Bytes{0x90, 0x00});
    std::vector<Bytes> sent;
    for (const Step& step : c.steps) {
      EXPECT_EQ(model.Answer(step.block), step.response);
      sent.push_back(step.block);
    }
    EXPECT_EQ(model.Received(), sent);
  }
}

// LEN is one byte: an answer of 255 bytes travels whole, a longer one is cut
// to 255.
TEST(DeviceModelTest, AnswerLengthLimit) {
  for (std::size_t length : {std::size_t{0}, std::size_t{255}, std::size_t{300}}) {
    SCOPED_TRACE(length);
    DeviceModel model;
    model.AddCardCommand(kOther, Bytes(length, 0x42));
    const Bytes response = model.Answer(Block(2, kOther));
    const std::size_t sent = length > 255 ? 255 : length;
    ASSERT_EQ(response.size(), sent + 1);
    EXPECT_EQ(response[0], sent);
  }
}

}  // namespace
}  // namespace zelvar::sim
