#pragma once

#include <QString>

#include <memory>

class ParameterTextWidget;
class QWidget;
class SerialModel;
struct ParameterTextController;

// The controller that carries the address field's state icon; created on first use.
const std::shared_ptr<ParameterTextController>& addressController();

// Runs on every edit of the address field's text: the text becomes the window's address in use
// (AddressInUse). A whole number kLowestDeviceAddress..kHighestDeviceAddress goes to the link at once;
// anything else (300, 0, letters, nothing) marks the field as error and leaves the window refusing every
// request until the field is mended.
void onDeviceAddressChanged(const QString& text, SerialModel& link);

// The "地址" field of the top bar, showing the address in use's text, with the handler above.
ParameterTextWidget* createDeviceAddressField(SerialModel& link, QWidget* parent);
