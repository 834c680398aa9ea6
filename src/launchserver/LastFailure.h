// The server's last failure as the launch server keeps it: noted when it is
// seen, completed with the server's last output once nothing of the group is
// left to write any, and saved beside the run file.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "launchserver/FailureRecord.h"

namespace quillmoor::launchserver
{
class CLastFailure
{
public:
    // Reads what an earlier launch server kept in strFile (empty: kept in memory only).
    explicit CLastFailure(const std::string& strFile);

    // Replaces a failure noted earlier and not yet taken.
    void Note(const std::string& strCause, const std::string& strExit, const std::string& strCheck,
              int32_t nTry);
    bool IsNoted() const { return m_Noted.IsSet(); }
    // The noted failure is one of a start, under the configuration strConfig.
    void MarkStartFailed(const std::string& strConfig);
    // The last start failed under strConfig and nobody has said to try again since.
    bool IsStartHeld(const std::string& strConfig) const;
    // The server got ready, or the operator said to try again: the last
    // failure no longer keeps a launch server that comes back from starting.
    void ReleaseStart();
    // The noted failure becomes the last one, with what the server wrote to
    // hOutput after nOutputStart (-1: no Output file), and is saved.
    void Take(int hOutput, off_t nOutputStart);

    const tagFailureRecord& Get() const { return m_Last; }

private:
    void Save();

    std::string m_strFile;
    tagFailureRecord m_Last;
    tagFailureRecord m_Noted;
};
} // namespace quillmoor::launchserver
