#pragma once

#include "flows/FlowControl.h"

// The start flow: section "StartFlow", loaded first.
using CStartFlowControl = AFlowControl<EFlowSection::StartFlow>;
