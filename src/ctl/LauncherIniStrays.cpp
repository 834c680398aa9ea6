/*
 * Lists the lines of a launcher ini file that the launcher would skip, plus the slips its own
 * start-up check names, one line each. The file is read once and parsed into one CIniDocument that
 * both passes share.
 */
#include "ctl/LauncherIniStrays.h"

#include "coordination/LauncherIniCheck.h"
#include "platform/IniDocument.h"
#include "platform/IniFileText.h"

namespace quillmoor::ctl
{
std::vector<std::string> FindLauncherIniStrays(const std::string& strFile)
{
    std::string strText;
    std::string strError;
    // A file that cannot be read gives an empty list, and its error text is not passed on.
    if (ReadIniFileText(strFile, strText, strError) != EIniFileText::Read)
        return {};
    const CIniDocument Document(strText);
    // The launcher names only the first line it cannot read; before a start, all of them.
    std::vector<std::string> Strays;
    for (const tagIniProblem& Problem : Document.GetProblems())
        Strays.push_back(strFile + ":" + std::to_string(Problem.nLine) +
                         (Problem.nKind == EIniProblem::ZeroByte
                              ? ": line holds a zero byte"
                              : ": line is neither a [section] nor a key=value line") +
                         ": the launcher skips it");
    for (std::string& strSlip : CheckLauncherIni(strFile, Document))
        Strays.push_back(std::move(strSlip));
    return Strays;
}
} // namespace quillmoor::ctl
