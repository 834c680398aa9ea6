/*
 * Reads, checks and writes CURVE key files with plain POSIX calls and libzmq's Z85 and key
 * helpers. Both readers open the file through OpenKeyFile, which refuses anything but a regular
 * file, and the secret reader also checks owner and mode on that same descriptor. ReadKeyAndClose
 * then reads at most a few kilobytes, closes the descriptor and hands the text to
 * ParseCurveKeyText, which yields the 32 raw bytes. Keys travel as raw 32-byte strings and become
 * 40-character Z85 text only for files and libzmq calls. WriteCurveKeyPair makes a fresh pair and
 * writes the secret file before the public one.
 */
#include "netblock/CurveKeys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zmq.h>

namespace quillmoor::netblock
{
namespace
{
// A key file is two short lines; anything bigger is not one.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Strips spaces, tabs and carriage returns from both ends, so a file written with CRLF line ends
// still yields a 40-character key line. For example, " abc" followed by a carriage return gives
// "abc", and a line of blanks only gives an empty string.
std::string Trim(const std::string& strText)
{
    const auto nBegin = strText.find_first_not_of(" \t\r");
    if (nBegin == std::string::npos)
        return {};
    const auto nEnd = strText.find_last_not_of(" \t\r");
    // nEnd is searched only once a non-blank exists, so it is at least nBegin and the length nEnd
    // - nBegin + 1 is at least one.
    return strText.substr(nBegin, nEnd - nBegin + 1);
}

bool IsZ85Character(char c)
{
    static const char kAlphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    // strchr also matches the terminating null of kAlphabet, so '\0' has to be refused separately
    // or it would pass as a Z85 character.
    return c != '\0' && std::strchr(kAlphabet, c) != nullptr;
}

// Reads a whole small file through an open descriptor.
bool ReadSmallFile(int nFd, const std::string& strFileName, std::string& strText,
                   std::string& strError)
{
    char Buffer[512];
    strText.clear();
    // Reads in 512-byte pieces until end of file. EINTR retries, and any other read error fails
    // with errno's text.
    for (;;)
    {
        const ssize_t nRead = ::read(nFd, Buffer, sizeof Buffer);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0)
        {
            strError = "cannot read " + strFileName + ": " + std::strerror(errno);
            return false;
        }
        if (nRead == 0)
            return true;
        strText.append(Buffer, static_cast<std::size_t>(nRead));
        // The size is checked after each append, so at most 4096 bytes plus one piece are held
        // before the file is refused. A file of exactly 4096 bytes is accepted.
        if (strText.size() > kMaxKeyFileSize)
        {
            strError = strFileName + " is too large to be a key file";
            return false;
        }
    }
}

// Opens read-only and fails unless fstat shows a regular file. On success the caller owns nFd and
// Info holds its status; on failure the descriptor is already closed. O_NONBLOCK keeps the open of
// a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the controlling
// one, before fstat turns such files away.
bool OpenKeyFile(const std::string& strFileName, int& nFd, struct stat& Info, std::string& strError)
{
    nFd = ::open(strFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (nFd < 0)
    {
        strError = "cannot open the key file " + strFileName + ": " + std::strerror(errno);
        return false;
    }
    if (::fstat(nFd, &Info) != 0 || !S_ISREG(Info.st_mode))
    {
        strError = strFileName + " is not a regular file";
        ::close(nFd);
        return false;
    }
    return true;
}

// Reports success only after the write, fsync and close all succeed. Without bReplace, O_EXCL
// makes an existing file fail with EEXIST, which sets bExists. O_NOFOLLOW makes the open fail when
// the final name is a symbolic link. The fchmod sets nMode exactly, also where the process umask
// narrowed it at creation.
bool WriteWholeFile(const std::string& strFileName, const std::string& strText, mode_t nMode,
                    bool bReplace, std::string& strError, bool& bExists)
{
    bExists = false;
    int nFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    nFlags |= bReplace ? O_TRUNC : O_EXCL;
    const int nFd = ::open(strFileName.c_str(), nFlags, nMode);
    if (nFd < 0)
    {
        bExists = errno == EEXIST;
        strError = "cannot create " + strFileName + ": " + std::strerror(errno);
        return false;
    }
    // An existing file keeps its old mode through O_TRUNC: set it explicitly.
    bool bOk = ::fchmod(nFd, nMode) == 0;
    std::size_t nDone = 0;
    // Loops on short writes and retries EINTR; a write of zero or an error stops the loop.
    while (bOk && nDone < strText.size())
    {
        const ssize_t nWritten = ::write(nFd, strText.data() + nDone, strText.size() - nDone);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            bOk = false;
        else
            nDone += static_cast<std::size_t>(nWritten);
    }
    // fsync comes before close, so a success reported to the caller means the bytes reached the
    // disk.
    if (bOk && ::fsync(nFd) != 0)
        bOk = false;
    if (!bOk)
        strError = "cannot write " + strFileName + ": " + std::strerror(errno);
    // A close error counts only when nothing failed before, so the first failure's message is the
    // one kept.
    if (::close(nFd) != 0 && bOk)
    {
        strError = "cannot write " + strFileName + ": " + std::strerror(errno);
        bOk = false;
    }
    return bOk;
}

// Takes over the open file: closed whatever the outcome.
bool ReadKeyAndClose(int nFd, const std::string& strFileName, std::string& strKey,
                     std::string& strError)
{
    // The descriptor is closed before the result is looked at, so every path out leaves it closed.
    // A parse error is prefixed with the file name.
    std::string strText;
    const bool bRead = ReadSmallFile(nFd, strFileName, strText, strError);
    ::close(nFd);
    if (!bRead)
        return false;
    std::string strWhy;
    if (!ParseCurveKeyText(strText, strKey, strWhy))
    {
        strError = strFileName + ": " + strWhy;
        return false;
    }
    return true;
}
} // namespace

// Splits on newlines, trims each line, and skips empty ones and those starting with #; exactly one
// line may remain. For example, a comment line, a newline, KEY and a newline give three lines: the
// comment, KEY and a final empty one, so KEY is the key line.
bool ParseCurveKeyText(const std::string& strText, std::string& strKey, std::string& strError)
{
    std::string strFound;
    std::size_t nStart = 0;
    // The <= lets the text after the last newline, even an empty one, count as a line. After it
    // nStart is size + 1 and the loop ends.
    while (nStart <= strText.size())
    {
        auto nEnd = strText.find('\n', nStart);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        const std::string strLine = Trim(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
        if (strLine.empty() || strLine[0] == '#')
            continue;
        if (!strFound.empty())
        {
            strError = "more than one key line";
            return false;
        }
        strFound = strLine;
    }
    if (strFound.empty())
    {
        strError = "no key line";
        return false;
    }
    // 40 Z85 characters make 8 groups of 5, each decoding to 4 bytes: 8 * 4 = 32 bytes, the size
    // of Decoded.
    if (strFound.size() != kCurveKeyTextLength)
    {
        strError = "the key line has " + std::to_string(strFound.size()) +
                   " characters instead of " + std::to_string(kCurveKeyTextLength);
        return false;
    }
    // Checked before decoding, so a stray character gets its own message rather than the general
    // one below.
    for (const char c : strFound)
        if (!IsZ85Character(c))
        {
            strError = "the key line holds a character that Z85 does not use";
            return false;
        }
    uint8_t Decoded[kCurveKeyBytes];
    if (zmq_z85_decode(Decoded, strFound.c_str()) == nullptr)
    {
        strError = "the key line is not valid Z85";
        return false;
    }
    // The raw bytes may include nulls, so the length is given explicitly.
    strKey.assign(reinterpret_cast<const char*>(Decoded), kCurveKeyBytes);
    return true;
}

// Returns empty for any key that is not exactly 32 bytes, or when libzmq refuses it. Text has room
// for the 40 characters and the null that zmq_z85_encode writes after them.
std::string EncodeCurveKey(const std::string& strKey)
{
    if (strKey.size() != kCurveKeyBytes)
        return {};
    char Text[kCurveKeyTextLength + 1];
    if (zmq_z85_encode(Text, reinterpret_cast<const uint8_t*>(strKey.data()), strKey.size()) ==
        nullptr)
        return {};
    return std::string(Text, kCurveKeyTextLength);
}

// For example, key directory keys and node alpha give keys/alpha.pub; the parts are joined as
// given, without checks.
std::string PublicKeyFileName(const std::string& strKeyDir, const std::string& strNode)
{
    return strKeyDir + "/" + strNode + kPublicKeySuffix;
}

std::string PublicKeyFileText(const std::string& strNode, const std::string& strKeyText)
{
    return "# CURVE public key of node " + strNode + "\n" + strKeyText + "\n";
}

std::string SecretKeyFileName(const std::string& strKeyDir, const std::string& strNode)
{
    return strKeyDir + "/" + strNode + kSecretKeySuffix;
}

// Info is filled but not looked at here: a public key file may have any owner and mode.
bool ReadPublicKeyFile(const std::string& strFileName, std::string& strKey, std::string& strError)
{
    int nFd = -1;
    struct stat Info
    {
    };
    if (!OpenKeyFile(strFileName, nFd, Info, strError))
        return false;
    return ReadKeyAndClose(nFd, strFileName, strKey, strError);
}

// Both checks use the status of the descriptor already opened, so they judge the very file that is
// then read.
bool ReadSecretKeyFile(const std::string& strFileName, std::string& strKey, std::string& strError)
{
    int nFd = -1;
    struct stat Info
    {
    };
    if (!OpenKeyFile(strFileName, nFd, Info, strError))
        return false;
    if (Info.st_uid != ::geteuid())
    {
        ::close(nFd);
        strError = "the secret key file " + strFileName + " belongs to another user (uid " +
                   std::to_string(Info.st_uid) + "); refusing to use it";
        return false;
    }
    // Any group or other permission bit refuses the file. Mode 0640 gives 0640 & 077 = 040, not
    // zero, and the message shows 0640.
    if ((Info.st_mode & 077) != 0)
    {
        ::close(nFd);
        char szMode[8];
        std::snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(Info.st_mode & 07777));
        strError = "the secret key file " + strFileName + " may be read by other users (mode " +
                   szMode + "); refusing to use it: run chmod 600 " + strFileName;
        return false;
    }
    return ReadKeyAndClose(nFd, strFileName, strKey, strError);
}

// Goes through Z85 both ways, since zmq_curve_public works on text. The 32 secret bytes are
// encoded, libzmq derives the public text, and parsing turns that back into 32 bytes. The parse
// error text is dropped; only the bool reports failure.
bool DerivePublicKey(const std::string& strSecret, std::string& strPublic)
{
    const std::string strSecretText = EncodeCurveKey(strSecret);
    if (strSecretText.empty())
        return false;
    char szPublic[kCurveKeyTextLength + 1];
    if (zmq_curve_public(szPublic, strSecretText.c_str()) != 0)
        return false;
    std::string strError;
    return ParseCurveKeyText(std::string(szPublic, kCurveKeyTextLength), strPublic, strError);
}

// Returns Exists without writing anything when either file is present and bReplace is false. lstat
// counts a symbolic link as present even when it leads nowhere.
EKeyWriteResult WriteCurveKeyPair(const std::string& strKeyDir, const std::string& strNode,
                                  bool bReplace, std::string& strMessage)
{
    char szPublic[kCurveKeyTextLength + 1];
    char szSecret[kCurveKeyTextLength + 1];
    // zmq_curve_keypair fails when libzmq lacks CURVE, hence the hint in the message.
    if (zmq_curve_keypair(szPublic, szSecret) != 0)
    {
        strMessage = std::string("cannot make a CURVE key pair: ") + zmq_strerror(zmq_errno()) +
                     " (is libzmq built with CURVE?)";
        return EKeyWriteResult::Failed;
    }
    const std::string strSecretFile = SecretKeyFileName(strKeyDir, strNode);
    const std::string strPublicFile = PublicKeyFileName(strKeyDir, strNode);
    if (!bReplace)
    {
        struct stat Info
        {
        };
        for (const std::string* pFile : {&strSecretFile, &strPublicFile})
            if (::lstat(pFile->c_str(), &Info) == 0)
            {
                strMessage = *pFile + " exists already; pass --force to replace the key pair";
                return EKeyWriteResult::Exists;
            }
    }
    const std::string strSecretText = std::string("# CURVE secret key of node ") + strNode +
                                      "; keep it readable by its owner only\n" + szSecret + "\n";
    const std::string strPublicText = PublicKeyFileText(strNode, szPublic);
    // The secret text is already copied into strSecretText, so the character buffer is cleared.
    std::memset(szSecret, 0, sizeof szSecret);
    bool bExists = false;
    // EEXIST here, when the secret file appeared between the lstat check and the open, is reported
    // as Exists.
    if (!WriteWholeFile(strSecretFile, strSecretText, 0600, bReplace, strMessage, bExists))
        return bExists ? EKeyWriteResult::Exists : EKeyWriteResult::Failed;
    // If the public file cannot be written, the secret file just written is unlinked, and
    // strMessage keeps the write error.
    if (!WriteWholeFile(strPublicFile, strPublicText, 0644, bReplace, strMessage, bExists))
    {
        ::unlink(strSecretFile.c_str());
        return EKeyWriteResult::Failed;
    }
    strMessage = "wrote " + strSecretFile + " and " + strPublicFile;
    return EKeyWriteResult::Written;
}
} // namespace quillmoor::netblock
