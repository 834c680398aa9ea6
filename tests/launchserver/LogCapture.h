// What the launch server logs during one test, at every level; the log goes
// back to standard error at its usual level when the object goes.
#pragma once

#include <mutex>
#include <string>

#include "launchserver/LaunchLog.h"

namespace quillmoor::launchserver::test
{
class CLaunchLogCapture
{
public:
    CLaunchLogCapture()
    {
        SetLogThreshold(ELogLevel::Debug);
        SetLogCapture([this](ELogLevel, const std::string& strText) {
            std::lock_guard<std::mutex> lock(m_csText);
            m_strText += strText + "\n";
        });
    }
    ~CLaunchLogCapture()
    {
        SetLogCapture(nullptr);
        SetLogThreshold(ELogLevel::Info);
    }
    CLaunchLogCapture(const CLaunchLogCapture&) = delete;
    CLaunchLogCapture& operator=(const CLaunchLogCapture&) = delete;

    // One line for each message.
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_csText);
        return m_strText;
    }
    bool Contains(const std::string& strPiece)
    {
        return Text().find(strPiece) != std::string::npos;
    }

private:
    std::mutex m_csText;
    std::string m_strText;
};
} // namespace quillmoor::launchserver::test
