// Whatever another process leaves in the progress block must decode, print
// and track without a crash, the text must stay printable, and the JSON must
// be JSON. Short inputs are laid over a valid header at random places, so the
// fuzzer reaches the records and the stall mark and not only the magic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/ProgressBlock.h"
#include "status/EventFormat.h"
#include "status/ProgressDecoder.h"
#include "status/ProgressFormat.h"
#include "status/ProgressTracker.h"
#include "status/StartStateDecoder.h"
#include "status/StatusFormat.h"

using namespace quillmoor::status;

namespace
{
// A small block: a valid header with a capacity of 4, then the input over it.
std::string Overlay(const uint8_t* pData, std::size_t nSize)
{
    constexpr uint32_t kCapacity = 4;
    std::string strBlock(kProgressHeaderSize + 2 * kCapacity * kProgressRecordSize, '\0');
    auto* pBlock = reinterpret_cast<unsigned char*>(strBlock.data());
    PutProgressField<uint32_t>(pBlock, kProgressMagicOffset, kProgressMagic);
    PutProgressField<uint32_t>(pBlock, kProgressVersionOffset, kProgressVersion);
    PutProgressField<uint32_t>(pBlock, kProgressHeaderSizeOffset, kProgressHeaderSize);
    PutProgressField<uint32_t>(pBlock, kProgressRecordSizeOffset, kProgressRecordSize);
    PutProgressField<uint32_t>(pBlock, kProgressCapacityOffset, kCapacity);
    if (nSize < 2)
        return strBlock;
    const std::size_t nAt = (pData[0] | (pData[1] << 8)) % strBlock.size();
    const std::size_t nCopy = std::min(nSize - 2, strBlock.size() - nAt);
    std::memcpy(strBlock.data() + nAt, pData + 2, nCopy);
    return strBlock;
}

void CheckPrintable(const std::string& strOut)
{
    for (const char c : strOut)
        if (c != '\n' &&
            (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f))
            std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    const std::string strRaw(reinterpret_cast<const char*>(pData), nSize);
    const std::string strOverlaid = Overlay(pData, nSize);
    const tagStartState State = DecodeStartState(std::string(1032, '\0'));
    CProgressTracker Tracker;
    double dNow = 0;
    for (const std::string* pBytes : {&strRaw, &strOverlaid})
    {
        tagLiveProgress Live;
        Live.strBlock = "/fuzz";
        Live.View = DecodeProgressBlock(*pBytes);
        Live.nNowMs = 1000;
        // Records may be as short as a version 1 block's, and both flows lie
        // after the header: what is shown must fit in the bytes given.
        std::size_t nShown = 0;
        for (const tagProgressFlow& Flow : Live.View.Flows)
            nShown += Flow.Servers.size();
        if (nShown > 0 && kProgressHeaderSizeV1 + nShown * kProgressRecordSizeV1 > pBytes->size())
            std::abort();
        if (!Live.View.bValid)
            continue;
        const std::string strText =
            FormatStartStateText("/fuzz", ESharedMemoryPresence::Held, &State, nullptr, &Live);
        const std::string strJson =
            FormatStartStateJson("/fuzz", ESharedMemoryPresence::Held, &State, nullptr, &Live);
        CheckPrintable(strText);
        CheckPrintable(strJson);
        if (!nlohmann::json::accept(strJson))
            std::abort();
        const std::vector<tagStatusEvent> Events = Tracker.Update(dNow, Live.View);
        dNow += 1;
        for (std::size_t i = 0; i < Events.size() && i < 8; ++i)
        {
            CheckPrintable(FormatStatusEventText(Events[i], "/fuzz", "t"));
            if (!nlohmann::json::accept(FormatStatusEventJson(Events[i], "/fuzz", "t")))
                std::abort();
        }
    }
    return 0;
}
