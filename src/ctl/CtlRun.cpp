/*
 * Runs the subcommand chosen on the command line. It applies the instance launcher's settings to a
 * copy of the options and builds the session, which loads the configuration. It then dispatches to
 * the subcommand's runner, closes the node and turns a caught signal into the exit code.
 */
#include "ctl/CtlRun.h"

#include "ctl/CloseCommand.h"
#include "ctl/CtlExitCode.h"
#include "ctl/CtlSession.h"
#include "ctl/GroupLook.h"
#include "ctl/InstanceLauncher.h"
#include "ctl/RetryCommand.h"

namespace quillmoor::ctl
{
int RunCtl(const tagCtlOptions& Given, std::ostream& Out, std::ostream& Err,
           const volatile std::sig_atomic_t* pStop)
{
    // UseInstanceLauncher takes a writable copy; the caller's options stay as they were given.
    tagCtlOptions Options = Given;
    UseInstanceLauncher(Options, Err);
    CCtlSession Session(Options, pStop);
    int nExitCode = ExitCode::Ok;
    // A failed Prepare has already printed its reason and set the code, so it is returned
    // directly.
    if (!Session.Prepare(Err, nExitCode))
        return nExitCode;
    switch (Options.eCommand)
    {
    case ECtlCommand::Check:
        nExitCode = RunCheck(Session, Out, Err);
        break;
    case ECtlCommand::Status:
        nExitCode = RunStatus(Session, Out, Err);
        break;
    case ECtlCommand::Close:
    case ECtlCommand::Exit:
        nExitCode = RunCloseOrExit(Session, Out, Err);
        break;
    case ECtlCommand::Retry:
        nExitCode = RunRetry(Session, Out, Err);
        break;
    case ECtlCommand::None:
        // Only reachable with -h or -V, which are handled before RunCtl.
        return ExitCode::Usage;
    }
    Session.CloseNode();
    // A caught signal wins over the subcommand's own result. SIGINT (2) gives 130 and SIGTERM (15)
    // gives 143.
    if (pStop != nullptr && *pStop != 0)
        return ExitCode::SignalBase + *pStop;
    return nExitCode;
}
} // namespace quillmoor::ctl
