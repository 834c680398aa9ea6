// The two boxes the launcher shows: a simple message and the exception box.
// Both also go to standard error. On a display nobody looks at (offscreen or
// minimal platform) a modal box would wait forever, so none is shown there.
#pragma once

#include <QString>

bool IsUnattendedDisplay();
void ShowSimpleMessage(const QString& strText);
void ShowExceptionBox(const QString& strText);
