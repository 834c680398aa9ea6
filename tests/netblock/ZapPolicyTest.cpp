// The ZAP handler's decisions and the check of each message a listener receives.
#include <gtest/gtest.h>

#include "netblock/CurveKeys.h"
#include "netblock/InboundCheck.h"
#include "netblock/ZapPolicy.h"

using namespace quillmoor::netblock;

namespace
{
// Three distinct 32-byte values, the size of a raw CURVE public key; only the first two are
// allowed below.
const std::string kLauncherKey(32, 'L');
const std::string kOpsKey(32, 'O');
const std::string kStrangerKey(32, 'S');

// Builds ZAP request frames: version, request id 7, domain, address, an empty identity, mechanism,
// then the credentials.
std::vector<std::string> Frames(const std::string& strMechanism,
                                std::vector<std::string> Credentials,
                                const std::string& strVersion = "1.0")
{
    std::vector<std::string> Result = {strVersion,  "7", "Store@Zone1",
                                       "127.0.0.1", "",  strMechanism};
    // Credentials follow the six fixed frames in their given order.
    Result.insert(Result.end(), Credentials.begin(), Credentials.end());
    return Result;
}

TEST(ZapRequest, DecodesTheFrames)
{
    tagZapRequest Request;
    std::string strError;
    // The CURVE credential is the client's 32-byte key as one frame.
    ASSERT_TRUE(DecodeZapRequest(Frames("CURVE", {kLauncherKey}), Request, strError)) << strError;
    EXPECT_EQ(Request.strRequestId, "7");
    EXPECT_EQ(Request.strDomain, "Store@Zone1");
    EXPECT_EQ(Request.strAddress, "127.0.0.1");
    EXPECT_EQ(Request.strMechanism, "CURVE");
    EXPECT_EQ(Request.Credentials, std::vector<std::string>{kLauncherKey});
    // Reply frames: version, the request's id, status code, status text, user id, and empty
    // metadata.
    EXPECT_EQ(EncodeZapReply(Request, {"200", "OK", "Launcher"}),
              (std::vector<std::string>{"1.0", "7", "200", "OK", "Launcher", ""}));
}

TEST(ZapRequest, RefusesShortOrForeignRequests)
{
    tagZapRequest Request;
    std::string strError;
    // Five frames, one short of the six fixed ones; then no frames at all; then a version other
    // than 1.0, whose reason must say version.
    EXPECT_FALSE(DecodeZapRequest({"1.0", "1", "d", "a", "i"}, Request, strError));
    EXPECT_FALSE(DecodeZapRequest({}, Request, strError));
    EXPECT_FALSE(DecodeZapRequest(Frames("CURVE", {kLauncherKey}, "2.0"), Request, strError));
    EXPECT_NE(strError.find("version"), std::string::npos);
}

// bKnownDomain passes the allowed-key map or null; bConnected is the callback's answer about a
// live connection.
struct tagZapCase
{
    const char* szName;
    std::vector<std::string> Frames;
    bool bKnownDomain;
    bool bConnected;
    const char* szStatus;
    const char* szUserId;
};

TEST(ZapPolicy, Table)
{
    // Allowed keys map to the node names they may connect as.
    const AllowedKeyMap Allowed = {{kLauncherKey, "Launcher"}, {kOpsKey, "Ops"}};
    // 200 carries the key's name as user id; policy refusals give 400, malformed CURVE credentials
    // 500, and every refusal an empty user id.
    const tagZapCase kCases[] = {
        {"allowed key", Frames("CURVE", {kLauncherKey}), true, false, "200", "Launcher"},
        {"second allowed key", Frames("CURVE", {kOpsKey}), true, false, "200", "Ops"},
        {"key not allowed", Frames("CURVE", {kStrangerKey}), true, false, "400", ""},
        {"name already connected", Frames("CURVE", {kLauncherKey}), true, true, "400", ""},
        {"unknown domain", Frames("CURVE", {kLauncherKey}), false, false, "400", ""},
        {"NULL mechanism", Frames("NULL", {}), true, false, "400", ""},
        {"PLAIN mechanism", Frames("PLAIN", {"user", "pass"}), true, false, "400", ""},
        {"short key", Frames("CURVE", {std::string(31, 'L')}), true, false, "500", ""},
        {"two credentials", Frames("CURVE", {kLauncherKey, kLauncherKey}), true, false, "500", ""},
        {"no credentials", Frames("CURVE", {}), true, false, "500", ""},
    };
    for (const auto& Case : kCases)
    {
        tagZapRequest Request;
        std::string strError;
        ASSERT_TRUE(DecodeZapRequest(Case.Frames, Request, strError)) << Case.szName;
        std::string strAsked;
        // The callback records which name it was asked about, so the duplicate check can be traced
        // to the key's own name.
        const tagZapReply Reply = DecideZapRequest(Request, Case.bKnownDomain ? &Allowed : nullptr,
                                                   [&](const std::string& strName) {
                                                       strAsked = strName;
                                                       return Case.bConnected;
                                                   });
        EXPECT_EQ(Reply.strStatusCode, Case.szStatus) << Case.szName;
        EXPECT_EQ(Reply.strUserId, Case.szUserId) << Case.szName;
        // Every reply, refusals included, must carry some status text.
        EXPECT_FALSE(Reply.strStatusText.empty()) << Case.szName;
        if (Case.bConnected)
        {
            EXPECT_EQ(strAsked, "Launcher")
                << "the duplicate check must ask about the key's own name";
        }
    }
}

// One log case: the decision as given, whether the listener is known, and the exact level and text
// expected.
struct tagZapLogCase
{
    const char* szName;
    std::vector<std::string> Frames;
    tagZapReply Reply;
    bool bKnownDomain;
    ENetBlockLogLevel nLevel;
    std::string strText;
};

TEST(ZapPolicy, LogLineNamesTheClientKeyAndWhyItWasRefused)
{
    const AllowedKeyMap Allowed = {{kLauncherKey, "Launcher"}};
    // Keys appear in log lines in their text form.
    const std::string strLauncher = EncodeCurveKey(kLauncherKey);
    const std::string strStranger = EncodeCurveKey(kStrangerKey);
    const std::string strRefused = "node Store@Zone1 refused a connection from \"127.0.0.1\": ";
    // Acceptance logs at Info and each refusal at Warning; NULL and malformed credentials show no
    // key, and with no key map the domain is quoted.
    const tagZapLogCase kCases[] = {
        {"accepted",
         Frames("CURVE", {kLauncherKey}),
         {"200", "OK", "Launcher"},
         true,
         ENetBlockLogLevel::Info,
         "node Store@Zone1 accepted Launcher from \"127.0.0.1\""},
        {"key not allowed",
         Frames("CURVE", {kStrangerKey}),
         {"400", "key not allowed", ""},
         true,
         ENetBlockLogLevel::Warning,
         strRefused + "key not allowed (client key " + strStranger +
             " is not in [Allow] Store@Zone1 of conf/NetBlock.ini)"},
        {"allowed key already connected",
         Frames("CURVE", {kLauncherKey}),
         {"400", "node already connected", ""},
         true,
         ENetBlockLogLevel::Warning,
         strRefused + "node already connected (key of Launcher, which has a live connection "
                      "already)"},
        {"no such listener",
         Frames("CURVE", {kLauncherKey}),
         {"400", "no such listening node", ""},
         false,
         ENetBlockLogLevel::Warning,
         "node \"Store@Zone1\" refused a connection from \"127.0.0.1\": no such listening node "
         "(client key " +
             strLauncher + " is not in [Allow] Store@Zone1 of conf/NetBlock.ini)"},
        {"no key to name",
         Frames("NULL", {}),
         {"400", "only CURVE is accepted", ""},
         true,
         ENetBlockLogLevel::Warning,
         strRefused + "only CURVE is accepted"},
        {"short key is not shown",
         Frames("CURVE", {std::string(31, 'L')}),
         {"500", "malformed CURVE credentials", ""},
         true,
         ENetBlockLogLevel::Warning,
         strRefused + "malformed CURVE credentials"},
    };
    for (const auto& Case : kCases)
    {
        tagZapRequest Request;
        std::string strError;
        ASSERT_TRUE(DecodeZapRequest(Case.Frames, Request, strError)) << Case.szName;
        // DescribeZapDecision words the decision passed in rather than making one; the ini path it
        // is given appears in the text.
        const tagZapLogLine Line = DescribeZapDecision(
            Request, Case.Reply, Case.bKnownDomain ? &Allowed : nullptr, "conf/NetBlock.ini");
        EXPECT_EQ(Line.nLevel, Case.nLevel) << Case.szName;
        EXPECT_EQ(Line.strText, Case.strText) << Case.szName;
    }
}

// A flood of refusals for one key must not hold back the line about another key or listener.
TEST(ZapPolicy, LogLinesAreHeldBackPerListenerAndKey)
{
    // Builds a request for a key and a domain, frame 2 being the domain, and returns the key the
    // line would be held back under.
    const auto Describe = [](const std::string& strKey, const char* szDomain) {
        auto RequestFrames = Frames("CURVE", {strKey});
        RequestFrames[2] = szDomain;
        tagZapRequest Request;
        std::string strError;
        EXPECT_TRUE(DecodeZapRequest(RequestFrames, Request, strError)) << strError;
        return DescribeZapDecision(Request, {"400", "key not allowed", ""}, nullptr, "n.ini")
            .strKey;
    };
    // Same key and listener share one hold-back key; a different client key or listener gets its
    // own.
    EXPECT_EQ(Describe(kStrangerKey, "A"), Describe(kStrangerKey, "A"));
    EXPECT_NE(Describe(kStrangerKey, "A"), Describe(kOpsKey, "A"));
    EXPECT_NE(Describe(kStrangerKey, "A"), Describe(kStrangerKey, "B"));
}

// One message as a listener receives it: routing id, frame count, payload size, the ZAP user id or
// null, and whether CURVE is in force.
struct tagInboundCase
{
    const char* szName;
    std::string strRoutingId;
    std::size_t nFrames;
    std::size_t nSize;
    const char* szUserId;
    bool bCurve;
    EInboundVerdict nVerdict;
    const char* szSender; // the name delivered; null when dropped
};

TEST(InboundCheck, Table)
{
    // The length 5 is given because the string starts with a zero byte, which would end a plain C
    // string at once.
    const std::string strGenerated("\0\x12\x34\x56\x78", 5); // libzmq's, when a name was taken
    // Under CURVE the sender is the user id, and the routing id matters only when it is a valid
    // name that differs; exactly one frame is needed, and an empty one is a hello. Without CURVE
    // the routing id itself must be a valid name.
    const tagInboundCase kCases[] = {
        {"matching name", "Launcher", 1, 3, "Launcher", true, EInboundVerdict::Deliver, "Launcher"},
        {"hello", "Launcher", 1, 0, "Launcher", true, EInboundVerdict::Hello, "Launcher"},
        {"claims another name", "Launcher", 1, 3, "Ops", true, EInboundVerdict::Drop, nullptr},
        {"no user id under CURVE", "Launcher", 1, 3, nullptr, true, EInboundVerdict::Drop, nullptr},
        {"empty user id", "Launcher", 1, 3, "", true, EInboundVerdict::Drop, nullptr},
        {"user id that is no node name", "a b", 1, 3, "a b", true, EInboundVerdict::Drop, nullptr},
        {"case differs", "launcher", 1, 3, "Launcher", true, EInboundVerdict::Drop, nullptr},
        {"two frames", "Launcher", 2, 3, "Launcher", true, EInboundVerdict::Drop, nullptr},
        {"no payload frame", "Launcher", 0, 0, "Launcher", true, EInboundVerdict::Drop, nullptr},
        {"generated routing id, the key names it", strGenerated, 1, 3, "Launcher", true,
         EInboundVerdict::Deliver, "Launcher"},
        {"routing id that names nobody, the key names it", "Laun cher", 1, 0, "Launcher", true,
         EInboundVerdict::Hello, "Launcher"},
        {"generated routing id", strGenerated, 1, 3, nullptr, false, EInboundVerdict::Drop,
         nullptr},
        {"routing id with blank", "Laun cher", 1, 3, nullptr, false, EInboundVerdict::Drop,
         nullptr},
        {"no security, any name", "Launcher", 1, 3, nullptr, false, EInboundVerdict::Deliver,
         "Launcher"},
        {"no security, hello", "Launcher", 1, 0, nullptr, false, EInboundVerdict::Hello,
         "Launcher"},
    };
    for (const auto& Case : kCases)
    {
        const tagInboundCheck Check = CheckInboundMessage(Case.strRoutingId, Case.nFrames,
                                                          Case.nSize, Case.szUserId, Case.bCurve);
        EXPECT_EQ(Check.nVerdict, Case.nVerdict) << Case.szName;
        // Dropped messages, and only they, carry a reason.
        EXPECT_EQ(Check.strReason.empty(), Case.nVerdict != EInboundVerdict::Drop) << Case.szName;
        EXPECT_EQ(Check.strSender, Case.szSender ? Case.szSender : "") << Case.szName;
        // Only the two rows where a valid routing id differs from the user id count as claiming
        // another name.
        EXPECT_EQ(Check.bClaimsAnotherName, std::string(Case.szName) == "claims another name" ||
                                                std::string(Case.szName) == "case differs")
            << Case.szName;
    }
}
} // namespace
