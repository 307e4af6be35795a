/*
 * Runs a pcscd of its own for the tests, in a private mount namespace where a temporary folder
 * covers /run and a chosen folder covers the system's driver folder. Reader entries are written as
 * configuration files first; Start then spawns the daemon with that configuration and waits until
 * its socket accepts a connection, and ExportSocket points this process's PC/SC clients at it.
 * Running both polls and reaps the child, so Start and Stop rely on it to learn of an exit.
 * Because the socket path is the same for the whole program, g_running lets only one daemon run at
 * a time.
 */
#include "pcsc/pcscd_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace zelvar::test {
namespace {

namespace fs = std::filesystem;

// The daemon of this program that is running, if any.
PrivatePcscd* g_running = nullptr;

// Folders are tried in the order given and the first executable match wins; an empty string means
// none was found.
std::string FindProgram(const char* name, std::initializer_list<const char*> folders) {
  for (const char* folder : folders) {
    const std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

std::string Pcscd() { return FindProgram("pcscd", {"/usr/sbin", "/sbin", "/usr/local/sbin"}); }
std::string Unshare() { return FindProgram("unshare", {"/usr/bin", "/bin"}); }

// A successful connect shows that the daemon is listening, which the mere existence of the socket
// file would not.
bool SocketAccepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL: with the 108-byte sun_path of Linux, 107
  // characters pass and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Keeps the end of a log, where the cause of an exit usually stands: 2000 bytes become "..." and
// the last 1500.
std::string Tail(const std::string& text, std::size_t bytes = 1500) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

std::string PcscDriverPath() { return ZELVAR_PCSC_DRIVER_PATH; }
std::string PcscDriverBundlePath() { return ZELVAR_PCSC_DRIVER_BUNDLE; }

// An empty result means that the programs and the folder to mount over are present; whether a
// namespace may be created shows only when Start tries.
std::string PcscdUnavailableReason() {
  if (Pcscd().empty()) return "pcscd is not installed (Debian package pcscd)";
  if (Unshare().empty()) return "unshare(1) is not installed (Debian package util-linux)";
  struct stat info;
  if (::stat(ZELVAR_PCSC_DROP_DIR, &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::string("pcscd's driver folder ") + ZELVAR_PCSC_DROP_DIR + " is missing";
  }
  return std::string();
}

PrivatePcscd::PrivatePcscd() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
    const fs::path candidate = base / ("zelvar-pcscd-conf-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(std::rand()));
    // create_directory returns false for a folder that already exists, so a name in use leads to
    // another attempt and a folder is never shared. After 100 failures dir_ stays empty, which
    // AddEntry and Start report as failure.
    if (fs::create_directory(candidate, error)) dir_ = candidate.string();
  }
  if (dir_.empty()) return;
  confDir_ = dir_ + "/reader.conf.d";
  logPath_ = dir_ + "/pcscd.log";
  fs::create_directory(confDir_, error);
  // An empty folder to mount over the driver folder when Start is given none, so that the
  // installed drivers are hidden from the daemon.
  fs::create_directory(dir_ + "/nodrivers", error);
  // One run folder, and so one socket path, for every daemon of the program.
  runDir_ = (base / ("zelvar-pcscd-" + std::to_string(::getpid()))).string() + "/run";
  fs::create_directories(runDir_, error);
  socketPath_ = runDir_ + "/pcscd/pcscd.comm";
}

PrivatePcscd::~PrivatePcscd() {
  Stop();
  std::error_code error;
  if (!dir_.empty()) fs::remove_all(dir_, error);
  // After Stop, a g_running that is still set belongs to another object, whose daemon is using the
  // shared run folder.
  if (g_running == nullptr) fs::remove_all(fs::path(runDir_).parent_path(), error);
}

bool PrivatePcscd::AddReader(const std::string& file, const std::string& friendlyName,
                             const std::string& deviceName, const std::string& libPath) {
  return AddEntry(file, "FRIENDLYNAME \"" + friendlyName + "\"\nDEVICENAME " + deviceName +
                            "\nLIBPATH " + libPath + "\nCHANNELID 0\n");
}

bool PrivatePcscd::AddEntry(const std::string& file, const std::string& text) {
  if (confDir_.empty()) return false;
  std::ofstream out(confDir_ + "/" + file, std::ios::trunc | std::ios::binary);
  out << text;
  // Closing flushes the text, so a write error that appears only then still makes the result
  // false.
  out.close();
  return static_cast<bool>(out);
}

PrivatePcscd::StartResult PrivatePcscd::Start(std::string* reason, const std::string& driversDir,
                                              double seconds) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  if (Running()) {
    *reason = "this pcscd is running already";
    return StartResult::kFailed;
  }
  if (g_running != nullptr && g_running != this && g_running->Running()) {
    *reason = "another private pcscd of this program is running";
    return StartResult::kFailed;
  }
  *reason = PcscdUnavailableReason();
  if (!reason->empty()) return StartResult::kUnavailable;
  if (dir_.empty()) {
    *reason = "no temporary folder for pcscd";
    return StartResult::kFailed;
  }
  std::error_code error;
  // Clears what an earlier daemon left under the shared path. The run folder itself is made again
  // because another object's destructor may have removed it.
  fs::remove_all(runDir_ + "/pcscd", error);
  fs::create_directories(runDir_, error);

  const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) {
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    *reason = "cannot open pcscd's log " + logPath_;
    return StartResult::kFailed;
  }
  std::vector<std::string> args{Unshare(), "--mount", "--propagation", "private"};
  if (::geteuid() != 0) {
    // Without root, a user namespace that maps the caller to root is needed to be allowed to
    // mount. The options go in right after the program's path.
    args.insert(args.begin() + 1, {"--user", "--map-root-user"});
  }
  // A driver built with AddressSanitizer needs its runtime loaded first in
  // the daemon, which is not built with it; the daemon's own leaks at exit
  // are not the driver's (pcscd exits without closing its channels). The same
  // with ThreadSanitizer, whose reports do not end the daemon: pcscd's own
  // threads share its buffers in ways the uninstrumented daemon does not show
  // the sanitizer (the reports name pcscd's code); the driver's threads are
  // checked in a process of their own (ifd_driver_test).
  const std::string preload = ZELVAR_PCSC_SANITIZER_PRELOAD;
  const std::string environment =
      preload.empty() ? std::string()
                      : "env LD_PRELOAD=\"" + preload +
                            "\" ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=halt_on_error=0:exitcode=0 ";
  // The paths arrive as positional parameters, with "sh" as $0, so the shell never parses their
  // characters. What the daemon creates as /run/pcscd/pcscd.comm appears outside the namespace as
  // socketPath_. The exec keeps the process id, so the spawned pid is the daemon's own and Stop's
  // signals reach it.
  const std::string script =
      "mount --bind \"$1\" /run && mount --bind \"$2\" \"$3\" && exec " + environment +
      "\"$4\" --foreground --debug --apdu -c \"$5\"";
  const std::string drivers = driversDir.empty() ? dir_ + "/nodrivers" : driversDir;
  args.insert(args.end(), {"/bin/sh", "-c", script, "sh", runDir_, drivers, ZELVAR_PCSC_DROP_DIR,
                           Pcscd(), confDir_});
  // These pointers refer into the strings of args, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 stay open across exec, while the close-on-exec originals do not
  // leak into the daemon.
  posix_spawn_file_actions_adddup2(&actions, null, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  ::close(null);
  if (spawned != 0) {
    *reason = "cannot start " + args[0] + ": " + std::strerror(spawned);
    return StartResult::kFailed;
  }
  pid_ = pid;
  // -2 marks a child that has not been reaped; Running depends on it.
  status_ = -2;
  g_running = this;

  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    // Checked before the socket, so an early exit is reported at once instead of after the whole
    // time limit. Only a refused namespace counts as unavailable; any other exit is a failure.
    if (!Running()) {
      const std::string text = Log();
      // unshare or mount refused: namespaces are not available here.
      const bool refused = (text.find("unshare:") != std::string::npos ||
                            text.find("mount:") != std::string::npos) &&
                           (text.find("not permitted") != std::string::npos ||
                            text.find("Permission denied") != std::string::npos);
      *reason = (refused ? "no private mount namespace for pcscd here: "
                         : "pcscd exited at start (status " + std::to_string(status_) + "): ") +
                Tail(text);
      return refused ? StartResult::kUnavailable : StartResult::kFailed;
    }
    if (SocketAccepts(socketPath_)) return StartResult::kRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *reason = "pcscd's socket " + socketPath_ + " did not answer within " + std::to_string(seconds) +
            " s: " + Tail(Log());
  Stop();
  return StartResult::kFailed;
}

void PrivatePcscd::ExportSocket() const { ::setenv("PCSCLITE_CSOCK_NAME", socketPath_.c_str(), 1); }

bool PrivatePcscd::Running() {
  // Once reaped, the pid is not waited for again, since the system may give it to another process.
  if (pid_ <= 0 || status_ != -2) return false;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    // An exit code is kept as it is; death by a signal becomes -1.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (g_running == this) g_running = nullptr;
    return false;
  }
  return done == 0;
}

// Asks with SIGTERM, polls for up to ten seconds, then kills and reaps. Returns the stored status
// even if the daemon had exited earlier, and -1 when there is none to stop, as on a second call.
int PrivatePcscd::Stop() {
  if (pid_ <= 0) return -1;
  if (Running()) {
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Running()) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = -1;
    }
  }
  if (g_running == this) g_running = nullptr;
  const int status = status_;
  pid_ = -1;
  return status;
}

std::string PrivatePcscd::Log() const {
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zelvar::test
