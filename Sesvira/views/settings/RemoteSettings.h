#pragma once

#include "SesviraKit/remote/RemoteAI.h"

#include <QStringList>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace Sesvira {

class AppModel;
namespace SettingsForm {
class Section;
}

// The tab "Externe KI": switches the OpenAI-compatible server on and off, edits its address, key
// and model names (written through the client at each change), and tests the connection.
class RemoteSettings : public QWidget {
    Q_OBJECT
public:
    // The result of a connection check: the server's model ids, or the error's text.
    struct Check {
        std::optional<QStringList> ids;
        QString error;
        // What the server was found to do (absent when the check could not talk to it).
        std::optional<SesviraKit::RemoteAI::ServerCheck> found;
    };

    RemoteSettings(AppModel& model, SesviraKit::RemoteAI& remote, QWidget* parent = nullptr);
    ~RemoteSettings() override;

    // The toggle's write: true asks first, false switches off.
    void setEnableBinding(bool on);
    void disableServer();
    void checkConnection();
    // Stops a running check; what it found so far is dropped.
    void cancelCheck();
    void openEngines();
    // Hands a typed key to the client (and so to the keyring), once per edit.
    void commitKey();

    // The configured model names (transcription, then chat) that `ids` does not list; names are
    // trimmed of spaces and tabs, empty ones skipped, case counts.
    static QStringList missingModels(const QStringList& ids, const QString& transcriptionModel,
                                     const QString& chatModel);

    bool checking() const { return checking_; }
    const std::optional<Check>& check() const { return check_; }

    QCheckBox* enableToggle() const { return toggle_; }
    QMessageBox* confirmAlert() const { return confirm_; }
    QLineEdit* addressField() const { return address_; }
    QLineEdit* keyField() const { return key_; }
    QLineEdit* transcriptionField() const { return transcription_; }
    QLineEdit* chatField() const { return chat_; }
    QPushButton* transcriptionMenu() const { return transcriptionMenu_; }
    QPushButton* chatMenu() const { return chatMenu_; }
    QLabel* keychainErrorLabel() const { return keychainError_; }
    // Shown while a key is stored but the keyring is locked, with the button that asks again.
    QWidget* keyLockedRow() const { return keyLocked_; }
    QPushButton* unlockButton() const { return unlock_; }
    QPushButton* checkButton() const { return checkButton_; }
    QPushButton* cancelCheckButton() const { return cancelCheck_; }
    QProgressBar* spinner() const { return spinner_; }
    QWidget* checkStatus() const { return status_; }
    QPushButton* openEnginesButton() const { return openEngines_; }
    SettingsForm::Section* serverSection() const { return server_; }
    SettingsForm::Section* checkSection() const { return checkSection_; }
    SettingsForm::Section* useSection() const { return use_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QPushButton* modelMenu();
    void updateEnabled();
    void updateFields();
    void updateCheck();
    void updateStatus();
    void fillMenu(QPushButton* menu, QLineEdit* field, void (SesviraKit::RemoteAI::*write)(const QString&));

    AppModel& model_;
    SesviraKit::RemoteAI& remote_;
    bool confirmEnable_ = false;
    bool checking_ = false;
    bool keyEdited_ = false;
    std::optional<Check> check_;

    QCheckBox* toggle_ = nullptr;
    QMessageBox* confirm_ = nullptr;
    SettingsForm::Section* server_ = nullptr;
    SettingsForm::Section* checkSection_ = nullptr;
    SettingsForm::Section* use_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* key_ = nullptr;
    QLabel* keychainError_ = nullptr;
    QWidget* keyLocked_ = nullptr;
    QPushButton* unlock_ = nullptr;
    QLineEdit* transcription_ = nullptr;
    QLineEdit* chat_ = nullptr;
    QPushButton* transcriptionMenu_ = nullptr;
    QPushButton* chatMenu_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QPushButton* cancelCheck_ = nullptr;
    SesviraKit::CancelToken checkToken_;
    QProgressBar* spinner_ = nullptr;
    QWidget* status_ = nullptr;
    QVBoxLayout* statusRows_ = nullptr;
    QPushButton* openEngines_ = nullptr;
};

} // namespace Sesvira
