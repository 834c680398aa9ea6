// An append-only trace of what crossed the fake library, one line per event,
// written with a single write() so that readers in other processes see whole
// lines in order.
#pragma once

#include <string>

class CFakeNetLog
{
public:
    CFakeNetLog() = default;
    ~CFakeNetLog();
    CFakeNetLog(const CFakeNetLog&) = delete;
    CFakeNetLog& operator=(const CFakeNetLog&) = delete;

    // An empty path switches the log off.
    void SetPath(const std::string& strPath);
    bool IsOn() const { return m_nFd >= 0; }
    const std::string& GetPath() const { return m_strPath; }

    // "<monotonic ms> <word> [name] [hex bytes]"
    void Write(const char* szWord, const std::string& strName = std::string(),
               const unsigned char* pData = nullptr, int32_t nCount = -1);

private:
    std::string m_strPath;
    int m_nFd = -1;
};

// Lower-case hex, two digits a byte, no separators; "-" for no bytes.
std::string FakeNetHex(const unsigned char* pData, int32_t nCount);
