#include "protocol/ProgressBlock.h"

const char* GetStallAdvice(uint32_t nFlow)
{
    // The launcher never walks back and never walks a flow twice: what runs is
    // closed from outside, and a new launcher takes it from there.
    if (nFlow == PROGRESS_FLOW_CLOSE)
        return "close what still runs with quillmoor-ctl close --all, then end this launcher";
    return "close what runs with quillmoor-ctl close --all, then end this launcher and start "
           "a new one";
}
