#include "startup/HandOverToFirstCopy.h"

#include <chrono>

#include "platform/InstanceHandover.h"
#include "platform/ProcessControl.h"
#include "platform/SharedMemory.h"
#include "platform/UserAccount.h"
#include "startup/LauncherLog.h"
#include "startup/RegisterInstance.h"
#include "startup/WindowMessages.h"

bool HandOverToFirstCopy(const std::string& strBlockName, uint32_t nSelf, uint32_t nWindow,
                         bool bAutoLaunchClose, const std::string& strSocketStem)
{
    const std::string strBlock = SharedMemoryPosixName(strBlockName);
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTimeoutMs);
    auto RemainingMs = [&Deadline] {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              Deadline - std::chrono::steady_clock::now())
                              .count();
        return Left > 0 ? static_cast<int>(Left) : 0;
    };

    uint32_t nHolder = nWindow;
    bool bCanClaim = true;
    if (nHolder == 0)
    {
        // Not ours to write (root's block, or something that is no block): defer
        // to a copy that lives behind it, else run without the check. What
        // another user could have written names no one to defer to.
        bCanClaim = false;
        nHolder = PeekTrustedInstanceWindow(strBlockName);
        if (nHolder == 0 || nHolder == nSelf)
        {
            LogWarning("single-instance block " + strBlock +
                       " cannot be used; running without the single-instance check");
            return false;
        }
    }

    // A bounded number of rounds: each lost claim means another copy just won it.
    for (int nRound = 0; nRound < 3; ++nRound)
    {
        EHandOverResult eShown = EHandOverResult::NoListener;
        tagHandOverPeer Peer;
        if (IsProcessAlive(nHolder))
            eShown = SendHandOverMessage(nHolder, WM_SHOW_AND_RAISE, RemainingMs(), &Peer,
                                         strSocketStem);
        if (eShown == EHandOverResult::NoListener || eShown == EHandOverResult::OtherUser)
        {
            // The id in the block serves nothing of ours: a garbage value, a dead
            // holder, an unrelated process, or a name another user bound. The
            // block is stale; this copy takes it over.
            const std::string strServes =
                eShown == EHandOverResult::NoListener
                    ? ", which serves nothing"
                    : ", whose hand-over socket @" + HandOverSocketName(nHolder, strSocketStem) +
                          " is served by " + DescribeUser(Peer.nUserId) + " (pid " +
                          std::to_string(Peer.nProcessId) +
                          "), not by this user or root, so this copy does not defer to it";
            if (!bCanClaim)
            {
                LogWarning("single-instance block " + strBlock + " holds " +
                           std::to_string(nHolder) + strServes +
                           ", and cannot be written; running without the single-instance check");
                return false;
            }
            const uint32_t nNow = ClaimInstanceWindow(nHolder, nSelf);
            if (nNow == nSelf || nNow == 0)
            {
                LogWarning("single-instance block " + strBlock + " held " +
                           std::to_string(nHolder) + strServes + "; this copy takes over");
                return false;
            }
            nHolder = nNow;
            continue;
        }

        EHandOverResult eClose = EHandOverResult::Answered;
        if (bAutoLaunchClose && eShown != EHandOverResult::Refused)
            eClose = SendHandOverMessage(nHolder, WM_AUTO_LAUNCH_CLOSE, RemainingMs(), nullptr,
                                         strSocketStem);
        std::string strReport = "another copy runs as pid " + std::to_string(nHolder) +
                                " (show: " + GetHandOverResultName(eShown);
        if (bAutoLaunchClose)
            strReport +=
                std::string(", auto launch close: ") +
                (eShown == EHandOverResult::Refused ? "not sent" : GetHandOverResultName(eClose));
        strReport += "); ending";
        if (eShown == EHandOverResult::Answered && eClose == EHandOverResult::Answered)
            LogInfo(strReport);
        else
            LogWarning(strReport);
        return true;
    }
    LogWarning("single-instance block " + strBlock + " keeps changing hands; ending");
    return true;
}
