/*
 * Keeps the typed device address and decides from it whether requests may go out. setText passes a
 * valid address to the link and otherwise leaves none in use, which refusal turns into a message;
 * linkRefusal then also requires an open port.
 */
#include "models/address_in_use.h"

#include "models/device.h"
#include "models/value_parse.h"

AddressInUse::AddressInUse(SerialModel& link)
    : QObject(&link), m_link(link), m_text(QString::number(link.deviceAddress())) {
    setObjectName(QStringLiteral("addressInUse"));
    // Runs the link's own address through the same check as typed text.
    setText(m_text);
}

AddressInUse& AddressInUse::of(SerialModel& link) {
    if (auto* state = link.findChild<AddressInUse*>(QString(), Qt::FindDirectChildrenOnly))
        return *state;
    return *new AddressInUse(link);
}

const AddressInUse* AddressInUse::find(const SerialModel& link) {
    return link.findChild<const AddressInUse*>(QString(), Qt::FindDirectChildrenOnly);
}

void AddressInUse::setText(const QString& text) {
    m_text = text;
    const ParsedValue entry = deviceAddressEntry(text);
    // Cleared first so an earlier address cannot survive bad text: after 5 and then 300, no
    // address is in use, though the link itself still holds 5.
    m_address.reset();
    if (entry.value) {
        m_address = int(*entry.value);
        m_link.setDeviceAddress(*m_address);
    }
}

std::optional<QString> AddressInUse::refusal() const {
    if (m_address)
        return std::nullopt;
    return QStringLiteral("设备地址无效：%1（%2–%3）")
        .arg(m_text.trimmed().isEmpty() ? QStringLiteral("空") : m_text.trimmed())
        .arg(kLowestDeviceAddress)
        .arg(kHighestDeviceAddress);
}

std::optional<QString> addressRefusal(const SerialModel& link) {
    const AddressInUse* state = AddressInUse::find(link);
    return state ? state->refusal() : std::nullopt;
}

std::optional<QString> linkRefusal(const SerialModel& link) {
    // The address comes first, so its message wins when the port is closed too.
    if (auto why = addressRefusal(link))
        return why;
    if (!link.isOpen())
        return QStringLiteral("串口未打开");
    return std::nullopt;
}
