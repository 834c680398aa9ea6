// What every subcommand starts from: the launcher's Quillmoor.ini, the
// library settings and, once a server can be asked, the tool's own node.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/CtlNode.h"
#include "ctl/CtlOptions.h"
#include "ctl/GroupConfig.h"
#include "ctl/GroupReport.h"
#include "ctl/LibraryLogCapture.h"
#include "ctl/LibrarySettings.h"
#include "ctl/NoAnswerText.h"

namespace quillmoor::ctl
{
class CCtlSession
{
public:
    CCtlSession(const tagCtlOptions& Options, const volatile std::sig_atomic_t* pStop);
    ~CCtlSession();
    CCtlSession(const CCtlSession&) = delete;
    CCtlSession& operator=(const CCtlSession&) = delete;

    // Reads both files; on failure writes why to Err and gives the exit code.
    bool Prepare(std::ostream& Err, int& nExitCode);
    // Opens the node; on failure writes the library's lines and why to Err.
    bool OpenNode(std::ostream& Err);
    // The node closed and the library unloaded; the library's lines back where they belong.
    void CloseNode();

    const tagCtlOptions& GetOptions() const { return m_Options; }
    const CGroupConfig& GetConfig() const { return m_Config; }
    const CLibrarySettings& GetSettings() const { return m_Settings; }
    CCtlNode& GetNode() { return m_Node; }
    Clock::duration GetTimeout() const;
    // How long a first look at every server may wait: --timeout, except that
    // for a watch it is the watch's length and the look keeps its default.
    Clock::duration GetLookTimeout() const;

    // A report of the servers given, each with its endpoint and what keeps it
    // from being asked; nobody asked yet.
    tagGroupReport NewReport(const std::vector<tagGroupServer>& Servers) const;
    // The names of the report's servers that can be asked.
    std::vector<std::string> AskableNames(const tagGroupReport& Report) const;
    // Each row gets its view from the board, and words for a missing answer.
    void FillAnswers(tagGroupReport& Report, CServerBoard& Board) const;
    tagLinkContext LinkContext(const std::string& strServer) const;
    // What in the library settings and key files would keep the launcher's node
    // or this tool's from opening or from reaching the servers, leaving out the
    // servers' keys that the report's rows name already.
    std::vector<std::string> FindNodeProblems(const tagGroupReport& Report) const;

private:
    const tagCtlOptions& m_Options;
    CGroupConfig m_Config;
    CLibrarySettings m_Settings;
    CLibraryLogCapture m_LogCapture;
    CCtlNode m_Node;
};
} // namespace quillmoor::ctl
