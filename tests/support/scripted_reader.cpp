/*
 * Serves reader calls from member state: reads drain a queue of prepared answers, writes append to
 * a list. Nothing ties a write to a read, so an answer must be queued before the read that takes
 * it. The live count and both name records are shared by all instances without a lock.
 */
#include "support/scripted_reader.h"

#include <cstring>

namespace zelvar::test {
namespace {
int g_live = 0;
}  // namespace

ScriptedReader::ScriptedReader(std::string name) : name_(std::move(name)) { ++g_live; }

ScriptedReader::~ScriptedReader() {
  --g_live;
  Deleted().push_back(name_);
}

int ScriptedReader::Live() { return g_live; }

std::vector<std::string>& ScriptedReader::Deleted() {
  // Lives until program exit, so names from earlier tests stay until a caller clears them through
  // the reference.
  static std::vector<std::string> deleted;
  return deleted;
}

std::vector<std::string>& ScriptedReader::Closed() {
  static std::vector<std::string> closed;
  return closed;
}

std::int32_t ScriptedReader::Close() {
  ++closeCalls_;
  Closed().push_back(name_);
  return closeResult_;
}

ReaderHandle ScriptedReader::Open(const char* typeName) {
  openedWith_ = typeName != nullptr ? typeName : "(null)";
  SetHandle(openHandle_);
  return openHandle_;
}

ReaderHandle ScriptedReader::OpenPath(const char* path) {
  openedWith_ = path != nullptr ? path : "(null)";
  SetHandle(openHandle_);
  return openHandle_;
}

std::int32_t ScriptedReader::ReadRaw(std::uint8_t* buf, std::uint32_t* len) {
  if (failReads_ || answers_.empty()) return 0;
  Bytes answer = std::move(answers_.front());
  // Removed before the size check, so an answer of 10 bytes offered a capacity of 8 is lost, not
  // kept for the next read.
  answers_.pop_front();
  // A truthful device: it never places more than the capacity offered.
  if (answer.size() > *len) return 0;
  if (!answer.empty()) std::memcpy(buf, answer.data(), answer.size());
  *len = static_cast<std::uint32_t>(answer.size());
  return 1;
}

std::int32_t ScriptedReader::WriteRaw(const std::uint8_t* buf, std::uint32_t len) {
  if (failWrites_) return 0;
  written_.emplace_back(buf, buf + len);
  return 1;
}

}  // namespace zelvar::test
