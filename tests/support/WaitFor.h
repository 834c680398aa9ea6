// The one way tests wait for something another thread or process does:
// polling with a deadline, so that a fault shows as a failed check and never
// as a hung test.
#pragma once

#include <chrono>
#include <thread>

// Polls until the predicate holds or the time is up; true when it held. The
// predicate is asked once more after the last pause, so a machine that
// oversleeps the limit still judges by the final state.
template <typename TPredicate>
bool WaitFor(TPredicate predicate, std::chrono::milliseconds nLimit,
             std::chrono::milliseconds nStep = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + nLimit;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(nStep);
    }
    return true;
}
