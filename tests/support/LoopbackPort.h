// A loopback port for a test's listener. The kernel picks one that is free and
// it is let go again at once; another process could take it in between, which
// is unlikely enough on a test machine.
#pragma once

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline int FreeLoopbackPort()
{
    const int hSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    const bool bBound =
        hSocket >= 0 &&
        ::bind(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0;
    if (hSocket >= 0)
        ::close(hSocket);
    // Port 0 would have every test listen wherever the kernel likes.
    if (!bBound)
        throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}
