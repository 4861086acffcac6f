#pragma once

class QWidget;

// Puts every control under `root` in the Tab chain in the order a reader meets them: each layout's items
// in their order (a row left to right, a column top to bottom), a scroll area's content where the area
// stands, and what lies outside any layout after its parent's laid-out parts. Fields built later (another
// branch's rows) would otherwise join the chain at its end, far from where they are shown.
void orderTabsAsRead(QWidget* root);
