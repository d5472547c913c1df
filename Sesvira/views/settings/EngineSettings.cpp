/*
 * Lays out the settings page for speech engines, speaker separation and summary models, and keeps
 * its remote rows and closing caption up to date. The constructor builds one row per local entry
 * and, where a list holds a remote entry, a RemoteRow whose select callback stores that entry's id
 * as the selection. The local engine rows refresh themselves; updateRemote handles what depends on
 * the remote server and runs on changes of the server's settings or of either selection, and once
 * at the end of the constructor.
 */
#include "Sesvira/views/settings/EngineSettings.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/EngineRow.h"
#include "Sesvira/views/settings/RemoteRow.h"
#include "Sesvira/views/settings/SummaryModelRow.h"
#include "SesviraKit/ai/SummaryManager.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

using namespace SettingsForm;
using SesviraKit::EngineInfo;
using SesviraKit::SummaryModelInfo;

namespace {

// A section whose header carries "Nach Updates suchen".
Section* sectionWithUpdates(const QString& title, QPushButton** updates, QWidget* parent) {
    // The caller gets the section as the result and the button through `updates`, so that it can
    // name and connect the button later. The stretch pushes the button to the right end of the
    // header.
    auto* section = new Section(title, QString(), parent);
    *updates = button(QStringLiteral("Nach Updates suchen"), section);
    QHBoxLayout* header = section->headerRow();
    header->addStretch(1);
    header->addWidget(*updates);
    return section;
}

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: palette(midlight);"));
    return line;
}

template <typename Entry> std::optional<Entry> firstRemote(const std::vector<Entry>& all) {
    // Returns a copy of the first match in list order, or nullopt when all entries are local.
    for (const Entry& entry : all) {
        if (entry.isRemote()) {
            return entry;
        }
    }
    return std::nullopt;
}

} // namespace

EngineSettings::EngineSettings(AppModel& model, SesviraKit::RemoteAI& remote, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , remote_(remote)
    , engineSection_(sectionWithUpdates(QStringLiteral("Transkriptions-Engines (Open Source, laufen lokal)"),
                                        &engineUpdates_, this))
    , summarySection_(sectionWithUpdates(QStringLiteral("Zusammenfassung (KI-Modelle, laufen lokal)"),
                                         &summaryUpdates_, this))
    , diarizer_(new DiarizerRow(model, this))
    , caption_(caption(QString(), this)) {
    engineUpdates_->setObjectName(QStringLiteral("EngineSettings.engineUpdates"));
    summaryUpdates_->setObjectName(QStringLiteral("EngineSettings.summaryUpdates"));
    caption_->setObjectName(QStringLiteral("EngineSettings.caption"));

    for (const EngineInfo& engine : EngineInfo::local()) {
        // The list is still empty at the first engine, so lines stand only between rows: three
        // engines get two.
        if (!engineRows_.isEmpty()) {
            engineSection_->addRow(separator(this));
        }
        auto* row = new EngineRow(model_, engine, this);
        engineRows_ << row;
        engineSection_->addRow(row);
    }
    // Without a remote entry no row is made, which is why updateRemote tests the pointer before
    // using it.
    if (const auto server = firstRemote(EngineInfo::all())) {
        engineRemote_ = new RemoteRow(model_, remote_, this);
        // The id is captured by value, because `server` is gone once this block ends while the
        // callback stays with the row.
        engineRemote_->select = [this, id = server->id] { model_.engines().setSelectedID(id); };
        engineSection_->addRow(engineRemote_);
    }

    auto* diarizerSection = new Section(QStringLiteral("Sprechertrennung"), QString(), this);
    diarizerSection->addRow(diarizer_);

    for (const SummaryModelInfo& info : SummaryModelInfo::local()) {
        if (!summaryRows_.isEmpty()) {
            summarySection_->addRow(separator(this));
        }
        auto* row = new SummaryModelRow(model_, info, this);
        summaryRows_ << row;
        summarySection_->addRow(row);
    }
    // Same pattern as for the engines, but the choice goes to the summary manager, so both
    // selections are independent.
    if (const auto server = firstRemote(SummaryModelInfo::all())) {
        summaryRemote_ = new RemoteRow(model_, remote_, this);
        summaryRemote_->select = [this, id = server->id] { model_.summaries().setSelectedID(id); };
        summarySection_->addRow(summaryRemote_);
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(18);
    column->addWidget(engineSection_);
    column->addWidget(diarizerSection);
    column->addWidget(summarySection_);
    column->addWidget(caption_);
    column->addStretch(1);

    // Update checks are neither kept nor cancelled here; their results show in the rows.
    connect(engineUpdates_, &QPushButton::clicked, this, [this] { model_.engines().checkForUpdates(); });
    connect(summaryUpdates_, &QPushButton::clicked, this, [this] { model_.summaries().checkUpdates(); });

    // Each of these can change whether a remote row is shown, whether it is usable or which model
    // it names, so all lead to the same full update.
    for (auto signal :
         {&SesviraKit::RemoteAI::enabledChanged, &SesviraKit::RemoteAI::readinessChanged,
          &SesviraKit::RemoteAI::transcriptionModelChanged, &SesviraKit::RemoteAI::chatModelChanged}) {
        connect(&remote_, signal, this, &EngineSettings::updateRemote);
    }
    connect(&model_.engines(), &SesviraKit::EngineManager::selectedIDChanged, this,
            &EngineSettings::updateRemote);
    connect(&model_.summaries(), &SesviraKit::SummaryManager::selectedIDChanged, this,
            &EngineSettings::updateRemote);
    // Sets the caption, which was created empty, and the first state of the remote rows.
    updateRemote();
}

QString EngineSettings::closingCaption(bool remoteEnabled) {
    return remoteEnabled
               ? QStringLiteral("Die Engines und Modelle werden von Hugging Face geladen und bleiben auf "
                                "diesem Computer. Nur wenn du „Externer Server“ wählst, gehen Audio oder "
                                "Text an den Server unter Externe KI.")
               : QStringLiteral("Die Engines und Modelle werden von Hugging Face geladen und bleiben auf "
                                "diesem Computer. Audio und Text verlassen den Rechner nicht.");
}

EngineRow* EngineSettings::engineRow(const QString& id) const {
    // Only local rows are in this list, so the id of the remote entry gives null just like an
    // unknown one.
    for (EngineRow* row : engineRows_) {
        if (row->engine().id == id) {
            return row;
        }
    }
    return nullptr;
}

SummaryModelRow* EngineSettings::summaryRow(const QString& id) const {
    // As in engineRow(), the remote entry has no row here and gives null.
    for (SummaryModelRow* row : summaryRows_) {
        if (row->model().id == id) {
            return row;
        }
    }
    return nullptr;
}

void EngineSettings::updateRemote() {
    const bool on = remote_.enabled();
    caption_->setText(closingCaption(on));
    if (engineRemote_) {
        // Read without a test: the row exists only because the constructor found a remote entry,
        // so this relies on the list still holding one.
        const auto server = firstRemote(EngineInfo::all());
        // Offered only while the server is not found unable to transcribe (still shown while selected).
        const bool selected = model_.engines().selectedID() == server->id;
        // With the server on, an ability of `no` hides the row unless it is selected; other values
        // leave it visible. With the server off it is hidden even when selected.
        engineRemote_->setVisible(
            on && (selected || remote_.transcriptionAbility() != SesviraKit::RemoteAI::Ability::no));
        // Set for a hidden row too, so that it is already right when it appears again.
        engineRemote_->setState(model_.engines().selectedID() == server->id, remote_.canTranscribe(),
                                remote_.transcriptionModel());
    }
    if (summaryRemote_) {
        const auto server = firstRemote(SummaryModelInfo::all());
        // No ability test as for the engines: the row shows whenever the server is on, and
        // canChat() only goes into its state.
        summaryRemote_->setVisible(on);
        summaryRemote_->setState(model_.summaries().selectedID() == server->id, remote_.canChat(),
                                 remote_.chatModel());
    }
}

} // namespace Sesvira
