// Whatever another process leaves in the start-state block must decode, print
// and track without a crash, and the lines must give back the text exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "status/Startstatedecoder.h"
#include "status/Startstatetracker.h"
#include "status/Statuseventformat.h"
#include "status/Statusformat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    const tagStartState State = DecodeStartState(pData, nSize);
    if (State.nTextBytes > 1024 || State.nBlockBytes > 1032)
        std::abort();
    if (State.bHeaderComplete)
    {
        std::string strJoined;
        for (const tagStartStateLine& Line : State.Lines)
        {
            if (Line.bWellFormed && (Line.strServerName.empty() || !Line.bTerminated))
                std::abort();
            strJoined += Line.strRaw + (Line.bTerminated ? "\r\n" : "");
        }
        if (strJoined != std::string(reinterpret_cast<const char*>(pData) + 8, State.nTextBytes))
            std::abort();
    }

    const std::string strText = FormatStartStateText("/fuzz", ESharedMemoryPresence::Held, &State);
    const std::string strJson =
        FormatStartStateJson("/fuzz", ESharedMemoryPresence::Abandoned, &State);
    for (const std::string* pOut : {&strText, &strJson})
        for (const char c : *pOut)
            if (c != '\n' &&
                (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f))
                std::abort();

    // The input's second half as the next look, so changes of every kind get formatted.
    CStartStateTracker Tracker;
    const tagStartState Next = DecodeStartState(pData + nSize / 2, nSize - nSize / 2);
    for (const tagStartState* pState : {&State, &Next})
        for (const tagStatusEvent& Event :
             Tracker.Update(pState == &State ? 0.0 : 1.0, ESharedMemoryPresence::Held, pState))
        {
            FormatStatusEventText(Event, "/fuzz", "t");
            FormatStatusEventJson(Event, "/fuzz", "t");
        }
    return 0;
}
