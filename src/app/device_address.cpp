/*
 * Ties the text of the address field to a link's address in use and keeps the field's error icon
 * in step with it. Both building the field and each later edit derive the icon from whether the
 * text yields an address, so a bad text is already marked when the field appears.
 */
#include "app/device_address.h"

#include "models/address_in_use.h"
#include "models/device.h"
#include "widgets/parameter_widget.h"

// The static local makes one controller for the whole process, so each field built here shares the
// same icon state.
const std::shared_ptr<ParameterTextController>& addressController() {
    static const auto controller = std::make_shared<ParameterTextController>();
    return controller;
}

void onDeviceAddressChanged(const QString& text, SerialModel& link) {
    AddressInUse& address = AddressInUse::of(link);
    // Stored before the icon is worked out, because the icon depends on the address this text
    // yields: "300" yields none and sets Error.
    address.setText(text);
    addressController()->iconState =
        address.address() ? std::nullopt : std::optional<StateIconStates>(StateIconStates::Error);
}

ParameterTextWidget* createDeviceAddressField(SerialModel& link, QWidget* parent) {
    AddressInUse& address = AddressInUse::of(link);
    addressController()->iconState =
        address.address() ? std::nullopt : std::optional<StateIconStates>(StateIconStates::Error);
    // The field shows the text itself: "300" stays "300" (with its error mark), never another number.
    FieldSource source({}, {}, [&address] { return address.text(); });
    source.inError = [&address] { return !address.address(); };
    ParameterTextOptions options;
    options.label = QStringLiteral("地址");
    options.labelWidth = 40;
    options.dataType = DataType::String;
    options.controller = addressController();
    options.markError = true;
    options.markChanged = false;
    auto* field = new ParameterTextWidget(
        std::move(source), std::move(options),
        [&link](const QString& text) { onDeviceAddressChanged(text, link); }, parent);
    return field;
}
