// A small, strict XML reader for the tests of what quillmoor-status writes as
// XML: the whole document must be UTF-8 of characters XML allows, tags must
// pair, attributes be quoted and unique, and '<' and '&' appear only as
// markup or entities. Anything else throws, naming where.
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace xml_tree
{
// One parsed element. Attributes are kept by name, so their order in the document is lost.
// Children keep document order.
struct tagElement
{
    std::string strName;
    std::map<std::string, std::string> Attributes;
    std::string strText; // the character data directly inside, joined
    std::vector<tagElement> Children;

    // Gives an empty string both for a missing attribute and for one set to ""; use Has to tell
    // the two apart.
    std::string Attribute(const std::string& strKey) const
    {
        const auto It = Attributes.find(strKey);
        return It != Attributes.end() ? It->second : std::string();
    }
    bool Has(const std::string& strKey) const { return Attributes.count(strKey) != 0; }
};

class CParser
{
public:
    // Keeps only a reference to the text, so the string must outlive the parser. The Parse helper
    // below meets this because its argument lives until the call returns.
    explicit CParser(const std::string& strText) : m_strText(strText) {}

    // The whole text is checked as characters first, then an optional declaration is skipped.
    // After that must come exactly one root element, with only whitespace around it; a comment or
    // processing instruction outside the root fails.
    tagElement Parse()
    {
        CheckCharacters();
        // The declaration's content is not checked; reading resumes after the first "?>" in the
        // text.
        if (m_strText.compare(0, 5, "<?xml") == 0)
        {
            m_nAt = m_strText.find("?>");
            if (m_nAt == std::string::npos)
                Fail("XML declaration not closed");
            m_nAt += 2;
        }
        SkipSpace();
        tagElement Root = Element();
        SkipSpace();
        if (m_nAt != m_strText.size())
            Fail("content after the root element");
        return Root;
    }

private:
    // The byte offset is m_nAt, where reading stood when the fault was found.
    [[noreturn]] void Fail(const std::string& strWhat) const
    {
        throw std::runtime_error("not well-formed at byte " + std::to_string(m_nAt) + ": " +
                                 strWhat);
    }

    // Decodes each UTF-8 sequence. The lead byte gives the length: 0xE2 has (0xE2 & 0xF0) == 0xE0,
    // so 3 bytes. Each following byte must match 10xxxxxx.
    void CheckCharacters()
    {
        const auto* p = reinterpret_cast<const unsigned char*>(m_strText.data());
        for (std::size_t i = 0; i < m_strText.size();)
        {
            m_nAt = i;
            const unsigned char c = p[i];
            std::size_t n = c < 0x80             ? 1
                            : (c & 0xe0) == 0xc0 ? 2
                            : (c & 0xf0) == 0xe0 ? 3
                            : (c & 0xf8) == 0xf0 ? 4
                                                 : 0;
            if (n == 0 || i + n > m_strText.size())
                Fail("not UTF-8");
            // The mask keeps the lead byte's payload bits: 0x7f >> 2 = 0x1f for two bytes, 0x0f
            // for three, 0x07 for four.
            uint32_t nCode = n == 1 ? c : c & (0x7f >> n);
            for (std::size_t k = 1; k < n; ++k)
            {
                if ((p[i + k] & 0xc0) != 0x80)
                    Fail("not UTF-8");
                nCode = (nCode << 6) | (p[i + k] & 0x3f);
            }
            // The minimum per length rejects overlong forms: C0 80 decodes to 0 in two bytes,
            // below 0x80, so it fails. Surrogates, U+FFFE, U+FFFF and control characters other
            // than tab, LF and CR fail too.
            const uint32_t nMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (nCode < nMin[n] || nCode > 0x10ffff || (nCode >= 0xd800 && nCode <= 0xdfff) ||
                nCode == 0xfffe || nCode == 0xffff ||
                (nCode < 0x20 && nCode != '\t' && nCode != '\n' && nCode != '\r'))
                Fail("a character XML does not allow");
            i += n;
        }
        // Parsing then starts from the first byte.
        m_nAt = 0;
    }

    void SkipSpace()
    {
        while (m_nAt < m_strText.size() &&
               std::string(" \t\r\n").find(m_strText[m_nAt]) != std::string::npos)
            ++m_nAt;
    }

    // Letters and digits (per isalnum) and "-_.:" are taken. Empty, or a leading digit, '-' or
    // '.', fails. So "<!--", "<![CDATA[" and "<?" used as elements fail here.
    std::string Name()
    {
        const std::size_t nBegin = m_nAt;
        while (m_nAt < m_strText.size() &&
               (std::isalnum(static_cast<unsigned char>(m_strText[m_nAt])) ||
                std::string("-_.:").find(m_strText[m_nAt]) != std::string::npos))
            ++m_nAt;
        if (m_nAt == nBegin || std::isdigit(static_cast<unsigned char>(m_strText[nBegin])) ||
            m_strText[nBegin] == '-' || m_strText[nBegin] == '.')
            Fail("a name expected");
        return m_strText.substr(nBegin, m_nAt - nBegin);
    }

    void Expect(char c)
    {
        if (m_nAt >= m_strText.size() || m_strText[m_nAt] != c)
            Fail(std::string("'") + c + "' expected");
        ++m_nAt;
    }

    // Character data up to one of the stop characters, entities replaced.
    std::string Text(const std::string& strStops)
    {
        std::string strOut;
        // Stops are '<' for content and the quote character for attribute values. A '<' inside a
        // value reaches the check below and fails.
        while (m_nAt < m_strText.size() && strStops.find(m_strText[m_nAt]) == std::string::npos)
        {
            const char c = m_strText[m_nAt];
            if (c == '<')
                Fail("a raw '<'");
            if (c != '&')
            {
                strOut += c;
                ++m_nAt;
                continue;
            }
            // The ';' must lie within 12 bytes of the '&'; otherwise the '&' counts as raw.
            const std::size_t nEnd = m_strText.find(';', m_nAt);
            if (nEnd == std::string::npos || nEnd - m_nAt > 12)
                Fail("a raw '&'");
            const std::string strEntity = m_strText.substr(m_nAt + 1, nEnd - m_nAt - 1);
            static const std::map<std::string, std::string> kNamed = {
                {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
            if (const auto It = kNamed.find(strEntity); It != kNamed.end())
                strOut += It->second;
            else if (strEntity.size() > 1 && strEntity[0] == '#')
            {
                // Only a lowercase 'x' marks hex; "&#X41;" fails as a bad reference. "&#x41;"
                // gives digits "41", so code 0x41, which is 'A'.
                const bool bHex = strEntity[1] == 'x';
                const std::string strDigits = strEntity.substr(bHex ? 2 : 1);
                if (strDigits.empty() ||
                    strDigits.find_first_not_of(bHex ? "0123456789abcdefABCDEF" : "0123456789") !=
                        std::string::npos)
                    Fail("a bad character reference");
                // The digits were checked just above, so stoul is given only digits.
                const unsigned long nCode = std::stoul(strDigits, nullptr, bHex ? 16 : 10);
                if (nCode >= 0x80)
                    Fail("a character reference past ASCII (not needed here)");
                if (nCode < 0x20 && nCode != '\t' && nCode != '\n' && nCode != '\r')
                    Fail("a reference to a character XML does not allow");
                strOut += static_cast<char>(nCode);
            }
            else
                Fail("an unknown entity &" + strEntity + ";");
            m_nAt = nEnd + 1;
        }
        return strOut;
    }

    // Reads the start tag and its attributes up to "/>" or ">", then content up to the matching
    // end tag. Each nested child costs one level of recursion.
    tagElement Element()
    {
        tagElement Out;
        Expect('<');
        Out.strName = Name();
        for (;;)
        {
            // Remembers the position so the check below can see whether space was skipped: in <a
            // b="1"c="2"> nothing is skipped before c, so it fails.
            const std::size_t nBefore = m_nAt;
            SkipSpace();
            if (m_nAt < m_strText.size() && m_strText[m_nAt] == '/')
            {
                ++m_nAt;
                Expect('>');
                return Out;
            }
            if (m_nAt < m_strText.size() && m_strText[m_nAt] == '>')
            {
                ++m_nAt;
                break;
            }
            if (m_nAt == nBefore)
                Fail("space before an attribute expected");
            const std::string strKey = Name();
            SkipSpace();
            Expect('=');
            SkipSpace();
            if (m_nAt >= m_strText.size() || (m_strText[m_nAt] != '"' && m_strText[m_nAt] != '\''))
                Fail("a quoted value expected");
            // The value runs to the same quote, so the other quote character may appear in it
            // unescaped.
            const char cQuote = m_strText[m_nAt++];
            std::string strValue = Text(std::string(1, cQuote));
            Expect(cQuote);
            // emplace gives false when the key is already present.
            if (!Out.Attributes.emplace(strKey, std::move(strValue)).second)
                Fail("attribute " + strKey + " twice");
        }
        for (;;)
        {
            // Text from around children and comments is joined, whitespace kept: <a>x<b/>y</a>
            // gives "xy".
            Out.strText += Text("<");
            if (m_nAt >= m_strText.size())
                Fail("</" + Out.strName + "> missing");
            // A comment's content is skipped unchecked, except that it must end with "-->".
            if (m_strText.compare(m_nAt, 4, "<!--") == 0)
            {
                const std::size_t nEnd = m_strText.find("-->", m_nAt);
                if (nEnd == std::string::npos)
                    Fail("comment not closed");
                m_nAt = nEnd + 3;
                continue;
            }
            if (m_strText.compare(m_nAt, 2, "</") == 0)
            {
                m_nAt += 2;
                // The end tag's name must match exactly; whitespace may come before its '>'.
                if (Name() != Out.strName)
                    Fail("</" + Out.strName + "> expected");
                SkipSpace();
                Expect('>');
                return Out;
            }
            Out.Children.push_back(Element());
        }
    }

    const std::string& m_strText;
    std::size_t m_nAt = 0;
};

inline tagElement Parse(const std::string& strText)
{
    return CParser(strText).Parse();
}

// Every element below Root (Root too) that fnWanted takes, in document order.
inline std::vector<const tagElement*>
FindAll(const tagElement& Root, const std::function<bool(const tagElement&)>& fnWanted)
{
    // Walk is a std::function so that the lambda can call itself. The pointers point into Root and
    // stay valid only while Root lives unchanged.
    std::vector<const tagElement*> Found;
    std::function<void(const tagElement&)> Walk = [&](const tagElement& Element) {
        if (fnWanted(Element))
            Found.push_back(&Element);
        for (const tagElement& Child : Element.Children)
            Walk(Child);
    };
    Walk(Root);
    return Found;
}
} // namespace xml_tree
