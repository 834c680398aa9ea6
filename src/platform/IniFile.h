// An INI file read once into memory, by the rules of CIniDocument. Section and
// key names match without regard to case; the first of two equal keys wins.
// The first line that cannot be read and values that ReadInteger cannot read
// are named on the debug output.
#pragma once

#include <cstdint>
#include <string>

#include "platform/IniDocument.h"

class TMemIniFile
{
public:
    explicit TMemIniFile(const std::string& strFileName);

    // False when the file could not be opened; every read then gives its default.
    bool IsLoaded() const { return m_bLoaded; }
    // The first line that could not be read (0 when none).
    int GetErrorLine() const { return m_nErrorLine; }

    std::string ReadString(const std::string& strSection, const std::string& strKey,
                           const std::string& strDefault) const;
    // A signed decimal number, or a hexadecimal one written with 0x or $;
    // anything else gives the default ("010" is 10).
    int32_t ReadInteger(const std::string& strSection, const std::string& strKey,
                        int32_t nDefault) const;
    bool HasKey(const std::string& strSection, const std::string& strKey) const;
    // Every section and key as the file holds them (empty when not loaded).
    const CIniDocument& GetDocument() const { return m_Document; }

private:
    std::string m_strFileName;
    CIniDocument m_Document;
    bool m_bLoaded = false;
    int m_nErrorLine = 0;
};

// The integer rule of ReadInteger, for other readers of the same files.
bool ParseIniInteger(const std::string& strText, int32_t& nValue);
