// The progress block as quillmoor-status decodes it: what a launcher writes,
// what a later version may add, and what garbage must not be taken for.
#include <gtest/gtest.h>

#include <string>

#include "status/ProgressBytes.h"
#include "status/ProgressDecoder.h"

using namespace quillmoor::status;
namespace pb = progress_bytes;

namespace
{
// A version 1 block: two servers in each flow in opposite orders, the start walk at order 1, and a
// stall mark on Gate. In the mark, flow 1 names the start flow, whose records are Flows[0].
pb::tagBlock StalledStart()
{
    pb::tagBlock Block;
    Block.nChanges = 17;
    Block.nChangeTime = 1'700'000'003'512;
    Block.nStage = 2;
    Block.nStageTime = 1'700'000'000'100;
    Block.Flows[0].nOrder = 1;
    // Each server reads as name, state, state time, last command, command time, command count; the
    // close flow's records give only the first three, so the rest are zero.
    Block.Flows[0].Servers = {{"Store@Zone1", 3, 1'700'000'001'000, 2, 1'700'000'000'100, 1},
                              {"Gate@Zone1", 5, 1'700'000'003'512, 2, 1'700'000'001'010, 1}};
    Block.Flows[1].Servers = {{"Gate@Zone1", 5, 1'700'000'003'512},
                              {"Store@Zone1", 3, 1'700'000'001'000}};
    Block.Stall = pb::tagStall{1, 1, 5, 2, 1'700'000'003'512, "Gate@Zone1"};
    return Block;
}

// Every header and record field Make writes must come back unchanged.
TEST(ProgressDecoder, ReadsWhatTheLauncherWrites)
{
    const tagProgressView View = DecodeProgressBlock(pb::Make(StalledStart()));
    ASSERT_TRUE(View.bValid) << View.strProblems;
    EXPECT_EQ(View.strProblems, "");
    // Make writes the full image, so the size read is 360 + 2 × 1000 × 288 = 576360.
    EXPECT_EQ(View.nBlockBytes, pb::kBlockSize);
    EXPECT_EQ(View.nVersion, 1u);
    EXPECT_EQ(View.nChangeCount, 17u);
    EXPECT_EQ(View.nChangeTime, 1'700'000'003'512);
    EXPECT_EQ(View.nStage, 2);
    EXPECT_EQ(View.nStageTime, 1'700'000'000'100);
    // No nCount was set, so the count stored is the servers' number, 2.
    EXPECT_EQ(View.Flows[0].nCount, 2u);
    EXPECT_EQ(View.Flows[0].nCurrentOrder, 1);
    ASSERT_EQ(View.Flows[0].Servers.size(), 2u);
    // Records are kept in the order they lie in the flow, so index 1 of the start flow is Gate.
    const tagProgressServer& Gate = View.Flows[0].Servers[1];
    EXPECT_EQ(Gate.strName, "Gate@Zone1");
    EXPECT_EQ(Gate.nState, 5);
    EXPECT_EQ(Gate.nStateTime, 1'700'000'003'512);
    EXPECT_EQ(Gate.nLastCommand, 2u);
    EXPECT_EQ(Gate.nCommandTime, 1'700'000'001'010);
    EXPECT_EQ(Gate.nCommandCount, 1u);
    ASSERT_EQ(View.Flows[1].Servers.size(), 2u);
    // The close flow lists Gate before Store, so here index 1 is Store.
    EXPECT_EQ(View.Flows[1].Servers[1].strName, "Store@Zone1");
    ASSERT_TRUE(View.Stall.has_value());
    EXPECT_EQ(View.Stall->nFlow, 1u);
    EXPECT_EQ(View.Stall->nOrder, 1);
    EXPECT_EQ(View.Stall->nState, 5);
    EXPECT_EQ(View.Stall->nStage, 2);
    EXPECT_EQ(View.Stall->nSince, 1'700'000'003'512);
    EXPECT_EQ(View.Stall->strName, "Gate@Zone1");
}

// The decoder must place records by the sizes the header gives: Store, the close flow's second
// record, lies at 512 + (4 + 1) × 320 = 2112, not where version 1's sizes would put it.
TEST(ProgressDecoder, LaterVersionWithLongerHeaderAndRecordsIsRead)
{
    pb::tagBlock Block = StalledStart();
    Block.nVersion = 2;
    Block.nHeaderSize = 512;
    Block.nRecordSize = 320;
    Block.nCapacity = 4;
    const tagProgressView View = DecodeProgressBlock(pb::Make(Block));
    ASSERT_TRUE(View.bValid) << View.strProblems;
    EXPECT_EQ(View.nVersion, 2u);
    ASSERT_EQ(View.Flows[1].Servers.size(), 2u);
    EXPECT_EQ(View.Flows[1].Servers[1].strName, "Store@Zone1");
    EXPECT_EQ(View.Flows[1].Servers[1].nState, 3);
    EXPECT_TRUE(View.Stall.has_value());
}

// The road times sit at bytes 288 to 328 of a record, so they are read only when each record
// reaches byte 328.
TEST(ProgressDecoder, RoadTimesAreReadOnlyWhereTheRecordsCarryThem)
{
    const tagProgressRoadTimes kGate{1'700'000'001'010, 1'700'000'001'300, 1'700'000'002'000,
                                     1'700'000'009'000, 0};
    const struct
    {
        const char* szCase;
        uint32_t nVersion, nHeaderSize, nRecordSize;
        bool bRoadTimes;
    } kCases[] = {
        {"version 1", 1, 360, 288, false},
        {"version 2", 2, 640, 344, true},
        {"records that end inside the times", 2, 640, 320, false},
        {"a later version with longer records", 3, 700, 400, true},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        pb::tagBlock Block = StalledStart();
        Block.nVersion = Case.nVersion;
        Block.nHeaderSize = Case.nHeaderSize;
        Block.nRecordSize = Case.nRecordSize;
        // Gate is the start flow's second record and the close flow's first, so both placements
        // are checked.
        Block.Flows[0].Servers[1].Road = kGate;
        Block.Flows[1].Servers[0].Road = kGate;
        const tagProgressView View = DecodeProgressBlock(pb::Make(Block));
        ASSERT_TRUE(View.bValid) << View.strProblems;
        EXPECT_EQ(View.strProblems, "");
        EXPECT_EQ(View.bRoadTimes, Case.bRoadTimes);
        const tagProgressRoadTimes& Read = View.Flows[0].Servers[1].Road;
        const tagProgressRoadTimes Expected = Case.bRoadTimes ? kGate : tagProgressRoadTimes{};
        EXPECT_EQ(Read.nStartCommand, Expected.nStartCommand);
        EXPECT_EQ(Read.nStarting, Expected.nStarting);
        EXPECT_EQ(Read.nStartOk, Expected.nStartOk);
        EXPECT_EQ(Read.nCloseCommand, Expected.nCloseCommand);
        EXPECT_EQ(Read.nClosed, Expected.nClosed);
        EXPECT_EQ(View.Flows[1].Servers[0].Road.nCloseCommand, Expected.nCloseCommand);
        // Store was never given times, so its road stays empty in every case.
        EXPECT_TRUE(View.Flows[0].Servers[0].Road.IsEmpty());
    }

    // The last record read must hold its times whole, not only version 1's fields.
    pb::tagBlock Block = StalledStart();
    Block.nVersion = 2;
    Block.nHeaderSize = pb::kHeaderSizeV2;
    Block.nRecordSize = pb::kRecordSizeV2;
    std::string strCut = pb::Make(Block);
    // 640 + 344 + 300 = 1284 bytes: the first record is whole, while the second has its 288
    // version 1 bytes but not the times up to 328, so it is dropped.
    strCut.resize(pb::kHeaderSizeV2 + pb::kRecordSizeV2 + 300);
    const tagProgressView View = DecodeProgressBlock(strCut);
    EXPECT_EQ(View.Flows[0].Servers.size(), 1u);
    // Only the first line is compared; the close flow's records lie past the cut too.
    EXPECT_EQ(View.strProblems.substr(0, View.strProblems.find('\n')),
              "start flow: records from 1 on lie past the 1284 bytes read");
}

// Each case gives the bytes, whether the view is still valid, how many start servers are shown,
// whether the stall survives, and the exact problems.
TEST(ProgressDecoder, WhatCannotBeTrustedIsSaidAndNotShown)
{
    pb::tagBlock OverCapacity = StalledStart();
    // The header claims 5 start servers in a block with room for 1. Make writes Gate into the slot
    // after Store, which is the close flow's first, and the close flow claims 0 servers.
    OverCapacity.nCapacity = 1;
    OverCapacity.Flows[0].nCount = 5;
    OverCapacity.Flows[1].Servers.clear();
    pb::tagBlock UnknownStallFlow = StalledStart();
    UnknownStallFlow.Stall->nFlow = 9;
    pb::tagBlock OldLayout = StalledStart();
    // Records of 100 bytes cannot hold version 1's 288 bytes of fields.
    OldLayout.nRecordSize = 100;
    pb::tagBlock NoVersion = StalledStart();
    NoVersion.nVersion = 0;
    pb::tagBlock HugeCapacity = StalledStart();
    // A capacity of 1 keeps the image small; byte 28 is then set so the header claims 4294967295
    // records per flow, which must be refused.
    HugeCapacity.nCapacity = 1;
    std::string strHuge = pb::Make(HugeCapacity);
    pb::Put<uint32_t>(strHuge, 28, 0xffffffffu);
    pb::tagBlock LongName = StalledStart();
    // PutName writes 256 of the 300 bytes with no zero after them; the name must stop at 256
    // (checked below).
    LongName.Flows[0].Servers[0].strName = std::string(300, 'x');
    std::string strCut = pb::Make(StalledStart());
    // 360 + 288 + 100 = 748: the start flow's first record is whole, and the close flow's first,
    // at 288360, is far past the end.
    strCut.resize(360 + 288 + 100); // the second record of the start flow is cut

    const struct
    {
        const char* szCase;
        std::string strBytes;
        bool bValid;
        std::size_t nStartServers;
        bool bStall;
        std::string strProblems;
    } kCases[] = {
        {"empty", "", false, 0, false, "block is only 0 bytes: no header in it\n"},
        {"header cut", pb::Make(StalledStart()).substr(0, 359), false, 0, false,
         "block is only 359 bytes: no header in it\n"},
        {"another block", std::string(pb::kBlockSize, 'Q'), false, 0, false,
         "not a progress block (its first bytes are not QMPG)\n"},
        {"records shorter than version 1's", pb::Make(OldLayout), false, 0, false,
         "progress block version 1 with a header of 360 bytes, records of 100 and 1000 per flow "
         "cannot be read\n"},
        {"version 0", pb::Make(NoVersion), false, 0, false,
         "progress block version 0 with a header of 360 bytes, records of 288 and 1000 per flow "
         "cannot be read\n"},
        {"capacity beyond reason", strHuge, false, 0, false,
         "progress block version 1 with a header of 360 bytes, records of 288 and 4294967295 per "
         "flow cannot be read\n"},
        {"more servers than records", pb::Make(OverCapacity), true, 1, true,
         "start flow: 4 servers past the block's 1 are not shown\n"},
        {"records cut short", strCut, true, 1, true,
         "start flow: records from 1 on lie past the 748 bytes read\n"
         "close flow: records from 0 on lie past the 748 bytes read\n"},
        {"stall mark of no flow", pb::Make(UnknownStallFlow), true, 2, false,
         "stall mark names flow 9, which is none of 0 to 2: ignored\n"},
        {"name without its zero", pb::Make(LongName), true, 2, true, ""},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        const tagProgressView View = DecodeProgressBlock(Case.strBytes);
        EXPECT_EQ(View.bValid, Case.bValid);
        EXPECT_EQ(View.Flows[0].Servers.size(), Case.nStartServers);
        EXPECT_EQ(View.Stall.has_value(), Case.bStall);
        EXPECT_EQ(View.strProblems, Case.strProblems);
        for (const tagProgressServer& Server : View.Flows[0].Servers)
            EXPECT_LE(Server.strName.size(), 256u);
    }
    // A null pointer with a nonzero size must give an invalid view.
    EXPECT_EQ(DecodeProgressBlock(nullptr, 500).bValid, false);
}

// Version 2: Store fell back while Gate starts, and Gate is marked degraded (as
// a later StartOK would mark it; the decoder does not judge the stage).
pb::tagBlock MarkedV2()
{
    pb::tagBlock Block = StalledStart();
    Block.nVersion = 2;
    Block.nHeaderSize = pb::kHeaderSizeV2;
    Block.nRecordSize = pb::kRecordSizeV2;
    // A capacity of 4 keeps the version 2 image small.
    Block.nCapacity = 4;
    // Only the fall-back mark is left, so a stall mark cannot be mistaken for it.
    Block.Stall.reset();
    // The fall-back mark names Store at the start flow's order 0.
    Block.FallBack = pb::tagStall{1, 0, 1, 2, 1'700'000'004'000, "Store@Zone1"};
    for (pb::tagFlow& Flow : Block.Flows)
        for (pb::tagServer& Server : Flow.Servers)
            if (Server.strName == "Gate@Zone1")
            {
                Server.nDegraded = 2;
                Server.nDegradedState = 3;
                Server.nDegradedSince = 1'700'000'005'000;
            }
    return Block;
}

// Every server other than Gate, in both flows, must read zero for all three degraded fields.
TEST(ProgressDecoder, VersionTwoMarksAreRead)
{
    const tagProgressView View = DecodeProgressBlock(pb::Make(MarkedV2()));
    ASSERT_TRUE(View.bValid) << View.strProblems;
    EXPECT_EQ(View.strProblems, "");
    ASSERT_TRUE(View.FallBack.has_value());
    EXPECT_EQ(View.FallBack->nFlow, 1u);
    EXPECT_EQ(View.FallBack->nOrder, 0);
    EXPECT_EQ(View.FallBack->nState, 1);
    EXPECT_EQ(View.FallBack->nStage, 2);
    EXPECT_EQ(View.FallBack->nSince, 1'700'000'004'000);
    EXPECT_EQ(View.FallBack->strName, "Store@Zone1");
    for (uint32_t nFlow = 0; nFlow < 2; ++nFlow)
        for (const tagProgressServer& Server : View.Flows[nFlow].Servers)
        {
            SCOPED_TRACE(Server.strName + " in flow " + std::to_string(nFlow));
            const bool bGate = Server.strName == "Gate@Zone1";
            EXPECT_EQ(Server.nDegraded, bGate ? 2u : 0u);
            EXPECT_EQ(Server.nDegradedState, bGate ? 3 : 0);
            EXPECT_EQ(Server.nDegradedSince, bGate ? 1'700'000'005'000 : 0);
        }
}

TEST(ProgressDecoder, MarksAreReadOnlyWhereTheLayoutHoldsThem)
{
    // A version 1 block: what lies at the version 2 offsets is the first record's
    // name and the next record's start, never a mark.
    pb::tagBlock V1 = StalledStart();
    // The name starts with the four bytes of the value 1, which lies in range for the marks'
    // fields, so reading a mark there would show one; the explicit length keeps the three zeros.
    V1.Flows[0].Servers[0].strName = std::string("\x01\0\0\0", 4) + "xyz";
    pb::tagBlock BadKind = MarkedV2();
    // 7 is outside the kinds 0 to 2, so the mark is reported and read as 0.
    BadKind.Flows[0].Servers[1].nDegraded = 7;
    // Whatever name the block holds stays on one printable line.
    pb::tagBlock BadKindOddName = BadKind;
    // A newline, a quote and the byte 0xd0 must come out escaped as \n, \" and \xd0 in the problem
    // line.
    BadKindOddName.Flows[0].Servers[1].strName = "Gate\n\"\xd0";
    pb::tagBlock BadFlow = MarkedV2();
    // Only the start flow, 1, is accepted; the mark is dropped while Gate's degraded mark is still
    // read as 2.
    BadFlow.FallBack->nFlow = 2;
    std::string strCut = pb::Make(MarkedV2());
    // The first start record ends inside its degraded mark.
    strCut.resize(pb::kHeaderSizeV2 + 330);
    std::string strHeaderCut = pb::Make(MarkedV2());
    // 500 bytes hold version 1's 360-byte header but not version 2's 640, so the header is read
    // while the fall-back mark and all records are reported as past the end.
    strHeaderCut.resize(500);

    const struct
    {
        const char* szCase;
        std::string strBytes;
        bool bFallBack;
        uint32_t nGateDegraded; // in the start flow, when Gate's record was read
        std::string strProblems;
    } kCases[] = {
        {"version 1", pb::Make(V1), false, 0, ""},
        {"degraded mark of no kind", pb::Make(BadKind), true, 0,
         "server Gate@Zone1: degraded mark 7, which is none of 0 to 2: ignored\n"},
        {"degraded mark of no kind on an odd name", pb::Make(BadKindOddName), true, 0,
         "server Gate\\n\\\"\\xd0: degraded mark 7, which is none of 0 to 2: ignored\n"},
        {"fall-back mark of the close flow", pb::Make(BadFlow), false, 2,
         "fall-back mark names flow 2, which is not the start's (1): ignored\n"},
        {"record cut in its mark", strCut, true, 0,
         "start flow: records from 0 on lie past the 970 bytes read\n"
         "close flow: records from 0 on lie past the 970 bytes read\n"},
        {"header cut before the fall-back mark", strHeaderCut, false, 0,
         "start flow: records from 0 on lie past the 500 bytes read\n"
         "close flow: records from 0 on lie past the 500 bytes read\n"
         "the fall-back mark lies past the 500 bytes read\n"},
    };
    for (const auto& Case : kCases)
    {
        SCOPED_TRACE(Case.szCase);
        const tagProgressView View = DecodeProgressBlock(Case.strBytes);
        ASSERT_TRUE(View.bValid) << View.strProblems;
        EXPECT_EQ(View.FallBack.has_value(), Case.bFallBack);
        EXPECT_EQ(View.strProblems, Case.strProblems);
        // Gate's mark is checked only when both start records were read.
        if (View.Flows[0].Servers.size() == 2)
            EXPECT_EQ(View.Flows[0].Servers[1].nDegraded, Case.nGateDegraded);
        // No other server may gain a mark from the cases above.
        for (const tagProgressServer& Server : View.Flows[0].Servers)
        {
            if (Server.strName != "Gate@Zone1")
                EXPECT_EQ(Server.nDegraded, 0u) << Server.strName;
        }
    }
}
} // namespace
