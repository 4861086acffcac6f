#include "app/device_address.h"

#include "models/device.h"
#include "models/log_notifier.h"
#include "widgets/parameter_widget.h"

qint64 addressValue = 1;

const std::shared_ptr<ParameterTextController>& addressController() {
    static const auto controller = std::make_shared<ParameterTextController>();
    return controller;
}

void onDeviceAddressChanged(const QString& text, SerialModel& link) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // toLongLong tolerates surrounding blanks; an address with blanks in it is still not an address.
    if (!ok || text.trimmed() != text) {
        addressController()->iconState = StateIconStates::Error;
        return;
    }
    addressValue = value;
    if (value >= 0 && value <= 255)
        link.setDeviceAddress(int(value));
}

ParameterTextWidget* createDeviceAddressField(SerialModel& link, QWidget* parent) {
    FieldSource source;
    source.value = [] { return std::optional<double>(double(addressValue)); };
    ParameterTextOptions options;
    options.label = QStringLiteral("地址");
    options.labelWidth = 40;
    options.dataType = DataType::Int;
    options.controller = addressController();
    options.markError = true;
    options.markChanged = false;
    auto* field = new ParameterTextWidget(
        std::move(source), std::move(options),
        [&link](const QString& text) { onDeviceAddressChanged(text, link); }, parent);
    return field;
}
