/*
 * Decodes a copy of the progress block's bytes into a tagProgressView, checking each size, count
 * and offset against the bytes actually read before using it. DecodeProgressBlock checks length,
 * magic, version, sizes and capacity, and only then sets bValid and reads the header; DecodeFlow
 * reads the start and close flows' records, then the stall and fall-back marks follow. Past the
 * header nothing is fatal: what is out of reach or range is skipped and reported as one line in
 * strProblems, so a partly damaged block still yields what could be read.
 */
#include "status/ProgressDecoder.h"

#include <algorithm>
#include <cstring>

#include "protocol/ProgressBlock.h"
#include "status/StatusFormat.h"

namespace quillmoor::status
{
namespace
{
// Far above anything a launcher writes; keeps a garbage size from sending a
// reader through gigabytes.
constexpr uint32_t kMaxRecordsPerFlow = 100000;

std::string ReadName(const unsigned char* pField)
{
    // The name field is kProgressNameSize bytes and need not end in NUL: the name stops at the
    // first zero byte, or takes the whole field when there is none.
    const auto* pEnd = static_cast<const unsigned char*>(std::memchr(pField, 0, kProgressNameSize));
    return std::string(reinterpret_cast<const char*>(pField),
                       pEnd != nullptr ? static_cast<std::size_t>(pEnd - pField)
                                       : kProgressNameSize);
}

void AddProblem(tagProgressView& View, const std::string& strProblem)
{
    // Each problem ends in a newline, so strProblems is empty exactly when nothing was reported.
    View.strProblems += strProblem + "\n";
}

tagProgressRoadTimes ReadRoadTimes(const unsigned char* pRecord)
{
    tagProgressRoadTimes Road;
    Road.nStartCommand = GetProgressField<int64_t>(pRecord, kProgressRecordStartCommandTimeOffset);
    Road.nStarting = GetProgressField<int64_t>(pRecord, kProgressRecordStartingTimeOffset);
    Road.nStartOk = GetProgressField<int64_t>(pRecord, kProgressRecordStartOkTimeOffset);
    Road.nCloseCommand = GetProgressField<int64_t>(pRecord, kProgressRecordCloseCommandTimeOffset);
    Road.nClosed = GetProgressField<int64_t>(pRecord, kProgressRecordClosedTimeOffset);
    return Road;
}

// A stall or fall-back mark whose flow field, at nFlowOffset, holds nFlow.
tagProgressStall ReadMark(const unsigned char* pBytes, uint32_t nFlowOffset, uint32_t nFlow)
{
    tagProgressStall Mark;
    Mark.nFlow = nFlow;
    // All offsets are relative to nFlowOffset, so the stall and fall-back marks share one layout
    // and differ only in where they begin.
    Mark.nOrder = GetProgressField<int32_t>(pBytes, nFlowOffset + kProgressMarkOrderOffset);
    Mark.nState = GetProgressField<int32_t>(pBytes, nFlowOffset + kProgressMarkStateOffset);
    Mark.nStage = GetProgressField<int32_t>(pBytes, nFlowOffset + kProgressMarkStageOffset);
    Mark.nSince = GetProgressField<int64_t>(pBytes, nFlowOffset + kProgressMarkSinceOffset);
    Mark.strName = ReadName(pBytes + nFlowOffset + kProgressMarkNameOffset);
    return Mark;
}

// The degraded mark, when the record is long enough to hold it.
void DecodeDegraded(const unsigned char* pRecord, uint32_t nRecordSize, tagProgressServer& Server,
                    tagProgressView& View)
{
    // Records shorter than this version's full record (a version 1 block) carry no degraded mark,
    // and the server keeps NONE.
    if (nRecordSize < kProgressRecordSize)
        return;
    const uint32_t nKind = GetProgressField<uint32_t>(pRecord, kProgressRecordDegradedOffset);
    if (nKind == PROGRESS_DEGRADED_NONE)
        return;
    // Values outside the three known kinds are not used; the server stays unmarked and the value
    // shows up among the problems.
    if (nKind != PROGRESS_DEGRADED_STATE && nKind != PROGRESS_DEGRADED_LINK)
    {
        // Problem lines are printed as they stand; the name is any bytes at all.
        AddProblem(View, "server " + EscapeText(Server.strName) + ": degraded mark " +
                             std::to_string(nKind) + ", which is none of 0 to 2: ignored");
        return;
    }
    Server.nDegraded = nKind;
    Server.nDegradedState = GetProgressField<int32_t>(pRecord, kProgressRecordDegradedStateOffset);
    Server.nDegradedSince = GetProgressField<int64_t>(pRecord, kProgressRecordDegradedSinceOffset);
}

// The fall-back mark, when the header is long enough to hold it.
void DecodeFallBack(const unsigned char* pBytes, std::size_t nCount, uint32_t nHeaderSize,
                    tagProgressView& View)
{
    // Only a header as long as this version's carries the fall-back mark; a version 1 header stops
    // short of it.
    if (nHeaderSize < kProgressHeaderSize)
        return;
    // The header may claim its full size while fewer bytes were read, so the read length is
    // checked as well.
    if (nCount < kProgressHeaderSize)
    {
        AddProblem(View,
                   "the fall-back mark lies past the " + std::to_string(nCount) + " bytes read");
        return;
    }
    const uint32_t nFlow = GetProgressField<uint32_t>(pBytes, kProgressFallFlowOffset);
    if (nFlow == PROGRESS_FLOW_NONE)
        return;
    if (nFlow != PROGRESS_FLOW_START)
    {
        AddProblem(View, "fall-back mark names flow " + std::to_string(nFlow) +
                             ", which is not the start's (1): ignored");
        return;
    }
    View.FallBack = ReadMark(pBytes, kProgressFallFlowOffset, nFlow);
}

void DecodeFlow(const unsigned char* pBytes, std::size_t nCount, uint32_t nFlow,
                uint32_t nHeaderSize, uint32_t nRecordSize, uint32_t nCapacity,
                tagProgressView& View)
{
    // Flows[0] is the start flow and Flows[1] the close flow; DecodeProgressBlock passes 0, then
    // 1.
    tagProgressFlow& Flow = View.Flows[nFlow];
    const uint32_t nFlowOffset = ProgressFlowOffset(nFlow);
    Flow.nCount = GetProgressField<uint32_t>(pBytes, nFlowOffset + kProgressFlowCountOffset);
    Flow.nCurrentOrder = GetProgressField<int32_t>(pBytes, nFlowOffset + kProgressFlowOrderOffset);
    const uint32_t nRecords = std::min(Flow.nCount, nCapacity);
    // Every field this version knows that the block's records hold.
    const uint32_t nRecordBytesRead = std::min(nRecordSize, kProgressRecordSize);
    for (uint32_t i = 0; i < nRecords; ++i)
    {
        // Records of both flows lie after the header, the start flow's capacity first, each
        // nRecordSize apart; 64-bit arithmetic keeps a large claimed size from wrapping. E.g.
        // header 128, capacity 16, records of 200, close flow, i = 2: 128 + (16 + 2) * 200 = 3728.
        const uint64_t nOffset =
            nHeaderSize + (uint64_t{nFlow} * nCapacity + i) * uint64_t{nRecordSize};
        // Only the bytes this version reads must be present, so a longer record from a later
        // version does not need its unknown tail in the copy.
        if (nOffset + nRecordBytesRead > nCount)
        {
            AddProblem(View, std::string(nFlow == 0 ? "start" : "close") + " flow: records from " +
                                 std::to_string(i) + " on lie past the " + std::to_string(nCount) +
                                 " bytes read");
            // The records before i are kept; the over-capacity note below is skipped on this path.
            return;
        }
        const unsigned char* pRecord = pBytes + nOffset;
        tagProgressServer Server;
        Server.strName = ReadName(pRecord + kProgressRecordNameOffset);
        Server.nState = GetProgressField<int32_t>(pRecord, kProgressRecordStateOffset);
        Server.nStateTime = GetProgressField<int64_t>(pRecord, kProgressRecordStateTimeOffset);
        Server.nLastCommand = GetProgressField<uint32_t>(pRecord, kProgressRecordCommandOffset);
        Server.nCommandTime = GetProgressField<int64_t>(pRecord, kProgressRecordCommandTimeOffset);
        Server.nCommandCount =
            GetProgressField<uint32_t>(pRecord, kProgressRecordCommandCountOffset);
        // Without road times the record's Road stays all zeros, which IsEmpty reports.
        if (View.bRoadTimes)
            Server.Road = ReadRoadTimes(pRecord);
        DecodeDegraded(pRecord, nRecordSize, Server, View);
        Flow.Servers.push_back(std::move(Server));
    }
    if (Flow.nCount > nCapacity)
        AddProblem(View, std::string(nFlow == 0 ? "start" : "close") +
                             " flow: " + std::to_string(Flow.nCount - nCapacity) +
                             " servers past the block's " + std::to_string(nCapacity) +
                             " are not shown");
}
} // namespace

tagProgressView DecodeProgressBlock(const unsigned char* pBytes, std::size_t nCount)
{
    tagProgressView View;
    View.nBlockBytes = static_cast<uint32_t>(std::min<std::size_t>(nCount, UINT32_MAX));
    if (pBytes == nullptr || nCount < kProgressHeaderSizeV1)
    {
        AddProblem(View, "block is only " + std::to_string(nCount) + " bytes: no header in it");
        return View;
    }
    if (GetProgressField<uint32_t>(pBytes, kProgressMagicOffset) != kProgressMagic)
    {
        AddProblem(View, "not a progress block (its first bytes are not QMPG)");
        return View;
    }
    View.nVersion = GetProgressField<uint32_t>(pBytes, kProgressVersionOffset);
    const uint32_t nHeaderSize = GetProgressField<uint32_t>(pBytes, kProgressHeaderSizeOffset);
    const uint32_t nRecordSize = GetProgressField<uint32_t>(pBytes, kProgressRecordSizeOffset);
    const uint32_t nCapacity = GetProgressField<uint32_t>(pBytes, kProgressCapacityOffset);
    // A later version may make the header and the records longer, never shorter;
    // a version 1 block lacks the fields that version 2 appended.
    if (View.nVersion < 1 || nHeaderSize < kProgressHeaderSizeV1 ||
        nRecordSize < kProgressRecordSizeV1 || nCapacity > kMaxRecordsPerFlow)
    {
        AddProblem(View, "progress block version " + std::to_string(View.nVersion) +
                             " with a header of " + std::to_string(nHeaderSize) +
                             " bytes, records of " + std::to_string(nRecordSize) + " and " +
                             std::to_string(nCapacity) + " per flow cannot be read");
        return View;
    }
    // bValid is set before the flows are read, so it means the header was usable, not that every
    // record was.
    View.bValid = true;
    View.nChangeCount = GetProgressField<uint64_t>(pBytes, kProgressChangeCountOffset);
    View.nChangeTime = GetProgressField<int64_t>(pBytes, kProgressChangeTimeOffset);
    View.nStage = GetProgressField<int32_t>(pBytes, kProgressStageOffset);
    View.nStageTime = GetProgressField<int64_t>(pBytes, kProgressStageTimeOffset);
    // Road times are read only when a record reaches the end of the closed time, an int64 at
    // kProgressRecordClosedTimeOffset.
    View.bRoadTimes = nRecordSize >= kProgressRecordClosedTimeOffset + sizeof(int64_t);
    for (uint32_t nFlow = 0; nFlow < 2; ++nFlow)
        DecodeFlow(pBytes, nCount, nFlow, nHeaderSize, nRecordSize, nCapacity, View);

    const uint32_t nStallFlow = GetProgressField<uint32_t>(pBytes, kProgressStallFlowOffset);
    // Stall flows 1 (start) and 2 (close) are kept, 0 means no stall, and anything else is only
    // reported.
    if (nStallFlow == PROGRESS_FLOW_START || nStallFlow == PROGRESS_FLOW_CLOSE)
    {
        View.Stall = ReadMark(pBytes, kProgressStallFlowOffset, nStallFlow);
    }
    else if (nStallFlow != PROGRESS_FLOW_NONE)
        AddProblem(View, "stall mark names flow " + std::to_string(nStallFlow) +
                             ", which is none of 0 to 2: ignored");
    DecodeFallBack(pBytes, nCount, nHeaderSize, View);
    return View;
}

tagProgressView DecodeProgressBlock(const std::string& strBytes)
{
    // Reads the string's bytes in place; the returned view copies every name, so it does not point
    // into strBytes.
    return DecodeProgressBlock(reinterpret_cast<const unsigned char*>(strBytes.data()),
                               strBytes.size());
}
} // namespace quillmoor::status
