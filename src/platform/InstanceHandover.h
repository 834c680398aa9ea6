// The channel through which a second copy of the launcher reaches the first:
// a local stream socket in the abstract namespace named "Quillmoor.<pid>" after
// the first copy's process id ("<stem>.<pid>" for a launcher with an instance
// name, whose stem carries it). One request per connection: a 32-bit
// little-endian message number; the first copy answers one byte once its
// window thread has handled it. Only peers of the same user, or root, are served.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t kHandOverShowWindow = 0;         // show the window, bring it to the front
inline constexpr uint32_t kHandOverAutoLaunchClose = 1031; // WM_AUTO_LAUNCH_CLOSE
inline constexpr unsigned char kHandOverAnswer = 1;

inline constexpr const char* kHandOverSocketStem = "Quillmoor";

// "Quillmoor.1234"; the abstract name has no file behind it.
std::string HandOverSocketName(uint32_t nProcessId,
                               const std::string& strStem = kHandOverSocketStem);

enum class EHandOverResult
{
    Answered,   // the first copy handled the request
    NoListener, // nothing serves that name: no launcher runs under that process id
    Refused,    // the peer closed without answering (it serves another user)
    TimedOut,   // connected, but no answer within the bound (its thread is busy)
    Failed,     // a local error
    OtherUser,  // served by neither this user nor root: nothing was sent
};
const char* GetHandOverResultName(EHandOverResult eResult);

// Who serves the socket, as the system vouches for it (SO_PEERCRED).
struct tagHandOverPeer
{
    uint32_t nProcessId = 0;
    uint32_t nUserId = 0;
};

// Sends one request and waits at most nTimeoutMs for its answer. A request that
// was sent stays queued at the first copy even when we stop waiting. A socket
// that a process of another user (not root) serves gets nothing: anyone can
// bind a name, so only the system's word on who listens counts; pPeer then
// says who it was.
EHandOverResult SendHandOverMessage(uint32_t nProcessId, uint32_t nMessage, int nTimeoutMs,
                                    tagHandOverPeer* pPeer = nullptr,
                                    const std::string& strStem = kHandOverSocketStem);

// The first copy's side of one connection: its 4 request bytes, waiting at
// most nTimeoutMs for them. False, with what came in strWhy, when fewer came.
bool ReadHandOverRequest(int hConnection, int nTimeoutMs, uint32_t& nMessage, std::string& strWhy);

struct tagHandOverRequest
{
    int hConnection = -1;
    uint32_t nMessage = 0;
    uint32_t nPeerProcessId = 0;
    uint32_t nPeerUserId = 0;
};

class CInstanceHandOverListener
{
public:
    CInstanceHandOverListener() = default;
    ~CInstanceHandOverListener();
    CInstanceHandOverListener(const CInstanceHandOverListener&) = delete;
    CInstanceHandOverListener& operator=(const CInstanceHandOverListener&) = delete;

    // Binds "<strStem>.<nProcessId>". False, with the reason on the debug
    // output, when the name is taken or no socket can be made.
    bool Listen(uint32_t nProcessId, const std::string& strStem = kHandOverSocketStem);
    void Close();
    bool IsListening() const { return m_hSocket >= 0; }
    // Readable when a connection waits; for the owner's event loop.
    int GetHandle() const { return m_hSocket; }

    enum class EAccept
    {
        None,    // nothing pending
        Request, // Request holds a request to handle and answer
        Dropped, // a connection was closed unanswered; strWhy says why
    };
    // Takes the next pending connection without blocking on accept. The request
    // itself is read with a short bound so a silent peer cannot stall the caller.
    EAccept AcceptRequest(tagHandOverRequest& Request, std::string& strWhy);

    // Sends the answer byte and closes the connection; a peer that has gone
    // away in the meantime does not matter.
    static void AnswerRequest(tagHandOverRequest& Request);

private:
    int m_hSocket = -1;
};
