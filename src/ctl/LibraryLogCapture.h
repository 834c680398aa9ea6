// Keeps the network library's own lines (one per connection, per start, ...)
// off the terminal while quillmoor-ctl speaks for it; they are shown when the
// library could not be opened, or at once with --verbose.
#pragma once

#include <string>

namespace quillmoor::ctl
{
class CLibraryLogCapture
{
public:
    CLibraryLogCapture() = default;
    ~CLibraryLogCapture() { Stop(); }
    CLibraryLogCapture(const CLibraryLogCapture&) = delete;
    CLibraryLogCapture& operator=(const CLibraryLogCapture&) = delete;

    // Standard error goes into a temporary file from now on; false (and
    // nothing changed) when that cannot be arranged.
    bool Start();
    // Standard error back where it was; what was written meanwhile.
    std::string Stop();

private:
    int m_hSaved = -1;
    int m_hFile = -1;
};
} // namespace quillmoor::ctl
