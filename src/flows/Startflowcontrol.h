#pragma once

#include "flows/Flowcontrol.h"

// The start flow: section "StartFlow", loaded first.
using CStartFlowControl = AFlowControl<EFlowSection::StartFlow>;
