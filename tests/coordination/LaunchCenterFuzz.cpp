// Arbitrary senders and bytes through the receiving end and the drain of an
// initialised center wired to the fake library, mixed with the window's passes
// and buttons. Besides crashes it checks what went out: only well-formed
// commands, only to servers of the flows, and a stage that only moves forward.
//
// Input: a sequence of operations, each starting with one byte:
//   0-2  packet: sender byte, length byte, that many payload bytes
//   3-4  report: sender byte, state byte (a well-formed 6-byte report)
//   5    drain      6  pass      7  Start or Close (next byte's low bit)
// A sender byte below 0xe0 picks a known name (flow members and near misses);
// from 0xe0 on, its low 5 bits give the length of a raw name that follows.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "coordination/LaunchCenter.h"
#include "protocol/LauncherToServerProtocol.h"
#include "protocol/ServerToLauncherProtocol.h"
#include "support/fakenetblock/FakeNetworkControl.h"

namespace
{
const char* const kKnownNames[] = {"Store@Z", "Gate@Z", "Worker@Z", "Proxy@Z",
                                   "Gate@z",  "Gate",   "",         "Gate@Z "};
const char* const kMembers[] = {"Store@Z", "Gate@Z", "Worker@Z", "Proxy@Z"};

CFakeNetworkControl* g_pFake = nullptr;

[[noreturn]] void Fail(const char* szWhat)
{
    std::fprintf(stderr, "fuzz_launchcenter: %s\n", szWhat);
    __builtin_trap();
}

bool IsMember(const std::string& strName)
{
    for (const char* szMember : kMembers)
        if (strName == szMember)
            return true;
    return false;
}

class CReader
{
public:
    CReader(const uint8_t* pData, std::size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    bool AtEnd() const { return m_nPos >= m_nSize; }
    uint8_t Byte() { return AtEnd() ? 0 : m_pData[m_nPos++]; }
    std::string Bytes(std::size_t nCount)
    {
        nCount = std::min(nCount, m_nSize - m_nPos);
        std::string bytes(reinterpret_cast<const char*>(m_pData + m_nPos), nCount);
        m_nPos += nCount;
        return bytes;
    }
    std::string Sender()
    {
        const uint8_t nPick = Byte();
        if (nPick < 0xe0)
            return kKnownNames[nPick % (sizeof(kKnownNames) / sizeof(kKnownNames[0]))];
        return Bytes(nPick & 0x1f);
    }

private:
    const uint8_t* m_pData;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
};

// Start and close go out only in their stages, which the operation began in,
// ended in, or passed through.
void CheckSent(int32_t nStageBefore, int32_t nStageAfter)
{
    for (const auto& sent : g_pFake->TakeSent())
    {
        if (sent.Data.size() != kLaunchCommandSize || sent.Data[0] != 1 || sent.Data[1] != 1)
            Fail("a command that is not 01 01 code");
        const auto nCode = static_cast<uint8_t>(sent.Data[2]);
        if (nCode < LAUNCH_COMMAND_QUERY_STATE || nCode > LAUNCH_COMMAND_EXIT)
            Fail("an unknown command code");
        if (!IsMember(sent.strPeerName))
            Fail("a command to a server outside the flows");
        if (nCode == LAUNCH_COMMAND_START &&
            !(nStageBefore <= LaunchStage::Starting && LaunchStage::Starting <= nStageAfter))
            Fail("start outside the Starting stage");
        if (nCode == LAUNCH_COMMAND_CLOSE &&
            !(nStageBefore <= LaunchStage::Closing && LaunchStage::Closing <= nStageAfter))
            Fail("close outside the Closing stage");
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    char szDir[] = "/tmp/quillmoor-fuzz-center-XXXXXX";
    if (::mkdtemp(szDir) == nullptr || ::chdir(szDir) != 0)
        Fail("cannot make a working directory");
    std::ofstream ini(kLauncherIniFileName);
    ini << "[Network]\nBlockDllName=" << CFakeNetworkControl::GetLibraryPath()
        << "\nServerName=Launcher\nGroupName=Z\n"
           "[StartFlow]\nServerCount=3\nServerName_0=Store\nServerName_1=Gate\nServerName_2="
           "Worker\n"
           "[CloseFlow]\nServerCount=3\nServerName_0=Worker\nServerName_1=Proxy\nServerName_2="
           "Store\n";
    ini.close();
    // Keeps the library loaded between inputs; its state is reset for each one.
    g_pFake = new CFakeNetworkControl();
    if (!g_pFake->IsLoaded())
        Fail(g_pFake->GetLoadError().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, std::size_t nSize)
{
    g_pFake->Reset();
    CLaunchCenter center;
    g_pLaunchCenter = &center;
    if (!center.Initialize())
        Fail("Initialize failed");
    CReader reader(pData, nSize);
    center.SetAutoExit((reader.Byte() & 1) != 0);

    int32_t nLastStage = center.GetLaunchStage();
    while (!reader.AtEnd())
    {
        const uint8_t nOp = reader.Byte() % 8;
        if (nOp <= 2)
        {
            const std::string strSender = reader.Sender();
            const std::string payload = reader.Bytes(reader.Byte());
            center.OnRecvData(strSender.c_str(),
                              reinterpret_cast<const unsigned char*>(payload.data()),
                              static_cast<int32_t>(payload.size()));
        }
        else if (nOp <= 4)
        {
            const std::string strSender = reader.Sender();
            const tagServerStateNotify notify =
                BuildServerStateNotify(static_cast<int8_t>(reader.Byte()));
            center.OnRecvData(strSender.c_str(), reinterpret_cast<const unsigned char*>(&notify),
                              sizeof(notify));
        }
        else if (nOp == 5)
            center.ProcessRecvData();
        else if (nOp == 6)
            center.UpdateLaunchFlow();
        else if ((reader.Byte() & 1) != 0)
            center.StartServers();
        else
            center.CloseServers();

        const int32_t nStage = center.GetLaunchStage();
        if (nStage < LaunchStage::NotYetReady || nStage > LaunchStage::ClosedOK ||
            nStage < nLastStage)
            Fail("the stage went back or out of range");
        CheckSent(nLastStage, nStage);
        nLastStage = nStage;
    }
    center.ProcessRecvData();
    CheckSent(nLastStage, center.GetLaunchStage());

    // Joins the library's thread before the center goes away.
    center.Uninitialize();
    g_pLaunchCenter = nullptr;
    return 0;
}
