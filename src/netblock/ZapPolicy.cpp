/*
 * Functions with no socket state for the ZAP exchange: decode a request's frames, decide the
 * request against a listener's allowed keys, encode the reply, and build the log line. The handler
 * calls them in that order. The decision's status code and user id feed both the reply and the log
 * line.
 */
#include "netblock/ZapPolicy.h"

#include "netblock/CurveKeys.h"
#include "netblock/NetBlockLog.h"

namespace quillmoor::netblock
{
bool DecodeZapRequest(const std::vector<std::string>& Frames, tagZapRequest& Request,
                      std::string& strError)
{
    // version, request id, domain, address, identity, mechanism, credentials...
    if (Frames.size() < 6)
    {
        // Six frames are the minimum because the mechanism is at index 5; credentials may be empty
        // here and are checked by DecideZapRequest.
        strError = "a ZAP request of " + std::to_string(Frames.size()) + " frames";
        return false;
    }
    // Request is reset first so that no field from an earlier use survives.
    Request = tagZapRequest{};
    Request.strVersion = Frames[0];
    Request.strRequestId = Frames[1];
    Request.strDomain = Frames[2];
    Request.strAddress = Frames[3];
    Request.strIdentity = Frames[4];
    Request.strMechanism = Frames[5];
    Request.Credentials.assign(Frames.begin() + 6, Frames.end());
    if (Request.strVersion != "1.0")
    {
        strError = "a ZAP request of version " + QuoteForLog(Request.strVersion);
        return false;
    }
    return true;
}

tagZapReply DecideZapRequest(const tagZapRequest& Request, const AllowedKeyMap* pAllowed,
                             const std::function<bool(const std::string&)>& IsConnected)
{
    if (Request.strMechanism != "CURVE")
        return {"400", "only CURVE is accepted", ""};
    // With CURVE the one credential is the client's long-term public key, so its length must equal
    // kCurveKeyBytes.
    if (Request.Credentials.size() != 1 || Request.Credentials[0].size() != kCurveKeyBytes)
        return {"500", "malformed CURVE credentials", ""};
    if (pAllowed == nullptr)
        return {"400", "no such listening node", ""};
    // The map is keyed by the raw key bytes, so the credential is looked up exactly as it was
    // received.
    const auto it = pAllowed->find(Request.Credentials[0]);
    if (it == pAllowed->end())
        return {"400", "key not allowed", ""};
    // A second connection under a name that is already connected would be
    // ignored by the ROUTER without a word; refuse it where it can be said.
    if (IsConnected && IsConnected(it->second))
        return {"400", "node already connected", ""};
    // The node name that the key maps to becomes the user id that libzmq attaches to the
    // connection.
    return {"200", "OK", it->second};
}

std::vector<std::string> EncodeZapReply(const tagZapRequest& Request, const tagZapReply& Reply)
{
    // The trailing empty frame is the reply's metadata frame.
    return {"1.0", Request.strRequestId, Reply.strStatusCode, Reply.strStatusText, Reply.strUserId,
            ""};
}

tagZapLogLine DescribeZapDecision(const tagZapRequest& Request, const tagZapReply& Reply,
                                  const AllowedKeyMap* pAllowed, const std::string& strSettingsFile)
{
    // The key is encoded only when there is exactly one credential; otherwise strKey stays empty
    // and the refusal line names no key.
    const std::string strKey =
        Request.Credentials.size() == 1 ? EncodeCurveKey(Request.Credentials[0]) : "";
    // An unknown domain is quoted, since it comes from the client and names no node of ours.
    const std::string strWho =
        "node " + (pAllowed ? Request.strDomain : QuoteForLog(Request.strDomain));
    if (Reply.strStatusCode == "200")
        return {ENetBlockLogLevel::Info, "zap-ok:" + Request.strDomain + ":" + Reply.strUserId,
                strWho + " accepted " + Reply.strUserId + " from " +
                    QuoteForLog(Request.strAddress)};
    std::string strText = strWho + " refused a connection from " + QuoteForLog(Request.strAddress) +
                          ": " + Reply.strStatusText;
    if (!strKey.empty())
    {
        // A refused key that is in the allowed map can only have failed the already-connected
        // check, because every other refusal in DecideZapRequest happens before a match is found;
        // this is why the text says so.
        const auto it =
            pAllowed ? pAllowed->find(Request.Credentials[0]) : AllowedKeyMap::const_iterator();
        if (pAllowed && it != pAllowed->end())
            strText += " (key of " + it->second + ", which has a live connection already)";
        else
            strText += " (client key " + strKey + " is not in [Allow] " + Request.strDomain +
                       " of " + strSettingsFile + ")";
    }
    // strKey in the limiter key groups repeated refusals by listener and client key.
    return {ENetBlockLogLevel::Warning, "zap-refused:" + Request.strDomain + ":" + strKey, strText};
}
} // namespace quillmoor::netblock
