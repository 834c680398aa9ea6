// The library's settings checked for one node before anything runs, as
// quillmoor-launchserver --check-config and quillmoor-ctl check show them:
// everything that would keep the node from opening, from listening or from
// reaching its peers, each as one line that names the file, the section and
// key or the peer, and what to do. In the static core only: the library file
// shows its three entry points and nothing else.
#pragma once

#include <string>
#include <vector>

#include "netblock/NetBlockSettings.h"

namespace quillmoor::netblock
{
enum class EListening
{
    MayListen,  // a launcher: it listens only when [Endpoints] lists it
    MustListen, // a launch server: nobody could reach it otherwise
};

struct tagSettingsProblem
{
    std::string strFile; // the settings file, key folder or key file to change
    std::string strText; // the whole line, naming the file, section and key or peer
};

// Where a node would listen, from the settings alone.
struct tagNodeListening
{
    bool bListens = false;
    std::string strEndpoint;          // tcp://HOST:PORT when it listens
    std::vector<std::string> Clients; // the clients its [Allow] line names
};

tagNodeListening DescribeNodeListening(const tagNetBlockSettings& Settings,
                                       const std::string& strNode);

// What the settings show without looking at any other file: the reading's
// warnings, a node missing from [Endpoints] or listening for nobody.
std::vector<tagSettingsProblem> CheckNodeSettings(const tagNetBlockSettings& Settings,
                                                  const std::string& strNode,
                                                  EListening nListening);

// Under CURVE, the key folder and the keys the node would read when it opens:
// its own pair, the public keys of the clients it accepts and of the listeners
// whose [Allow] line names it.
std::vector<tagSettingsProblem> CheckNodeKeys(const tagNetBlockSettings& Settings,
                                              const std::string& strNode);

// Both of the above for the file the library would read; an empty strFileName
// means the library's own choice (FindNetBlockSettingsFile). A file that cannot
// be read or that the library would refuse is the one problem then. Empty: all well.
std::vector<tagSettingsProblem> CheckNetBlockSettingsFile(const std::string& strFileName,
                                                          const std::string& strNode,
                                                          EListening nListening);

// Would the node listen, and where, by the file the library would read (empty
// strFileName as above). False, with strError, when the file cannot be used.
bool ReadNodeListening(const std::string& strFileName, const std::string& strNode,
                       tagNodeListening& Listening, std::string& strError);
} // namespace quillmoor::netblock
