/*
 * Finds the launcher running on this machine through two shared-memory blocks, then turns what it
 * shows into text and JSON. FindLocalLauncher takes the process id from the single-instance block,
 * then decodes the progress block for the stage, its time and the marks that CollectLauncherMarks
 * gathers. DescribeLocalLauncher and LocalLauncherJson read only the struct that FindLocalLauncher
 * returns.
 */
#include "ctl/LocalLauncher.h"

#include "platform/ProcessControl.h"
#include "platform/SharedMemoryTrust.h"
#include "protocol/LaunchStage.h"
#include "startup/RegisterInstance.h"
#include "status/ClockText.h"
#include "status/ProgressFormat.h"
#include "status/ProgressReader.h"
#include "status/StatusFormat.h"

namespace quillmoor::ctl
{
namespace
{
// Gives a clock time and the seconds since then; a start at 12:00:01.652 seen 35.1 s later reads
// "12:00:01.652 (35.1 s)".
std::string SinceText(int64_t nSince, int64_t nNowMs)
{
    return status::FormatClockTime(nSince, false) + " (" +
           status::FormatSeconds(status::SecondsBetween(nSince, nNowMs)) + " s)";
}

// A time of zero or less means unset and becomes JSON null.
status::TJson UtcOrNull(int64_t nTime)
{
    return nTime > 0 ? status::TJson(status::FormatClockTime(nTime, true)) : status::TJson(nullptr);
}
} // namespace

std::vector<tagLauncherMark> CollectLauncherMarks(const status::tagProgressView& View,
                                                  int64_t nNowMs)
{
    // The order is fixed: stall, then fall-back, then one degraded entry per server that
    // ListDegraded returns. A view with none of these gives an empty list.
    std::vector<tagLauncherMark> Marks;
    if (View.Stall)
        Marks.push_back({"stall",
                         status::DescribeStall(*View.Stall) + ", since " +
                             SinceText(View.Stall->nSince, nNowMs),
                         status::StallJson(*View.Stall, nNowMs)});
    if (View.FallBack)
        Marks.push_back({"fallBack",
                         status::DescribeFallBack(*View.FallBack) + ", since " +
                             SinceText(View.FallBack->nSince, nNowMs),
                         status::FallBackJson(*View.FallBack, nNowMs)});
    for (const status::tagProgressServer* pServer : status::ListDegraded(View))
        Marks.push_back({"degraded",
                         status::DescribeDegraded(*pServer) + ", since " +
                             SinceText(pServer->nDegradedSince, nNowMs),
                         status::DegradedJson(*pServer, nNowMs)});
    return Marks;
}

tagLocalLauncher FindLocalLauncher(const std::string& strInstanceBlock,
                                   const std::string& strProgressBlock, int64_t nNowMs)
{
    tagLocalLauncher Launcher;
    const uint32_t nProcessId =
        PeekTrustedInstanceWindow(ChooseSharedMemoryToRead(strInstanceBlock));
    // A block that names no live process leaves bRuns false for now; the progress block below can
    // still set it.
    if (nProcessId != 0 && IsProcessAlive(nProcessId))
    {
        Launcher.bRuns = true;
        Launcher.nProcessId = nProcessId;
    }

    const status::tagStartStateSample Sample = status::SampleProgress(strProgressBlock, true);
    // A progress block that is absent or was not read stably adds nothing, so whatever the
    // instance block gave is kept.
    if (Sample.ePresence != ESharedMemoryPresence::Held ||
        Sample.eRead != status::EStableRead::Stable)
        return Launcher;
    // A block that is not believed is reported in Notes, and its bytes are never decoded.
    if (!Sample.IsTrusted())
    {
        Launcher.Notes.push_back(
            Sample.strPosixName + " is not believed: it " +
            DescribeSharedMemoryDistrust(Sample.Owner, GetSharedMemoryTrust(Sample.Owner)));
        return Launcher;
    }
    const status::tagProgressView View = status::DecodeProgressBlock(Sample.strBytes);
    if (!View.bValid)
        return Launcher;
    // A valid progress block counts as a running launcher even when the instance block named no
    // live process; nProcessId then stays 0.
    Launcher.bRuns = true;
    Launcher.bProgress = true;
    Launcher.nStage = View.nStage;
    Launcher.nStageTime = View.nStageTime;
    Launcher.Marks = CollectLauncherMarks(View, nNowMs);
    return Launcher;
}

std::string DescribeLocalLauncher(const tagLocalLauncher& Launcher, int64_t nNowMs)
{
    // Process id 0 shows as "pid unknown", which happens when only the progress block was found.
    std::string strText =
        Launcher.nProcessId != 0 ? "pid " + std::to_string(Launcher.nProcessId) : "pid unknown";
    if (!Launcher.bProgress)
        return strText + ", stage unknown (no progress block)";
    strText += ", stage " + status::DescribeStage(Launcher.nStage);
    if (Launcher.nStageTime > 0)
        strText += " since " + SinceText(Launcher.nStageTime, nNowMs);
    return strText;
}

status::TJson LocalLauncherJson(const tagLocalLauncher& Launcher)
{
    // With no running launcher the result is JSON null, not an empty object.
    if (!Launcher.bRuns)
        return nullptr;
    status::TJson Out = status::TJson::object();
    Out["pid"] =
        Launcher.nProcessId != 0 ? status::TJson(Launcher.nProcessId) : status::TJson(nullptr);
    Out["stage"] = Launcher.bProgress ? status::TJson(Launcher.nStage) : status::TJson(nullptr);
    Out["stageName"] = Launcher.bProgress
                           ? status::JsonNameOrNull(GetLaunchStageName(Launcher.nStage))
                           : status::TJson(nullptr);
    Out["stageSince"] =
        Launcher.bProgress ? UtcOrNull(Launcher.nStageTime) : status::TJson(nullptr);
    status::TJson Marks = status::TJson::array();
    for (const tagLauncherMark& Mark : Launcher.Marks)
    {
        status::TJson Entry = status::TJson::object();
        Entry["kind"] = Mark.strKind;
        Entry["text"] = Mark.strText;
        // The mark's own keys are copied in after "kind" and "text", so a key of the same name in
        // Json replaces those two.
        if (Mark.Json.is_object())
            for (const auto& [strKey, Value] : Mark.Json.items())
                Entry[strKey] = Value;
        Marks.push_back(Entry);
    }
    Out["marks"] = Marks;
    return Out;
}
} // namespace quillmoor::ctl
