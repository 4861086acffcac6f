/*
 * Keeps a selection list and its registers' displayChart flags in step as registers are plotted or
 * taken off.
 */
#include "models/plot_selection.h"

#include <algorithm>

void setPlotted(std::vector<RegisterPtr>& selection, const RegisterPtr& reg, bool plotted,
                SeriesOnRemoval onRemoval) {
    if (!reg)
        return;
    if (plotted) {
        if (std::find(selection.begin(), selection.end(), reg) == selection.end())
            selection.push_back(reg);
        reg->displayChart = true;
        return;
    }
    std::erase(selection, reg);
    if (onRemoval == SeriesOnRemoval::Clear)
        reg->clearChart();
    reg->displayChart = false;
}

void forgetSelection(const RegisterPtr& reg, std::vector<RegisterPtr>* selected) {
    // Without the membership test, setPlotted() would clear displayChart even for a register
    // absent from this list, which another list may still plot.
    if (!selected || !reg || std::find(selected->begin(), selected->end(), reg) == selected->end())
        return;
    setPlotted(*selected, reg, false);
}
