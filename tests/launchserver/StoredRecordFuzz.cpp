// libFuzzer target for the two records the launch server reads back from
// disk, the run file and the failure record: anything is refused with a
// reason or read, never a crash; what is read writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launchserver/FailureRecord.h"
#include "launchserver/RunFile.h"

using namespace quillmoor::launchserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    std::string strWhy;

    tagRunRecord run;
    if (ParseRunRecord(strText, run, strWhy))
    {
        tagRunRecord again;
        if (!ParseRunRecord(FormatRunRecord(run), again, strWhy) ||
            again.Server.nPid != run.Server.nPid || again.nGroup != run.nGroup ||
            again.Server.nStartTime != run.Server.nStartTime ||
            again.Owner.nPid != run.Owner.nPid || again.strBootId != run.strBootId ||
            run.Server.nPid <= 1 || run.nGroup <= 1)
            std::abort();
    }
    else if (strWhy.empty())
        std::abort();

    strWhy.clear();
    tagFailureRecord failure;
    if (ParseFailureRecord(strText, failure, strWhy))
    {
        tagFailureRecord again;
        if (!failure.IsSet() || !ParseFailureRecord(FormatFailureRecord(failure), again, strWhy) ||
            again.strCause != failure.strCause || again.nAtMs != failure.nAtMs ||
            again.strExit != failure.strExit || again.strCheck != failure.strCheck ||
            again.nTry != failure.nTry)
            std::abort();
    }
    else if (strWhy.empty() || failure.IsSet())
        std::abort();
    return 0;
}
