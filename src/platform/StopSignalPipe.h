// SIGTERM, SIGINT and SIGHUP as something to read: the handler only writes the
// signal's number into a pipe, and the thread that owns the launch center
// reads it there when its loop sees the pipe readable. Nothing else runs in
// the handler, so no lock, allocation or Qt call can be interrupted half-way.
#pragma once

// Installs the handlers once per process and returns the pipe's reading end
// (non-blocking, close-on-exec), or -1 when the pipe cannot be made; the
// signals then keep their default action. Each handler acts once: the same
// signal a second time ends the process the default way, should the orderly
// end hang.
int OpenStopSignalPipe();

// The signal that arrived first, 0 when none has yet. Safe from any thread.
int GetStopSignal();

// Empties the pipe; the first signal's number, 0 when it was empty.
int DrainStopSignalPipe(int nReadEnd);

// "SIGTERM", "SIGINT", "SIGHUP"; "another signal" for any other number.
const char* GetStopSignalName(int nSignal);
