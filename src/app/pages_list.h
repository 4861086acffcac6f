#pragma once

#include "models/config_page.h"

#include <vector>

// The navigation pane's entries in pane order: the tuning page, the basic configuration page and the
// custom page. This is the one place where a page joins the window.
std::vector<ConfigPage> configPages();
