/*
 * Splits a command line into words in one pass that tracks whether a word is open, so quoted and
 * unquoted pieces next to each other join into one word. It also finds the first shell operator
 * outside quotes and escapes. Both functions walk the text by index and skip the character after a
 * backslash.
 */
#include "launchserver/CommandSplit.h"

namespace quillmoor::launchserver
{
bool SplitCommandLine(const std::string& strText, std::vector<std::string>& words,
                      std::string& strError)
{
    words.clear();
    std::string strWord;
    bool bInWord = false;
    std::size_t i = 0;
    const std::size_t n = strText.size();
    while (i < n)
    {
        const char c = strText[i];
        if (c == ' ' || c == '\t')
        {
            if (bInWord)
            {
                words.push_back(strWord);
                strWord.clear();
                bInWord = false;
            }
            ++i;
            continue;
        }
        // Any quote opens a word, so '' alone yields one empty word, and a'b c'd yields the single
        // word "ab cd".
        bInWord = true;
        if (c == '\'')
        {
            const std::size_t nEnd = strText.find('\'', i + 1);
            if (nEnd == std::string::npos)
            {
                // Columns count from 1, so a quote at index 0 is column 1.
                strError = "unclosed single quote at column " + std::to_string(i + 1);
                return false;
            }
            // Copies what lies between the quotes without any escape processing.
            strWord.append(strText, i + 1, nEnd - i - 1);
            i = nEnd + 1;
        }
        else if (c == '"')
        {
            const std::size_t nStart = i;
            ++i;
            while (i < n && strText[i] != '"')
            {
                // Only these four characters can be escaped. Any other backslash is kept, so a
                // backslash before n stays as a backslash followed by n.
                if (strText[i] == '\\' && i + 1 < n &&
                    (strText[i + 1] == '"' || strText[i + 1] == '\\' || strText[i + 1] == '$' ||
                     strText[i + 1] == '`'))
                    ++i;
                strWord += strText[i];
                ++i;
            }
            if (i >= n)
            {
                strError = "unclosed double quote at column " + std::to_string(nStart + 1);
                return false;
            }
            ++i;
        }
        else if (c == '\\')
        {
            if (i + 1 >= n)
            {
                strError = "backslash at the end of the line";
                return false;
            }
            strWord += strText[i + 1];
            i += 2;
        }
        else
        {
            strWord += c;
            ++i;
        }
    }
    if (bInWord)
        words.push_back(strWord);
    return true;
}

std::string FindShellOperator(const std::string& strText)
{
    // Two-character operators come first, so && is reported rather than &, and >> rather than >.
    static const char* const kOperators[] = {"&&", "||", ">>", "$(", ";", "|", "&", ">", "<", "`"};
    const std::size_t n = strText.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const char c = strText[i];
        if (c == '\\')
            ++i;
        else if (c == '\'' || c == '"')
        {
            // What a quote holds is literal; an unclosed one is refused elsewhere.
            for (++i; i < n && strText[i] != c; ++i)
                if (c == '"' && strText[i] == '\\')
                    ++i;
        }
        else
            for (const char* szOperator : kOperators)
                if (strText.compare(i, std::char_traits<char>::length(szOperator), szOperator) == 0)
                    return szOperator;
    }
    return {};
}
} // namespace quillmoor::launchserver
