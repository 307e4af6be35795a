#include "run_state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace zelvar::cli {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

bool g_outputFailed = false;
int g_outputErrno = 0;
const char* g_failedStream = "";

extern "C" void OnStopSignal(int signal) { g_stopSignal = signal; }

}  // namespace

void InstallStopHandlers() {
#ifdef _WIN32
  for (const int signal : {SIGINT, SIGTERM}) {
    if (std::signal(signal, OnStopSignal) == SIG_IGN) std::signal(signal, SIG_IGN);
  }
#else
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read of standard input returns
  for (const int signal : {SIGINT, SIGTERM}) {
    // A signal ignored by whoever started the tool (a background job of a
    // shell) stays ignored.
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

int StopSignal() { return static_cast<int>(g_stopSignal); }

bool OutputWorks() {
  if (g_outputFailed) return false;
  // A write that failed just before (a flush of a line) left its errno.
  const int before = errno;
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    g_outputFailed = true;
    g_outputErrno = errno != 0 ? errno : before;
    g_failedStream = "standard output";
  } else if (std::ferror(stderr) != 0) {
    g_outputFailed = true;
    g_outputErrno = 0;  // its failure came earlier: errno no longer tells
    g_failedStream = "standard error";
  }
  return !g_outputFailed;
}

bool ShouldStop() { return StopSignal() != 0 || !OutputWorks(); }

int FinishProcess(int code) {
  if (!OutputWorks()) {
    // A reader that closed the pipe has seen what it wanted: no complaint.
    if (g_outputErrno != EPIPE) {
      const std::string why = g_outputErrno != 0 ? std::strerror(g_outputErrno) : "a write failed";
      std::fprintf(stderr, "zelvar: cannot write to %s (%s)\n", g_failedStream, why.c_str());
    }
    return kExitOutput;
  }
  if (const int signal = StopSignal()) {
    std::fprintf(stderr, "zelvar: stopped by %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + signal;
  }
  return code;
}

}  // namespace zelvar::cli
