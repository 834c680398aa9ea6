/*
 * Finds the candidate with the smallest case-insensitive edit distance to a word, kept only within
 * a bound that grows with the word's length.
 */
#include "netblock/NearestName.h"

#include <algorithm>

#include "platform/AsciiCase.h"

namespace quillmoor::netblock
{
std::size_t NameDistance(const std::string& strFirst, const std::string& strSecond)
{
    const std::string a = FoldAsciiLowerCase(strFirst);
    const std::string b = FoldAsciiLowerCase(strSecond);
    // A single row of the dynamic-programming table: Row[j] is the distance from the first i
    // letters of a to the first j of b.
    std::vector<std::size_t> Row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        Row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        // Holds the previous row's Row[j-1] before it is overwritten, for the substitution step.
        std::size_t nDiagonal = Row[0];
        Row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t nAbove = Row[j];
            Row[j] =
                std::min({Row[j] + 1, Row[j - 1] + 1, nDiagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            nDiagonal = nAbove;
        }
    }
    return Row[b.size()];
}

std::string FindNearestName(const std::string& strWord, const std::vector<std::string>& Candidates)
{
    // Names are short; anything longer than a settings line is not a slip of the fingers.
    constexpr std::size_t kLongestWord = 256;
    if (strWord.empty() || strWord.size() > kLongestWord)
        return {};
    // "ServerCout" (10 letters) gives nLimit 3 and nBest 4, so distance 1 to ServerCount is kept;
    // strict < keeps the first of equal candidates.
    const std::size_t nLimit = 1 + strWord.size() / 4;
    std::string strBest;
    std::size_t nBest = nLimit + 1;
    for (const auto& strCandidate : Candidates)
    {
        const std::size_t nDistance = NameDistance(strWord, strCandidate);
        if (nDistance < nBest)
        {
            nBest = nDistance;
            strBest = strCandidate;
        }
    }
    return strBest;
}
} // namespace quillmoor::netblock
