// The instance name: several launchers may run on one machine when each has a
// name of its own. Without one, every name is the machine's one set that a
// single launcher has always used; with one, the single-instance, start-state
// and progress blocks and the hand-over socket carry it, so copies and tools
// of one instance never meet another's.
#pragma once

#include <cstddef>
#include <string>

namespace quillmoor::protocol
{
// Read by the launcher at start-up, and by the tools when no --instance is given.
inline constexpr const char* kInstanceVariable = "QUILLMOOR_INSTANCE";
inline constexpr std::size_t kInstanceNameMaxLength = 32;

// Empty when strName may name an instance; otherwise why not ("it is
// empty"), for a message that says where the name came from. Letters and digits (ASCII), '-' and
// '_', 1 to 32 of them: no '.', so the ".uid<N>" of a per-user block name can never be mistaken for
// a part of it.
std::string CheckInstanceName(const std::string& strName);

// The names one launcher uses, as the platform names blocks ("Global\...").
struct tagInstanceNames
{
    std::string strInstance;        // empty: no instance name
    std::string strInstanceBlock;   // the single-instance block
    std::string strStartStateBlock; // the start-state block
    std::string strProgressBlock;   // the live progress block
    std::string strHandOverStem;    // the hand-over socket is "<stem>.<pid>"
};

// strInstance empty: the machine's one set ("Global\_Quillmoor", ...,
// "Quillmoor"); otherwise each with "-<name>" appended. The name must have
// passed CheckInstanceName.
tagInstanceNames GetInstanceNames(const std::string& strInstance);

// Where the instance name comes from: a program's option, else the
// environment variable (null when unset). bOption says whether the option was
// given. False, with a message naming the option or the variable and the bad
// value, when the one that counts is no name; an empty variable counts as a
// bad value, not as none, so a variable set from an empty shell expression
// never makes a copy join the machine's default launcher unnoticed.
bool ResolveInstanceName(bool bOption, const std::string& strOption, const char* szVariable,
                         std::string& strInstance, std::string& strError);
} // namespace quillmoor::protocol
