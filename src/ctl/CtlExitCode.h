// What quillmoor-ctl tells a script through its exit code.
#pragma once

namespace quillmoor::ctl::ExitCode
{
enum : int
{
    Ok = 0,           // check: ready to start or already running; status: every server answered;
                      // close: nothing of the selection runs any more; exit: every
                      // launch server selected has ended (or did not run); retry: every
                      // one named is ready to start
    Failure = 1,      // an unexpected internal error
    Usage = 2,        // bad command line, or a NAME that no flow holds
    Setup = 3,        // Quillmoor.ini or the library settings cannot be used, or the network
                      // library cannot be loaded or the node opened: nobody was asked
    NoAnswer = 4,     // a server could not be asked or did not answer within --timeout
    NotReady = 5,     // check: every server answered, but the states or Quillmoor.ini keep the
                      // launcher from starting; close: a server did not reach Closed in time;
                      // retry: a launch server refused
    LauncherRuns = 6, // check: a launcher runs on this machine; a copy started now would only
                      // hand over to it
    SignalBase = 128, // stopped by SIGINT or SIGTERM: 128 + the signal's number
};
} // namespace quillmoor::ctl::ExitCode
