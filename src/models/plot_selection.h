#pragma once

#include "models/define.h"

#include <vector>

// Putting a register on a scope and taking it off. A page's selection list holds the registers its
// scope plots, in the order they were ticked; `displayChart` tells the link to append each reply of the
// register to its chart buffers.

// What becomes of a series when its register leaves the scope. The tuning page starts a fresh series
// when a row is ticked again; the custom lists keep the old points until the next sample.
enum class SeriesOnRemoval { Keep, Clear };

// Appends `reg` (once) and sets displayChart, or removes it and clears displayChart (and, with
// SeriesOnRemoval::Clear, empties its chart buffers).
void setPlotted(std::vector<RegisterPtr>& selection, const RegisterPtr& reg, bool plotted,
                SeriesOnRemoval onRemoval = SeriesOnRemoval::Keep);

// Takes `reg` out of a selection list and stops it being plotted: a row the user removed must not go on
// being sampled and drawn. Does nothing when `selected` is null or does not hold it.
void forgetSelection(const RegisterPtr& reg, std::vector<RegisterPtr>* selected);
