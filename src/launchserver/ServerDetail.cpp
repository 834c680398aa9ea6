/*
 * Turns a tagServerDetail into the ordered key=value list of a detail reply, and gives the current
 * Unix time in milliseconds, the unit the stored times use.
 */
#include "launchserver/ServerDetail.h"

#include <chrono>

#include "flows/ServerState.h"

namespace quillmoor::launchserver
{
quillmoor::protocol::DetailFields BuildServerDetailFields(const tagServerDetail& detail)
{
    // The three state fields lead every reply, whatever else is known; GetServerStateName turns
    // the number into its name.
    quillmoor::protocol::DetailFields fields = {
        {"state", std::to_string(detail.nState)},
        {"state_name", GetServerStateName(detail.nState)},
        {"state_since", std::to_string(detail.nStateSinceMs)},
    };
    auto addIfSet = [&](const char* szKey, const std::string& strValue) {
        if (!strValue.empty())
            fields.emplace_back(szKey, strValue);
    };
    // A pid of zero or below, such as the -1 default, means no server runs, so the field is left
    // out.
    if (detail.nPid > 0)
        fields.emplace_back("pid", std::to_string(detail.nPid));
    addIfSet("status", detail.strStatus);
    fields.emplace_back("start_tries", std::to_string(detail.nStartTries));
    fields.emplace_back("start_retries", std::to_string(detail.nStartRetries));
    addIfSet("ready_check", detail.strReadyCheck);
    const tagFailureRecord& failure = detail.LastFailure;
    // Once a failure is set, its cause, time and try are sent in every reply, while exit, check
    // and output appear only when non-empty.
    if (failure.IsSet())
    {
        fields.emplace_back("last_failure", failure.strCause);
        fields.emplace_back("last_failure_at", std::to_string(failure.nAtMs));
        fields.emplace_back("last_failure_try", std::to_string(failure.nTry));
        addIfSet("last_failure_exit", failure.strExit);
        addIfSet("last_failure_check", failure.strCheck);
        addIfSet("last_output", failure.strOutput);
    }
    return fields;
}

// system_clock rather than steady_clock, because the value is read as Unix time, like
// nStateSinceMs.
int64_t GetUnixMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace quillmoor::launchserver
