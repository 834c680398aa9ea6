/*
 * Ties the hand-over listener to Qt's event loop. Listen binds early, and Serve installs the
 * handler and a read notifier on the listening handle. Each wake-up then accepts, hands over and
 * answers the pending requests.
 */
#include "window/HandOverServer.h"

#include <QSocketNotifier>

#include "startup/LauncherLog.h"

namespace
{
// A burst of connections is taken in slices so timers keep ticking.
constexpr int kRequestsPerWakeUp = 16;
} // namespace

CHandOverServer::CHandOverServer(QObject* pParent) : QObject(pParent) {}

CHandOverServer::~CHandOverServer()
{
    // The notifier goes before the handle it watches is closed.
    delete m_pNotifier;
    m_pNotifier = nullptr;
    m_Listener.Close();
}

bool CHandOverServer::Listen(uint32_t nProcessId, const std::string& strStem)
{
    return m_Listener.Listen(nProcessId, strStem);
}

void CHandOverServer::Serve(TRequestHandler Handler)
{
    m_Handler = std::move(Handler);
    // A second Serve only replaces the handler. Without a listening socket, nothing is served.
    if (!m_Listener.IsListening() || m_pNotifier != nullptr)
        return;
    m_pNotifier = new QSocketNotifier(static_cast<qintptr>(m_Listener.GetHandle()),
                                      QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] { OnConnectionPending(); });
}

void CHandOverServer::OnConnectionPending()
{
    // Takes at most 16 requests per wake-up. Connections still waiting keep the socket readable,
    // so the notifier fires again on a later pass of the loop.
    for (int i = 0; i < kRequestsPerWakeUp; ++i)
    {
        tagHandOverRequest Request;
        std::string strWhy;
        switch (m_Listener.AcceptRequest(Request, strWhy))
        {
        case CInstanceHandOverListener::EAccept::None:
            return;
        case CInstanceHandOverListener::EAccept::Dropped:
            LogWarning("hand-over request dropped: " + strWhy);
            continue;
        case CInstanceHandOverListener::EAccept::Request:
            if (m_Handler)
                m_Handler(Request.nMessage, Request.nPeerProcessId);
            // The answer follows the handler's return, so the peer learns that its request has
            // been handled.
            CInstanceHandOverListener::AnswerRequest(Request);
            continue;
        }
    }
}
