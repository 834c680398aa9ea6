/*
 * Stores the last failure as the body of a detail reply. The detail encoder writes the key=value
 * lines; the 2-byte header it puts first is cut off on save and rebuilt before parsing, so the
 * same reader checks the text. Parsing demands version 1, a one-line non-empty cause, a time in ms
 * up to INT64_MAX and a try count from 1 to INT32_MAX; any miss leaves an empty record. Loading
 * reads the file beside the run file through the checked reader, capped at the reply's maximum
 * size, and logs why a file is ignored.
 */
#include "launchserver/FailureRecord.h"

#include <cstdint>

#include "launchserver/DecimalText.h"
#include "launchserver/LaunchLog.h"
#include "launchserver/RunFile.h"
#include "launchserver/TrustedFile.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::launchserver
{
namespace
{
namespace protocol = quillmoor::protocol;

constexpr const char* kVersion = "1";
// The reply's own cap bounds every record that can be written.
constexpr std::size_t kMaxRecordSize = protocol::kMaxDetailReplySize;
// The header the detail encoder puts first, which the file leaves out.
constexpr std::size_t kReplyHeaderSize = 2;

// ParseUnsignedDecimal accepts at most 19 digits, so the value fits before it is compared. The
// bound then makes the narrowing casts in the caller exact. For example, "0" parses here, but the
// caller refuses try 0.
bool ParseCount(const std::string& strText, unsigned long long nMaximum, unsigned long long& nValue)
{
    return ParseUnsignedDecimal(strText, nValue) && nValue <= nMaximum;
}
} // namespace

std::string FormatFailureRecord(const tagFailureRecord& record)
{
    const protocol::DetailFields fields = {
        {"version", kVersion},
        {"cause", record.strCause},
        {"at", std::to_string(record.nAtMs)},
        {"exit", record.strExit},
        {"check", record.strCheck},
        {"try", std::to_string(record.nTry)},
        {"output", record.strOutput},
        {"start_failed", record.bStartFailed ? "1" : "0"},
        {"config", record.strConfig},
    };
    return protocol::BuildDetailReply(fields).substr(kReplyHeaderSize);
}

bool ParseFailureRecord(const std::string& strText, tagFailureRecord& record, std::string& strWhy)
{
    record = tagFailureRecord();
    // Rebuilds the two header bytes that FormatFailureRecord cut off.
    const std::string strReply = std::string{static_cast<char>(protocol::kControlMainType),
                                             static_cast<char>(protocol::kDetailReplySubType)} +
                                 strText;
    protocol::DetailFields fields;
    if (!protocol::ReadDetailReply(reinterpret_cast<const unsigned char*>(strReply.data()),
                                   strReply.size(), fields))
    {
        strWhy = "not key=value lines";
        return false;
    }
    if (protocol::FindDetail(fields, "version") != kVersion)
    {
        strWhy = "version \"" + protocol::FindDetail(fields, "version") + "\" is not " + kVersion;
        return false;
    }
    unsigned long long nAt = 0;
    unsigned long long nTry = 0;
    record.strCause = protocol::FindDetail(fields, "cause");
    // The fields are checked in order and the first failure sets strWhy; exit, check, output and
    // config are not checked.
    if (record.strCause.empty() || record.strCause.find('\n') != std::string::npos)
        strWhy = "cause is missing or not one line";
    else if (!ParseCount(protocol::FindDetail(fields, "at"), INT64_MAX, nAt))
        strWhy = "at \"" + protocol::FindDetail(fields, "at") + "\" is not a time in ms";
    else if (!ParseCount(protocol::FindDetail(fields, "try"), INT32_MAX, nTry) || nTry == 0)
        strWhy = "try \"" + protocol::FindDetail(fields, "try") + "\" is not a count";
    else
    {
        record.nAtMs = static_cast<int64_t>(nAt);
        record.nTry = static_cast<int32_t>(nTry);
        record.strExit = protocol::FindDetail(fields, "exit");
        record.strCheck = protocol::FindDetail(fields, "check");
        record.strOutput = protocol::FindDetail(fields, "output");
        // Any value other than exactly "1" reads as false.
        record.bStartFailed = protocol::FindDetail(fields, "start_failed") == "1";
        record.strConfig = protocol::FindDetail(fields, "config");
        return true;
    }
    // Clears a cause that may already have been stored, so a failed parse never leaves a partial
    // record.
    record = tagFailureRecord();
    return false;
}

std::string GetFailureFile(const std::string& strRunFile)
{
    return GetRunFileSibling(strRunFile, ".failure");
}

bool SaveFailureRecord(const std::string& strPath, const tagFailureRecord& record,
                       std::string& strError)
{
    return WriteTrustedFile(strPath, FormatFailureRecord(record), 0600, strError);
}

tagFailureRecord LoadFailureRecord(const std::string& strPath)
{
    tagFailureRecord record;
    if (strPath.empty())
        return record;
    std::string strText;
    std::string strWhy;
    switch (ReadTrustedFile(strPath, kMaxRecordSize, strText, strWhy))
    {
    case ETrustedRead::Missing:
        return record;
    case ETrustedRead::Unreadable:
        LogWarning(strPath + ": cannot read the last failure (" + strWhy + "); it is not shown");
        return record;
    case ETrustedRead::Refused:
        LogWarning(strPath + ": " + strWhy + "; the last failure in it is ignored");
        return record;
    case ETrustedRead::TooLong:
    case ETrustedRead::Read:
        break;
    }
    // A TooLong result reaches the parse only if the read left strWhy empty; otherwise its reason
    // is logged and the record dropped.
    if (strWhy.empty() && ParseFailureRecord(strText, record, strWhy))
        return record;
    LogWarning(strPath + ": not a failure record (" + strWhy + "); ignored");
    return tagFailureRecord();
}
} // namespace quillmoor::launchserver
