/*
 * Wraps the network library's settings loader and answers per-server questions from the loaded
 * settings. Load must succeed first, because every other method reads m_Settings as Load filled
 * it.
 */
#include "ctl/LibrarySettings.h"

#include "netblock/CurveKeys.h"

namespace quillmoor::ctl
{
bool CLibrarySettings::Load(std::string& strError)
{
    return netblock::LoadNetBlockSettings(netblock::FindNetBlockSettingsFile(), m_Settings,
                                          strError);
}

std::string CLibrarySettings::GetEndpoint(const std::string& strServer) const
{
    const auto it = m_Settings.Endpoints.find(strServer);
    return it == m_Settings.Endpoints.end() ? std::string() : it->second;
}

std::vector<netblock::tagSettingsProblem>
CLibrarySettings::CheckNodeKeys(const std::string& strNode) const
{
    return netblock::CheckNodeKeys(m_Settings, strNode);
}

std::string CLibrarySettings::FindServerProblem(const std::string& strServer) const
{
    // The endpoint check comes first, since the key matters only for a server that can be reached
    // at all. Without CURVE no key is needed, so reaching the end with an empty string means the
    // server can be asked.
    if (!m_Settings.IsListener(strServer))
        return "not under [Endpoints] of " + m_Settings.strFileName + ": add \"" + strServer +
               " = tcp://HOST:PORT\" where its launch server listens (its machine needs the same "
               "line)";
    if (!m_Settings.bCurve)
        return {};
    const std::string strKeyFile = netblock::PublicKeyFileName(m_Settings.strKeyDir, strServer);
    std::string strKey, strError;
    if (!netblock::ReadPublicKeyFile(strKeyFile, strKey, strError))
        return "no usable public key: " + strError + "; copy " + strServer +
               ".pub from its launch server's machine into " + m_Settings.strKeyDir;
    return {};
}
} // namespace quillmoor::ctl
