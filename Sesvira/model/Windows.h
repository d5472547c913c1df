#pragma once

#include "Sesvira/model/ModelTypes.h"
#include "Sesvira/model/SettingsTab.h"

#include <QObject>
#include <QString>

#include <optional>

namespace Sesvira {

// The windows' state: the main window's sheet, what one window hands to another and the one
// user-facing error. An equal value announces nothing.
class Windows final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The one sheet of the main window.
    const std::optional<Sheet>& sheet() const { return sheet_; }
    void setSheet(const std::optional<Sheet>& value);
    SettingsTab settingsTab() const { return settingsTab_; }
    void setSettingsTab(SettingsTab value);
    // Text handed from the help window to the feedback sheet.
    const std::optional<QString>& feedbackDraft() const { return feedbackDraft_; }
    void setFeedbackDraft(const std::optional<QString>& value);
    // Question handed from the main window to the help window.
    const QString& askQuestion() const { return askQuestion_; }
    void setAskQuestion(const QString& value);
    // The one user-facing error text, shown in the recorder bar.
    const std::optional<QString>& lastError() const { return lastError_; }
    void setLastError(const std::optional<QString>& value);

signals:
    void sheetChanged();
    void settingsTabChanged();
    void feedbackDraftChanged();
    void askQuestionChanged();
    void lastErrorChanged();

private:
    friend class AppModel;

    std::optional<Sheet> sheet_;
    SettingsTab settingsTab_ = SettingsTab::general;
    std::optional<QString> feedbackDraft_;
    QString askQuestion_;
    std::optional<QString> lastError_;
};

} // namespace Sesvira
