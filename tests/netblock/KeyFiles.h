// Key files for the tests of key loading: a known pair, another public key,
// and files written with the mode a case needs.
#pragma once

#include <string>

#include <sys/types.h>

namespace netblocktest
{
// A known pair from the ZeroMQ RFC 26 test vectors, as the lines of key files.
inline const std::string kKnownPublicKeyText = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
inline const std::string kKnownSecretKeyText = "JTKVSB%%)wK0E.X)V>+}o?pNmC{O&4W4b!Ni{Lh6";
// Another valid public key, of nobody in particular.
inline const std::string kOtherPublicKeyText = "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID";

// The 32 bytes of a key line.
std::string KeyBytes(const std::string& strText);
// Writes strText to strFile and gives it nMode.
void WriteKeyFile(const std::string& strFile, const std::string& strText, mode_t nMode);
} // namespace netblocktest
