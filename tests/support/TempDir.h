// A fresh folder under the temp dir for one test, removed with everything in
// it. Tests run in parallel, so each gets a name of its own.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

class CTempDir
{
public:
    // The tag shows in the folder's name, so that a leftover names its test.
    explicit CTempDir(const std::string& strTag = "test")
    {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / ("quillmoor-" + strTag + "-XXXXXX")).string();
        // Carrying on without a folder would write beside the root instead.
        if (::mkdtemp(strTemplate.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + strTemplate);
        m_strPath = strTemplate;
    }
    ~CTempDir()
    {
        std::error_code error;
        std::filesystem::remove_all(m_strPath, error);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    // The path of an entry in the folder; nothing is made.
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }
    // Writes (or replaces) a file in the folder and returns its path.
    std::string Write(const std::string& strName, const std::string& strText) const
    {
        const std::string strFile = File(strName);
        std::ofstream(strFile, std::ios::binary | std::ios::trunc) << strText;
        return strFile;
    }

private:
    std::string m_strPath;
};
