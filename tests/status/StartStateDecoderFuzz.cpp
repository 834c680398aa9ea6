// Whatever another process leaves in the start-state block must decode, print
// and track without a crash, the lines must give back the text exactly, and
// the JSON must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "status/EventFormat.h"
#include "status/StartStateDecoder.h"
#include "status/StartStateTracker.h"
#include "status/StatusFormat.h"

using namespace quillmoor::status;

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
    if (!nlohmann::json::accept(strJson))
        std::abort();

    // The input's second half as the next look, so changes of every kind get formatted.
    // Events of one kind format alike; the first few of each look are enough, and
    // formatting hundreds of them would only slow the fuzzer down.
    CStartStateTracker Tracker;
    const tagStartState Next = DecodeStartState(pData + nSize / 2, nSize - nSize / 2);
    double dNow = 0;
    for (const tagStartState* pState : {&State, &Next})
    {
        const std::vector<tagStatusEvent> Events =
            Tracker.Update(dNow, ESharedMemoryPresence::Held, pState);
        dNow += 1;
        for (std::size_t i = 0; i < Events.size() && i < 8; ++i)
        {
            FormatStatusEventText(Events[i], "/fuzz", "t");
            FormatStatusEventJson(Events[i], "/fuzz", "t");
        }
    }
    return 0;
}
