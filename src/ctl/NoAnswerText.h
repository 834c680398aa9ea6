// What quillmoor-ctl says about a server that did not answer: what the
// library saw of the link, and what to do about it.
#pragma once

#include <cstdint>
#include <string>

namespace quillmoor::ctl
{
struct tagLinkContext
{
    std::string strNode;     // this tool's node name
    std::string strEndpoint; // where the server's launch server should listen
    std::string strKeyFile;  // KeyDir/SERVER.pub on this machine; empty without CURVE
    bool bDiagnostics = false;
    bool bLocalAllowsNode = true; // this machine's [Allow] line of the server names the node
    double dTimeoutSeconds = 0;
};

// A few words for the table: "key refused", "nothing listens", ...
std::string NoAnswerLabel(int32_t nLinkEvent, bool bDiagnostics);
// One word for scripts: "keyRefused", "wrongListenerKey", "unreachable", ...; empty
// without diagnostics.
std::string LinkEventWord(int32_t nLinkEvent, bool bDiagnostics);

// One sentence after "SERVER: ": what happened and what to do.
std::string DescribeNoAnswer(const std::string& strServer, int32_t nLinkEvent,
                             const tagLinkContext& Context);
} // namespace quillmoor::ctl
