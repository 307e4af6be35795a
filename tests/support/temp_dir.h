// A fresh temporary directory that is also the current directory for the
// life of the object, for tests whose files are named relative to the current
// directory. The previous current directory comes back, and the directory is
// removed with everything in it, when the object goes.
#ifndef ZELVAR_TESTS_SUPPORT_TEMP_DIR_H
#define ZELVAR_TESTS_SUPPORT_TEMP_DIR_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvar::test {

class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Writes bytes to the file name (relative to the current directory),
// replacing what was there. Fails the running test when it cannot.
void WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes);

// Writes a valid software card file of that name (10656 bytes) whose answer
// to reset is `atr` (at most 100 bytes).
void WriteCardFile(const std::string& name, const std::vector<std::uint8_t>& atr);

// Makes a FIFO of that name; false where the system has none.
bool MakeFifo(const std::string& name);

}  // namespace zelvar::test

#endif  // ZELVAR_TESTS_SUPPORT_TEMP_DIR_H
