// The bound of the received-packet queue: what it admits, what it drops, and
// that an episode of drops is told with its count, not packet by packet.
#include "coordination/RecvQueueLimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using testing::HasSubstr;

enum class EStep
{
    Admit,
    Release,
    Drain,
};

// One scripted call. bAdmitted is read only for Admit steps, and nBytes is used by both Admit and
// Release.
struct tagStep
{
    EStep eStep;
    std::size_t nBytes;
    bool bAdmitted; // for Admit
};

// Counts occurrences of strPiece by restarting the search one past each hit, so overlapping
// matches are counted too.
int CountOf(const std::string& strText, const std::string& strPiece)
{
    int nCount = 0;
    for (std::size_t nPos = strText.find(strPiece); nPos != std::string::npos;
         nPos = strText.find(strPiece, nPos + 1))
        ++nCount;
    return nCount;
}

// In "packets", three admits of 10, 10 and 0 bytes fill the three slots, so 1 byte is refused even
// though bytes are plentiful. After one release, the next admit fits, and a 0-byte packet still
// takes a slot. In "bytes", 6+5 would make 11 and is refused, while 6+4 makes exactly 10 and is
// admitted, so the bound includes its limit.
TEST(RecvQueueLimit, EachBoundRefusesWhatWouldPassIt)
{
    struct
    {
        const char* szName;
        int32_t nMaxPackets;
        std::size_t nMaxBytes;
        std::vector<tagStep> Steps;
    } const Cases[] = {
        {"packets",
         3,
         1000,
         {{EStep::Admit, 10, true},
          {EStep::Admit, 10, true},
          {EStep::Admit, 0, true},
          {EStep::Admit, 1, false},
          {EStep::Release, 10, false},
          {EStep::Admit, 1, true},
          {EStep::Admit, 0, false}}},
        {"bytes",
         100,
         10,
         {{EStep::Admit, 6, true},
          {EStep::Admit, 5, false},
          {EStep::Admit, 4, true},
          {EStep::Admit, 0, true},
          {EStep::Admit, 1, false},
          {EStep::Release, 6, false},
          {EStep::Admit, 6, true}}},
        {"one packet larger than the whole bound", 100, 10, {{EStep::Admit, 11, false}}},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.szName);
        testing::internal::CaptureStderr();
        CRecvQueueLimit Limit(Case.nMaxPackets, Case.nMaxBytes);
        int nStep = 0;
        for (const tagStep& Step : Case.Steps)
        {
            ++nStep;
            if (Step.eStep == EStep::Admit)
                EXPECT_EQ(Limit.Admit(Step.nBytes), Step.bAdmitted) << "step " << nStep;
            else if (Step.eStep == EStep::Release)
                Limit.Release(Step.nBytes);
            // Checked after every step, refused admits included.
            EXPECT_LE(Limit.GetQueuedPackets(), Case.nMaxPackets);
            EXPECT_LE(Limit.GetQueuedBytes(), Case.nMaxBytes);
        }
        testing::internal::GetCapturedStderr();
    }
}

TEST(RecvQueueLimit, AnEpisodeOfDropsIsToldOnceWithItsCount)
{
    testing::internal::CaptureStderr();
    CRecvQueueLimit Limit(2, 1000);
    // A drain with no drops in progress writes nothing.
    Limit.Drained();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a drain without drops says nothing";

    // There are two episodes of 100 and then 200 drops. The second report must say 200, not 300,
    // which shows the count restarts with each episode.
    for (int nEpisode = 1; nEpisode <= 2; ++nEpisode)
    {
        SCOPED_TRACE(nEpisode);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(Limit.Admit(5));
        EXPECT_TRUE(Limit.Admit(5));
        // Every drop is 7 bytes, so an episode drops 100·n packets and 700·n bytes, for example
        // 200 and 1400 in episode 2.
        for (int i = 0; i < 100 * nEpisode; ++i)
            EXPECT_FALSE(Limit.Admit(7));
        EXPECT_EQ(Limit.GetDroppedPackets(), 100u * nEpisode);
        Limit.Release(5);
        Limit.Release(5);
        Limit.Drained();
        // The second drain finds no episode to close and adds no line.
        Limit.Drained();
        const std::string strLog = testing::internal::GetCapturedStderr();
        // One "full" line at the first refusal and one "drained" line, however many packets were
        // dropped.
        EXPECT_EQ(CountOf(strLog, "\n"), 2) << strLog;
        // The figures are the queue's state when the first packet was refused: two admitted
        // packets of 5 bytes each.
        EXPECT_THAT(strLog, HasSubstr("received-packet queue full (2 packets, 10 bytes; at most 2 "
                                      "and 1000): dropping what arrives until the window's "
                                      "thread drains it\n"));
        EXPECT_THAT(strLog,
                    HasSubstr("received-packet queue drained: " + std::to_string(100 * nEpisode) +
                              " packets (" + std::to_string(700 * nEpisode) +
                              " bytes) were dropped while it was full\n"));
        // The drain also resets the dropped count, which is why the next episode starts from zero.
        EXPECT_EQ(Limit.GetDroppedPackets(), 0u);
        EXPECT_EQ(Limit.GetQueuedPackets(), 0);
        EXPECT_EQ(Limit.GetQueuedBytes(), 0u);
    }
}
} // namespace
