/*
 * Answers ZAP requests on a REP socket bound at libzmq's fixed ZAP endpoint. For each request,
 * HandleRequests reads the frames and decodes them. It then finds the open listening node whose
 * name is the request's domain and lets DecideZapRequest judge the client key against that node's
 * allowed keys and current routes. Finally it sends the reply and logs the decision through a
 * rate-limited logger. Bind must run first, because GetFd and HandleRequests dereference the
 * socket.
 */
#include "netblock/ZapHandler.h"

#include <vector>

#include "netblock/ZapPolicy.h"

namespace quillmoor::netblock
{
namespace
{
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// More than a request has; the rest of a longer one is read and let go.
constexpr std::size_t kMaxFrames = 16;

// The open listening node of that name, if any.
const tagNode* FindListener(const NodeMap& Nodes, const std::string& strName)
{
    // A node counts only while it has a ROUTER and is not closing; when several match, the last in
    // map order wins.
    const tagNode* pListener = nullptr;
    for (const auto& [nId, pNode] : Nodes)
        if (pNode->pRouter && !pNode->bClosing && pNode->strName == strName)
            pListener = pNode.get();
    return pListener;
}
} // namespace

CZapHandler::CZapHandler(zmq::context_t& Context, const tagNetBlockSettings& Settings)
    : m_Context(Context), m_Settings(Settings)
{
}

void CZapHandler::Bind()
{
    m_pSocket = std::make_unique<zmq::socket_t>(m_Context, zmq::socket_type::rep);
    m_pSocket->set(zmq::sockopt::linger, 0);
    m_pSocket->bind(kZapEndpoint);
}

void CZapHandler::HandleRequests(const NodeMap& Nodes)
{
    // Drained to the end: its descriptor says nothing about requests left behind.
    for (;;)
    {
        std::vector<std::string> Frames;
        zmq::message_t Frame;
        if (!m_pSocket->recv(Frame, zmq::recv_flags::dontwait))
            return;
        Frames.push_back(Frame.to_string());
        while (Frame.more())
        {
            // Frames beyond kMaxFrames are still received, so that the REP socket is ready to
            // reply, but they are not kept.
            if (!m_pSocket->recv(Frame, zmq::recv_flags::dontwait))
                break;
            if (Frames.size() < kMaxFrames)
                Frames.push_back(Frame.to_string());
        }
        tagZapRequest Request;
        std::string strError;
        tagZapReply Reply;
        const AllowedKeyMap* pAllowed = nullptr;
        if (!DecodeZapRequest(Frames, Request, strError))
        {
            // The request id is taken from the raw frames so that even the malformed reply carries
            // it back to libzmq.
            Request.strRequestId = Frames.size() > 1 ? Frames[1] : std::string();
            Reply = {"500", "malformed request", ""};
            m_Log.Log(ENetBlockLogLevel::Error, "zap-malformed", "ZAP handler: " + strError);
        }
        else
        {
            const tagNode* pListener = FindListener(Nodes, Request.strDomain);
            pAllowed = pListener ? &pListener->AllowedKeys : nullptr;
            // The lambda runs only after the key was found in pAllowed, which needs pAllowed to be
            // non-null, so pListener is never null when it is called.
            Reply = DecideZapRequest(Request, pAllowed, [pListener](const std::string& strName) {
                return pListener->Routes.count(strName) != 0;
            });
        }
        // Every request that is read gets a reply, a malformed one too, because a REP socket must
        // alternate receiving and sending.
        const auto Replies = EncodeZapReply(Request, Reply);
        for (std::size_t i = 0; i < Replies.size(); ++i)
        {
            zmq::message_t Part(Replies[i].data(), Replies[i].size());
            (void)m_pSocket->send(Part, i + 1 < Replies.size() ? zmq::send_flags::sndmore
                                                               : zmq::send_flags::none);
        }
        const tagZapLogLine Line =
            DescribeZapDecision(Request, Reply, pAllowed, m_Settings.strFileName);
        m_Log.Log(Line.nLevel, Line.strKey, Line.strText);
    }
}
} // namespace quillmoor::netblock
