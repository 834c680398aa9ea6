// What quillmoor-status tells a script through its exit code.
#pragma once

namespace quillmoor::status::ExitCode
{
enum : int
{
    Ok = 0,            // a launcher holds the block; --wait: the stage was reached;
                       // --watch: the launcher ended
    Failure = 1,       // an unexpected internal error; --plot: the file cannot be written
    Usage = 2,         // bad command line
    Abandoned = 3,     // the block is left behind by a launcher that has ended
    Missing = 4,       // there is no block
    Unreadable = 5,    // the block cannot be opened, or it never held still long enough to read
    TimedOut = 6,      // --timeout ran out
    LauncherEnded = 7, // --wait: the launcher ended before the stage was reached
    Stalled = 8,       // --wait: the walk stands still, or a server it passed fell back,
                       // and it will not reach the stage by itself
    Degraded = 9,      // a launcher at StartOK marks servers that no longer run (instead of 0)
    NoRoad = 10,       // --plot: the progress block holds no road to draw
    SignalBase = 128,  // stopped by SIGINT or SIGTERM: 128 + the signal's number
};
} // namespace quillmoor::status::ExitCode
