/*
 * Tests CIniDocument, which reads INI text into numbered lists of section lines, entries and
 * problems, and ReadIniFileText, which loads a file's text for it. Describe merges the three lists
 * into one listing in line order, so each table case compares a single string. The tables pin down
 * comments, blanks, separators, section names, line ends, byte order marks and zero bytes. Further
 * tests cover Find, which ignores case and returns the first match, copies, very long lines, and
 * the loader's size limit and error texts.
 */
#include "platform/IniDocument.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/IniFileText.h"
#include "support/TempDir.h"

namespace
{
// A literal that may hold zero bytes.
template <std::size_t N> std::string Bytes(const char (&text)[N])
{
    // N counts the NUL the literal adds at its end, so N - 1 keeps every written byte. A const
    // char* constructor would instead stop at the first zero byte.
    return std::string(text, N - 1);
}

// One line per section line, entry and problem, in line order:
// "3: [Name]", "4: [Name] <key>=<value>", "5: bad line", "6: zero byte"; a
// value cut at a comment ends in " cut <; the comment>".
std::string Describe(const CIniDocument& document)
{
    // stable_sort orders by line only. Items on the same line keep their append order: sections,
    // then entries, then problems.
    std::vector<std::pair<int, std::string>> items;
    for (const tagIniSection& section : document.GetSections())
        items.emplace_back(section.nLine, "[" + section.strName + "]");
    for (const tagIniEntry& entry : document.GetEntries())
        items.emplace_back(entry.nLine,
                           "[" + entry.strSection + "] <" + entry.strKey + ">=<" + entry.strValue +
                               ">" +
                               (entry.strComment.empty() ? "" : " cut <" + entry.strComment + ">"));
    for (const tagIniProblem& problem : document.GetProblems())
        items.emplace_back(problem.nLine,
                           problem.nKind == EIniProblem::ZeroByte ? "zero byte" : "bad line");
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string strText;
    for (const auto& [nLine, strItem] : items)
        strText += std::to_string(nLine) + ": " + strItem + "\n";
    return strText;
}

// One INI text and the listing Describe must produce for it; szName labels the case in failure
// output.
struct tagReadingCase
{
    const char* szName;
    std::string strText;
    std::string strExpected; // as Describe writes it
};

const tagReadingCase kReadingCases[] = {
    {"plain", "[Network]\nServerName=Launcher\n",
     "1: [Network]\n2: [Network] <ServerName>=<Launcher>\n"},
    {"names keep their case", "[NetWork]\nSERVERname=A\n",
     "1: [NetWork]\n2: [NetWork] <SERVERname>=<A>\n"},
    {"comment lines", "; one\n# two\n   ; indented\n\t# tabbed\n[A]\n;k=v\n", "5: [A]\n"},
    {"inline comments",
     "[A] ; note\nk1=v ; note\nk2=v\t; note\nk3=v;kept\nk4= ; all comment\n"
     "k5=;kept\nk6=a # kept\nk7=a ;b ;c\n",
     "1: [A]\n2: [A] <k1>=<v> cut <; note>\n3: [A] <k2>=<v> cut <; note>\n4: [A] <k3>=<v;kept>\n"
     "5: [A] <k4>=<> cut <; all comment>\n6: [A] <k5>=<;kept>\n7: [A] <k6>=<a # kept>\n"
     "8: [A] <k7>=<a> cut <;b ;c>\n"},
    {"comment inside a name", "[A ;x]\nk ;x=v\n", "1: bad line\n2: bad line\n"},
    {"blanks", "  [A]  \n \t my key \t = \t a  b \t \n", "1: [A]\n2: [A] <my key>=<a  b>\n"},
    {"colon separates too", "[A]\nk: v\nurl=tcp://h:1\nk2:a=b\n",
     "1: [A]\n2: [A] <k>=<v>\n3: [A] <url>=<tcp://h:1>\n4: [A] <k2>=<a=b>\n"},
    {"empty values and keys", "[A]\nk=\nj =   \n=v\n",
     "1: [A]\n2: [A] <k>=<>\n3: [A] <j>=<>\n4: [A] <>=<v>\n"},
    {"indented line is a key of its own", "[A]\nk=1\n    j=2\n\tl=3\n",
     "1: [A]\n2: [A] <k>=<1>\n3: [A] <j>=<2>\n4: [A] <l>=<3>\n"},
    {"section names", "[ A ]\n[]\n[B]junk\n[C]]\n[[D]\nk=v\n",
     "1: [ A ]\n2: []\n3: [B]\n4: [C]\n5: [[D]\n6: [[D] <k>=<v>\n"},
    {"keys before the first section", "k=v\n[A]\n", "1: [] <k>=<v>\n2: [A]\n"},
    {"repeats are all kept", "[A]\nk=1\nK=2\n[a]\nk=3\n",
     "1: [A]\n2: [A] <k>=<1>\n3: [A] <K>=<2>\n4: [a]\n5: [a] <k>=<3>\n"},
    {"bad lines", "[A]\nno separator\n[unclosed\nk=v\n",
     "1: [A]\n2: bad line\n3: bad line\n4: [A] <k>=<v>\n"},
    {"crlf", "[A]\r\nk=v\r\n\r\nj = w \r\n", "1: [A]\n2: [A] <k>=<v>\n4: [A] <j>=<w>\n"},
    {"a lone cr is no line end", "[A]\nk=a\rb\n", "1: [A]\n2: [A] <k>=<a\rb>\n"},
    {"byte order mark", "\xEF\xBB\xBF[A]\nk=v\n", "1: [A]\n2: [A] <k>=<v>\n"},
    {"byte order mark only at the start", "[A]\n\xEF\xBB\xBFk=v\n",
     "1: [A]\n2: [A] <\xEF\xBB\xBFk>=<v>\n"},
    {"zero byte", Bytes("[A]\nk=v\0w\nj=2\n"), "1: [A]\n2: zero byte\n3: [A] <j>=<2>\n"},
    {"binary junk",
     Bytes("\x7f"
           "ELF\x02\x01\x01\0\0\n\xff\xfe\n[A]\n"),
     "1: zero byte\n2: bad line\n3: [A]\n"},
    {"no final line end", "[A]\nk=v", "1: [A]\n2: [A] <k>=<v>\n"},
    {"nothing", "", ""},
    {"only line ends", "\n\n\n", ""},
};

// EXPECT_EQ does not stop the loop, so every case is reported, not just the first failure.
TEST(IniDocument, ReadsEachKindOfLine)
{
    for (const tagReadingCase& readingCase : kReadingCases)
        EXPECT_EQ(Describe(CIniDocument(readingCase.strText)), readingCase.strExpected)
            << readingCase.szName;
}

// Texts that SimpleIni, read straight, would split, trim, merge or skip
// otherwise than the rules above.
const tagReadingCase kLibraryEdgeCases[] = {
    {"blanks at the ends of a section name", "[ A ]\nk=v\n[\tB\t]\nj=w\n",
     "1: [ A ]\n2: [ A ] <k>=<v>\n3: [\tB\t]\n4: [\tB\t] <j>=<w>\n"},
    {"a lone cr in names", "[A\rB]\nk\rx=v\r\n", "1: [A\rB]\n2: [A\rB] <k\rx>=<v>\n"},
    {"empty keys", ":v\n = \n", "1: [] <>=<v>\n2: [] <>=<>\n"},
    {"vertical tab and form feed are blanks", "\v[A]\f\nk\v=\fv\v\n", "1: [A]\n2: [A] <k>=<v>\n"},
    {"control bytes are kept", "[\x01]\n\x01=\x01x\x01\n",
     "1: [\x01]\n2: [\x01] <\x01>=<\x01x\x01>\n"},
    {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBFk=v\n", "1: [] <\xEF\xBB\xBFk>=<v>\n"},
    {"a section met twice keeps the file order", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\n",
     "1: [A]\n2: [A] <k>=<1>\n3: [B]\n4: [B] <k>=<2>\n5: [A]\n6: [A] <k>=<3>\n"},
    {"no multi-line values, no quotes", "k=<<<END\nx\nEND\nq=\"v\"\n",
     "1: [] <k>=<<<<END>\n2: bad line\n3: bad line\n4: [] <q>=<\"v\">\n"},
};

// The "no multi-line values" case shows "<<<END" is plain value text: the next two lines stand
// alone and are bad for lacking a separator.
TEST(IniDocument, ReadsWhatTheLibraryAloneWouldReadOtherwise)
{
    for (const tagReadingCase& readingCase : kLibraryEdgeCases)
        EXPECT_EQ(Describe(CIniDocument(readingCase.strText)), readingCase.strExpected)
            << readingCase.szName;
}

TEST(IniDocument, FindTakesTheFirstOfTwoEqualNamesInAnyCase)
{
    // [Network] comes back as [NETWORK], and ServerCount comes back as servercount, so Find must
    // fold ASCII case and return the earlier entry.
    const CIniDocument document("[Network]\nServerName=One\nGroupName=\n[startflow]\n"
                                "ServerCount=3\nservercount=7\n[NETWORK]\nServerName=Two\n"
                                "NewKey=x\n[\xC3\x89t\xC3\xA9]\nk=accented\n");
    const struct
    {
        const char* szSection;
        const char* szKey;
        const char* szValue; // null: not found
        int nLine;
    } kCases[] = {
        {"Network", "ServerName", "One", 2},
        {"network", "SERVERNAME", "One", 2},
        {"Network", "GroupName", "", 3},
        {"StartFlow", "ServerCount", "3", 5},
        {"Network", "NewKey", "x", 9}, // a repeated section adds keys
        {"StartFlow", "ServerName", nullptr, 0},
        {"Network", "ServerName ", nullptr, 0},
        {"\xC3\x89t\xC3\xA9", "k", "accented", 11},
        {"\xC3\xA9t\xC3\xA9", "k", nullptr, 0}, // only A to Z fold
        {"Network\nServerName", "", nullptr, 0},
    };
    // A section name holding a newline never matches, because no line can hold one.
    for (const auto& findCase : kCases)
    {
        const tagIniEntry* pEntry = document.Find(findCase.szSection, findCase.szKey);
        if (findCase.szValue == nullptr)
        {
            EXPECT_EQ(pEntry, nullptr) << findCase.szSection << "/" << findCase.szKey;
            continue;
        }
        // ASSERT ends the test on a missing entry, so pEntry is never dereferenced below when it
        // is null.
        ASSERT_NE(pEntry, nullptr) << findCase.szSection << "/" << findCase.szKey;
        EXPECT_EQ(pEntry->strValue, findCase.szValue)
            << findCase.szSection << "/" << findCase.szKey;
        EXPECT_EQ(pEntry->nLine, findCase.nLine) << findCase.szSection << "/" << findCase.szKey;
    }
    std::vector<int> repeatLines;
    for (const tagIniEntry& entry : document.GetEntries())
        if (!document.IsFirstOfItsName(entry))
            repeatLines.push_back(entry.nLine);
    EXPECT_EQ(repeatLines, (std::vector<int>{6, 8}));
}

TEST(IniDocument, CopiesFindInTheirOwnEntries)
{
    // The original goes out of scope before the lookup. The found entry must be the address of the
    // copy's own first entry, not one inside the destroyed document.
    CIniDocument copy;
    {
        const CIniDocument original("[A]\nk=v\n");
        copy = original;
    }
    const tagIniEntry* pEntry = copy.Find("A", "k");
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry, &copy.GetEntries().front());
}

TEST(IniDocument, LongLinesAreReadWhole)
{
    // Each length builds a section name, a value followed by an inline comment, a key of that
    // length and a short key after them; the lengths run from 199 up to 1 MiB.
    for (const std::size_t nLength : {199u, 200u, 4000u, 100u * 1024u, 1024u * 1024u})
    {
        const std::string strValue(nLength, 'v');
        const std::string strSection(nLength, 's');
        const CIniDocument document("[" + strSection + "]\nKey=" + strValue + " ; comment\n" +
                                    std::string(nLength, 'k') + "=1\nAfter=2\n");
        EXPECT_TRUE(document.GetProblems().empty()) << nLength;
        // The lower-case "key" also tests case folding beside the very long section name.
        const tagIniEntry* pEntry = document.Find(strSection, "key");
        ASSERT_NE(pEntry, nullptr) << nLength;
        EXPECT_EQ(pEntry->strValue, strValue) << nLength;
        ASSERT_NE(document.Find(strSection, std::string(nLength, 'K')), nullptr) << nLength;
        ASSERT_NE(document.Find(strSection, "After"), nullptr) << nLength;
        EXPECT_EQ(document.Find(strSection, "After")->nLine, 4) << nLength;
    }
}

class IniFileTextTest : public ::testing::Test
{
protected:
    EIniFileText Read(const std::string& strFileName)
    {
        // The preset text shows whether ReadIniFileText replaced m_strText. m_strError is not
        // reset between calls.
        m_strText = "left over";
        return ReadIniFileText(strFileName, m_strText, m_strError);
    }

    CTempDir m_TempDir{"initext"};
    std::string m_strText;
    std::string m_strError;
};

TEST_F(IniFileTextTest, ReadsARegularFileWhole)
{
    // A 70000-byte value must come back byte for byte, and the error text must stay empty.
    const std::string strText = std::string("[A]\nk=") + std::string(70000, 'x') + "\n";
    EXPECT_EQ(Read(m_TempDir.Write("a.ini", strText)), EIniFileText::Read);
    EXPECT_EQ(m_strText, strText);
    EXPECT_EQ(m_strError, "");
    EXPECT_EQ(Read(m_TempDir.Write("empty.ini", "")), EIniFileText::Read);
    EXPECT_EQ(m_strText, "");
    // The 6 bytes of "[A]\nk=", plus 1048569 x's, plus the newline make exactly 1048576 bytes,
    // which is still read. The size 1048577 is refused below.
    const std::string strLargest = "[A]\nk=" + std::string(1024 * 1024 - 7, 'x') + "\n";
    EXPECT_EQ(Read(m_TempDir.Write("largest.ini", strLargest)), EIniFileText::Read);
    EXPECT_EQ(m_strText.size(), 1024u * 1024u);
}

TEST_F(IniFileTextTest, MissingFileIsNoErrorOfItsOwn)
{
    // An empty name and one with an embedded NUL count as Missing, like an absent file, with no
    // error text.
    for (const std::string& strName :
         {m_TempDir.File("absent.ini"), std::string(), std::string("a\0b", 3)})
    {
        EXPECT_EQ(Read(strName), EIniFileText::Missing) << strName;
        EXPECT_EQ(m_strError, "") << strName;
    }
}

TEST_F(IniFileTextTest, WhatIsNoRegularFileIsNamed)
{
    const std::string strFifo = m_TempDir.File("fifo.ini");
    // A FIFO with no writer must be refused by its type rather than left waiting.
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strTooLarge = m_TempDir.Write("large.ini", "");
    // truncate extends the empty file to 1048577 bytes without writing data, one byte past the
    // largest size read above.
    ASSERT_EQ(::truncate(strTooLarge.c_str(), 1024 * 1024 + 1), 0);
    const struct
    {
        std::string strFileName;
        std::string strError;
    } kCases[] = {
        {m_TempDir.Path(), m_TempDir.Path() + ": not a regular file"},
        {strFifo, strFifo + ": not a regular file"}, // and no wait for a writer
        {strTooLarge, strTooLarge + ": too large for a configuration file (1048577 bytes)"},
        {m_TempDir.Write("plain", "x") + "/below.ini",
         m_TempDir.File("plain") + "/below.ini: cannot open: Not a directory"},
    };
    // The last case fails when the file is opened, and the message ends in the system's error text
    // after "cannot open: ".
    for (const auto& failCase : kCases)
    {
        EXPECT_EQ(Read(failCase.strFileName), EIniFileText::Failed) << failCase.strFileName;
        EXPECT_EQ(m_strError, failCase.strError);
    }
}
} // namespace
