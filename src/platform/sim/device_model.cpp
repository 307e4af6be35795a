/*
 * Plays a reader and its card for the simulated transports. Answer logs a block, checks its
 * framing, routes it by its first byte to ReaderAnswer or CardAnswer, and puts the length in front
 * of the result. CardAnswer looks the command up in table_, and Serve hands out the answer and
 * keeps the rest of a chain in waiting_. The chain outlives the call, so what a GET RESPONSE gets
 * depends on the blocks before it.
 */
#include "platform/sim/device_model.h"

#include <utility>

namespace zelvar::sim {
namespace {

constexpr std::uint8_t kDadReader = 1;
constexpr std::uint8_t kDadCard = 2;
constexpr std::size_t kMaxAnswer = 255;

bool IsGetResponse(const Bytes& command) {
  return command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0 && command[2] == 0x00 &&
         command[3] == 0x00;
}

}  // namespace

Bytes DeviceModel::Sw(std::uint16_t sw) {
  return Bytes{static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw & 0xFFu)};
}

void DeviceModel::SetAnswerToReset(const Bytes& atr) {
  resetCardAnswer_ = atr;
  resetCardAnswer_.push_back(0x90);
  resetCardAnswer_.push_back(0x00);
}

// Replacing in place keeps one entry per command. A chain already waiting is a copy and goes on
// unchanged.
void DeviceModel::AddCardCommand(Bytes command, std::vector<Bytes> answers) {
  for (Entry& entry : table_) {
    if (entry.command == command) {
      entry.answers = std::move(answers);
      return;
    }
  }
  table_.push_back(Entry{std::move(command), std::move(answers)});
}

// With 3 data bytes and sw 0x9000 the chain is 61 03, then the data and 90 00. Up to 253 data
// bytes come through whole, as Answer cuts at 255 with the status word included.
void DeviceModel::AddCardCommandWithGetResponse(Bytes command, const Bytes& data,
                                                std::uint16_t sw) {
  Bytes rest = data;
  const Bytes status = Sw(sw);
  rest.insert(rest.end(), status.begin(), status.end());
  AddCardCommand(std::move(command),
                 std::vector<Bytes>{Bytes{0x61, static_cast<std::uint8_t>(data.size() & 0xFFu)},
                                    std::move(rest)});
}

Bytes DeviceModel::Serve(const std::vector<Bytes>& answers, std::size_t index) {
  const Bytes answer = index < answers.size() ? answers[index] : Sw(kSwNothingWaiting);
  if (IsBare61(answer) && index + 1 < answers.size()) {
    waiting_ = answers;
    waitingIndex_ = index + 1;
    announced_ = answer[1];
  } else {
    waiting_.clear();
  }
  return answer;
}

Bytes DeviceModel::CardAnswer(const Bytes& command) {
  // An empty waiting_ means no chain; only otherwise do announced_ and waitingIndex_ count.
  if (!waiting_.empty() && IsGetResponse(command)) {
    // A wrong length is answered with 6C and the right one; the data keep
    // waiting.
    if (command[4] != announced_) return Bytes{0x6C, announced_};
    // Serve replaces or clears waiting_, so it reads from a copy.
    const std::vector<Bytes> chain = waiting_;
    return Serve(chain, waitingIndex_);
  }
  // Any other command drops what was waiting, as a card does.
  waiting_.clear();
  for (const Entry& entry : table_) {
    if (entry.command == command) return Serve(entry.answers, 0);
  }
  return Sw(IsGetResponse(command) ? kSwNothingWaiting : kSwUnknownCommand);
}

Bytes DeviceModel::ReaderAnswer(const Bytes& command) {
  if (command == Bytes{0x10, 0x00}) return resetReaderAnswer_;
  if (command == Bytes{0x20, 0x00}) {
    waiting_.clear();
    return resetCardAnswer_;
  }
  return Sw(kSwUnknownCommand);
}

Bytes DeviceModel::Answer(const std::uint8_t* block, std::size_t length) {
  // Logged before the checks, so malformed blocks show up in Received() too.
  received_.emplace_back(block, block + length);
  Bytes answer;
  if (length < 3 || block[1] != 0x00 || length != static_cast<std::size_t>(block[2]) + 3) {
    answer = Sw(kSwBadBlock);
  } else {
    const Bytes command(block + 3, block + length);
    if (block[0] == kDadReader) {
      answer = ReaderAnswer(command);
    } else if (block[0] == kDadCard) {
      answer = CardAnswer(command);
    } else {
      answer = Sw(kSwUnknownDestination);
    }
  }
  if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
  Bytes response;
  response.reserve(answer.size() + 1);
  response.push_back(static_cast<std::uint8_t>(answer.size()));
  response.insert(response.end(), answer.begin(), answer.end());
  return response;
}

}  // namespace zelvar::sim
