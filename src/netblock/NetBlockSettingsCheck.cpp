/*
 * Checks, for one node, everything that would keep it from opening, listening or reaching its
 * peers, and returns each finding as one line together with the file to change.
 * CheckNetBlockSettingsFile loads the settings through LoadNetBlockSettings, then adds the
 * findings of CheckNodeSettings, which looks at the parsed settings alone, to those of
 * CheckNodeKeys, which stats and reads the key folder and key files under CURVE.
 * DescribeNodeListening derives the node's endpoint and accepted clients, and both the checks and
 * ReadNodeListening use it.
 */
#include "netblock/NetBlockSettingsCheck.h"

#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "netblock/AllowedClients.h"
#include "netblock/CurveKeys.h"
#include "netblock/KeyFileSafety.h"
#include "netblock/NetBlockLog.h"
#include "netblock/NodeKeys.h"
#include "platform/AsciiCase.h"
#include "platform/NearestName.h"

namespace quillmoor::netblock
{
namespace
{
bool PathExists(const std::string& strPath)
{
    // Zero-initialised; only stat's return value is used here, so any path stat can reach counts,
    // including a folder.
    struct stat Info
    {
    };
    return ::stat(strPath.c_str(), &Info) == 0;
}

std::string MakePairAdvice(const std::string& strKeyDir, const std::string& strNode)
{
    return "make the pair there with quillmoor-keygen --dir " + strKeyDir + " " + strNode;
}

std::string CopyKeyAdvice(const std::string& strKeyDir, const std::string& strNode)
{
    return "copy " + strNode + kPublicKeySuffix + " from the machine that holds " + strNode +
           kSecretKeySuffix + " into " + strKeyDir;
}

// A public key the node relies on: present, safe from other users, one valid
// key. strWhere says who needs it, for the start of the line. The key, or
// empty with a problem added.
std::string CheckPublicKey(const tagNetBlockSettings& Settings, const std::string& strWhere,
                           const std::string& strPeer, std::vector<tagSettingsProblem>& Problems)
{
    // A missing file is reported with advice to copy it; otherwise the file's owner and mode are
    // checked against this process's effective user before its contents are read.
    const std::string strFile = PublicKeyFileName(Settings.strKeyDir, strPeer);
    if (!PathExists(strFile))
    {
        Problems.push_back({strFile, strWhere + ": no public key " + strFile + " for " + strPeer +
                                         ": " + CopyKeyAdvice(Settings.strKeyDir, strPeer)});
        return {};
    }
    std::string strKey;
    std::string strError;
    struct stat Info
    {
    };
    // If stat fails here although PathExists succeeded, the ownership check is skipped and the
    // read below reports the problem.
    if (::stat(strFile.c_str(), &Info) == 0)
        strError = FindKeyPathRisk(EKeyPathKind::PublicKeyFile, strFile, Info.st_uid, Info.st_mode,
                                   ::geteuid());
    // The copy advice is appended only to read failures; an ownership or mode problem is reported
    // as FindKeyPathRisk words it.
    if (strError.empty() && !ReadPublicKeyFile(strFile, strKey, strError))
        strError += "; " + CopyKeyAdvice(Settings.strKeyDir, strPeer) + " again";
    if (strError.empty())
        return strKey;
    Problems.push_back({strFile, strWhere + ": " + strError});
    return {};
}

// An empty name means the file that FindNetBlockSettingsFile picks, the same one the library would
// read.
bool LoadFile(const std::string& strFileName, tagNetBlockSettings& Settings, std::string& strError)
{
    return LoadNetBlockSettings(strFileName.empty() ? FindNetBlockSettingsFile() : strFileName,
                                Settings, strError);
}
} // namespace

tagNodeListening DescribeNodeListening(const tagNetBlockSettings& Settings,
                                       const std::string& strNode)
{
    tagNodeListening Listening;
    const auto itEndpoint = Settings.Endpoints.find(strNode);
    // A node without an endpoint returns bListens false with no clients, even if an [Allow] line
    // names it.
    if (itEndpoint == Settings.Endpoints.end())
        return Listening;
    Listening.bListens = true;
    Listening.strEndpoint = itEndpoint->second;
    const auto itAllow = Settings.Allow.find(strNode);
    if (itAllow != Settings.Allow.end())
        Listening.Clients = itAllow->second;
    return Listening;
}

std::vector<tagSettingsProblem> CheckNodeSettings(const tagNetBlockSettings& Settings,
                                                  const std::string& strNode, EListening nListening)
{
    std::vector<tagSettingsProblem> Problems;
    const std::string& strFile = Settings.strFileName;
    // The warnings from parsing come first, so the output also shows what would not stop the
    // start.
    for (const auto& strWarning : Settings.Warnings)
        Problems.push_back({strFile, strWarning});
    // An unusable name ends the check here, since neither [Endpoints] nor key file names could
    // match it; CheckNodeKeys also returns nothing for it.
    if (!IsValidNodeName(strNode))
    {
        Problems.push_back({strFile, strFile + ": cannot check node " + QuoteForLog(strNode) +
                                         ": not a usable node name (1 to 255 bytes, no blanks, "
                                         "no leading dot, none of , = : ; / \\ [ ] \" ' #)"});
        return Problems;
    }
    const tagNodeListening Listening = DescribeNodeListening(Settings, strNode);
    // With MayListen, a node missing from [Endpoints] is not a problem: it runs as a client only.
    if (!Listening.bListens && nListening == EListening::MustListen)
    {
        std::vector<std::string> Listed;
        for (const auto& [strName, strEndpoint] : Settings.Endpoints)
            Listed.push_back(strName);
        const std::string strNearest = FindNearestName(strNode, Listed);
        // The case hint only where case is all that differs: a node of another
        // group is a wrong GroupName, not a wrong case.
        std::string strHint;
        if (!strNearest.empty())
            strHint = " (" + strNearest + " is listed" +
                      (FoldAsciiLowerCase(strNearest) == FoldAsciiLowerCase(strNode)
                           ? ": node names keep their case)"
                           : ")");
        Problems.push_back({strFile, strFile + ": [Endpoints] has no line for " + strNode +
                                         ", so it would not listen and nobody could reach it" +
                                         strHint + ": add " + strNode + " = tcp://HOST:PORT"});
    }
    // An [Allow] line with no names, or no line at all, leaves the list empty.
    if (Listening.bListens && Listening.Clients.empty())
        Problems.push_back({strFile, strFile + ": [Allow] names no client for " + strNode +
                                         ", so nobody could connect to it at " +
                                         Listening.strEndpoint + ": add " + strNode +
                                         " = CLIENT, CLIENT..."});
    return Problems;
}

std::vector<tagSettingsProblem> CheckNodeKeys(const tagNetBlockSettings& Settings,
                                              const std::string& strNode)
{
    std::vector<tagSettingsProblem> Problems;
    // With Security = none no key is read, so there is nothing to check.
    if (!Settings.bCurve || !IsValidNodeName(strNode))
        return Problems;
    const std::string& strKeyDir = Settings.strKeyDir;
    std::string strError;
    if (!CheckKeyFolder(strKeyDir, strError))
    {
        Problems.push_back({strKeyDir, Settings.strFileName + ": [NetBlock] KeyDir: " + strError});
        return Problems; // every key below would be in doubt, or missing for the same reason
    }
    const std::string strSecret = SecretKeyFileName(strKeyDir, strNode);
    tagNodeKeys Keys;
    // A missing secret key gets advice to make the pair; a secret key that exists but fails
    // LoadNodeKeys gets that function's own message.
    if (!PathExists(strSecret))
        Problems.push_back({strSecret, "node " + strNode + ": no secret key " + strSecret + ": " +
                                           MakePairAdvice(strKeyDir, strNode)});
    else if (!LoadNodeKeys(strKeyDir, strNode, Keys, strError))
        Problems.push_back({strSecret, "node " + strNode + ": " + strError});

    const std::string& strFile = Settings.strFileName;
    // Each accepted client's key goes into Clients; if the key is already there, the client listed
    // first keeps it and the later one is reported.
    std::map<std::string, std::string> Clients; // key to client: two with one key are refused
    for (const auto& strClient : DescribeNodeListening(Settings, strNode).Clients)
    {
        const std::string strKey =
            CheckPublicKey(Settings, strFile + ": [Allow] " + strNode + ": client " + strClient,
                           strClient, Problems);
        if (strKey.empty())
            continue;
        const auto [it, bNew] = Clients.emplace(strKey, strClient);
        if (!bNew)
            Problems.push_back({PublicKeyFileName(strKeyDir, strClient),
                                strFile + ": [Allow] " + strNode + ": clients " + it->second +
                                    " and " + strClient + " have the same public key in " +
                                    PublicKeyFileName(strKeyDir, it->second) + " and " +
                                    PublicKeyFileName(strKeyDir, strClient) +
                                    ", so they could not be told apart: " +
                                    CopyKeyAdvice(strKeyDir, strClient) + " again"});
    }
    // Here only the problems matter; the key returned by CheckPublicKey is dropped.
    for (const auto& strListener : ListenersAllowing(Settings, strNode))
        CheckPublicKey(Settings,
                       strFile + ": [Allow] " + strListener + " names " + strNode +
                           ", so it connects to listener " + strListener,
                       strListener, Problems);
    return Problems;
}

std::vector<tagSettingsProblem> CheckNetBlockSettingsFile(const std::string& strFileName,
                                                          const std::string& strNode,
                                                          EListening nListening)
{
    tagNetBlockSettings Settings;
    std::string strError;
    // A file that cannot be loaded or parsed becomes the only problem, under the file name the
    // library would read.
    if (!LoadFile(strFileName, Settings, strError))
        return {{strFileName.empty() ? FindNetBlockSettingsFile() : strFileName, strError}};
    std::vector<tagSettingsProblem> Problems = CheckNodeSettings(Settings, strNode, nListening);
    // Findings from the settings come before findings about keys.
    for (auto& Problem : CheckNodeKeys(Settings, strNode))
        Problems.push_back(std::move(Problem));
    return Problems;
}

bool ReadNodeListening(const std::string& strFileName, const std::string& strNode,
                       tagNodeListening& Listening, std::string& strError)
{
    tagNetBlockSettings Settings;
    if (!LoadFile(strFileName, Settings, strError))
        return false;
    // Only loading can fail here; a node that is not listed still returns true, with bListens
    // false.
    Listening = DescribeNodeListening(Settings, strNode);
    return true;
}
} // namespace quillmoor::netblock
