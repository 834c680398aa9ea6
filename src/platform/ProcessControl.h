// The launcher's own process: its id, whether another process lives, the
// after-close script and the immediate exit.
#pragma once

#include <cstdint>
#include <string>

uint32_t GetCurrentProcessId();

// True while a process with that id runs, also when it belongs to another
// user. Values that cannot be a process id (0, above INT32_MAX) and zombies
// count as gone.
bool IsProcessAlive(uint32_t nProcessId);

// The working directory of a running process, as the system shows it; empty
// when it cannot be read (another user's process, gone, no /proc).
std::string GetProcessWorkingDirectory(uint32_t nProcessId);

// Runs "/bin/sh strScriptName" in the working directory and waits for it to
// end; its exit code does not matter. False only when it could not be started.
bool RunShellScript(const std::string& strScriptName);

// Ends the process at once: no destructors, no atexit handlers.
[[noreturn]] void TerminateCurrentProcess(int nExitCode);
