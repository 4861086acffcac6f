/*
 * Asks for the name, address and float flag of one register and puts the result into the caller's
 * vector. The constructor copies the start values into m_name and m_address, and the fields write
 * what is typed back into them, while the tick lives in a controller shared with the checkbox.
 * confirm() reads these, checks the address and the row, builds a new record, changes the vector,
 * then runs the callbacks and closes. Cancelling, Escape and closing the window end in reject(),
 * which leaves the vector alone.
 */
#include "widgets/edit_parameter_dialog.h"

#include "models/value_parse.h"
#include "widgets/common_widget.h"
#include "widgets/content_dialog.h"
#include "widgets/parameter_widget.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

QString addressText(int address) {
    // Widened first, because the lowest int has no positive counterpart in 32 bits: -2147483648
    // becomes "-0x80000000".
    const qint64 value = address;
    return (value < 0 ? QStringLiteral("-0x") : QStringLiteral("0x")) +
           QString::number(value < 0 ? -value : value, 16);
}

QString modeWord(EditParaMode mode) {
    switch (mode) {
        case EditParaMode::Add:
            return QStringLiteral("增加");
        case EditParaMode::Insert:
            return QStringLiteral("插入");
        case EditParaMode::Edit:
            break;
    }
    return QStringLiteral("编辑");
}

EditParameterDialog::EditParameterDialog(RegisterType registerType, std::function<void()> onDone,
                                         std::vector<RegisterPtr>& registers, std::optional<int> index,
                                         EditParaMode mode, QWidget* parent)
    : QDialog(parent),
      m_registerType(registerType),
      m_onDone(std::move(onDone)),
      m_registers(registers),
      m_index(index),
      m_mode(mode) {
    const QString word = modeWord(mode);
    setWindowTitle(word + QStringLiteral(" 寄存器"));
    setModal(true);

    // Stays empty for adding, inserting or a row out of range; the fields then start blank and the
    // box unticked.
    RegisterPtr current;
    if (mode == EditParaMode::Edit && index && *index >= 0 && *index < static_cast<int>(registers.size())) {
        current = registers[*index];
    }
    if (current) {
        m_name = current->name;
        m_address = addressText(current->address);
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 20);
    outer->setSpacing(12);

    auto* heading = new QLabel(windowTitle(), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.4);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    outer->addWidget(heading);

    auto* content = new QWidget(this);
    content->setFixedHeight(200);
    auto* fields = new QVBoxLayout(content);
    fields->setContentsMargins(20, 20, 0, 0);
    fields->setSpacing(0);

    FieldSource nameSource;
    // The source keeps its own copy of the starting text and does not follow m_name, which the
    // callback below updates.
    nameSource.text = [name = m_name] { return name; };
    ParameterTextOptions textOptions;
    textOptions.dataType = DataType::String;
    textOptions.labelWidth = 120;
    textOptions.label = QStringLiteral("名称");
    m_nameField = new ParameterTextWidget(
        nameSource, textOptions, [this](const QString& text) { m_name = text; }, content);
    fields->addWidget(m_nameField);

    FieldSource addressSource;
    addressSource.text = [address = m_address] { return address; };
    // Edited as plain text like the name; confirm() decides whether it is an address.
    textOptions.label = QStringLiteral("地址");
    m_addressField = new ParameterTextWidget(
        addressSource, textOptions, [this](const QString& text) { m_address = text; }, content);
    fields->addWidget(m_addressField);

    m_floatController = std::make_shared<ParameterCheckboxController>();
    m_floatController->ticked = current && current->dataType == DataType::Float;
    ParameterCheckboxOptions boxOptions;
    boxOptions.label = QStringLiteral("Float");
    boxOptions.labelWidth = 120;
    m_floatField = new ParameterCheckboxWidget(m_floatController, boxOptions, content);
    fields->addWidget(m_floatField);
    fields->addStretch(1);
    outer->addWidget(content);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_confirmButton = new QPushButton(word, this);
    // With autoDefault off on both buttons and no default button, Enter in a field does not press
    // either of them.
    m_confirmButton->setAutoDefault(false);
    m_confirmButton->setMinimumWidth(96);
    connect(m_confirmButton, &QPushButton::clicked, this, [this] { confirm(); });
    buttons->addWidget(m_confirmButton);
    m_cancelButton = new QPushButton(QStringLiteral("取消"), this);
    m_cancelButton->setAutoDefault(false);
    m_cancelButton->setMinimumWidth(96);
    ContentDialog::makeAccent(m_cancelButton);
    connect(m_cancelButton, &QPushButton::clicked, this, &EditParameterDialog::cancel);
    buttons->addWidget(m_cancelButton);
    outer->addLayout(buttons);
    setMinimumWidth(360);
}

EditParameterDialog::~EditParameterDialog() = default;

bool EditParameterDialog::floatTicked() const {
    return m_floatController->ticked;
}

bool EditParameterDialog::confirm() {
    // The frame carries 16 bits of address: a larger number would send the requests to another register
    // than the one the dialog shows.
    const ParsedAddress address = parseRegisterAddress(m_address);
    const int size = static_cast<int>(m_registers.size());
    // The row is checked again here since the vector belongs to the caller and may have changed
    // while the dialog was open.
    const bool rowThere = m_mode == EditParaMode::Add || (m_index && *m_index >= 0 && *m_index < size);
    if (!address.address || !rowThere) {
        showInfoBar(this, QStringLiteral("Error"), QStringLiteral("ileagal input!"), InfoBarSeverity::Error);
        return false;
    }

    auto reg = makeRegister(m_name, m_registerType, *address.address,
                            floatTicked() ? DataType::Float : DataType::Int);
    RegisterPtr replaced;
    switch (m_mode) {
        case EditParaMode::Add:
            m_registers.push_back(reg);
            break;
        case EditParaMode::Insert:
            // The new row goes below the chosen one: with index 1 it lands at position 2, and
            // after the last row it is appended.
            m_registers.insert(m_registers.begin() + *m_index + 1, reg);
            break;
        case EditParaMode::Edit:
            // Keeps the old record alive for m_onReplaced; `replaced` stays empty in the other two
            // modes.
            replaced = std::exchange(m_registers[*m_index], reg);
            break;
    }
    // By now the vector holds its new content, so both callbacks see the finished change.
    m_resultText = modeWord(m_mode);
    if (replaced && m_onReplaced)
        m_onReplaced(replaced);
    if (m_onDone)
        m_onDone();
    // done() does not go through reject(), so the mode word stays the result.
    done(QDialog::Accepted);
    return true;
}

void EditParameterDialog::cancel() {
    reject();
}

void EditParameterDialog::reject() {
    m_resultText = QStringLiteral("取消");
    QDialog::reject();
}
