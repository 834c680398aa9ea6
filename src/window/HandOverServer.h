// Serves the hand-over socket on the window's thread: each request a second
// copy sends is handed to the window and answered once it has been handled.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/InstanceHandover.h"

class QSocketNotifier;

class CHandOverServer : public QObject
{
public:
    using TRequestHandler = std::function<void(uint32_t nMessage, uint32_t nPeerProcessId)>;

    explicit CHandOverServer(QObject* pParent = nullptr);
    ~CHandOverServer() override;

    // Binds the socket; connections wait in its backlog until Serve.
    bool Listen(uint32_t nProcessId, const std::string& strStem = kHandOverSocketStem);
    void Serve(TRequestHandler Handler);
    bool IsListening() const { return m_Listener.IsListening(); }

private:
    void OnConnectionPending();

    CInstanceHandOverListener m_Listener;
    QSocketNotifier* m_pNotifier = nullptr;
    TRequestHandler m_Handler;
};
