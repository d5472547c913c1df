#include "Sesvira/model/UserSettings.h"

#include "Sesvira/model/Assign.h"
#include "SesviraKit/core/JsonCoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

namespace Sesvira {

UserSettings::UserSettings(QSettings& store, QObject* parent)
    : QObject(parent)
    , store_(store) {}

void UserSettings::writeBool(const char* key, bool value) {
    store_.setValue(QLatin1String(key), value);
}

void UserSettings::writeText(const char* key, const QString& value) {
    store_.setValue(QLatin1String(key), value);
}

void UserSettings::writeProjects() {
    QJsonArray array;
    for (const auto& project : projects_) {
        array.append(project.toJSON());
    }
    store_.setValue(QStringLiteral("projects"), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void UserSettings::setRecordTarget(const std::optional<QUuid>& value) {
    assignField(this, recordTarget_, value, &UserSettings::recordTargetChanged);
    if (recordTarget_) {
        writeText("recordTarget", SesviraKit::Json::uuidText(*recordTarget_));
    } else {
        store_.remove(QStringLiteral("recordTarget"));
    }
}

void UserSettings::setConfirmAutoStart(bool value) {
    assignField(this, confirmAutoStart_, value, &UserSettings::confirmAutoStartChanged);
    writeBool("confirmAutoStart", confirmAutoStart_);
}

void UserSettings::setConsentNotice(const QString& value) {
    assignField(this, consentNotice_, value, &UserSettings::consentNoticeChanged);
    writeText("consentNotice", consentNotice_);
}

void UserSettings::setNotesOnRecord(bool value) {
    assignField(this, notesOnRecord_, value, &UserSettings::notesOnRecordChanged);
    writeBool("notesOnRecord", notesOnRecord_);
}

void UserSettings::setLanguage(const QString& value) {
    assignField(this, language_, value, &UserSettings::languageChanged);
    writeText("language", language_);
}

void UserSettings::setSeparateSpeakers(bool value) {
    assignField(this, separateSpeakers_, value, &UserSettings::separateSpeakersChanged);
    writeBool("separateSpeakers", separateSpeakers_);
}

void UserSettings::setVocabulary(const QString& value) {
    assignField(this, vocabulary_, value, &UserSettings::vocabularyChanged);
    writeText("vocabulary", vocabulary_);
}

void UserSettings::setAutoTranscribe(bool value) {
    assignField(this, autoTranscribe_, value, &UserSettings::autoTranscribeChanged);
    writeBool("autoTranscribe", autoTranscribe_);
}

void UserSettings::setRecognizeVoices(bool value) {
    assignField(this, recognizeVoices_, value, &UserSettings::recognizeVoicesChanged);
    writeBool("recognizeVoices", recognizeVoices_);
}

void UserSettings::setAutoSummarize(bool value) {
    assignField(this, autoSummarize_, value, &UserSettings::autoSummarizeChanged);
    writeBool("autoSummarize", autoSummarize_);
}

} // namespace Sesvira
