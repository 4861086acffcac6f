#pragma once

// The device address the window's requests go to, as the top bar's "地址" field shows it. The field's
// text is the truth: a valid address (kLowestDeviceAddress..kHighestDeviceAddress) becomes the link's
// address at once; any other text (300, 0 for broadcast, letters, nothing) leaves the window without a
// device to talk to, and every page action, real time, the step bench and the profile window refuse
// with one message until the field is mended. The link then never sends to an address the field does
// not show, and never to 0.
//
// The state hangs on the link it guards (a child object), so a link without a field (the command line's,
// a test's) has no such state and nothing is refused on its account.

#include <QObject>
#include <QString>

#include <optional>

class SerialModel;

class AddressInUse : public QObject {
    Q_OBJECT
  public:
    // The state of `link`, made on first use with the link's present address as its text.
    static AddressInUse& of(SerialModel& link);
    // The state of `link` if a field ever set one.
    static const AddressInUse* find(const SerialModel& link);

    // What the field shows now: a valid address goes to the link; anything else marks the state invalid.
    void setText(const QString& text);
    const QString& text() const { return m_text; }
    // The address in use; none while the text is not a valid address.
    std::optional<int> address() const { return m_address; }
    // "设备地址无效：300（1–247）" while the text is not a valid address.
    std::optional<QString> refusal() const;

  private:
    AddressInUse(SerialModel& link);

    SerialModel& m_link;
    QString m_text;
    std::optional<int> m_address;
};

// Why nothing may be sent to the device from the window now: the address field's refusal, else none.
std::optional<QString> addressRefusal(const SerialModel& link);
// The same, and "串口未打开" when the port is closed: a request queued then would only wait out the
// link's resends and read as a time-out.
std::optional<QString> linkRefusal(const SerialModel& link);
