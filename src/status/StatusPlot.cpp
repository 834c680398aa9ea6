/*
 * Draws the progress block's last road as SVG. One sample of the block is taken, decoded and
 * turned into a road, which is rendered to standard output or a file. Each point where the chain
 * can stop has its own exit code: no block, an unopenable or never-still block, an undecodable
 * one, one without road times, or a road with nothing in it yet. A block whose owner cannot be
 * trusted is still drawn, with a warning.
 */
#include "status/StatusPlot.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "status/ClockText.h"
#include "status/ExitCode.h"
#include "status/ProgressDecoder.h"
#include "status/ProgressReader.h"
#include "status/RoadFromProgress.h"
#include "status/RoadPlot.h"
#include "status/StatusFormat.h"
#include "status/StatusLog.h"

namespace quillmoor::status
{
namespace
{
// Each step runs only while the stream is still good, so the first failure skips the rest and the
// current errno becomes the message.
bool WriteFile(const std::string& strPath, const std::string& strText, std::string& strError)
{
    std::ofstream File(strPath, std::ios::binary | std::ios::trunc);
    if (File)
        File.write(strText.data(), static_cast<std::streamsize>(strText.size()));
    if (File)
        File.close();
    if (!File)
    {
        strError = std::strerror(errno);
        return false;
    }
    return true;
}
} // namespace

int RunStatusPlot(const tagStatusOptions& Options, std::ostream& Out, std::ostream& Err)
{
    // The same bOwnBeside rule as for the start-state block decides whether the launcher's own
    // progress block beside the name counts.
    const tagStartStateSample Sample =
        SampleProgress(Options.strProgressBlockName, Options.bOwnBeside);
    const std::string& strBlock = Sample.strPosixName;
    switch (Sample.ePresence)
    {
    case ESharedMemoryPresence::Missing:
        LogLine(Err, "error",
                "--plot: there is no progress block " + strBlock + ": no launcher has been here");
        return ExitCode::Missing;
    case ESharedMemoryPresence::Unreadable:
        LogLine(Err, "error", "--plot: cannot open " + strBlock + " as a progress block");
        return ExitCode::Unreadable;
    // A block left by an ended launcher still holds its last road, so it is drawn like a live one.
    case ESharedMemoryPresence::Held:
    case ESharedMemoryPresence::Abandoned:
        break;
    }
    // NeverStill means every copy taken overlapped a write. Any other unstable outcome is reported
    // as a block that could not be read.
    if (Sample.eRead != EStableRead::Stable)
    {
        LogLine(Err, "error",
                "--plot: " + strBlock +
                    (Sample.eRead == EStableRead::NeverStill
                         ? " kept changing: every copy met a write"
                         : " could not be read"));
        return ExitCode::Unreadable;
    }
    const tagProgressView View = DecodeProgressBlock(Sample.strBytes);
    if (!View.bValid)
    {
        LogLine(Err, "error",
                "--plot: " + strBlock + " cannot be read as a progress block: " +
                    View.strProblems.substr(0, View.strProblems.find('\n')));
        return ExitCode::Unreadable;
    }
    if (!Sample.IsTrusted())
        LogLine(Err, "warning",
                strBlock + ": " +
                    (Sample.bOwnerKnown ? DescribeOwnerDoubt(Sample.Owner)
                                        : std::string("its owner is not known")) +
                    "; the road drawn may be forged");
    if (!View.bRoadTimes)
    {
        LogLine(Err, "error",
                "--plot: " + strBlock + " is a version " + std::to_string(View.nVersion) +
                    " progress block, whose records carry no road times (a launcher older than "
                    "this quillmoor-status): no road to draw");
        return ExitCode::NoRoad;
    }

    const tagRoad Road = MakeRoadFromProgress(View, WallClockMilliseconds(), strBlock);
    // A valid block may hold no start or close command yet; that counts as no road, not as a read
    // error.
    if (!HasRoadTimes(Road))
    {
        LogLine(Err, "error",
                "--plot: no road yet: the launcher behind " + strBlock +
                    " has sent no start or close command");
        return ExitCode::NoRoad;
    }
    const std::string strSvg = RenderRoadSvg(Road);
    if (Options.strPlotFile == "-")
    {
        Out << strSvg;
        Out.flush();
        // The exit code comes from the stream's state after the flush, so a failed write to
        // standard output gives Failure.
        return Out ? ExitCode::Ok : ExitCode::Failure;
    }
    std::string strError;
    if (!WriteFile(Options.strPlotFile, strSvg, strError))
    {
        LogLine(Err, "error", "--plot: cannot write " + Options.strPlotFile + ": " + strError);
        return ExitCode::Failure;
    }
    // The summary goes to Err, so it never mixes with an SVG printed on Out, and --quiet drops it.
    if (!Options.bQuiet)
        LogLine(Err, "info",
                "the road of " + std::to_string(Road.Rows.size()) + " servers drawn in " +
                    Options.strPlotFile +
                    (Sample.ePresence == ESharedMemoryPresence::Held
                         ? ""
                         : " (from the block its launcher left behind)"));
    return ExitCode::Ok;
}
} // namespace quillmoor::status
