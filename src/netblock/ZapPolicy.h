// Decisions of the ZAP handler: which client key may connect to which
// listening node, and under which name. Kept free of sockets so that it can
// be tested and fuzzed on its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "netblock/NetBlockLog.h"

namespace quillmoor::netblock
{
struct tagZapRequest
{
    std::string strVersion;
    std::string strRequestId;
    std::string strDomain;  // the listening node's name
    std::string strAddress; // the client's IP address
    std::string strIdentity;
    std::string strMechanism;
    std::vector<std::string> Credentials;
};

struct tagZapReply
{
    std::string strStatusCode; // "200" accepted, "400" refused, "500" malformed
    std::string strStatusText;
    std::string strUserId; // the node name bound to the key when accepted
};

// The frames of a request as the handler's REP socket hands them over.
bool DecodeZapRequest(const std::vector<std::string>& Frames, tagZapRequest& Request,
                      std::string& strError);

// A listener's allowed clients: 32-byte public key to node name.
using AllowedKeyMap = std::map<std::string, std::string>;

// pAllowed is null when no listening node has the request's domain.
// IsConnected says whether a node name already has a live, verified connection.
tagZapReply DecideZapRequest(const tagZapRequest& Request, const AllowedKeyMap* pAllowed,
                             const std::function<bool(const std::string&)>& IsConnected);

std::vector<std::string> EncodeZapReply(const tagZapRequest& Request, const tagZapReply& Reply);

struct tagZapLogLine
{
    ENetBlockLogLevel nLevel;
    std::string strKey; // for CLogLimiter: one line per listener and client key
    std::string strText;
};

// What the log says about a decision: a refusal names the client key and why it was
// refused. pAllowed as for DecideZapRequest; strSettingsFile names the [Allow] lines.
tagZapLogLine DescribeZapDecision(const tagZapRequest& Request, const tagZapReply& Reply,
                                  const AllowedKeyMap* pAllowed,
                                  const std::string& strSettingsFile);
} // namespace quillmoor::netblock
