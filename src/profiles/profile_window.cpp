/*
 * Runs the window in which a user reads a device's registers, saves them to a file, compares a
 * file with the device, writes the ticked differences and undoes that write. Link work runs in
 * coroutines with a common frame: startSequence locks the buttons and publishes the cancel handle,
 * the sequence is awaited, and endSequence shows the outcome and unlocks. State passes between
 * steps: reading fills the snapshot for saving, opening fills the file profile for comparing,
 * comparing fills the rows and device values for writing, and writing leaves the backup path for
 * undoing. While m_diff is filled, table row i stands for its entry i.
 */
#include "profiles/profile_window.h"

#include "models/address_in_use.h"
#include "models/custom_lists.h"
#include "models/device.h"
#include "models/register_batches.h"
#include "profiles/profile_values.h"
#include "widgets/content_dialog.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The values whose register cannot take them, one line each ("基础/标况温度：150 超出范围 -50..100");
// empty when every value fits.
QString valuesRefusal(const std::vector<ProfileValue>& values) {
    QStringList refusals;
    // The loop goes on past the first refusal, so the user sees each value that has to be changed
    // at once.
    for (const ProfileValue& v : values) {
        if (const QString why = writeRefusal(v.reg, v.value); !why.isEmpty())
            refusals << why;
    }
    return writeRefusal(refusals);
}

// Column indexes of the table. The order must match the header labels set in the constructor, and
// kColumnCount must stay last because it sizes the table.
enum Column { kName, kAddress, kDevice, kFile, kNote, kColumnCount };

QString valueOrDash(const ProfileRegister& reg, const std::optional<double>& value) {
    return profileValueText(reg, value);
}

// A table item without the editable flag, which a new QTableWidgetItem has by default: typing into
// a cell would change the display but no stored value.
QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

const QString kFilter = QStringLiteral("配置文件 (*.json)");

}  // namespace

ProfileWindow::ProfileWindow(SerialModel& link, QWidget* parent) : QWidget(parent, Qt::Window), m_link(link) {
    setWindowTitle(QStringLiteral("配置文件"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(760, 560);
    // The file dialogs sit behind replaceable callables. An empty path means the user cancelled,
    // and the callers then return without touching any state.
    askSavePath = [](QWidget* w) {
        return QFileDialog::getSaveFileName(w, QStringLiteral("保存配置文件"), QStringLiteral("profile.json"),
                                            kFilter);
    };
    askOpenPath = [](QWidget* w) {
        return QFileDialog::getOpenFileName(w, QStringLiteral("打开配置文件"), {}, kFilter);
    };
    backupFolder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/backups");

    auto* column = new QVBoxLayout(this);
    auto* actions = new QHBoxLayout;
    const auto button = [&](const QString& text) {
        auto* b = new QPushButton(text, this);
        actions->addWidget(b);
        return b;
    };
    m_read = button(QStringLiteral("读取设备"));
    m_includeCustom = new QCheckBox(QStringLiteral("包含自定义列表"), this);
    actions->addWidget(m_includeCustom);
    m_save = button(QStringLiteral("保存"));
    m_open = button(QStringLiteral("打开"));
    m_compare = button(QStringLiteral("比较"));
    m_write = button(QStringLiteral("写入"));
    m_undo = button(QStringLiteral("撤销"));
    m_burn = button(QStringLiteral("烧录"));
    actions->addStretch(1);
    column->addLayout(actions);

    m_file = new QLabel(QStringLiteral("未打开配置文件"), this);
    column->addWidget(m_file);

    m_table = new QTableWidget(0, kColumnCount, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("地址"),
                                        QStringLiteral("设备值"), QStringLiteral("文件值"),
                                        QStringLiteral("说明")});
    m_table->setAccessibleName(QStringLiteral("寄存器"));
    m_table->horizontalHeader()->setStretchLastSection(true);
    // The qualified names ("基础/阀全开/阀全关/闭环") are read whole: the name column takes their width.
    m_table->horizontalHeader()->setSectionResizeMode(kName, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(kAddress, QHeaderView::ResizeToContents);
    m_table->verticalHeader()->hide();
    column->addWidget(m_table, 1);

    auto* progressRow = new QHBoxLayout;
    m_progress = new QProgressBar(this);
    m_progress->setAccessibleName(QStringLiteral("进度"));
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    progressRow->addWidget(m_progress, 1);
    progressRow->addWidget(m_cancel);
    column->addLayout(progressRow);
    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_status);

    connect(m_read, &QPushButton::clicked, this, [this] { detach(readDevice()); });
    connect(m_save, &QPushButton::clicked, this, &ProfileWindow::saveSnapshot);
    connect(m_open, &QPushButton::clicked, this, &ProfileWindow::openProfile);
    connect(m_compare, &QPushButton::clicked, this, [this] { detach(compareWithDevice()); });
    connect(m_write, &QPushButton::clicked, this, [this] { detach(writeTicked()); });
    connect(m_undo, &QPushButton::clicked, this, [this] { detach(undo()); });
    connect(m_burn, &QPushButton::clicked, this, &ProfileWindow::confirmBurn);
    // Cancelling just sets the shared flag. The buttons stay locked until the running sequence
    // notices it and its coroutine reaches endSequence.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_running)
            m_running->cancel();
    });
    setBusy(false);
}

// Derives each button's state from the data its action needs. Code that changes m_snapshot,
// m_fileProfile, m_diff or m_backupPath must be followed by a call to this, directly or through
// endSequence, or the buttons show the old state.
void ProfileWindow::setBusy(bool busy) {
    m_read->setEnabled(!busy);
    m_includeCustom->setEnabled(!busy);
    m_save->setEnabled(!busy && m_snapshot.has_value());
    m_open->setEnabled(!busy);
    m_compare->setEnabled(!busy && m_fileProfile.has_value());
    m_write->setEnabled(!busy && !m_diff.empty());
    m_undo->setEnabled(!busy && m_backupPath.has_value());
    m_burn->setEnabled(!busy);
    m_cancel->setEnabled(busy);
}

// Puts the window in its busy state and returns the control to hand to the sequence. Each path
// after this call has to reach endSequence, otherwise the buttons stay locked.
SequenceControl ProfileWindow::startSequence(const QString& what) {
    SequenceControl control;
    // The window is deleted when closed, while a copy of this callback may still be held by a
    // sequence. The guarded pointer turns null with the bar, so a late progress report is dropped.
    QPointer<QProgressBar> bar(m_progress);
    control.progress = [bar](int done, int total) {
        if (bar) {
            // The maximum goes first because QProgressBar ignores a value outside its range: with
            // the default maximum of 100, report 120 of 150 would be lost if the value were set
            // before it.
            bar->setMaximum(total);
            bar->setValue(done);
        }
    };
    // The copy shares the BatchControl pointer with the returned control, so a cancel through
    // m_running reaches the sequence that was given the other copy.
    m_running = control;
    m_progress->setValue(0);
    m_status->setText(QStringLiteral("%1…").arg(what));
    setBusy(true);
    return control;
}

// Clears the cancel handle before unlocking, so a later click on cancel finds no sequence. The
// unlock also picks up whatever the sequence stored, such as a new snapshot or new rows.
void ProfileWindow::endSequence(const QString& message) {
    m_running.reset();
    m_status->setText(message);
    setBusy(false);
}

// Each sequence is started in a statement of its own and then awaited: g++ 12 destroys the temporaries
// made inside a co_await expression twice (the control's shared flag would be released twice).
Task<> ProfileWindow::readDevice() {
    co_await bindTo(this);
    // A copy of the shared catalogue, so appending the custom registers leaves the catalogue
    // itself unchanged.
    std::vector<ProfileRegister> regs = profileCatalogue();
    if (m_includeCustom->isChecked()) {
        for (ProfileRegister& reg : customProfileRegisters(customPageData().settingWidgets))
            regs.push_back(std::move(reg));
    }
    SequenceControl control = startSequence(QStringLiteral("读取"));
    auto reading = readRegisters(m_link, regs, control);
    const SequenceResult read = co_await reading;
    // Nothing was sent, so the earlier snapshot, the rows and the table stay as they were.
    if (!read.refusal.isEmpty()) {
        endSequence(read.refusal);
        co_return;
    }
    // A partly failed or cancelled read still becomes the snapshot; registers without an answer
    // are listed in its missing names instead of its values.
    m_snapshot = profileOf(read, m_link);
    showSnapshot(read);
    endSequence(read.summary(QStringLiteral("读取")));
}

void ProfileWindow::showSnapshot(const SequenceResult& read) {
    // The table is about to show registers instead of comparison rows. Old entries left in m_diff
    // would be paired with the wrong table rows by rowsAsTicked, and these items have no check
    // boxes; emptying it also disables the write button at the next setBusy.
    m_diff.clear();
    m_table->setRowCount(int(read.registers.size()));
    for (int i = 0; i < int(read.registers.size()); ++i) {
        const RegisterResult& r = read.registers[std::size_t(i)];
        m_table->setItem(i, kName, cell(r.reg.name));
        m_table->setItem(i, kAddress, cell(QString::number(r.reg.address)));
        m_table->setItem(i, kDevice, cell(valueOrDash(r.reg, r.value)));
        m_table->setItem(i, kFile, cell({}));
        m_table->setItem(i, kNote, cell(r.fate == RegisterFate::Done ? QString() : fateText(r.fate)));
    }
}

void ProfileWindow::saveSnapshot() {
    if (!m_snapshot)
        return;
    const QString path = askSavePath(this);
    if (path.isEmpty())
        return;
    QString error;
    // On failure the snapshot is kept, so the user can try again with another path without reading
    // the device a second time.
    if (!saveProfile(*m_snapshot, path, &error)) {
        m_status->setText(error);
        return;
    }
    m_status->setText(m_snapshot->missing.isEmpty()
                          ? QStringLiteral("已保存：%1").arg(QDir::toNativeSeparators(path))
                          : QStringLiteral("已保存：%1（%2 个未读到，已在文件中列出）")
                                .arg(QDir::toNativeSeparators(path))
                                .arg(m_snapshot->missing.size()));
}

void ProfileWindow::openProfile() {
    const QString path = askOpenPath(this);
    if (path.isEmpty())
        return;
    const ProfileParse parsed = loadProfile(path);
    // A file that cannot be used leaves the previously opened profile and its comparison in force.
    if (!parsed.profile) {
        m_status->setText(QStringLiteral("配置文件无法使用：%1").arg(parsed.error));
        return;
    }
    m_fileProfile = parsed.profile;
    // The rows were computed against the previous file. Dropping them keeps writing disabled until
    // the new file has been compared.
    m_diff.clear();
    m_file->setText(QStringLiteral("配置文件：%1（%2 项）")
                        .arg(QDir::toNativeSeparators(path))
                        .arg(parsed.profile->values.size()));
    m_status->setText(QStringLiteral("已打开，按“比较”读取设备并比较"));
    // No sequence is ending here; the call refreshes the buttons, enabling compare and disabling
    // write.
    setBusy(false);
}

Task<> ProfileWindow::compareWithDevice() {
    if (!m_fileProfile)
        co_return;
    co_await bindTo(this);
    std::vector<ProfileRegister> regs;
    // Only the registers named in the file are read, not the whole catalogue, so the time on the
    // link follows the size of the file.
    for (const ProfileValue& v : m_fileProfile->values) regs.push_back(v.reg);
    SequenceControl control = startSequence(QStringLiteral("读取并比较"));
    auto reading = readRegisters(m_link, regs, control);
    const SequenceResult read = co_await reading;
    if (!read.refusal.isEmpty()) {
        endSequence(read.refusal);
        co_return;
    }
    // Kept beside the rows because writeTicked takes its backup from these values. Both are set
    // together, so a filled m_diff implies that m_deviceValues is present.
    m_deviceValues = profileOf(read, m_link);
    m_diff = diffProfile(*m_fileProfile, *m_deviceValues);
    showDiff();
    QString message = QStringLiteral("%1 项不同").arg(differingCount(m_diff));
    // The count alone could mislead when some registers were not read, so the read summary is
    // added in that case.
    if (!read.allDone())
        message += QStringLiteral("；") + read.summary(QStringLiteral("读取"));
    endSequence(message);
}

void ProfileWindow::showDiff() {
    m_table->setRowCount(int(m_diff.size()));
    for (int i = 0; i < int(m_diff.size()); ++i) {
        const DiffRow& row = m_diff[std::size_t(i)];
        auto* name = new QTableWidgetItem(row.reg.name);
        // Name cells carry the tick. They are checkable but not editable, since showWriteResult
        // finds rows by this text.
        name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        name->setCheckState(row.ticked ? Qt::Checked : Qt::Unchecked);
        m_table->setItem(i, kName, name);
        m_table->setItem(i, kAddress, cell(QString::number(row.reg.address)));
        m_table->setItem(i, kDevice, cell(valueOrDash(row.reg, row.device)));
        m_table->setItem(i, kFile, cell(valueOrDash(row.reg, row.file)));
        // A differing row shows its own note, or "不同" when it has none. An equal row shows nothing
        // here, even if it carries a note.
        m_table->setItem(
            i, kNote,
            cell(row.differs ? (row.note.isEmpty() ? QStringLiteral("不同") : row.note) : QString()));
    }
}

// The user's ticks live in the table alone, so they are laid over a copy of m_diff by index. This
// relies on the table keeping the order showDiff gave it; sorting the table would attach ticks to
// the wrong registers.
std::vector<DiffRow> ProfileWindow::rowsAsTicked() const {
    std::vector<DiffRow> rows = m_diff;
    for (int i = 0; i < int(rows.size()) && i < m_table->rowCount(); ++i)
        rows[std::size_t(i)].ticked = m_table->item(i, kName)->checkState() == Qt::Checked;
    return rows;
}

Task<> ProfileWindow::writeTicked() {
    co_await bindTo(this);
    const std::vector<DiffRow> rows = rowsAsTicked();
    const std::vector<ProfileValue> values = tickedValues(rows);
    // This also covers an empty m_diff, so the code below, which dereferences m_deviceValues, runs
    // only after a comparison.
    if (values.empty()) {
        m_status->setText(QStringLiteral("没有勾选要写入的项"));
        co_return;
    }
    // The same rule as the pages' "写入": a value its register cannot take refuses the whole write,
    // before the backup and before anything is sent.
    if (const QString refusal = valuesRefusal(values); !refusal.isEmpty()) {
        m_status->setText(refusal);
        co_return;
    }
    // Asked here as well as by the write itself: no backup for a write that cannot be sent.
    if (const auto why = linkRefusal(m_link)) {
        m_status->setText(*why);
        co_return;
    }
    // The device's values of exactly these rows, so that "撤销" puts back what was there.
    QDir().mkpath(backupFolder);
    // The time down to milliseconds keeps successive backups apart: a write at 14:05:09.042 gets a
    // name ending in "140509-042.json".
    const QString backup =
        QDir(backupFolder)
            .filePath(QStringLiteral("backup-%1.json")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))));
    QString error;
    // The backup must be on disk before the first register is written; if saving fails, nothing is
    // sent.
    if (!saveProfile(backupOf(rows, *m_deviceValues), backup, &error)) {
        m_status->setText(QStringLiteral("备份失败，未写入：%1").arg(error));
        co_return;
    }
    // Set before sending, so a write that is cancelled or fails halfway can still be undone. It
    // replaces the previous path, so undo reaches back one write.
    m_backupPath = backup;
    SequenceControl control = startSequence(QStringLiteral("写入"));
    auto writing = writeValues(m_link, values, control);
    const SequenceResult result = co_await writing;
    showWriteResult(result);
    endSequence(result.summary(QStringLiteral("写入")) +
                QStringLiteral("。备份：%1").arg(QDir::toNativeSeparators(backup)));
}

// Updates the rows the result speaks of, for a write and an undo alike. Rows are matched by
// qualified name because positions differ: with rows 0 and 3 ticked, result 1 belongs to row 3. A
// name the table does not show is passed over.
void ProfileWindow::showWriteResult(const SequenceResult& result) {
    if (!result.refusal.isEmpty())
        return;  // nothing was sent: the rows keep what they showed
    // Emitted once for a sequence that was not refused, even if some of its registers failed.
    emit valuesWritten();
    for (const RegisterResult& r : result.registers) {
        for (int i = 0; i < m_table->rowCount(); ++i) {
            if (m_table->item(i, kName)->text() != r.reg.name)
                continue;
            // Changes the text of the existing items, so the ticks in the name column survive. The
            // value shown is what was read back, not what was sent.
            m_table->item(i, kDevice)->setText(valueOrDash(r.reg, r.value));
            m_table->item(i, kNote)->setText(fateText(r.fate));
        }
    }
}

Task<> ProfileWindow::undo() {
    if (!m_backupPath)
        co_return;
    co_await bindTo(this);
    // The values come from the file on disk. The path is kept afterwards, so an undo that was cut
    // short can be run again.
    const ProfileParse backup = loadProfile(*m_backupPath);
    if (!backup.profile) {
        m_status->setText(QStringLiteral("备份无法使用：%1").arg(backup.error));
        co_return;
    }
    // A backup records what the device held, which may lie outside a register's range. One such
    // value refuses the whole undo before anything is sent.
    if (const QString refusal = valuesRefusal(backup.profile->values); !refusal.isEmpty()) {
        m_status->setText(refusal);
        co_return;
    }
    SequenceControl control = startSequence(QStringLiteral("撤销"));
    auto writing = writeValues(m_link, backup.profile->values, control);
    const SequenceResult result = co_await writing;
    showWriteResult(result);
    endSequence(result.summary(QStringLiteral("撤销：写回")));
}

void ProfileWindow::confirmBurn() {
    auto* dialog = new ContentDialog(this, QStringLiteral("烧录"),
                                     QStringLiteral("设备将保存当前配置，断电后保持。是否烧录？"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->addButton(QStringLiteral("取消"), false);
    // Burning starts from this button's callback; the cancel button has none, so dismissing the
    // dialog sends nothing.
    dialog->addButton(QStringLiteral("烧录"), true, [this] { detach(burnNow()); });
    m_burnConfirmation = dialog;
    dialog->open();
}

Task<> ProfileWindow::burnNow() {
    co_await bindTo(this);
    // Called for its busy state and status text: the other actions stay locked while the device
    // stores its configuration.
    startSequence(QStringLiteral("烧录"));
    // Judged by the device's error code afterwards: an answered command alone does not say it stored.
    auto burning = burnAndCheck(m_link);
    const BurnResult result = co_await burning;
    endSequence(result.ok() ? QStringLiteral("烧录完成") : result.failure());
}
