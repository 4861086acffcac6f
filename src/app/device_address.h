#pragma once

#include <QString>

#include <memory>

class ParameterTextWidget;
class QWidget;
class SerialModel;
struct ParameterTextController;

// The address last accepted by the top bar's address field, shown by the field. It may lie outside
// 0..255: the field keeps what the user typed, but only a valid address reaches the link. It starts at the
// link's own starting address so that the field and the link agree when the window first shows.
extern qint64 addressValue;

// The controller that carries the address field's state icon; created on first use.
const std::shared_ptr<ParameterTextController>& addressController();

// Runs on every edit of the address field's text: text that is not a whole number marks the field as
// error and changes nothing; a whole number is kept in addressValue and, when it is a valid device address
// (0..255), every later request frame starts with it.
void onDeviceAddressChanged(const QString& text, SerialModel& link);

// The "地址" field of the top bar, wired to addressValue, addressController and the handler above.
ParameterTextWidget* createDeviceAddressField(SerialModel& link, QWidget* parent);
