/*
 * Validates an instance name and says why one is refused, takes the name from an option or else an
 * environment variable, and derives each per-instance resource name by appending "-<name>" to the
 * machine's default names. ResolveInstanceName runs CheckInstanceName before it stores a name.
 * GetInstanceNames does no checking of its own, so it should be given only names that
 * ResolveInstanceName has accepted.
 */
#include "protocol/InstanceName.h"

#include "protocol/ProgressBlock.h"
#include "protocol/StartStateBlock.h"

namespace quillmoor::protocol
{
namespace
{
constexpr const char* kDefaultInstanceBlock = "Global\\_Quillmoor";
constexpr const char* kDefaultHandOverStem = "Quillmoor";

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A value as it may appear in a message: control characters would garble the
// line, and a lone byte of a longer character would show as nothing readable.
std::string Shown(const std::string& strValue)
{
    std::string strShown;
    for (const char c : strValue)
    {
        const auto n = static_cast<unsigned char>(c);
        // Bytes below a space, DEL and every byte above 0x7e become \xHH, so a tab shows as "\x09"
        // and byte 0xc3 as "\xc3".
        if (n < 0x20 || n >= 0x7f)
        {
            static const char kHex[] = "0123456789abcdef";
            strShown += "\\x";
            strShown += kHex[n >> 4];
            strShown += kHex[n & 0xf];
        }
        else
            strShown += c;
    }
    return strShown;
}
} // namespace

std::string CheckInstanceName(const std::string& strName)
{
    if (strName.empty())
        return "it is empty";
    // Length is checked before the characters, so an overlong name is reported by its size even
    // when it also holds bad characters.
    if (strName.size() > kInstanceNameMaxLength)
        return "it has " + std::to_string(strName.size()) + " characters";
    for (const char c : strName)
        if (!IsNameCharacter(c))
            return "it holds '" + Shown(std::string(1, c)) + "'";
    return {};
}

tagInstanceNames GetInstanceNames(const std::string& strInstance)
{
    tagInstanceNames Names;
    Names.strInstance = strInstance;
    // An empty instance adds nothing, so the stem stays "Quillmoor"; "blue" gives "Quillmoor-blue"
    // and the same "-blue" on every block name.
    const std::string strSuffix = strInstance.empty() ? "" : "-" + strInstance;
    Names.strInstanceBlock = kDefaultInstanceBlock + strSuffix;
    Names.strStartStateBlock = kStartStateBlockName + strSuffix;
    Names.strProgressBlock = kProgressBlockName + strSuffix;
    Names.strHandOverStem = kDefaultHandOverStem + strSuffix;
    return Names;
}

bool ResolveInstanceName(bool bOption, const std::string& strOption, const char* szVariable,
                         std::string& strInstance, std::string& strError)
{
    strInstance.clear();
    // With neither an option nor a variable there is no instance name, and that counts as success.
    if (!bOption && szVariable == nullptr)
        return true;
    // The option wins whenever it was given, even alongside the variable; an empty option or
    // variable still goes through the check and is refused.
    const std::string strValue = bOption ? strOption : std::string(szVariable);
    const std::string strWhy = CheckInstanceName(strValue);
    if (!strWhy.empty())
    {
        strError = (bOption ? std::string("--instance") : std::string(kInstanceVariable)) + ": '" +
                   Shown(strValue) + "' is not an instance name (" + strWhy + "): use 1 to " +
                   std::to_string(kInstanceNameMaxLength) + " letters, digits, '-' or '_'";
        return false;
    }
    strInstance = strValue;
    return true;
}
} // namespace quillmoor::protocol
