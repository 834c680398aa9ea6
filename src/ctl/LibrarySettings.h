// The network library's settings as quillmoor-ctl needs them: where each
// server listens, whether this machine holds its public key, and who its
// [Allow] line names. Read from the same file the library reads.
#pragma once

#include <string>
#include <vector>

#include "netblock/NetBlockSettings.h"
#include "netblock/NetBlockSettingsCheck.h"

namespace quillmoor::ctl
{
class CLibrarySettings
{
public:
    // False, with the library's own message naming file, section and key,
    // when the file cannot be read; the library would not start either.
    bool Load(std::string& strError);

    const std::string& GetFile() const { return m_Settings.strFileName; }
    bool IsCurve() const { return m_Settings.bCurve; }
    const std::string& GetKeyDir() const { return m_Settings.strKeyDir; }
    const std::vector<std::string>& GetWarnings() const { return m_Settings.Warnings; }
    // Empty when the server is not listed under [Endpoints].
    std::string GetEndpoint(const std::string& strServer) const;
    bool Allows(const std::string& strServer, const std::string& strClient) const
    {
        return m_Settings.Allows(strServer, strClient);
    }

    // Why the server cannot be asked from this machine, with what to do; empty
    // when it can: listed under [Endpoints] and, with CURVE, its public key here.
    std::string FindServerProblem(const std::string& strServer) const;
    // The library's own check of a node's keys: its pair, and the public keys
    // of the listeners whose [Allow] line names it.
    std::vector<netblock::tagSettingsProblem> CheckNodeKeys(const std::string& strNode) const;

private:
    netblock::tagNetBlockSettings m_Settings;
};
} // namespace quillmoor::ctl
