/*
 * Checks that GetServerStateName names states 0 to 5 and returns an empty string for values just
 * outside that range and at both int32_t limits.
 */
#include "flows/ServerState.h"

#include <climits>

#include <gtest/gtest.h>

TEST(ServerStateNameTest, NamesOnlyTheSixStates)
{
    const struct
    {
        int32_t nState;
        const char* szName;
    } cases[] = {
        {INT32_MIN, ""}, {-1, ""},       {0, "None"},    {1, "WaitToStart"},
        {2, "Starting"}, {3, "StartOK"}, {4, "Closing"}, {5, "Closed"},
        {6, ""},         {7, ""},        {256, ""},      {INT32_MAX, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetServerStateName(c.nState), c.szName) << c.nState;
}
