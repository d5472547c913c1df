#pragma once

#include <QHash>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace Sesvira {

class AppModel;
class ElidedLabel;
struct MeetingApp;

// The tab "Allgemein": recordings folder, list layout, automatic recording, notes window, update
// checks, the consent notice, the watched meeting apps and what uses a microphone right now.
class GeneralSettings : public QWidget {
    Q_OBJECT
public:
    // Whether browser window titles can be read (an X display answers).
    using TrustCheck = std::function<bool()>;
    // The folder chooser: the chosen folder, or none when cancelled.
    using FolderChooser = std::function<std::optional<QString>(const QString& start)>;

    explicit GeneralSettings(AppModel& model, QWidget* parent = nullptr);
    GeneralSettings(AppModel& model, TrustCheck trustCheck, FolderChooser chooser, QWidget* parent = nullptr);

    // The folder the chooser starts in: the recordings folder once chosen, else Documents.
    QString chooserStart() const;
    void changeFolder();
    // Checks again and polls once a second, at most 120 times, until the titles can be read.
    void requestAccessibilityTrust();
    bool axTrusted() const { return axTrusted_; }

    // Reads and writes whether the app's calls are recorded.
    bool isWatched(const MeetingApp& app) const;
    void setWatched(const MeetingApp& app, bool on);

    ElidedLabel* folderLabel() const { return folder_; }
    QPushButton* changeFolderButton() const { return changeFolder_; }
    QComboBox* layoutPicker() const { return layout_; }
    QCheckBox* autoRecordToggle() const { return autoRecord_; }
    QCheckBox* confirmAutoStartToggle() const { return confirm_; }
    QCheckBox* notesOnRecordToggle() const { return notes_; }
    QCheckBox* updatesToggle() const { return updates_; }
    QPlainTextEdit* noticeEditor() const { return notice_; }
    QCheckBox* appToggle(const QString& keyPrefix) const { return apps_.value(keyPrefix); }
    QCheckBox* meetOnlyToggle() const { return meetOnly_; }
    QWidget* accessRow() const { return access_; }
    QPushButton* accessButton() const { return accessButton_; }
    QLabel* meetOnlyExplanation() const { return explanation_; }
    QWidget* microphoneUsers() const { return microphones_; }
    QTimer* trustPoll() const { return poll_; }

private:
    void buildFirstSection(QVBoxLayout& column);
    void buildNoticeSection(QVBoxLayout& column);
    void buildAppSections(QVBoxLayout& column);
    void buildMicrophoneSection(QVBoxLayout& column);
    void connectControls();
    void connectModel();
    void update();
    void updateMicrophones();

    AppModel& model_;
    TrustCheck trustCheck_;
    FolderChooser chooser_;
    bool axTrusted_ = false;
    int pollsLeft_ = 0;

    ElidedLabel* folder_;
    QPushButton* changeFolder_;
    QComboBox* layout_;
    QCheckBox* autoRecord_;
    QCheckBox* confirm_;
    QCheckBox* notes_;
    QCheckBox* updates_;
    QPlainTextEdit* notice_;
    QHash<QString, QCheckBox*> apps_;
    QCheckBox* meetOnly_;
    QWidget* access_;
    QPushButton* accessButton_;
    QLabel* explanation_ = nullptr;
    QWidget* microphones_;
    QVBoxLayout* microphoneRows_;
    QTimer* poll_;
};

} // namespace Sesvira
