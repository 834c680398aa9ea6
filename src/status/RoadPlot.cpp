/*
 * Draws a tagRoad as standalone SVG text: a title and origin line, a legend, one row per server
 * with label and start / close seconds, a time axis, bars for each phase, and red marks with a
 * list of causes underneath. CRoadSvg first finds the origin and the span from every time and bar
 * end. Render then writes the elements in a fixed order, so later ones paint over earlier ones.
 * Road text goes through SplitText and EscapeUnits, which pass valid XML characters, escape markup
 * and show any other byte as \xNN.
 */
#include "status/RoadPlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quillmoor::status
{
namespace
{
constexpr double kMargin = 12;
constexpr double kPlotWidth = 900;
constexpr double kSummaryWidth = 170; // the start / close seconds right of the rows
// Rows start below the title, the origin line and the legend, which sit between y 24 and 70.
constexpr double kRowsTop = 96;
// Counted in text units, not bytes, so a cut never splits a character.
constexpr std::size_t kMaxLabelUnits = 40;
constexpr int kMaxTicks = 10;
constexpr double kMarkLineHeight = 16;

// Presentation attributes rather than a style sheet: every viewer honours them.
constexpr const char* kWaitFill = "#f0b84a";     // start command to Starting
constexpr const char* kStartingFill = "#3b78c2"; // Starting to StartOK: the server's own
constexpr const char* kStartFill = "#7ea6d8";    // start command to StartOK, no Starting seen
constexpr const char* kCloseFill = "#8a63b8";
constexpr const char* kMarkColour = "#d62728";

// One thing shown for a byte sequence: a whole UTF-8 character, or a byte
// that is not one (then shown as \xNN).
struct tagTextUnit
{
    // One to four bytes when valid, exactly one byte when not.
    std::string strBytes;
    bool bValid = true;
};

// The lead byte gives the length. 0xc0 and 0xc1 are left out because they only start overlong
// forms, and leads above 0xf4 would pass U+10FFFF. Example: the bytes a, 0xc3, ( give a, then an
// invalid unit for 0xc3, since ( is no continuation byte, then (.
std::vector<tagTextUnit> SplitText(const std::string& strText)
{
    std::vector<tagTextUnit> Units;
    const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
    const std::size_t n = strText.size();
    for (std::size_t i = 0; i < n;)
    {
        const unsigned char c = p[i];
        std::size_t nLength = 0;
        uint32_t nCode = 0;
        if (c < 0x80)
            nLength = 1, nCode = c;
        else if (c >= 0xc2 && c <= 0xdf)
            nLength = 2, nCode = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef)
            nLength = 3, nCode = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4)
            nLength = 4, nCode = c & 0x07;
        // A sequence cut off by the string's end is invalid, and so is an unknown lead (nLength
        // 0).
        bool bValid = nLength > 0 && i + nLength <= n;
        for (std::size_t k = 1; bValid && k < nLength; ++k)
        {
            bValid = (p[i + k] & 0xc0) == 0x80;
            nCode = (nCode << 6) | (p[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and what XML 1.0 does not allow.
        if (bValid)
            bValid = !(nLength == 3 && nCode < 0x800) && !(nLength == 4 && nCode < 0x10000) &&
                     nCode <= 0x10ffff && !(nCode >= 0xd800 && nCode <= 0xdfff) &&
                     nCode != 0xfffe && nCode != 0xffff &&
                     (nCode >= 0x20 || nCode == '\t' || nCode == '\n' || nCode == '\r');
        // On failure only the lead byte is consumed, so a good character after a bad byte is still
        // kept. A one-byte control other than tab, newline or carriage return also fails and shows
        // as \x01 and the like.
        if (!bValid)
            nLength = 1;
        Units.push_back({strText.substr(i, nLength), bValid});
        i += nLength;
    }
    return Units;
}

// Only ASCII first bytes can hit a case. A valid multi-byte unit starts at 0xc2 or above, so it
// falls to default and is copied whole.
std::string EscapeUnits(const std::vector<tagTextUnit>& Units, std::size_t nCount)
{
    std::string strOut;
    for (std::size_t i = 0; i < std::min(nCount, Units.size()); ++i)
    {
        const tagTextUnit& Unit = Units[i];
        if (!Unit.bValid)
        {
            // Written as four visible characters, backslash, x and two hex digits, never as the
            // raw byte.
            char szByte[8];
            std::snprintf(szByte, sizeof(szByte), "\\x%02x",
                          static_cast<unsigned char>(Unit.strBytes[0]));
            strOut += szByte;
            continue;
        }
        switch (Unit.strBytes[0])
        {
        case '&':
            strOut += "&amp;";
            break;
        case '<':
            strOut += "&lt;";
            break;
        case '>':
            strOut += "&gt;";
            break;
        case '"':
            strOut += "&quot;";
            break;
        case '\'':
            strOut += "&apos;";
            break;
        // Kept as they are, a parser would fold them into spaces in attributes.
        case '\t':
            strOut += "&#9;";
            break;
        case '\n':
            strOut += "&#10;";
            break;
        case '\r':
            strOut += "&#13;";
            break;
        default:
            strOut += Unit.strBytes;
        }
    }
    return strOut;
}

// A name cut to what fits the label column, with an ellipsis.
std::string LabelText(const std::string& strName)
{
    // Over 40 units keeps 39 and adds the ellipsis, so the label holds 40 units; an invalid byte
    // counts as one unit although it prints as four characters.
    const std::vector<tagTextUnit> Units = SplitText(strName);
    if (Units.size() <= kMaxLabelUnits)
        return EscapeUnits(Units, Units.size());
    return EscapeUnits(Units, kMaxLabelUnits - 1) + "\xe2\x80\xa6";
}

// One decimal, for every coordinate and size written into the SVG.
std::string Number(double dValue)
{
    char szText[32];
    std::snprintf(szText, sizeof(szText), "%.1f", dValue);
    return szText;
}

// Milliseconds to seconds: 2104 with the default three decimals gives 2.104.
std::string Seconds(int64_t nMs, int nDecimals = 3)
{
    char szText[48];
    std::snprintf(szText, sizeof(szText), "%.*f", nDecimals, static_cast<double>(nMs) / 1000.0);
    return szText;
}

// 1, 2 or 5 times a power of ten (ms), so that at most kMaxTicks fit the span.
int64_t TickStep(int64_t nSpan)
{
    // Tries 1, 2, 5, 10, 20, 50, ... and returns the first step that leaves at most kMaxTicks
    // steps. Example: 2104 ms gets 200 (2104 / 200 = 10). The power check returns before nPower *
    // 10 could overflow.
    for (int64_t nPower = 1;; nPower *= 10)
        for (int64_t nFactor : {1, 2, 5})
            if (nSpan / (nPower * nFactor) <= kMaxTicks ||
                nPower > std::numeric_limits<int64_t>::max() / 100)
                return nPower * nFactor;
}

int TickDecimals(int64_t nStep)
{
    // Enough decimals for the step's size: a 200 ms step gets one, so labels read 0.0, 0.2, 0.4.
    return nStep >= 1000 ? 0 : nStep >= 100 ? 1 : nStep >= 10 ? 2 : 3;
}

// One bar of a row, in absolute milliseconds. szKind picks its group and its data-kind. bOpen
// marks a bar drawn up to nNow because its end was not seen.
struct tagBar
{
    std::size_t nRow = 0;
    const char* szKind = "";
    const char* szFill = "";
    int64_t nFrom = 0;
    int64_t nTo = 0;
    bool bOpen = false;
    std::string strTitle;
};

class CRoadSvg
{
public:
    // Keeps only a reference to Road, which must outlive Render.
    explicit CRoadSvg(const tagRoad& Road) : m_Road(Road)
    {
        m_nOrigin = GetRoadOrigin(Road);
        int64_t nEnd = m_nOrigin;
        for (const tagRoadRow& Row : Road.Rows)
            for (int64_t nTime :
                 {Row.nStartCommand, Row.nStarting, Row.nStartOk, Row.nCloseCommand, Row.nClosed})
                nEnd = std::max(nEnd, nTime);
        for (const tagRoadMark& Mark : Road.Marks)
            nEnd = std::max(nEnd, Mark.nSince);
        // Bars are collected before the span is fixed because open bars end at nNow, which may be
        // later than any row time. With nothing past the origin, the span falls back to 1000 ms so
        // X never divides by zero.
        CollectBars();
        for (const tagBar& Bar : m_Bars)
            nEnd = std::max(nEnd, Bar.nTo);
        // Guards against a span that would not fit, whatever the times were.
        m_nSpan = nEnd > m_nOrigin && nEnd - m_nOrigin > 0 ? nEnd - m_nOrigin : 1000;

        // The label column fits the longest name up to 40 units, with a floor of 8, at 7 px a unit
        // plus 16: a 20-unit name gives 156 px.
        std::size_t nUnits = 8;
        for (const tagRoadRow& Row : Road.Rows)
            nUnits = std::max(nUnits, std::min(SplitText(Row.strName).size(), kMaxLabelUnits));
        // More than 30 rows get 16 px rows, which keeps the picture shorter.
        m_nRowHeight = Road.Rows.size() <= 30 ? 22 : 16;
        m_nLabelWidth = static_cast<double>(nUnits) * 7 + 16;
        m_dPlotLeft = kMargin + m_nLabelWidth;
    }

    std::string Render()
    {
        const double dRowsBottom =
            kRowsTop + static_cast<double>(m_Road.Rows.size()) * m_nRowHeight;
        // Leaves room under the rows for the lower tick labels, which sit 14 px below them.
        const double dMarksTop = dRowsBottom + 40;
        const double dHeight =
            dMarksTop + static_cast<double>(m_Road.Marks.size()) * kMarkLineHeight + kMargin;
        const double dWidth = m_dPlotLeft + kPlotWidth + kSummaryWidth + kMargin;
        Out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        Out("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(dWidth) + "\" height=\"" +
            Number(dHeight) + "\" viewBox=\"0 0 " + Number(dWidth) + " " + Number(dHeight) +
            "\" font-family=\"sans-serif\" font-size=\"12\">\n");
        Out("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
        Out("<text x=\"" + Number(kMargin) + "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">" +
            EscapeXmlText(m_Road.strTitle) + "</text>\n");
        Out("<text x=\"" + Number(kMargin) + "\" y=\"42\" fill=\"#555555\">0 s: " +
            EscapeXmlText(m_Road.strOriginText) + "</text>\n");
        // Write order is paint order: stripes, axis, labels, start bars, close bars, then marks on
        // top.
        Legend();
        Stripes(dRowsBottom);
        Axis(dRowsBottom);
        Labels();
        BarGroup("start-bars", false);
        BarGroup("close-bars", true);
        Marks(dMarksTop);
        Out("</svg>\n");
        return std::move(m_strOut);
    }

private:
    void Out(const std::string& strText) { m_strOut += strText; }

    double X(int64_t nTime) const
    {
        // Times outside the span are pinned to the plot's edges. Example: origin 1000, span 2000,
        // time 2000 gives share 0.5, so plot left plus 450.
        const double dShare = static_cast<double>(nTime - m_nOrigin) / static_cast<double>(m_nSpan);
        return m_dPlotLeft + std::clamp(dShare, 0.0, 1.0) * kPlotWidth;
    }

    double RowTop(std::size_t nRow) const
    {
        return kRowsTop + static_cast<double>(nRow) * m_nRowHeight;
    }

    void AddBar(std::size_t nRow, const char* szKind, const char* szFill, int64_t nFrom,
                int64_t nTo, bool bOpen, const std::string& strWhat)
    {
        // A bar never runs backwards. An end before its start, as with an open bar when nNow is 0,
        // becomes zero length and is titled "0.000 s so far".
        nTo = std::max(nTo, nFrom);
        const std::string strName = m_Road.Rows[nRow].strName;
        m_Bars.push_back({nRow, szKind, szFill, nFrom, nTo, bOpen,
                          strName + ": " + strWhat + " " + Seconds(nTo - nFrom) + " s" +
                              (bOpen ? " so far" : "")});
    }

    void CollectBars()
    {
        // Start bars go in row order. When Starting was seen, the start splits into the wait
        // before it and the server's own work after it. StartOK alone gives one bar, and neither
        // gives an open wait bar up to nNow.
        for (std::size_t i = 0; i < m_Road.Rows.size(); ++i)
        {
            const tagRoadRow& Row = m_Road.Rows[i];
            // A row with no start command gets no start bar, whatever later times it holds.
            if (Row.nStartCommand == 0)
                continue;
            if (Row.nStarting != 0)
            {
                AddBar(i, "wait", kWaitFill, Row.nStartCommand, Row.nStarting, false,
                       "start command to the first Starting report");
                AddBar(i, "starting", kStartingFill, Row.nStarting,
                       Row.nStartOk != 0 ? Row.nStartOk : m_Road.nNow, Row.nStartOk == 0,
                       "Starting to StartOK");
            }
            else if (Row.nStartOk != 0)
                AddBar(i, "start", kStartFill, Row.nStartCommand, Row.nStartOk, false,
                       "start command to StartOK, no Starting report between");
            else
                AddBar(i, "wait", kWaitFill, Row.nStartCommand, m_Road.nNow, true,
                       "start command, no Starting report yet");
        }
        // The close's bars in its walking order.
        std::vector<std::size_t> Closing;
        for (std::size_t i = 0; i < m_Road.Rows.size(); ++i)
            if (m_Road.Rows[i].nCloseCommand != 0)
                Closing.push_back(i);
        // The sort is stable, so rows with equal close order, including -1 for rows not in the
        // close flow, keep their row order; this only sets the drawing order inside the close
        // group.
        std::stable_sort(Closing.begin(), Closing.end(), [this](std::size_t a, std::size_t b) {
            return m_Road.Rows[a].nCloseOrder < m_Road.Rows[b].nCloseOrder;
        });
        for (std::size_t i : Closing)
        {
            const tagRoadRow& Row = m_Road.Rows[i];
            AddBar(i, "close", kCloseFill, Row.nCloseCommand,
                   Row.nClosed != 0 ? Row.nClosed : m_Road.nNow, Row.nClosed == 0,
                   "close command to Closed");
        }
    }

    void Legend()
    {
        double x = kMargin;
        // Each swatch moves x past its own text's estimated width, so the next one starts after
        // it.
        const auto Swatch = [&](const char* szFill, const char* szText, bool bMark = false) {
            if (bMark)
                Out("<path d=\"M" + Number(x + 6) + " 58 l6 6 l-6 6 l-6 -6 z\" fill=\"" +
                    kMarkColour + "\"/>\n");
            else
                Out("<rect x=\"" + Number(x) + "\" y=\"58\" width=\"12\" height=\"12\" fill=\"" +
                    szFill + "\"/>\n");
            Out("<text x=\"" + Number(x + 16) + "\" y=\"68\">" + szText + "</text>\n");
            // Wide enough for the widest letters of a 12 px sans-serif font.
            x += 30 + static_cast<double>(std::strlen(szText)) * 7;
        };
        Swatch(kWaitFill, "start command to Starting (network, launch server, drain)");
        Swatch(kStartingFill, "Starting to StartOK");
        Swatch(kCloseFill, "close command to Closed");
        Swatch("", "what went wrong", true);
        Out("<text x=\"" + Number(x) +
            "\" y=\"68\" fill=\"#555555\">pale, dashed: not over</text>\n");
    }

    void Stripes(double dRowsBottom)
    {
        Out("<g id=\"stripes\">\n");
        // Shades every second row, starting at index 1, across the label, plot and summary
        // columns.
        for (std::size_t i = 1; i < m_Road.Rows.size(); i += 2)
            Out("<rect x=\"" + Number(kMargin) + "\" y=\"" + Number(RowTop(i)) + "\" width=\"" +
                Number(m_nLabelWidth + kPlotWidth + kSummaryWidth) + "\" height=\"" +
                Number(m_nRowHeight) + "\" fill=\"#f3f3f3\"/>\n");
        Out("<line x1=\"" + Number(m_dPlotLeft) + "\" y1=\"" + Number(kRowsTop) + "\" x2=\"" +
            Number(m_dPlotLeft) + "\" y2=\"" + Number(dRowsBottom) + "\" stroke=\"#999999\"/>\n");
        Out("</g>\n");
    }

    void Axis(double dRowsBottom)
    {
        // Example: a span of 2104 gives step 200 with one decimal, so eleven ticks from 0.0 s to
        // 2.0 s.
        const int64_t nStep = TickStep(m_nSpan);
        const int nDecimals = TickDecimals(nStep);
        Out("<g id=\"axis\">\n");
        for (int64_t nTick = 0; nTick <= m_nSpan; nTick += nStep)
        {
            const double x = X(m_nOrigin + nTick);
            const std::string strLabel = Seconds(nTick, nDecimals) + " s";
            Out("<line x1=\"" + Number(x) + "\" y1=\"" + Number(kRowsTop - 4) + "\" x2=\"" +
                Number(x) + "\" y2=\"" + Number(dRowsBottom) + "\" stroke=\"#dddddd\"/>\n");
            for (double y : {kRowsTop - 8, dRowsBottom + 14})
                Out("<text class=\"tick\" x=\"" + Number(x) + "\" y=\"" + Number(y) +
                    "\" text-anchor=\"middle\" fill=\"#555555\" data-ms=\"" +
                    std::to_string(nTick) + "\">" + strLabel + "</text>\n");
            // Stops at the last tick inside the span without adding another step, so the loop
            // never computes a tick beyond it.
            if (nTick > m_nSpan - nStep)
                break;
        }
        Out("<text x=\"" + Number(m_dPlotLeft + kPlotWidth + 24) + "\" y=\"" +
            Number(kRowsTop - 8) + "\" fill=\"#555555\">start / close</text>\n");
        Out("</g>\n");
    }

    void Labels()
    {
        // Font 12 for 22 px rows and 11 for 16 px rows; y puts the baseline near the row's middle.
        const double dFont = m_nRowHeight >= 22 ? 12 : 11;
        Out("<g id=\"rows\" font-size=\"" + Number(dFont) + "\">\n");
        for (std::size_t i = 0; i < m_Road.Rows.size(); ++i)
        {
            const tagRoadRow& Row = m_Road.Rows[i];
            const double y = RowTop(i) + m_nRowHeight / 2 + dFont / 2 - 2;
            // The full name goes into data-server and the title tooltip; only the visible label is
            // cut.
            Out("<text class=\"row\" x=\"" + Number(kMargin + 4) + "\" y=\"" + Number(y) +
                "\" data-row=\"" + std::to_string(i) + "\" data-server=\"" +
                EscapeXmlText(Row.strName) + "\" data-start-order=\"" +
                std::to_string(Row.nStartOrder) + "\" data-close-order=\"" +
                std::to_string(Row.nCloseOrder) + "\"><title>" + EscapeXmlText(Row.strName) +
                "</title>" + LabelText(Row.strName) + "</text>\n");
            std::string strSummary;
            // "-" when the command is missing or StartOK comes before it, which also covers
            // StartOK 0; the close uses Closed and its command the same way.
            strSummary += Row.nStartCommand != 0 && Row.nStartOk >= Row.nStartCommand
                              ? Seconds(Row.nStartOk - Row.nStartCommand) + " s"
                              : "-";
            strSummary += " / ";
            strSummary += Row.nCloseCommand != 0 && Row.nClosed >= Row.nCloseCommand
                              ? Seconds(Row.nClosed - Row.nCloseCommand) + " s"
                              : "-";
            Out("<text x=\"" + Number(m_dPlotLeft + kPlotWidth + 24) + "\" y=\"" + Number(y) +
                "\" fill=\"#555555\">" + strSummary + "</text>\n");
        }
        Out("</g>\n");
    }

    void BarGroup(const char* szId, bool bClose)
    {
        // Bars sit 4 px inside the row at top and bottom.
        const double dBarHeight = m_nRowHeight - 8;
        Out(std::string("<g id=\"") + szId + "\">\n");
        for (const tagBar& Bar : m_Bars)
        {
            // The close group gets only close bars, and the start group gets every other kind.
            if ((std::string(Bar.szKind) == "close") != bClose)
                continue;
            const double x = X(Bar.nFrom);
            // At least 1 px wide, so a zero-length bar still shows.
            const double dWidth = std::max(1.0, X(Bar.nTo) - x);
            Out("<rect x=\"" + Number(x) + "\" y=\"" + Number(RowTop(Bar.nRow) + 4) +
                "\" width=\"" + Number(dWidth) + "\" height=\"" + Number(dBarHeight) +
                "\" fill=\"" + Bar.szFill + "\"" +
                (Bar.bOpen ? " fill-opacity=\"0.4\" stroke=\"#333333\" stroke-dasharray=\"3 2\""
                           : "") +
                " data-server=\"" + EscapeXmlText(m_Road.Rows[Bar.nRow].strName) +
                "\" data-kind=\"" + Bar.szKind + "\" data-from=\"" +
                std::to_string(Bar.nFrom - m_nOrigin) + "\" data-to=\"" +
                std::to_string(Bar.nTo - m_nOrigin) + "\"" + (Bar.bOpen ? " data-open=\"1\"" : "") +
                "><title>" + EscapeXmlText(Bar.strTitle) + "</title></rect>\n");
        }
        Out("</g>\n");
    }

    void Marks(double dMarksTop)
    {
        Out(std::string("<g id=\"marks\" fill=\"") + kMarkColour + "\">\n");
        for (std::size_t nMark = 0; nMark < m_Road.Marks.size(); ++nMark)
        {
            const tagRoadMark& Mark = m_Road.Marks[nMark];
            // A mark goes on the first row with its server's name. A mark whose server has no row
            // appears only in the list below.
            const auto It =
                std::find_if(m_Road.Rows.begin(), m_Road.Rows.end(),
                             [&](const tagRoadRow& Row) { return Row.strName == Mark.strServer; });
            if (It != m_Road.Rows.end())
            {
                const double x = X(Mark.nSince);
                const double yTop = RowTop(static_cast<std::size_t>(It - m_Road.Rows.begin()));
                const double yMid = yTop + m_nRowHeight / 2;
                Out("<line x1=\"" + Number(x) + "\" y1=\"" + Number(yTop) + "\" x2=\"" + Number(x) +
                    "\" y2=\"" + Number(yTop + m_nRowHeight) + "\" stroke=\"" + kMarkColour +
                    "\" stroke-width=\"2\"/>\n");
                Out("<path d=\"M" + Number(x) + " " + Number(yMid - 6) +
                    " l6 6 l-6 6 l-6 -6 z\"/>\n");
                // In the last fifth of the plot the label goes left of the mark, so it stays
                // inside the picture.
                const bool bLeft = x > m_dPlotLeft + kPlotWidth * 0.8;
                Out("<text x=\"" + Number(bLeft ? x - 9 : x + 9) + "\" y=\"" + Number(yMid + 4) +
                    "\" font-weight=\"bold\"" + (bLeft ? " text-anchor=\"end\"" : "") + ">" +
                    EscapeXmlText(Mark.strWhat) + "</text>\n");
            }
            // Every mark also gets a list line, with its time in data-at as milliseconds after the
            // origin.
            Out("<text class=\"mark\" x=\"" + Number(kMargin) + "\" y=\"" +
                Number(dMarksTop + static_cast<double>(nMark) * kMarkLineHeight) +
                "\" data-server=\"" + EscapeXmlText(Mark.strServer) + "\" data-what=\"" +
                EscapeXmlText(Mark.strWhat) + "\" data-at=\"" +
                std::to_string(Mark.nSince - m_nOrigin) + "\">" + EscapeXmlText(Mark.strWhat) +
                ": " + EscapeXmlText(Mark.strCause) + "</text>\n");
        }
        Out("</g>\n");
    }

    const tagRoad& m_Road;
    int64_t m_nOrigin = 0;
    int64_t m_nSpan = 1000;
    double m_nRowHeight = 22;
    double m_nLabelWidth = 0;
    double m_dPlotLeft = 0;
    std::vector<tagBar> m_Bars;
    std::string m_strOut;
};
} // namespace

// Earliest nonzero time over every row and mark; 0 when none is set, which MakeRoadFromProgress
// shows as no road yet.
int64_t GetRoadOrigin(const tagRoad& Road)
{
    int64_t nOrigin = std::numeric_limits<int64_t>::max();
    for (const tagRoadRow& Row : Road.Rows)
        for (int64_t nTime :
             {Row.nStartCommand, Row.nStarting, Row.nStartOk, Row.nCloseCommand, Row.nClosed})
            if (nTime != 0)
                nOrigin = std::min(nOrigin, nTime);
    for (const tagRoadMark& Mark : Road.Marks)
        if (Mark.nSince != 0)
            nOrigin = std::min(nOrigin, Mark.nSince);
    return nOrigin == std::numeric_limits<int64_t>::max() ? 0 : nOrigin;
}

// True when any row holds a time; marks alone do not count.
bool HasRoadTimes(const tagRoad& Road)
{
    return std::any_of(Road.Rows.begin(), Road.Rows.end(), [](const tagRoadRow& Row) {
        return Row.nStartCommand != 0 || Row.nStarting != 0 || Row.nStartOk != 0 ||
               Row.nCloseCommand != 0 || Row.nClosed != 0;
    });
}

std::string RenderRoadSvg(const tagRoad& Road)
{
    return CRoadSvg(Road).Render();
}

// Escapes a whole text for element content and attribute values alike, showing invalid bytes as
// \xNN.
std::string EscapeXmlText(const std::string& strText)
{
    const std::vector<tagTextUnit> Units = SplitText(strText);
    return EscapeUnits(Units, Units.size());
}
} // namespace quillmoor::status
