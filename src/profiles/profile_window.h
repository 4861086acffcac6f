#pragma once

#include "profiles/profile.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class ContentDialog;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class SerialModel;

// "配置文件": snapshot the device's configuration, save and open profile files, compare one with the
// device, write the ticked rows (after a backup) with read-back, undo from the backup, and burn after a
// confirmation. A window of its own, non-modal; every step runs on the link without blocking and shows
// its progress with a "取消".
class ProfileWindow : public QWidget {
    Q_OBJECT
  public:
    explicit ProfileWindow(SerialModel& link, QWidget* parent = nullptr);

    // The file dialogs; tests replace them so that nothing modal opens.
    std::function<QString(QWidget*)> askSavePath;
    std::function<QString(QWidget*)> askOpenPath;
    // Where backups go; QStandardPaths::AppDataLocation/backups by default.
    QString backupFolder;

    QPushButton* readButton() const { return m_read; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* openButton() const { return m_open; }
    QPushButton* compareButton() const { return m_compare; }
    QPushButton* writeButton() const { return m_write; }
    QPushButton* undoButton() const { return m_undo; }
    QPushButton* burnButton() const { return m_burn; }
    QPushButton* cancelButton() const { return m_cancel; }
    QCheckBox* customCheck() const { return m_includeCustom; }
    QTableWidget* table() const { return m_table; }
    QLabel* statusLabel() const { return m_status; }
    QProgressBar* progressBar() const { return m_progress; }
    ContentDialog* burnConfirmation() const { return m_burnConfirmation; }
    const std::optional<QString>& lastBackup() const { return m_backupPath; }

  signals:
    // Values went to the device (a write or an undo, whatever its outcome): the pages show what it holds.
    void valuesWritten();

  private:
    Task<> readDevice();
    Task<> compareWithDevice();
    Task<> writeTicked();
    Task<> undo();
    Task<> burnNow();
    void saveSnapshot();
    void openProfile();
    void confirmBurn();

    SequenceControl startSequence(const QString& what);
    void endSequence(const QString& message);
    void setBusy(bool busy);
    void showSnapshot(const SequenceResult& read);
    void showDiff();
    void showWriteResult(const SequenceResult& result);
    std::vector<DiffRow> rowsAsTicked() const;

    SerialModel& m_link;
    QPushButton* m_read = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_open = nullptr;
    QPushButton* m_compare = nullptr;
    QPushButton* m_write = nullptr;
    QPushButton* m_undo = nullptr;
    QPushButton* m_burn = nullptr;
    QPushButton* m_cancel = nullptr;
    QCheckBox* m_includeCustom = nullptr;
    QTableWidget* m_table = nullptr;
    QLabel* m_file = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPointer<ContentDialog> m_burnConfirmation;

    std::optional<SequenceControl> m_running;
    std::optional<Profile> m_snapshot;
    std::optional<Profile> m_fileProfile;
    std::optional<Profile> m_deviceValues;
    std::vector<DiffRow> m_diff;
    std::optional<QString> m_backupPath;
};
