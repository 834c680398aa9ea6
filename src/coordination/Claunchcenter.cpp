/*
 * Creates the launch center on first request and returns it thereafter.
 */
#include "coordination/Claunchcenter.h"

CLaunchCenter* g_pLaunchCenter = nullptr;

CLaunchCenter* GetLaunchCenter()
{
    if (g_pLaunchCenter == nullptr)
        g_pLaunchCenter = new CLaunchCenter;
    return g_pLaunchCenter;
}
