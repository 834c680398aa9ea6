/*
 * Keeps the server's most recent failure in two steps. Note records a failure the moment it is
 * seen, and Take later turns it into the last failure, adds the tail of the server's output and
 * writes it to the file. The start-hold flag of the last failure gates restarts: IsStartHeld reads
 * it, and only ReleaseStart or a new Take clears it.
 */
#include "launchserver/LastFailure.h"

#include "launchserver/LaunchLog.h"
#include "launchserver/OutputTail.h"
#include "launchserver/ServerDetail.h"

namespace quillmoor::launchserver
{
CLastFailure::CLastFailure(const std::string& strFile)
    : m_strFile(strFile), m_Last(LoadFailureRecord(strFile))
{
}

void CLastFailure::Note(const std::string& strCause, const std::string& strExit,
                        const std::string& strCheck, int32_t nTry)
{
    // Resetting the whole record drops any start-failed mark and output left from an earlier note,
    // so MarkStartFailed must come after Note.
    m_Noted = tagFailureRecord();
    m_Noted.strCause = strCause;
    m_Noted.nAtMs = GetUnixMilliseconds();
    m_Noted.strExit = strExit;
    m_Noted.strCheck = strCheck;
    m_Noted.nTry = nTry;
}

void CLastFailure::MarkStartFailed(const std::string& strConfig)
{
    m_Noted.bStartFailed = true;
    m_Noted.strConfig = strConfig;
}

bool CLastFailure::IsStartHeld(const std::string& strConfig) const
{
    return m_Last.IsSet() && m_Last.bStartFailed && m_Last.strConfig == strConfig;
}

void CLastFailure::ReleaseStart()
{
    // Only a held start is saved again, so a release with nothing held writes nothing.
    if (!m_Last.bStartFailed)
        return;
    m_Last.bStartFailed = false;
    Save();
}

void CLastFailure::Save()
{
    std::string strError;
    // An empty file name keeps the record in memory only. A failed write is logged but not
    // returned: the in-memory record stays current.
    if (!m_strFile.empty() && !SaveFailureRecord(m_strFile, m_Last, strError))
        LogWarning("cannot keep the last failure for a restart: " + strError);
}

void CLastFailure::Take(int hOutput, off_t nOutputStart)
{
    // Without a noted failure, Take neither replaces nor saves the last one.
    if (!m_Noted.IsSet())
        return;
    m_Last = m_Noted;
    m_Noted = tagFailureRecord();
    if (hOutput >= 0)
        m_Last.strOutput = ReadOutputTail(hOutput, nOutputStart);
    Save();
}
} // namespace quillmoor::launchserver
