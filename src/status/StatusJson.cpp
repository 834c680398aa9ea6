/*
 * Writes a TJson document as compact JSON by walking it recursively. Objects and arrays are
 * written here, strings go through QuoteJson and floating-point numbers go through FormatSeconds.
 * Other leaves use nlohmann's dump(). JsonNameOrNull turns an empty name into null.
 */
#include "status/StatusJson.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "status/StatusFormat.h"

namespace quillmoor::status
{
namespace
{
void Write(const TJson& Value, std::string& strOut)
{
    switch (Value.type())
    {
    case TJson::value_t::object:
    {
        strOut += '{';
        const char* szSeparator = "";
        for (const auto& Member : Value.items())
        {
            // Keys are bytes too, so they pass through QuoteJson; items() yields them in insertion
            // order.
            strOut += szSeparator + QuoteJson(Member.key()) + ':';
            Write(Member.value(), strOut);
            szSeparator = ",";
        }
        strOut += '}';
        break;
    }
    case TJson::value_t::array:
    {
        strOut += '[';
        const char* szSeparator = "";
        for (const TJson& Element : Value)
        {
            strOut += szSeparator;
            Write(Element, strOut);
            szSeparator = ",";
        }
        strOut += ']';
        break;
    }
    case TJson::value_t::string:
        strOut += QuoteJson(Value.get_ref<const std::string&>());
        break;
    case TJson::value_t::number_float:
        // Every float goes through FormatSeconds, so 1.5 is written as 1.500 and a negative value
        // as 0.000.
        strOut += FormatSeconds(Value.get<double>());
        break;
    default: // null, booleans, integers: nothing of ours to keep
        strOut += Value.dump();
        break;
    }
}
} // namespace

std::string WriteJson(const TJson& Value)
{
    std::string strOut;
    Write(Value, strOut);
    return strOut;
}

std::string QuoteJson(const std::string& strBytes)
{
    std::string strOut = "\"";
    for (const char c : strBytes)
    {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            strOut += '\\';
            strOut += c;
        }
        else if (b >= 0x20 && b < 0x7f)
            strOut += c;
        else
        {
            char szEscape[8];
            std::snprintf(szEscape, sizeof(szEscape), "\\u%04x", static_cast<unsigned>(b));
            strOut += szEscape;
        }
    }
    strOut += '"';
    return strOut;
}

TJson JsonNameOrNull(const std::string& strName)
{
    return strName.empty() ? TJson(nullptr) : TJson(strName);
}
} // namespace quillmoor::status
