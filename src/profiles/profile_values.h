#pragma once

// A profile's value as the pages show it: the choice's name where the register is a choice (波特率
// 9600 for the 96 the device holds; 阀全开/阀全关/闭环 "闭环控制" for 2), the number otherwise.

#include "profiles/profile.h"

#include <optional>

QString profileValueText(const ProfileRegister& reg, const std::optional<double>& value);
