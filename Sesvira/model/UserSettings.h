#pragma once

#include "Sesvira/model/ModelTypes.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

class QSettings;

namespace Sesvira {

// The user's settings: one key of the settings store each, written on every assignment; an equal
// value announces nothing. The settings that reach further (the folder, the projects, automatic
// recording and the watched apps) are set through the model, which runs their consequences.
class UserSettings final : public QObject {
    Q_OBJECT

public:
    explicit UserSettings(QSettings& store, QObject* parent = nullptr);

    // The recordings folder (absolute path).
    const QString& folder() const { return folder_; }
    // Kept sorted by name by the project operations.
    const ProjectList& projects() const { return projects_; }
    // The project that new recordings go to; none = the recordings folder.
    const std::optional<QUuid>& recordTarget() const { return recordTarget_; }
    void setRecordTarget(const std::optional<QUuid>& value);
    // Detected meetings are recorded; with `confirmAutoStart`, after the consent panel.
    bool autoRecord() const { return autoRecord_; }
    bool confirmAutoStart() const { return confirmAutoStart_; }
    void setConfirmAutoStart(bool value);
    // The notice the consent panel offers for the meeting chat.
    const QString& consentNotice() const { return consentNotice_; }
    void setConsentNotice(const QString& value);
    // Key prefixes (MeetingApp::keyPrefix) of the meeting apps whose calls are recorded.
    const QSet<QString>& watchedApps() const { return watchedApps_; }
    // A browser counts only while it shows a web meeting.
    bool browserMeetOnly() const { return browserMeetOnly_; }
    // The notes panel opens with every recording.
    bool notesOnRecord() const { return notesOnRecord_; }
    void setNotesOnRecord(bool value);
    // Transcription language: "de", "en" or "auto" (taken as stored).
    const QString& language() const { return language_; }
    void setLanguage(const QString& value);
    bool separateSpeakers() const { return separateSpeakers_; }
    void setSeparateSpeakers(bool value);
    const QString& vocabulary() const { return vocabulary_; }
    void setVocabulary(const QString& value);
    bool autoTranscribe() const { return autoTranscribe_; }
    void setAutoTranscribe(bool value);
    bool recognizeVoices() const { return recognizeVoices_; }
    void setRecognizeVoices(bool value);
    bool autoSummarize() const { return autoSummarize_; }
    void setAutoSummarize(bool value);

signals:
    void folderChanged();
    void projectsChanged();
    void recordTargetChanged();
    void autoRecordChanged();
    void confirmAutoStartChanged();
    void consentNoticeChanged();
    void watchedAppsChanged();
    void browserMeetOnlyChanged();
    void notesOnRecordChanged();
    void languageChanged();
    void separateSpeakersChanged();
    void vocabularyChanged();
    void autoTranscribeChanged();
    void recognizeVoicesChanged();
    void autoSummarizeChanged();

private:
    // The model reads the settings at its start and assigns the ones with consequences.
    friend class AppModel;

    void writeBool(const char* key, bool value);
    void writeText(const char* key, const QString& value);
    void writeProjects();

    QSettings& store_;
    QString folder_;
    ProjectList projects_;
    std::optional<QUuid> recordTarget_;
    bool autoRecord_ = true;
    bool confirmAutoStart_ = true;
    QString consentNotice_;
    QSet<QString> watchedApps_;
    bool browserMeetOnly_ = true;
    bool notesOnRecord_ = true;
    QString language_;
    bool separateSpeakers_ = true;
    QString vocabulary_;
    bool autoTranscribe_ = true;
    bool recognizeVoices_ = false;
    bool autoSummarize_ = false;
};

} // namespace Sesvira
