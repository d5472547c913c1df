/*
 * Gives callers read access to the widgets of one settings page, which keeps pointers to its rows,
 * buttons and sections and references to the model and the remote service it is built with. Rows
 * can be reached as whole lists or one at a time by id. The two remote rows start out null, so
 * callers have to check them first.
 */
#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;

namespace SesviraKit {
class RemoteAI;
}

namespace Sesvira {

class AppModel;
class DiarizerRow;
class EngineRow;
class RemoteRow;
class SummaryModelRow;
namespace SettingsForm {
class Section;
}

// The tab "Engines": speech engines, speaker separation and summary models, each installed,
// updated and removed through its manager; the server's rows while it is switched on.
class EngineSettings : public QWidget {
    Q_OBJECT
public:
    EngineSettings(AppModel& model, SesviraKit::RemoteAI& remote, QWidget* parent = nullptr);

    static QString closingCaption(bool remoteEnabled);

    QPushButton* engineUpdatesButton() const { return engineUpdates_; }
    QPushButton* summaryUpdatesButton() const { return summaryUpdates_; }
    // Hands out the page's own list by reference, so it is valid only while the page exists.
    const QList<EngineRow*>& engineRows() const { return engineRows_; }
    const QList<SummaryModelRow*>& summaryRows() const { return summaryRows_; }
    RemoteRow* engineRemoteRow() const { return engineRemote_; }
    RemoteRow* summaryRemoteRow() const { return summaryRemote_; }
    DiarizerRow* diarizerRow() const { return diarizer_; }
    SettingsForm::Section* engineSection() const { return engineSection_; }
    SettingsForm::Section* summarySection() const { return summarySection_; }
    QLabel* captionLabel() const { return caption_; }
    EngineRow* engineRow(const QString& id) const;
    SummaryModelRow* summaryRow(const QString& id) const;

private:
    void updateRemote();

    // Held by reference: both objects must outlive the page.
    AppModel& model_;
    SesviraKit::RemoteAI& remote_;
    SettingsForm::Section* engineSection_;
    SettingsForm::Section* summarySection_;
    QPushButton* engineUpdates_;
    QPushButton* summaryUpdates_;
    QList<EngineRow*> engineRows_;
    QList<SummaryModelRow*> summaryRows_;
    // Null until assigned; the widget pointers without an initialiser must be set by the
    // constructor.
    RemoteRow* engineRemote_ = nullptr;
    RemoteRow* summaryRemote_ = nullptr;
    DiarizerRow* diarizer_;
    QLabel* caption_;
};

} // namespace Sesvira
