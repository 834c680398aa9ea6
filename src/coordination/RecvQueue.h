// The hand-over of received packets from the network library's thread to the
// window's thread: a packet record, the queue templates and the scoped guard.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// Critical sections are recursive: a thread that holds one may enter it again.
using TCriticalSection = std::recursive_mutex;

class TLockObj
{
public:
    explicit TLockObj(TCriticalSection& cs) : m_cs(cs) { m_cs.lock(); }
    ~TLockObj() { m_cs.unlock(); }
    TLockObj(const TLockObj&) = delete;
    TLockObj& operator=(const TLockObj&) = delete;

private:
    TCriticalSection& m_cs;
};

// One received packet; owns copies of the name and of exactly count bytes.
struct tagRecvData
{
    tagRecvData(const char* szSenderName, const unsigned char* pData, int32_t nCount)
        : SenderName(szSenderName != nullptr ? szSenderName : ""),
          Data(pData != nullptr && nCount > 0 ? std::string(reinterpret_cast<const char*>(pData),
                                                            static_cast<std::size_t>(nCount))
                                              : std::string())
    {
    }

    std::string SenderName;
    std::string Data;
};

// FIFO of pointers. Owns its container, not the records: whoever pops one owns it.
template <typename T> class AQueue
{
public:
    void Push(T* pItem) { m_Items.push_back(pItem); }

    T* Pop()
    {
        if (m_Items.empty())
            return nullptr;
        T* pItem = m_Items.front();
        m_Items.pop_front();
        return pItem;
    }

    T* Front() const { return m_Items.empty() ? nullptr : m_Items.front(); }

    int32_t GetCount() const { return static_cast<int32_t>(m_Items.size()); }

private:
    std::deque<T*> m_Items;
};

// An AQueue behind a lock of its own. Records still held when the queue is
// destroyed are freed then: nobody can pop them any more.
template <typename T> class AThreadQueue
{
public:
    AThreadQueue() : m_pQueue(new AQueue<T>) {}
    virtual ~AThreadQueue()
    {
        while (T* pItem = m_pQueue->Pop())
            delete pItem;
        delete m_pQueue;
    }
    AThreadQueue(const AThreadQueue&) = delete;
    AThreadQueue& operator=(const AThreadQueue&) = delete;

    virtual T* Pop()
    {
        TLockObj lock(m_cs);
        return m_pQueue->Pop();
    }

    virtual bool Push(T* pItem)
    {
        TLockObj lock(m_cs);
        m_pQueue->Push(pItem);
        return true;
    }

    virtual T* Front()
    {
        TLockObj lock(m_cs);
        return m_pQueue->Front();
    }

    // Read without the queue's lock: every caller holds a lock that excludes
    // pushes and pops (the launch center's).
    virtual int32_t GetCount() { return m_pQueue->GetCount(); }

private:
    TCriticalSection m_cs;
    AQueue<T>* m_pQueue;
};
