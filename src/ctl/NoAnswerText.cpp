/*
 * Turns a link event from the network library into a short label, a word for scripts and a
 * sentence of advice about a server that did not answer. kLinkWords maps each known event to its
 * label and word, and any lookup falls back to the table's first row. Without diagnostics all
 * three functions give one generic answer, whatever the event.
 */
#include "ctl/NoAnswerText.h"

#include <cstdio>

#include "network/NetworkDiagnostics.h"

namespace quillmoor::ctl
{
namespace
{
// One row per link event, so the label and the word for an event always come from the same row.
struct tagLinkWords
{
    int32_t nEvent;
    const char* szLabel; // for people, after "no answer"
    const char* szWord;  // for scripts
};

constexpr tagLinkWords kLinkWords[] = {
    {NETWORK_LINK_NOTHING_YET, "no connection", "nothingYet"},
    {NETWORK_LINK_CONNECTED, "connected, no answer", "connected"},
    {NETWORK_LINK_KEY_REFUSED, "key refused", "keyRefused"},
    {NETWORK_LINK_SERVER_KEY_WRONG, "wrong listener key", "wrongListenerKey"},
    {NETWORK_LINK_UNREACHABLE, "nothing listens", "unreachable"},
    {NETWORK_LINK_LOST, "connection lost", "lost"},
    {NETWORK_LINK_HANDSHAKE_FAILED, "handshake failed", "handshakeFailed"},
    {NETWORK_LINK_CLOSED, "ended in order", "closed"},
};

// An event this tool does not know reads as no connection.
const tagLinkWords& WordsFor(int32_t nLinkEvent)
{
    // A linear search over the eight rows; an unknown event gets the "nothingYet" row.
    for (const tagLinkWords& Words : kLinkWords)
        if (Words.nEvent == nLinkEvent)
            return Words;
    return kLinkWords[0];
}

std::string Seconds(double dSeconds)
{
    char szText[32];
    // %g drops trailing zeros: 5.0 gives "5 s" and 2.5 gives "2.5 s".
    std::snprintf(szText, sizeof(szText), "%g s", dSeconds);
    return szText;
}
} // namespace

std::string NoAnswerLabel(int32_t nLinkEvent, bool bDiagnostics)
{
    return bDiagnostics ? WordsFor(nLinkEvent).szLabel : "no answer";
}

std::string LinkEventWord(int32_t nLinkEvent, bool bDiagnostics)
{
    return bDiagnostics ? WordsFor(nLinkEvent).szWord : "";
}

std::string DescribeNoAnswer(const std::string& strServer, int32_t nLinkEvent,
                             const tagLinkContext& Context)
{
    const std::string& strNode = Context.strNode;
    const std::string strAt = " at " + Context.strEndpoint;
    const std::string strWithin = " within " + Seconds(Context.dTimeoutSeconds);
    // Without diagnostics the cause is unknown, so the sentence names both likely ones: the launch
    // server not running, or this node not allowed.
    if (!Context.bDiagnostics)
        return "no answer from " + Context.strEndpoint + strWithin +
               ": is its launch server running, and does it list " + strNode + " in [Allow] with " +
               strNode + "'s public key? (the network library tells nothing about its links)";
    switch (nLinkEvent)
    {
    // The clause in brackets is added only when this machine's own settings also leave the node
    // out of that server's [Allow] line. The last hint covers another client that is connected
    // under the same node name.
    case NETWORK_LINK_KEY_REFUSED:
        return "refused " + strNode + "'s key: list " + strNode + " in [Allow] " + strServer +
               " of the NetBlock.ini on its machine, put " + strNode +
               ".pub in its KeyDir and restart its launch server" +
               (Context.bLocalAllowsNode
                    ? std::string()
                    : " (this machine's NetBlock.ini does not list " + strNode + " there either)") +
               "; or another " + strNode + " is connected right now (use --name)";
    case NETWORK_LINK_SERVER_KEY_WRONG:
        return "the listener" + strAt + " does not hold the key in " + Context.strKeyFile +
               ": copy " + strServer +
               ".pub from its launch server's machine (or something "
               "else listens there)";
    case NETWORK_LINK_UNREACHABLE:
        return "nothing listens" + strAt +
               ": its launch server does not run; start it (under "
               "systemd: systemctl start quillmoor-launchserver@NAME), or correct [Endpoints]";
    case NETWORK_LINK_LOST:
        return "the connection" + strAt +
               " was lost: its launch server ended or its machine "
               "went away";
    case NETWORK_LINK_CLOSED:
        return "its launch server" + strAt +
               " said goodbye and closed the connection: an orderly end (the exit command, or "
               "it was stopped); under systemd it comes back by itself";
    case NETWORK_LINK_HANDSHAKE_FAILED:
        return "the handshake" + strAt +
               " failed: does its machine's NetBlock.ini say "
               "Security = curve too?";
    case NETWORK_LINK_CONNECTED:
        return "connected" + strAt + ", but no answer" + strWithin +
               ": is it a Quillmoor launch server, and is it busy or stopped?";
    // NETWORK_LINK_NOTHING_YET has no case of its own and lands here, as does any unknown event.
    default:
        return "no connection to " + Context.strEndpoint + strWithin +
               ": is the host reachable from here (routing, firewall)?";
    }
}
} // namespace quillmoor::ctl
