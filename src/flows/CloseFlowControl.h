#pragma once

#include "flows/FlowControl.h"

// The close flow: section "CloseFlow", loaded second.
using CCloseFlowControl = AFlowControl<EFlowSection::CloseFlow>;
