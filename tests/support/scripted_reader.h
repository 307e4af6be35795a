// A Reader over a scripted in-memory transport: WriteRaw records every block
// it is given and ReadRaw serves the scripted answers one per call, as a
// device that answers each CommandBlock with one ResponseBlock would. Live
// instances are counted so tests can see that nothing is leaked or deleted
// twice, and every close and deletion is recorded in order (the records
// outlive the readers).
#ifndef ZELVAR_TESTS_SUPPORT_SCRIPTED_READER_H
#define ZELVAR_TESTS_SUPPORT_SCRIPTED_READER_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "protocol/reader.h"
#include "support/blocks.h"

namespace zelvar::test {

class ScriptedReader : public Reader {
 public:
  explicit ScriptedReader(std::string name = {});
  ~ScriptedReader() override;

  // Live ScriptedReader objects, and the names of the deleted ones in the
  // order of their deletion.
  static int Live();
  static std::vector<std::string>& Deleted();
  // The names of the readers whose Close was called, one entry per call.
  static std::vector<std::string>& Closed();

  // Scripted device: the answers (the bytes after LEN of each ResponseBlock)
  // served in order, and faults on demand.
  void Answer(Bytes answer) { answers_.push_back(std::move(answer)); }
  void FailWrites() { failWrites_ = true; }
  void FailReads() { failReads_ = true; }
  const std::vector<Bytes>& Written() const { return written_; }
  std::size_t PendingAnswers() const { return answers_.size(); }

  // Open and OpenPath answer (and take) the handle set here; Close answers
  // closeResult and counts its calls.
  void OpenAs(ReaderHandle handle) { openHandle_ = handle; }
  void CloseAnswers(std::int32_t result) { closeResult_ = result; }
  int CloseCalls() const { return closeCalls_; }
  const std::string& Name() const { return name_; }
  const std::string& OpenedWith() const { return openedWith_; }

  std::int32_t Close() override;
  ReaderHandle Open(const char* typeName) override;
  ReaderHandle OpenPath(const char* path) override;
  std::int32_t ReadRaw(std::uint8_t* buf, std::uint32_t* len) override;
  std::int32_t WriteRaw(const std::uint8_t* buf, std::uint32_t len) override;

 private:
  std::string name_;
  std::deque<Bytes> answers_;
  std::vector<Bytes> written_;
  bool failWrites_ = false;
  bool failReads_ = false;
  ReaderHandle openHandle_ = 0;
  std::int32_t closeResult_ = 0;
  int closeCalls_ = 0;
  std::string openedWith_;
};

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_SCRIPTED_READER_H
