// A temporary directory that is removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// Owns a directory made by mkdtemp; copying is deleted so that only one object ever removes it.
class CTempDir
{
  public:
    CTempDir()
    {
        std::string strTemplate =
            (std::filesystem::temp_directory_path() / "quillmoor-window-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the buffer in place; on failure m_Path stays empty.
        if (::mkdtemp(strTemplate.data()) != nullptr)
            m_Path = strTemplate;
    }
    ~CTempDir()
    {
        std::error_code Error;
        // An empty path means creation failed; errors from remove_all land in Error instead of
        // throwing.
        if (!m_Path.empty())
            std::filesystem::remove_all(m_Path, Error);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::filesystem::path Write(const std::string& strName, const std::string& strText) const
    {
        const std::filesystem::path File = m_Path / strName;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when its path is returned.
        std::ofstream(File, std::ios::binary) << strText;
        return File;
    }

  private:
    std::filesystem::path m_Path;
};
