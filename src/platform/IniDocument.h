// The one reader of every INI file: Quillmoor.ini, the launch server's file and
// the network library's settings. A text is split into its sections and
// key=value lines, in file order, each with its line number; lines have no
// length limit. SimpleIni reads the text, behind a line pass (IniLinePass.h)
// that keeps the rules below and the line numbers.
//
// The rules, the same for every file:
// - lines end at "\n"; a "\r" before it and blanks at both ends of a line are
//   dropped; a UTF-8 byte order mark at the start of the text is skipped;
// - a line that starts with ";" or "#" is a comment, so is an empty line;
// - an indented line is a line like any other, never the continuation of the
//   key above;
// - "[name]" opens a section (the name as written, blanks kept); what follows
//   "]" is ignored; keys before the first section belong to the section "";
// - "key=value" (or "key:value"): blanks around the separator and at the end of
//   the value are dropped; the value may be empty;
// - ";" after a blank starts a comment, in a value as anywhere on a line;
// - any other line, and a line holding a zero byte, is a problem and is skipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum class EIniProblem
{
    BadLine,  // neither a [section] nor a key=value nor a comment line
    ZeroByte, // the line holds a zero byte: not text
};

struct tagIniSection
{
    std::string strName; // as written
    int nLine;
};

struct tagIniEntry
{
    std::string strSection; // as its [section] line writes it
    std::string strKey;     // as written
    std::string strValue;
    int nLine;
    // What the line went on with after the value: the comment from its ";" on,
    // empty when there was none. A reader may warn that a value was cut there.
    std::string strComment;
};

struct tagIniProblem
{
    EIniProblem nKind;
    int nLine;
};

class CIniDocument
{
public:
    CIniDocument() = default;
    explicit CIniDocument(std::string_view strText);

    // Every [section] line, repeats included, in file order.
    const std::vector<tagIniSection>& GetSections() const { return m_Sections; }
    // Every key=value line, repeats included, in file order.
    const std::vector<tagIniEntry>& GetEntries() const { return m_Entries; }
    // Every line that was skipped as unreadable, in file order.
    const std::vector<tagIniProblem>& GetProblems() const { return m_Problems; }

    // The first entry with this section and key, both matched without regard
    // to case (A to Z only); null when there is none.
    const tagIniEntry* Find(const std::string& strSection, const std::string& strKey) const;
    // False for an entry that repeats an earlier one's section and key.
    bool IsFirstOfItsName(const tagIniEntry& Entry) const
    {
        return Find(Entry.strSection, Entry.strKey) == &Entry;
    }

private:
    std::vector<tagIniSection> m_Sections;
    std::vector<tagIniEntry> m_Entries;
    std::vector<tagIniProblem> m_Problems;
    // Folded "section\nkey" to the index of its first entry.
    std::unordered_map<std::string, std::size_t> m_FirstEntries;
};
