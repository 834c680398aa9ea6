// The user this process runs as, and how a message names a user.
#pragma once

#include <cstdint>
#include <string>

// The effective user id: the one the system checks access with.
uint32_t GetCurrentUserId();

// "alice (uid 1000)", or "uid 1000" for an id without an account here.
std::string DescribeUser(uint32_t nUserId);

// "alice", or empty for an id without an account here.
std::string GetUserName(uint32_t nUserId);
