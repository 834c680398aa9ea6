// An open or close that a caller waits for while the I/O thread carries it out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "netblock/NetBlockNode.h"

namespace quillmoor::netblock
{
struct tagNodeRequest
{
    std::mutex csLock;
    std::condition_variable cvDone;
    bool bDone = false;
    bool bOk = false;
    std::string strError;
    std::unique_ptr<tagNode> pNode; // the node to open

    void Finish(bool bResult, const std::string& strWhy)
    {
        std::lock_guard<std::mutex> Guard(csLock);
        bOk = bResult;
        strError = strWhy;
        bDone = true;
        cvDone.notify_all();
    }

    // Gives up when IsRunning says the I/O thread has gone, so that nobody sleeps on it.
    bool Wait(const std::function<bool()>& IsRunning)
    {
        std::unique_lock<std::mutex> Guard(csLock);
        while (!bDone)
        {
            if (!IsRunning())
            {
                strError = "the network library's I/O thread has stopped";
                return false;
            }
            cvDone.wait_for(Guard, std::chrono::milliseconds(100));
        }
        return bOk;
    }
};
} // namespace quillmoor::netblock
