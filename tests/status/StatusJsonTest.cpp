// The JSON scripts read: the document's order and number forms, and names made
// of any bytes at all, checked against golden text and read back by a strict
// JSON parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "status/EventFormat.h"
#include "status/StatusFormat.h"
#include "status/StatusJson.h"

using namespace quillmoor::status;

namespace
{
// Each byte as the code point of the same value, as the output means it.
std::string CodePointsOf(const std::string& strBytes)
{
    std::string strUtf8;
    for (const char c : strBytes)
    {
        // The cast makes bytes of 0x80 and up compare as large values even where char is signed.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            strUtf8 += c;
        else
        {
            // Two-byte UTF-8 for U+0080 to U+00FF, for example 0xff gives 0xc0|3 = 0xc3 and then
            // 0x80|0x3f = 0xbf.
            strUtf8 += static_cast<char>(0xc0 | (b >> 6));
            strUtf8 += static_cast<char>(0x80 | (b & 0x3f));
        }
    }
    return strUtf8;
}

// Keys keep insertion order, so zeta precedes alpha. Doubles always have three decimals, while
// 32-bit integers at both extremes print exactly.
TEST(StatusJson, KeepsKeyOrderAndNumberForms)
{
    TJson Document;
    Document["zeta"] = 1.5;
    Document["alpha"] = -7;
    Document["max"] = uint32_t{4294967295u};
    Document["min"] = int32_t{INT32_MIN};
    Document["nothing"] = nullptr;
    Document["yes"] = true;
    // As expected below, -3.0 prints as 0.000, 0.0004 rounds to 0.000, 0.0005 rounds to 0.001, and
    // 1e7 stays in fixed-point form.
    Document["seconds"] = TJson::array({0.0, -3.0, 0.0004, 0.0005, 12.3456, 1e7});
    Document["empty"] = TJson::array();
    Document["object"] = TJson::object();
    // Nested objects also keep insertion order, b before a.
    Document["nested"]["b"] = false;
    Document["nested"]["a"] = "x";
    EXPECT_EQ(WriteJson(Document),
              "{\"zeta\":1.500,\"alpha\":-7,\"max\":4294967295,\"min\":-2147483648,"
              "\"nothing\":null,\"yes\":true,"
              "\"seconds\":[0.000,0.000,0.000,0.001,12.346,10000000.000],"
              "\"empty\":[],\"object\":{},\"nested\":{\"b\":false,\"a\":\"x\"}}");
}

TEST(StatusJson, NameOfAnyBytesIsGoldenAndReadsBack)
{
    // Quote, backslash, control bytes, DEL, a high byte alone, a valid UTF-8
    // pair (two code points, not one: the bytes are not decoded) and 0xff.
    const char kName[] = "a\"b\\c\r\n\t\0\x01\x1f\x7f\x80\xc3\xa9\xff@G";
    // Subtracting one drops only the terminator and keeps the embedded NUL.
    const std::string strName(kName, sizeof(kName) - 1);
    const std::string strQuoted = "\"a\\\"b\\\\c\\u000d\\u000a\\u0009\\u0000\\u0001\\u001f\\u007f"
                                  "\\u0080\\u00c3\\u00a9\\u00ff@G\"";
    EXPECT_EQ(QuoteJson(strName), strQuoted);

    // The state is built by hand. Fields left at their defaults appear as textLength 0 and
    // terminated false.
    tagStartState State;
    State.nBlockBytes = 1032;
    State.bHeaderComplete = true;
    State.nStage = 3;
    tagStartStateLine Server;
    Server.bWellFormed = true;
    Server.strServerName = strName;
    Server.nState = 3;
    Server.bTerminated = true;
    tagStartStateLine Raw;
    Raw.strRaw = strName;
    State.Lines = {Server, Raw};
    const std::string strSnapshot =
        FormatStartStateJson(strName, ESharedMemoryPresence::Held, &State);
    EXPECT_EQ(strSnapshot,
              "{\"block\":" + strQuoted +
                  ",\"presence\":\"held\",\"launcherRunning\":true,\"blockBytes\":1032,"
                  "\"stage\":3,\"stageName\":\"StartOK\",\"textLength\":0,\"lengthClamped\":false,"
                  "\"servers\":[{\"line\":1,\"name\":" +
                  strQuoted +
                  ",\"state\":3,\"stateName\":\"StartOK\"}],"
                  "\"rawLines\":[{\"line\":2,\"text\":" +
                  strQuoted + ",\"terminated\":false}]}");

    tagStatusEvent Event;
    Event.eKind = EStatusEvent::ServerGone;
    Event.dElapsed = 0.25;
    Event.strServerName = strName;
    Event.bHasPrevious = true;
    Event.nPrevious = 4;
    Event.dSeconds = 2;
    Event.bLowerBound = true;
    // time comes first in the event object, then elapsed and block. Previous state 4 is named
    // Closing, and 2 seconds is written as 2.000.
    const std::string strEvent = FormatStatusEventJson(Event, "/qm", "t");
    EXPECT_EQ(strEvent, "{\"time\":\"t\",\"elapsed\":0.250,\"block\":\"/qm\","
                        "\"event\":\"serverGone\",\"server\":" +
                            strQuoted +
                            ",\"previous\":4,\"previousName\":\"Closing\",\"seconds\":2.000,"
                            "\"lowerBound\":true}");

    const std::string strCodePoints = CodePointsOf(strName);
    const nlohmann::json Snapshot = nlohmann::json::parse(strSnapshot);
    EXPECT_EQ(Snapshot["block"], strCodePoints);
    EXPECT_EQ(Snapshot["servers"][0]["name"], strCodePoints);
    EXPECT_EQ(Snapshot["rawLines"][0]["text"], strCodePoints);
    EXPECT_EQ(nlohmann::json::parse(strEvent)["server"], strCodePoints);
}
} // namespace
