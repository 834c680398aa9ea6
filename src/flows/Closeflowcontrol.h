#pragma once

#include "flows/Flowcontrol.h"

// The close flow: section "CloseFlow", loaded second.
using CCloseFlowControl = AFlowControl<EFlowSection::CloseFlow>;
