#pragma once

#include "models/define.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ParameterTextWidget;
class ParameterCheckboxWidget;
struct ParameterTextController;
struct ParameterCheckboxController;
class QPushButton;

// "0x" and the address in lower-case hexadecimal without leading zeros (26 -> "0x1a", -5 -> "-0x5").
QString addressText(int address);

// The mode word shared by the dialog's title and its confirm button: "增加", "插入", "编辑".
QString modeWord(EditParaMode mode);

// The dialog that adds, inserts or replaces one register of an editable list. It opens with open() and
// never blocks: confirm with a register address (0..0xFFFF, decimal or "0x" hexadecimal) changes
// `registers`, runs `onDone` and closes; any other address shows the "Error" / "ileagal input!" bar and
// keeps the dialog open with its entries;
// "取消" closes it and changes nothing.
class EditParameterDialog : public QDialog {
    Q_OBJECT
  public:
    // `registers` must outlive the dialog. `index` is the row concerned (ignored for EditParaMode::Add).
    // For Edit the fields start with the row's name, address and float flag.
    EditParameterDialog(RegisterType registerType, std::function<void()> onDone,
                        std::vector<RegisterPtr>& registers, std::optional<int> index, EditParaMode mode,
                        QWidget* parent = nullptr);
    ~EditParameterDialog() override;

    EditParaMode mode() const { return m_mode; }
    // The mode word after a confirm, "取消" after a cancel, empty while open.
    const QString& resultText() const { return m_resultText; }

    // Called with the record a confirmed edit dropped from the list, before onDone runs, so the owner can
    // let go of it (its selection, its plot).
    void setOnReplaced(std::function<void(const RegisterPtr&)> onReplaced) {
        m_onReplaced = std::move(onReplaced);
    }

    ParameterTextWidget* nameField() const { return m_nameField; }
    ParameterTextWidget* addressField() const { return m_addressField; }
    ParameterCheckboxWidget* floatField() const { return m_floatField; }
    QPushButton* confirmButton() const { return m_confirmButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

    // The texts and tick as they stand (what a confirm would use).
    QString nameText() const { return m_name; }
    QString addressInput() const { return m_address; }
    bool floatTicked() const;

  public slots:
    // The confirm button's action. Returns false (and shows the error bar) when nothing was changed.
    bool confirm();
    // "取消" (and Escape): closes with the result "取消"; nothing changes and no callback runs.
    void cancel();
    void reject() override;

  private:
    RegisterType m_registerType;
    std::function<void()> m_onDone;
    std::function<void(const RegisterPtr&)> m_onReplaced;
    std::vector<RegisterPtr>& m_registers;
    std::optional<int> m_index;
    EditParaMode m_mode;
    QString m_resultText;

    QString m_name;
    QString m_address;
    std::shared_ptr<ParameterCheckboxController> m_floatController;
    ParameterTextWidget* m_nameField = nullptr;
    ParameterTextWidget* m_addressField = nullptr;
    ParameterCheckboxWidget* m_floatField = nullptr;
    QPushButton* m_confirmButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
};
