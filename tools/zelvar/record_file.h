// The file that --record writes: a new file beside the record file, which
// takes the record file's place in one rename once it is complete and on the
// disk, so that the record file is at every moment either the earlier one or
// the whole new one.
//
// Only a regular file is ever replaced. A record file that exists and is a
// device, a FIFO, a folder or a socket is refused before anything else
// happens; a symbolic link is followed to its target, which must itself be a
// regular file (the link stays, its target gets the new record). A file that
// exists keeps its permission bits and, on POSIX systems, its owner and
// group; a new one is created readable and writable by its owner only (a
// record can hold PIN commands). On Windows the new file takes the folder's
// permissions.
#ifndef ZELVAR_TOOLS_ZELVAR_RECORD_FILE_H
#define ZELVAR_TOOLS_ZELVAR_RECORD_FILE_H

#include <string>

namespace zelvar::cli {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();  // a file not put in place is removed
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Checks `target` and creates the new file beside it (the target's name
  // with ".part" and the process id added). False with one phrase saying why
  // in `error` ("/dev/null is a device, not a regular file ...").
  bool Create(const std::string& target, std::string& error);
  bool IsOpen() const { return open_; }
  // Appends `text`; false (and the reason kept for Commit) when it fails.
  bool Write(const std::string& text);
  // Puts the data on the disk and renames the new file onto the target.
  // False with the reason in `error`; when only the rename failed, the
  // complete new file stays and `keptAs` names it.
  bool Commit(std::string& error, std::string& keptAs);
  // Removes the new file; the target stays as it was.
  void Discard();

 private:
  std::string target_;  // the regular file replaced (a symbolic link's target)
  std::string part_;
  std::string writeError_;  // the first failed write's reason
  bool open_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_RECORD_FILE_H
