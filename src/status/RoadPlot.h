// The last road as a picture: a timeline in SVG, one row per server, a bar
// for its start and one for its close, red marks where a walk went wrong.
// Text in, text out: it knows nothing of blocks or files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::status
{
// One server. Times are ms since 1970 UTC, 0 where the road has not been.
struct tagRoadRow
{
    std::string strName;      // any bytes: what is not UTF-8 is shown escaped
    int32_t nStartOrder = -1; // -1: not in that flow
    int32_t nCloseOrder = -1;
    int64_t nStartCommand = 0;
    int64_t nStarting = 0;
    int64_t nStartOk = 0;
    int64_t nCloseCommand = 0;
    int64_t nClosed = 0;
};

// Something a walk tripped over, drawn in red on its server's row (when it
// has one) and written out in full below the rows.
struct tagRoadMark
{
    std::string strServer;
    int64_t nSince = 0;
    std::string strWhat;  // a word on the row: "stall", "fell back", "degraded"
    std::string strCause; // the whole sentence
};

struct tagRoad
{
    std::string strTitle;
    std::string strOriginText;    // what the axis's 0 is, e.g. a clock time
    int64_t nNow = 0;             // where a bar that has not ended yet stops
    std::vector<tagRoadRow> Rows; // top to bottom: the start flow's order, then the others
    std::vector<tagRoadMark> Marks;
};

// The axis's 0: the earliest time in the road (its rows' and its marks'),
// or 0 when there is none.
int64_t GetRoadOrigin(const tagRoad& Road);

// Whether any row has been on the road.
bool HasRoadTimes(const tagRoad& Road);

// A whole SVG document. Bars carry data-server, data-kind (wait, starting,
// start, close), data-from and data-to (ms from the origin) and data-open="1"
// when the road has not reached their end yet; start bars come in the rows'
// order, close bars in the close flow's order.
std::string RenderRoadSvg(const tagRoad& Road);

// Text for XML character data and attribute values: the five markup
// characters as entities, and bytes that are not UTF-8 or not allowed in XML
// as \xNN.
std::string EscapeXmlText(const std::string& strText);
} // namespace quillmoor::status
