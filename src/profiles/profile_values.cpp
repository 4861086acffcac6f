/*
 * Turns a register's value into the text shown to the user: a dash when there is none, the full
 * rate for the baud register, the choice's label where the value selects one, and the plain number
 * otherwise. The order of these checks decides which applies.
 */
#include "profiles/profile_values.h"

#include "pages/kd71_basic_page.h"

#include <QHash>

#include <cmath>

namespace {

// The choices of the pages' combo boxes, by the catalogue's qualified name, in value order 0, 1, ...
QStringList choicesOf(const QString& name) {
    static const QHash<QString, QStringList> choices{
        {QStringLiteral("基础/阀全开/阀全关/闭环"),
         {QStringLiteral("阀全关"), QStringLiteral("阀全开"), QStringLiteral("闭环控制")}},
        {QStringLiteral("基础/记忆功能"), {QStringLiteral("关闭"), QStringLiteral("开启")}},
        {QStringLiteral("基础/质量/体积流量"), {QStringLiteral("质量流量"), QStringLiteral("体积流量")}},
        {QStringLiteral("毛细/分流模式"),
         {QStringLiteral("分流"), QStringLiteral("不分流"), QStringLiteral("分流比")}},
        {QStringLiteral("毛细/毛细控制量"), {QStringLiteral("压力控制"), QStringLiteral("流量控制")}},
        {QStringLiteral("吹扫/吹扫控制量"), {QStringLiteral("压力控制"), QStringLiteral("流量控制")}},
    };
    if (name == QStringLiteral("基础/气体种类"))
        return gasTypeTexts();
    return choices.value(name);
}

}  // namespace

QString profileValueText(const ProfileRegister& reg, const std::optional<double>& value) {
    if (!value)
        return QStringLiteral("-");
    if (reg.name == QStringLiteral("基础/波特率"))
        return QString::number(std::trunc(*value) * 100, 'f', 0);  // the device holds hundreds
    const QStringList choices = choicesOf(reg.name);
    const double whole = std::trunc(*value);
    // Only an exact index gets a label: with three choices, 2 gives the third, while 3, -1 or 1.5
    // fall through and appear as numbers, so an unexpected device value stays visible.
    if (!choices.isEmpty() && whole == *value && whole >= 0 && whole < choices.size())
        return choices[int(whole)];
    return valueText(reg.type, *value);
}
