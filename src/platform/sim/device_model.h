// DeviceModel: the far side of a simulated reader, independent of how blocks
// travel. Every simulated transport (HID reports, a serial line, driver
// requests) hands it one complete CommandBlock and carries the ResponseBlock
// it makes back to the library:
//
//   CommandBlock in:   [DAD][0x00][LEN][LEN command bytes]
//   ResponseBlock out: [LEN][LEN answer bytes: data ... SW1 SW2]
//
// DAD 1 addresses the reader: 10 00 resets it (answer 90 00 unless set
// otherwise) and 20 00 resets the card (its answer to reset followed by
// 90 00, or a whole answer set by the test). DAD 2 addresses the card, which
// answers from a table of commands. A table entry may answer a bare 61 xx;
// the card then keeps the next answer of the entry waiting for the GET
// RESPONSE 00 C0 00 00 xx that fetches it, and so on down the entry's chain.
#ifndef ZELVAR_PLATFORM_SIM_DEVICE_MODEL_H
#define ZELVAR_PLATFORM_SIM_DEVICE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvar::sim {

using Bytes = std::vector<std::uint8_t>;

class DeviceModel {
 public:
  // Answers the model gives when nothing else applies.
  static constexpr std::uint16_t kSwUnknownCommand = 0x6D00;   // no table entry
  static constexpr std::uint16_t kSwBadBlock = 0x6700;         // malformed CommandBlock
  static constexpr std::uint16_t kSwUnknownDestination = 0x6A00;
  static constexpr std::uint16_t kSwNothingWaiting = 0x6F00;   // GET RESPONSE with nothing waiting

  // The answer (data and status word) to the reader reset 10 00.
  void SetResetReaderAnswer(Bytes answer) { resetReaderAnswer_ = std::move(answer); }
  // The card's answer to reset; 20 00 then answers it followed by 90 00.
  void SetAnswerToReset(const Bytes& atr);
  // The whole answer to 20 00 (data and status word), e.g. 64 00 for no card.
  void SetResetCardAnswer(Bytes answer) { resetCardAnswer_ = std::move(answer); }

  // The card answers `command` (compared whole) with answers[0]. When that
  // answer is a bare 61 xx, answers[1] waits for GET RESPONSE 00 C0 00 00 xx,
  // and so on. A later entry for the same command replaces the earlier one.
  void AddCardCommand(Bytes command, std::vector<Bytes> answers);
  void AddCardCommand(Bytes command, Bytes answer) {
    AddCardCommand(std::move(command), std::vector<Bytes>{std::move(answer)});
  }
  // Convenience: the card announces the data with a bare 61 xx and hands them
  // out, followed by `sw`, to the GET RESPONSE.
  void AddCardCommandWithGetResponse(Bytes command, const Bytes& data, std::uint16_t sw);

  // Answers one complete CommandBlock with one complete ResponseBlock. An
  // answer longer than 255 bytes is cut to 255 (LEN is one byte).
  Bytes Answer(const std::uint8_t* block, std::size_t length);
  Bytes Answer(const Bytes& block) { return Answer(block.data(), block.size()); }

  // What the model received: each CommandBlock whole, in order.
  const std::vector<Bytes>& Received() const { return received_; }
  void ClearReceived() { received_.clear(); }

 private:
  struct Entry {
    Bytes command;
    std::vector<Bytes> answers;
  };
  static Bytes Sw(std::uint16_t sw);
  static bool IsBare61(const Bytes& answer) { return answer.size() == 2 && answer[0] == 0x61; }
  Bytes CardAnswer(const Bytes& command);
  Bytes ReaderAnswer(const Bytes& command);
  // Makes `answers[index]` the card's answer and keeps what follows a bare
  // 61 xx waiting.
  Bytes Serve(const std::vector<Bytes>& answers, std::size_t index);

  Bytes resetReaderAnswer_{0x90, 0x00};
  Bytes resetCardAnswer_{0x3B, 0x00, 0x90, 0x00};
  std::vector<Entry> table_;
  // The chain a GET RESPONSE continues, and where in it.
  std::vector<Bytes> waiting_;
  std::size_t waitingIndex_ = 0;
  std::uint8_t announced_ = 0;
  std::vector<Bytes> received_;
};

}  // namespace zelvar::sim

#endif  // ZELVAR_PLATFORM_SIM_DEVICE_MODEL_H
