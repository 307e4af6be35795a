// What can end the tool before its command is through: SIGINT (Ctrl-C) or
// SIGTERM, and standard output or standard error that can no longer be
// written (a full disk, a closed pipe). Neither ends the process at once:
// the command finishes its current exchange, sends nothing more, closes the
// reader and puts its record in place, and the process then ends with the
// code that FinishProcess gives.
#ifndef ZELVAR_TOOLS_ZELVAR_RUN_STATE_H
#define ZELVAR_TOOLS_ZELVAR_RUN_STATE_H

namespace zelvar::cli {

// Catches SIGINT and SIGTERM (a flag only; a blocked read of standard input
// is interrupted) and, on POSIX systems, ignores SIGPIPE so that a closed
// pipe is a failed write.
void InstallStopHandlers();

// The signal that asked the tool to stop, 0 for none.
int StopSignal();

// Flushes standard output and looks at both streams; false once a write to
// either has failed (and from then on).
bool OutputWorks();

// Whether the command should send nothing more: a stop signal came, or the
// output is lost.
bool ShouldStop();

// The process's exit code for a command that ended with `code`: 5 with one
// line on standard error when the output failed (no line when standard
// output was a pipe that its reader closed), 128 + the signal's number
// (130, 143) after a stop signal, else `code`.
int FinishProcess(int code);

}  // namespace zelvar::cli

#endif  // ZELVAR_TOOLS_ZELVAR_RUN_STATE_H
