#include "record_file.h"

#include "system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#endif

namespace zelvar::cli {
namespace {

std::string CannotWrite(const std::string& target, const std::string& why) {
  return "cannot write the record file " + target + " (" + why + ")";
}

std::string NotRegular(const std::string& target, const char* what) {
  return "the record file " + target + " is " + what +
         ", not a regular file (a record replaces only a regular file)";
}

}  // namespace

RecordFile::~RecordFile() { Discard(); }

#ifdef _WIN32

namespace {

std::string SystemMessage(DWORD error) {
  char text[256];
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message.empty() ? "system error " + std::to_string(error) : message;
}

}  // namespace

bool RecordFile::Create(const std::string& target, std::string& error) {
  Discard();
  target_ = target;
  // What the name is: nothing yet, a folder, or something that opens (a
  // file, a link to one, or a device such as NUL or COM1).
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = NotRegular(target, "a folder");
    return false;
  }
  HANDLE existing = CreateFileA(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    const DWORD type = GetFileType(existing);
    char resolved[MAX_PATH + 8];
    const DWORD length = type == FILE_TYPE_DISK
                             ? GetFinalPathNameByHandleA(existing, resolved, sizeof resolved, 0)
                             : 0;
    CloseHandle(existing);
    if (type != FILE_TYPE_DISK) {
      error = NotRegular(target, "a device");
      return false;
    }
    if (length != 0 && length < sizeof resolved) target_.assign(resolved, length);
  } else {
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_NOT_FOUND) {
      error = CannotWrite(target, SystemMessage(failure));
      return false;
    }
  }
  part_ = target_ + ".part" + std::to_string(ProcessId());
  HANDLE handle = CreateFileA(part_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = CannotWrite(target, SystemMessage(GetLastError()));
    part_.clear();
    return false;
  }
  handle_ = handle;
  open_ = true;
  return true;
}

bool RecordFile::Write(const std::string& text) {
  if (!open_ || !writeError_.empty()) return false;
  DWORD written = 0;
  if (!WriteFile(static_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &written,
                 nullptr) ||
      written != text.size()) {
    writeError_ = SystemMessage(GetLastError());
    return false;
  }
  return true;
}

bool RecordFile::Commit(std::string& error, std::string& keptAs) {
  keptAs.clear();
  if (!open_) return false;
  HANDLE handle = static_cast<HANDLE>(handle_);
  if (writeError_.empty() && !FlushFileBuffers(handle)) writeError_ = SystemMessage(GetLastError());
  CloseHandle(handle);
  handle_ = nullptr;
  open_ = false;
  if (!writeError_.empty()) {
    error = writeError_;
    DeleteFileA(part_.c_str());
    part_.clear();
    return false;
  }
  if (!MoveFileExA(part_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = SystemMessage(GetLastError());
    keptAs = part_;
    part_.clear();
    return false;
  }
  part_.clear();
  return true;
}

void RecordFile::Discard() {
  if (open_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  open_ = false;
  if (!part_.empty()) DeleteFileA(part_.c_str());
  part_.clear();
  writeError_.clear();
}

#else

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

bool RecordFile::Create(const std::string& target, std::string& error) {
  Discard();
  target_ = target;
  struct stat info {};
  bool exists = false;
  if (::lstat(target.c_str(), &info) == 0) {
    exists = true;
    if (S_ISLNK(info.st_mode)) {
      // Followed to the end of the chain; the record replaces the target.
      char resolved[PATH_MAX];
      if (::realpath(target.c_str(), resolved) == nullptr) {
        error = errno == ENOENT
                    ? "the record file " + target + " is a symbolic link to a file that does not exist"
                    : CannotWrite(target, std::strerror(errno));
        return false;
      }
      target_ = resolved;
      if (::stat(target_.c_str(), &info) != 0) {
        error = CannotWrite(target, std::strerror(errno));
        return false;
      }
    }
    if (!S_ISREG(info.st_mode)) {
      error = NotRegular(target, KindOf(info.st_mode));
      return false;
    }
    // The new file may replace only what the user could write.
    if (::access(target_.c_str(), W_OK) != 0) {
      error = CannotWrite(target, std::strerror(errno));
      return false;
    }
  } else if (errno != ENOENT) {
    error = CannotWrite(target, std::strerror(errno));
    return false;
  }

  part_ = target_ + ".part" + std::to_string(ProcessId());
  const int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = CannotWrite(target, std::strerror(errno));
    part_.clear();
    return false;
  }
  fd_ = fd;
  open_ = true;
  if (exists) {
    // The owner first: a change of owner can clear mode bits.
    if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
        ::fchown(fd, info.st_uid, info.st_gid) != 0) {
      error = "cannot keep the owner of the record file " + target + " (" + std::strerror(errno) +
              "); it was left as it was";
      Discard();
      return false;
    }
    if (::fchmod(fd, info.st_mode & 07777) != 0) {
      error = CannotWrite(target, std::strerror(errno));
      Discard();
      return false;
    }
  }
  return true;
}

bool RecordFile::Write(const std::string& text) {
  if (!open_ || !writeError_.empty()) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      writeError_ = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RecordFile::Commit(std::string& error, std::string& keptAs) {
  keptAs.clear();
  if (!open_) return false;
  // The data reaches the disk before the name does.
  if (writeError_.empty() && ::fsync(fd_) != 0) writeError_ = std::strerror(errno);
  if (::close(fd_) != 0 && writeError_.empty()) writeError_ = std::strerror(errno);
  fd_ = -1;
  open_ = false;
  if (!writeError_.empty()) {
    error = writeError_;
    ::unlink(part_.c_str());
    part_.clear();
    return false;
  }
  if (::rename(part_.c_str(), target_.c_str()) != 0) {
    error = std::strerror(errno);
    keptAs = part_;
    part_.clear();
    return false;
  }
  part_.clear();
  // And the rename itself: the folder's entry.
  const auto slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

void RecordFile::Discard() {
  if (open_) ::close(fd_);
  fd_ = -1;
  open_ = false;
  if (!part_.empty()) ::unlink(part_.c_str());
  part_.clear();
  writeError_.clear();
}

#endif

}  // namespace zelvar::cli
