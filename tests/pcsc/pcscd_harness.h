// A private pcscd for the tests: its own reader.conf.d folder, its own /run
// (so its socket lives in a folder of the test's and never meets the
// system's daemon), and an empty folder, or one of the test's, over
// /usr/lib/pcsc/drivers (so no real USB reader is touched). It runs in a
// private mount namespace made by unshare(1): as root directly, otherwise in
// a user namespace with the user mapped to root.
//
//   PrivatePcscd pcscd;
//   pcscd.AddReader("zelvar", "Zelvar Virtual", reader.FirstLine());
//   ZELVAR_START_PCSCD_OR_SKIP(pcscd);     // skips when pcscd cannot run here
//   pcscd.ExportSocket();                  // PCSCLITE_CSOCK_NAME for clients
//   ... clients (child processes, or this process through libpcsclite) ...
//
// The socket path is the same for every daemon of one test program (the
// folder is named after the program's process id), because libpcsclite reads
// PCSCLITE_CSOCK_NAME once per process: a program may start and stop daemons
// one after the other and keep using libpcsclite in-process. One daemon at a
// time per program; Start refuses a second.
//
// pcscd runs with --foreground --debug --apdu; its whole output is in Log().
// pcscd refuses a DEVICENAME without a ':' that is no existing file, and then
// exits: start the virtual readers first, or name them "zelvar:<pty>" (the
// driver's form for a device that may come later).
#ifndef ZELVAR_TESTS_PCSC_PCSCD_HARNESS_H
#define ZELVAR_TESTS_PCSC_PCSCD_HARNESS_H

#include <string>

namespace zelvar::test {

// The project's driver in this build tree (libifd-zelvar.so, for LIBPATH) and
// its bundle folder (ifd-zelvar.bundle).
std::string PcscDriverPath();
std::string PcscDriverBundlePath();

// Why no private pcscd can run here (no pcscd, no unshare), or empty. Start
// also reports a namespace that cannot be made as unavailable.
std::string PcscdUnavailableReason();

class PrivatePcscd {
 public:
  enum class StartResult {
    kRunning,      // its socket accepts connections
    kUnavailable,  // pcscd or namespaces are not available here: skip
    kFailed,       // it was started and did not come up, or exited: a failure
  };

  // Makes a fresh folder for the reader.conf.d entries and the log.
  PrivatePcscd();
  // Stops a daemon still running and removes the folder.
  ~PrivatePcscd();
  PrivatePcscd(const PrivatePcscd&) = delete;
  PrivatePcscd& operator=(const PrivatePcscd&) = delete;

  // The reader.conf.d folder handed to pcscd (-c).
  const std::string& ConfDir() const { return confDir_; }
  // Writes one reader.conf.d entry as the file ConfDir()/file (one file a
  // reader; pcscd lists the readers in the folder's directory order). false
  // when it cannot be written.
  bool AddReader(const std::string& file, const std::string& friendlyName,
                 const std::string& deviceName, const std::string& libPath = PcscDriverPath());
  // Writes `text` as the entry file ConfDir()/file, as it is (an installed
  // entry, say). false when it cannot be written.
  bool AddEntry(const std::string& file, const std::string& text);

  // Starts pcscd and waits at most `seconds` for its socket to accept a
  // connection. driversDir: the folder bound over /usr/lib/pcsc/drivers
  // (empty: an empty folder, which turns pcscd's USB hotplug off). On any
  // result but kRunning, *reason says why (with the end of the log).
  StartResult Start(std::string* reason, const std::string& driversDir = std::string(),
                    double seconds = 10);
  // The value of PCSCLITE_CSOCK_NAME that reaches this daemon.
  const std::string& SocketPath() const { return socketPath_; }
  // Sets PCSCLITE_CSOCK_NAME in this process's environment (so child
  // processes and this process's libpcsclite reach this daemon).
  void ExportSocket() const;
  // True while the daemon runs (reaps it when it has ended).
  bool Running();
  // The daemon's process id, or -1.
  int Pid() const { return pid_; }
  // SIGTERM, then waits at most ten seconds (SIGKILL after that). The exit
  // status; -1 when it died from a signal or none was running.
  int Stop();
  // Everything pcscd wrote so far.
  std::string Log() const;

 private:
  std::string dir_;
  std::string confDir_;
  std::string logPath_;
  std::string runDir_;
  std::string socketPath_;
  int pid_ = -1;
  int status_ = -2;  // -2: not reaped yet
};

}  // namespace zelvar::test

// Starts `daemon` (a PrivatePcscd) in a test body: skips the test when pcscd
// cannot run here, fails it when pcscd did not come up.
#define ZELVAR_START_PCSCD_OR_SKIP(daemon)                                     \
  do {                                                                         \
    std::string zelvar_pcscd_reason;                                           \
    switch ((daemon).Start(&zelvar_pcscd_reason)) {                            \
      case ::zelvar::test::PrivatePcscd::StartResult::kRunning:                \
        break;                                                                 \
      case ::zelvar::test::PrivatePcscd::StartResult::kUnavailable:            \
        GTEST_SKIP() << zelvar_pcscd_reason;                                   \
      case ::zelvar::test::PrivatePcscd::StartResult::kFailed:                 \
        FAIL() << zelvar_pcscd_reason;                                         \
    }                                                                          \
  } while (0)

#endif  // ZELVAR_TESTS_PCSC_PCSCD_HARNESS_H
