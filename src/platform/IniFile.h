// An INI file read once into memory (libinih). Section and key names match
// without regard to case; the first of two equal keys wins.
//
// Lines are taken with their leading blanks removed, so an indented key is a key
// and never the continuation of the one above. A line longer than libinih's line
// buffer is dropped with a message rather than cut into two. Lines that cannot be
// read and values that ReadInteger cannot read are named on the debug output.
#pragma once

#include <cstdint>
#include <map>
#include <string>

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

private:
    std::string m_strFileName;
    std::map<std::string, std::string> m_Values; // "section\nkey" folded to lower case
    bool m_bLoaded = false;
    int m_nErrorLine = 0;
};

// The integer rule of ReadInteger, for other readers of the same files.
bool ParseIniInteger(const std::string& strText, int32_t& nValue);
