// Stands in for the network on the launch server's sending side: keeps every
// state report with the time it was sent, and every detail reply, decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "launchserver/ReportSink.h"
#include "protocol/ServerDetailProtocol.h"

namespace quillmoor::launchserver::test
{
class CRecordingReportSink : public ILaunchReportSink
{
public:
    struct tagReport
    {
        std::string strPeerName;
        int32_t nState;
        std::chrono::steady_clock::time_point SendTime;
    };

    void SendStateReport(const std::string& strPeerName, int32_t nState) override
    {
        m_Reports.push_back({strPeerName, nState, std::chrono::steady_clock::now()});
    }

    // A reply that does not decode is kept as no fields, which every check of a key fails.
    // Retry replies are kept apart.
    void SendDetailReply(const std::string& strPeerName, const std::string& strReply) override
    {
        const auto* pData = reinterpret_cast<const unsigned char*>(strReply.data());
        quillmoor::protocol::DetailFields fields;
        if (quillmoor::protocol::ReadRetryReply(pData, strReply.size(), fields))
        {
            m_RetryReplies.push_back({strPeerName, fields});
            return;
        }
        quillmoor::protocol::ReadDetailReply(pData, strReply.size(), fields);
        m_DetailReplies.push_back({strPeerName, fields});
    }

    const std::vector<tagReport>& GetReports() const { return m_Reports; }

    struct tagDetailReply
    {
        std::string strPeerName;
        quillmoor::protocol::DetailFields Fields;
    };
    const std::vector<tagDetailReply>& GetDetailReplies() const { return m_DetailReplies; }
    const std::vector<tagDetailReply>& GetRetryReplies() const { return m_RetryReplies; }

    // The states sent to one peer, in order.
    std::vector<int32_t> GetStatesFor(const std::string& strPeerName) const
    {
        std::vector<int32_t> states;
        for (const tagReport& report : m_Reports)
            if (report.strPeerName == strPeerName)
                states.push_back(report.nState);
        return states;
    }

    bool HasSent(const std::string& strPeerName, int32_t nState) const
    {
        for (const tagReport& report : m_Reports)
            if (report.strPeerName == strPeerName && report.nState == nState)
                return true;
        return false;
    }

    void Clear()
    {
        m_Reports.clear();
        m_DetailReplies.clear();
        m_RetryReplies.clear();
    }

private:
    std::vector<tagReport> m_Reports;
    std::vector<tagDetailReply> m_DetailReplies;
    std::vector<tagDetailReply> m_RetryReplies;
};
} // namespace quillmoor::launchserver::test
