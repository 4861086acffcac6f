#pragma once

// The window's context lives with the widgets, so that pages, widgets and the scope reach it without
// depending on the window's own folder.
#include "widgets/app_context.h"
