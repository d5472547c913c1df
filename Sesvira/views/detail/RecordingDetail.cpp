/*
 * Shows one recording and keeps its widgets in step with the player, the engines, the remote
 * server and the transcription jobs. Signals from those objects run the update methods, which read
 * the current state afresh rather than trusting a signal's arguments. The transcript, notes and
 * summary are copies of what was last read from the recording; load() refreshes them on each show,
 * and the reload methods do so after jobs or version changes. User actions go out to the model,
 * and their results mostly return through the same signals. The constructor builds the widgets
 * before it connects anything, since the slots touch nearly all of them.
 */
#include "Sesvira/views/detail/RecordingDetail.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/DetailColumn.h"
#include "Sesvira/views/common/DetailStyle.h"
#include "Sesvira/views/detail/AdaptiveRows.h"
#include "Sesvira/views/detail/EmptyState.h"
#include "Sesvira/views/detail/ExportMenu.h"
#include "Sesvira/views/detail/SummaryView.h"
#include "Sesvira/views/detail/TranscribeProgress.h"
#include "Sesvira/views/detail/TranscriptView.h"
#include "Sesvira/views/detail/WaveformView.h"
#include "SesviraKit/audio/Player.h"
#include "SesviraKit/core/Format.h"
#include "SesviraKit/remote/RemoteAI.h"
#include "SesviraKit/transcription/EngineInfo.h"
#include "SesviraKit/transcription/EngineManager.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace Sesvira {

using SesviraKit::EngineInfo;
using SesviraKit::Player;

namespace {

// The strong focus policy lets a button take the keyboard focus by click as well as by Tab, which
// the chain in setTabOrders() relies on. The parent's style supplies the icon, and the parent owns
// the button.
QToolButton* toolButton(QWidget* parent, QStyle::StandardPixmap icon, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setIcon(parent->style()->standardIcon(icon));
    button->setToolTip(tip);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

// Members are initialised in the order the class declares them, and several depend on earlier
// ones: recording_ is read for the title and handed to child views, and engineNotice_ and note_
// must exist before the widgets that take them as parents. Moving a declaration can therefore
// break this list. The transcript, notes and summary stay empty here; load() fills them when the
// pane is first shown.
RecordingDetail::RecordingDetail(AppModel& model, SesviraKit::Recording recording, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , recording_(std::move(recording))
    , title_(DetailStyle::plainLabel(recording_.name(), this))
    , waveform_(new WaveformView(this))
    , controls_(new AdaptiveRows(this))
    , back_(toolButton(this, QStyle::SP_MediaSeekBackward, tr("10 Sekunden zurück")))
    , play_(toolButton(this, QStyle::SP_MediaPlay, tr("Abspielen")))
    , forward_(toolButton(this, QStyle::SP_MediaSeekForward, tr("10 Sekunden vor")))
    , time_(DetailStyle::plainLabel(QString(), this))
    , engine_(new QComboBox(this))
    , languagePicker_(new QComboBox(this))
    , progress_(new TranscribeProgress(model, recording_, this))
    , cancel_(new QPushButton(tr("Abbrechen"), this))
    , transcribe_(new QPushButton(tr("Transkribieren"), this))
    , export_(new ExportMenu(model, recording_, this))
    , exportNotice_(DetailStyle::plainLabel(QString(), this))
    , engineNotice_(new QWidget(this))
    , engineProgress_(new QProgressBar(engineNotice_))
    , engineNoticeText_(new WrappingLabel(engineNotice_))
    , engineNoticeButton_(linkButton(QString(), engineNotice_))
    , error_(DetailStyle::plainLabel(QString(), this))
    , silent_(DetailStyle::plainLabel(
          tr("Hinweis: Der Systemton dieser Aufnahme ist stumm. Wird gerade etwas über einen anderen "
             "Ausgang abgespielt?"),
          this))
    , note_(new QWidget(this))
    , noteText_(new WrappingLabel(note_))
    , noteEngines_(linkButton(tr("Sprechermodelle installieren …"), note_))
    , noteSeparation_(linkButton(tr("Sprechertrennung ausschalten …"), note_))
    , tabs_(new QTabBar(this))
    , transcriptView_(new TranscriptView(model, recording_, this))
    , summaryView_(new SummaryView(model, recording_, this))
    , empty_(new EmptyState(QStringLiteral("text.alignleft"), tr("Noch kein Transkript"),
                            tr("Engine wählen und auf Transkribieren klicken."), this))
    , notesHint_(DetailStyle::plainLabel(
          tr("Noch kein Transkript. Die Notizen erscheinen nach dem Transkribieren zwischen dem Text."),
          this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);

    title_->setFont(DetailStyle::title2Font(font()));
    title_->setWordWrap(true);
    layout->addWidget(title_);
    layout->addWidget(waveform_);

    buildControls(*layout);
    buildNotices(*layout);
    buildContent(*layout);
    setTabOrders();
    connectControls();
    connectModel();

    // Seeded before later signals arrive: if the pane is made while this recording is already
    // being transcribed, reloadTranscript() must see the end of that job as a change from running
    // to not running, or the new transcript would not be picked up there.
    transcribing_ = model_.transcriptionJobs().isRunning(recording_.audio());
    updatePlayer();
    updateWaveform();
    updateEngines();
    updateJob();
    updateNotices();
    updateContent();
}

// Player controls, transcription options, transcription controls.
void RecordingDetail::buildControls(QVBoxLayout& layout) {
    // The width is fixed once, at 20 pixels or more, so swapping the play and pause icons in
    // updatePlayer() cannot shift the buttons beside it.
    play_->setFixedWidth(std::max(20, play_->sizeHint().width()));
    time_->setFont(DetailStyle::monospacedDigits(font()));
    QWidget* player = DetailStyle::row(this, {back_, play_, forward_, time_}, 6);
    // Pickers may shrink below their longest entry, so the pane fits a narrow column.
    engine_->setMaximumWidth(300);
    engine_->setMinimumWidth(110);
    languagePicker_->setMinimumWidth(110);
    engine_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* engineLabel = DetailStyle::plainLabel(tr("Engine"), this);
    engineLabel->setBuddy(engine_);
    languagePicker_->setMaximumWidth(220);
    languagePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    languagePicker_->setToolTip(
        tr("Gilt nur für das nächste Transkribieren dieser Aufnahme. Die Vorgabe steht "
           "unter Einstellungen › Transkription."));
    // The second part of each pair is the visible text, the first is the item data. The activated
    // handler stores that data in language_, and updateEngines() looks it up again with
    // findData().
    for (const auto& language : AppModel::transcriptionLanguages()) {
        languagePicker_->addItem(language.second, language.first);
    }
    auto* languageLabel = DetailStyle::plainLabel(tr("Sprache"), this);
    languageLabel->setBuddy(languagePicker_);
    QWidget* options = DetailStyle::row(this, {engineLabel, engine_, languageLabel, languagePicker_}, 6);
    QWidget* jobs = DetailStyle::row(this, {progress_, cancel_, transcribe_, export_}, 14);
    // Three arrangements of the same groups, from one row, through two with the options below, to
    // one row for each group. Showing or hiding a job button changes the width needed, which is
    // why updateJob() ends by asking controls_ to reconsider.
    controls_->setArrangements({{{player, nullptr, options, jobs}},
                                {{player, nullptr, jobs}, {options, nullptr}},
                                {{player}, {jobs}, {options}}},
                               10, 14);
    layout.addWidget(controls_);
}

// The notices between the controls and the content: export, engine, errors, silent system track, notes.
void RecordingDetail::buildNotices(QVBoxLayout& layout) {
    exportNotice_->setFont(DetailStyle::captionFont(font()));
    exportNotice_->setWordWrap(true);
    DetailStyle::setTextColor(exportNotice_, DetailStyle::secondary(palette()));
    layout.addWidget(exportNotice_);

    auto* noticeLayout = new QHBoxLayout(engineNotice_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    noticeLayout->setSpacing(8);
    // The bar counts in thousandths. updateNotices() multiplies the download fraction by 1000, so
    // this range and that factor have to change together.
    engineProgress_->setRange(0, 1000);
    engineProgress_->setTextVisible(false);
    engineProgress_->setFixedWidth(120);
    engineProgress_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    engineNoticeText_->setFont(DetailStyle::calloutFont(font()));
    engineNoticeText_->setWordWrap(true);
    engineNoticeButton_->setFont(DetailStyle::calloutFont(font()));
    noticeLayout->addWidget(engineProgress_);
    noticeLayout->addWidget(engineNoticeText_);
    noticeLayout->addWidget(engineNoticeButton_);
    noticeLayout->addStretch(1);
    layout.addWidget(engineNotice_);

    error_->setWordWrap(true);
    DetailStyle::setTextColor(error_, DetailStyle::red());
    layout.addWidget(error_);
    silent_->setFont(DetailStyle::calloutFont(font()));
    silent_->setWordWrap(true);
    DetailStyle::setTextColor(silent_, DetailStyle::orange());
    layout.addWidget(silent_);

    // Not the red of a failed transcription: the transcript is there, one step of it is missing.
    auto* noteLayout = new QVBoxLayout(note_);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->setSpacing(4);
    noteText_->setFont(DetailStyle::calloutFont(font()));
    noteText_->setWordWrap(true);
    DetailStyle::setTextColor(noteText_, DetailStyle::secondary(palette()));
    noteLayout->addWidget(noteText_);
    noteEngines_->setFont(DetailStyle::calloutFont(font()));
    noteSeparation_->setFont(DetailStyle::calloutFont(font()));
    noteLayout->addWidget(DetailStyle::row(note_, {noteEngines_, noteSeparation_}, 14), 0, Qt::AlignLeft);
    layout.addWidget(note_);
}

// The tabs and the transcript, summary and empty views below them.
void RecordingDetail::buildContent(QVBoxLayout& layout) {
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout.addWidget(divider);

    // The order of the tabs is a contract: index 0 is the transcript and index 1 the summary, both
    // in the currentChanged handler and in setTab().
    tabs_->addTab(tr("Transkript"));
    tabs_->addTab(tr("Zusammenfassung"));
    tabs_->setExpanding(false);
    tabs_->setDrawBase(false);
    layout.addWidget(tabs_, 0, Qt::AlignLeft);
    // The transcript, the summary and the empty state share the same stretch, and updateContent()
    // shows exactly one of them at a time, so whichever is visible takes the spare height.
    layout.addWidget(transcriptView_, 1);
    layout.addWidget(summaryView_, 1);
    notesHint_->setFont(DetailStyle::captionFont(font()));
    notesHint_->setWordWrap(true);
    DetailStyle::setTextColor(notesHint_, DetailStyle::secondary(palette()));
    layout.addWidget(notesHint_);
    layout.addWidget(empty_, 1);
}

// Each call starts from the widget the previous call ended with, which joins the pairs into one
// chain. A new control has to be spliced into both neighbouring pairs, in order. Qt passes over
// hidden or disabled widgets, so cancel_ can sit in the chain permanently.
void RecordingDetail::setTabOrders() {
    setTabOrder(back_, play_);
    setTabOrder(play_, forward_);
    setTabOrder(forward_, engine_);
    setTabOrder(engine_, languagePicker_);
    setTabOrder(languagePicker_, cancel_);
    setTabOrder(cancel_, transcribe_);
    setTabOrder(transcribe_, export_);
    setTabOrder(export_, tabs_);
}

void RecordingDetail::connectControls() {
    // What the pane hands to the views it hosts.
    waveform_->onSeek = [this](double fraction) {
        // The waveform reports a position as a fraction of its width of time, the player wants
        // seconds: 0.25 in a recording of 200 seconds seeks to 50. The transcript view below
        // already hands over seconds.
        Player& player = model_.player();
        player.seek(player.duration() * fraction);
    };
    transcriptView_->onSeek = [this](double seconds) { model_.player().seek(seconds); };
    transcriptView_->onDeleteNote = [this](const SesviraKit::RecordingNote& note) { deleteNote(note); };

    connect(back_, &QToolButton::clicked, this, [this] { model_.player().skip(-10); });
    connect(forward_, &QToolButton::clicked, this, [this] { model_.player().skip(10); });
    connect(play_, &QToolButton::clicked, this, [this] { model_.player().toggle(); });
    // The activated signal comes only from a choice by the user, not from setCurrentIndex().
    // updateEngines() can therefore refill and reselect the picker without writing the selection
    // back to the engine manager.
    connect(engine_, &QComboBox::activated, this,
            [this](int index) { model_.engines().setSelectedID(engine_->itemData(index).toString()); });
    // Only a real choice sets language_. When updateEngines() preselects the default, language_
    // stays empty and the pane goes on following the settings.
    connect(languagePicker_, &QComboBox::activated, this,
            [this](int index) { language_ = languagePicker_->itemData(index).toString(); });
    connect(transcribe_, &QPushButton::clicked, this, &RecordingDetail::transcribe);
    connect(cancel_, &QPushButton::clicked, this,
            [this] { model_.transcriptionJobs().cancel(recording_.audio()); });
    connect(engineNoticeButton_, &QPushButton::clicked, this, [this] {
        // The target is worked out at the click from the state at that moment. The conditions
        // mirror those that pick the button's text in updateNotices(): a remote engine without a
        // refusal leads to the server settings, everything else to the engines. Change both places
        // together.
        const auto selected = model_.engines().selected();
        // A server that cannot transcribe is not set up better: another engine is chosen.
        const bool setUp = selected && selected->isRemote() &&
                           SesviraKit::RemoteAI::shared().transcriptionRefusal().isEmpty();
        model_.openSettings(setUp ? SettingsTab::remote : SettingsTab::engines);
    });
    connect(noteEngines_, &QPushButton::clicked, this, [this] { model_.openSettings(SettingsTab::engines); });
    connect(noteSeparation_, &QPushButton::clicked, this,
            [this] { model_.openSettings(SettingsTab::transcription); });
    // Fires for clicks and for setTab() when the index really changes. The tabs were added before
    // this connection, so building the bar does not reach the handler.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        tab_ = index == 1 ? Tab::summary : Tab::transcript;
        updateContent();
    });
}

// The player, the engines, the server and the model keep the pane up to date.
void RecordingDetail::connectModel() {
    // Every connection names this pane as receiver or context, so Qt drops them all when the pane
    // is destroyed, and no lambda runs with a dangling pointer.
    Player& audio = model_.player();
    connect(&audio, &Player::currentTimeChanged, this, [this] {
        updatePlayer();
        updateWaveform();
        transcriptView_->setCurrentTime(model_.player().currentTime());
    });
    connect(&audio, &Player::durationChanged, this, [this] {
        updatePlayer();
        updateWaveform();
    });
    connect(&audio, &Player::peaksChanged, this, &RecordingDetail::updateWaveform);
    connect(&audio, &Player::loadingPeaksChanged, this, &RecordingDetail::updateWaveform);
    connect(&audio, &Player::isPlayingChanged, this, &RecordingDetail::updatePlayer);
    // The recorder matters to the player controls because play_ is disabled during a recording
    // unless something is already playing.
    connect(&model_.recorder(), &Recorder::stateChanged, this, &RecordingDetail::updatePlayer);

    SesviraKit::EngineManager& engines = model_.engines();
    // The braced list works because the three signals have the same pointer type. A signal with
    // other parameters would not fit in it and needs a connect of its own.
    for (auto signal :
         {&SesviraKit::EngineManager::selectedIDChanged, &SesviraKit::EngineManager::installedChanged,
          &SesviraKit::EngineManager::progressChanged}) {
        connect(&engines, signal, this, &RecordingDetail::updateEngines);
    }
    SesviraKit::RemoteAI& server = SesviraKit::RemoteAI::shared();
    connect(&server, &SesviraKit::RemoteAI::enabledChanged, this, &RecordingDetail::updateEngines);
    connect(&server, &SesviraKit::RemoteAI::readinessChanged, this, &RecordingDetail::updateEngines);
    connect(&server, &SesviraKit::RemoteAI::abilitiesChanged, this, &RecordingDetail::updateEngines);
    // The language default is applied in updateEngines(), together with the engine list, so a
    // change in the settings goes there too.
    connect(&model_.settings(), &UserSettings::languageChanged, this, &RecordingDetail::updateEngines);
    const TranscriptionJobs* transcriptions = &model_.transcriptionJobs();
    connect(transcriptions, &TranscriptionJobs::waitingChanged, this, &RecordingDetail::updateNotices);
    connect(transcriptions, &TranscriptionJobs::errorsChanged, this, &RecordingDetail::updateNotices);
    connect(transcriptions, &TranscriptionJobs::notesChanged, this, &RecordingDetail::updateNotices);
    connect(&model_.transcriptFiles(), &TranscriptFiles::exportNoticeChanged, this,
            &RecordingDetail::updateNotices);
    // The slot is not told which recording changed. It finds out by comparing this recording's
    // running state with the one it remembered.
    connect(transcriptions, &TranscriptionJobs::runningChanged, this, &RecordingDetail::reloadTranscript);
    connect(&model_.transcriptFiles(), &TranscriptFiles::versionChanged, this, &RecordingDetail::reloadAll);
}

RecordingDetail::~RecordingDetail() = default;

// Qt can also send a show event when a minimised window returns, so load() may run many times for
// one pane. Its comparisons keep such repeats from resetting the views.
void RecordingDetail::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    load();
}

void RecordingDetail::load() {
    model_.player().load(recording_.audio());
    auto transcript = recording_.loadTranscript();
    auto notes = recording_.loadNotes();
    auto summary = recording_.loadSummary();
    const auto meta = recording_.loadMeta();
    // Without meta data the system track counts as not silent, so the hint stays hidden. This flag
    // is read only here, not by the reload methods.
    systemSilent_ = meta && meta->systemSilent;
    // Shown again with the same files: the views keep the reader's place.
    const bool first = !loaded_;
    loaded_ = true;
    // On the first run the recording may have no transcript and no notes, which equals the initial
    // empty members. Without the first flag the view would then never receive its initial content.
    if (first || transcript != transcript_ || notes != notes_) {
        transcript_ = std::move(transcript);
        notes_ = std::move(notes);
        transcriptView_->setContent(transcript_, notes_);
    }
    if (first || summary != summary_) {
        summary_ = std::move(summary);
        summaryView_->setSummary(summary_);
    }
    // These come after the members are replaced: the waveform draws its markers from notes_, and
    // the job buttons, the notices and the visible view all depend on whether transcript_ holds a
    // value.
    updatePlayer();
    updateWaveform();
    updateJob();
    updateNotices();
    updateContent();
}

// Two empty optionals compare equal, so a recording that still has no transcript counts as
// unchanged. The view gets the notes already held, not freshly read ones. The result tells the
// caller whether updateContent() is needed.
bool RecordingDetail::takeTranscript(std::optional<SesviraKit::Transcript> transcript) {
    if (transcript == transcript_) {
        return false;
    }
    transcript_ = std::move(transcript);
    transcriptView_->setContent(transcript_, notes_);
    return true;
}

// Detects the moment this recording stops running. Remembered true and now false means it has just
// left, so the file is read; if another recording's job ends, both values are false and the
// short-circuit skips the read. The remembered state must be updated on each call, or a later end
// would be missed or seen twice.
void RecordingDetail::reloadTranscript() {
    const bool now = model_.transcriptionJobs().isRunning(recording_.audio());
    const bool left = transcribing_ && !now;
    transcribing_ = now;
    if (left && takeTranscript(recording_.loadTranscript())) {
        updateContent();
    }
    updateJob();
}

void RecordingDetail::reloadAll() {
    // Every job of every recording raises the version; only this recording's own files matter.
    const bool transcriptChanged = takeTranscript(recording_.loadTranscript());
    auto summary = recording_.loadSummary();
    if (summary != summary_) {
        summary_ = std::move(summary);
        summaryView_->setSummary(summary_);
    }
    updateJob();
    // A changed summary alone needs no updateContent(), because which view is visible depends on
    // the transcript, the notes and the tab, not on the summary.
    if (transcriptChanged) {
        updateContent();
    }
}

// The notes are read back after the model has deleted one, so the pane shows what is stored rather
// than its own guess. The argument may refer to an element of a list that is replaced here, so it
// must not be used after the first line. Deleting the last note without a transcript switches to
// the empty state, hence updateContent().
void RecordingDetail::deleteNote(const SesviraKit::RecordingNote& note) {
    model_.deleteNote(note.id, recording_);
    notes_ = recording_.loadNotes();
    transcriptView_->setContent(transcript_, notes_);
    updateWaveform();
    updateContent();
}

// Changing the index already runs the currentChanged handler, but Qt stays silent when the index
// is the same, so the state is also set here. Choosing the summary without a transcript is
// remembered and takes effect once a transcript exists.
void RecordingDetail::setTab(Tab tab) {
    tabs_->setCurrentIndex(tab == Tab::summary ? 1 : 0);
    tab_ = tab;
    updateContent();
}

// The pointer clears itself when the box is deleted, so a closed confirmation reads as false.
bool RecordingDetail::confirmRetranscribe() const {
    return confirmation_ && confirmation_->isVisible();
}

void RecordingDetail::transcribe() {
    const auto selected = model_.engines().selected();
    if (!selected || !model_.engines().isReady(*selected)) {
        // Only a transcript's pane lets the button be pressed without a ready engine.
        askedForEngine_ = true;
        updateNotices();
        return;
    }
    // Nothing can be lost without a transcript, so no question is asked. An empty language_ is
    // passed on as it is, meaning that the user made no choice in this pane.
    if (!transcript_) {
        model_.transcribe(recording_, language_);
        return;
    }
    // One question at a time: confirmation_ stays set until the closed box has been deleted, and a
    // second press in between does nothing.
    if (confirmation_) {
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Neu transkribieren?"), tr("Neu transkribieren?"),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        tr("Das neue Transkript ersetzt das bisherige mit Sprechernamen und Änderungen. Der "
           "vorherige Stand bleibt als transcript-backup.json im Ordner .sesvira erhalten."));
    QPushButton* replace = box->addButton(tr("Neu transkribieren"), QMessageBox::DestructiveRole);
    QPushButton* keep = box->addButton(tr("Abbrechen"), QMessageBox::RejectRole);
    // Return keeps the transcript; replacing it takes a click.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    // Push buttons in a dialog are auto-default, so moving the focus here would let Return press
    // this one. Turning that off leaves Return with the default button.
    replace->setAutoDefault(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, replace](QAbstractButton* button) {
        if (button == replace) {
            model_.transcribe(recording_, language_);
        }
    });
    confirmation_ = box;
    // open() returns at once, so the answer arrives through buttonClicked and not as a return
    // value. The box deletes itself on closing, which resets confirmation_.
    box->open();
}

void RecordingDetail::updatePlayer() {
    const Player& player = model_.player();
    play_->setIcon(style()->standardIcon(player.isPlaying() ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    const bool recording = model_.recorder().state().isRecording();
    // While recording, the button still works if playback is running, so it can be paused; once
    // paused, it cannot be started again until the recording ends.
    play_->setEnabled(!recording || player.isPlaying());
    play_->setToolTip(recording ? tr("Während einer Aufnahme spielt Sesvira nichts ab.") : tr("Abspielen"));
    time_->setText(tr("%1 / %2").arg(SesviraKit::Format::time(player.currentTime()),
                                     SesviraKit::Format::time(player.duration())));
}

void RecordingDetail::updateWaveform() {
    const Player& player = model_.player();
    const double duration = player.duration();
    waveform_->setPeaks(player.peaks());
    waveform_->setLoading(player.loadingPeaks());
    // Progress and markers are fractions of the duration: a note at 30 seconds in a recording of
    // 120 sits at 0.25. While the duration is zero, progress is 0 and no markers are set, which
    // avoids a division by zero.
    waveform_->setProgress(duration > 0 ? player.currentTime() / duration : 0);
    std::vector<double> markers;
    if (duration > 0) {
        for (const auto& note : notes_) {
            markers.push_back(note.time / duration);
        }
    }
    waveform_->setMarkers(std::move(markers));
}

void RecordingDetail::updateEngines() {
    const SesviraKit::EngineManager& engines = model_.engines();
    const SesviraKit::RemoteAI& server = SesviraKit::RemoteAI::shared();
    // The server is offered while it is on and not found unable to transcribe (the selection
    // itself stays listed, so the picker never shows an entry it does not hold).
    const bool serverOffered =
        server.enabled() && server.transcriptionAbility() != SesviraKit::RemoteAI::Ability::no;
    QList<QPair<QString, QString>> items;
    for (const EngineInfo& info : EngineInfo::all()) {
        if (info.isRemote() && !serverOffered && info.id != engines.selectedID()) {
            continue;
        }
        QString title = info.name;
        // An engine that is not ready stays selectable and gets a suffix with the reason. The
        // "transkribiert nicht" case can only reach a remote engine that is currently selected,
        // since the check above drops the others.
        if (!engines.isReady(info)) {
            title += !info.isRemote() ? tr(" (nicht installiert)")
                     : !serverOffered ? tr(" (transkribiert nicht)")
                                      : tr(" (nicht eingerichtet)");
        }
        items.append({title, info.id});
    }
    DetailStyle::setPickerItems(engine_, items, engines.selectedID());
    // A choice made in this pane wins over the settings. If the language is not in the list,
    // findData() returns -1 and the picker shows no entry.
    languagePicker_->setCurrentIndex(
        languagePicker_->findData(language_.value_or(model_.settings().language())));
    // Both depend on whether the selected engine is ready, so a change in installation, progress
    // or server state has to reach them as well.
    updateJob();
    updateNotices();
}

// Progress and cancel take the place of the transcribe button while this recording runs. Called
// from most update paths, so it must stay repeatable.
void RecordingDetail::updateJob() {
    const bool running = model_.transcriptionJobs().isRunning(recording_.audio());
    progress_->setVisible(running);
    cancel_->setVisible(running);
    transcribe_->setVisible(!running);
    const SesviraKit::EngineManager& engines = model_.engines();
    const auto selected = engines.selected();
    const bool ready = selected && engines.isReady(*selected);
    // With a transcript the engine's trouble stays out of sight until the user asks to transcribe
    // again; the press then shows the notice.
    transcribe_->setEnabled(ready || (selected && transcript_.has_value()));
    // The empty state points at "Transkribieren" only while it can be clicked.
    empty_->setDescription(ready ? tr("Engine wählen und auf Transkribieren klicken.")
                                 : tr("Erst eine Engine einrichten, dann auf Transkribieren klicken."));
    transcribe_->setToolTip(
        selected && engines.isBusy(*selected) ? tr("%1 wird noch geladen").arg(selected->name) : QString());
    export_->setEnabled(transcript_.has_value());
    if (running) {
        progress_->refresh();
    }
    controls_->reconsider();
}

void RecordingDetail::updateNotices() {
    const QString audio = recording_.audio();
    const auto& notice = model_.transcriptFiles().exportNotice();
    // There is a single export notice for the whole app, tagged with its recording, so each pane
    // shows it only if the audio path matches its own.
    exportNotice_->setVisible(notice && notice->recording == audio);
    exportNotice_->setText(notice && notice->recording == audio ? notice->text : QString());

    const SesviraKit::EngineManager& engines = model_.engines();
    const auto selected = engines.selected();
    // Above a finished transcript it would only push it down: the engine matters for a recording
    // still to transcribe, one waiting for it, or when the user asks.
    const bool applies = !transcript_ || askedForEngine_ || model_.transcriptionJobs().isWaiting(audio);
    // A ready engine settles the user's request. If the flag stayed set, the notice would reappear
    // above a finished transcript as soon as the engine became unready again.
    if (selected && engines.isReady(*selected)) {
        askedForEngine_ = false;
    }
    engineNotice_->setVisible(selected && !engines.isReady(*selected) && applies);
    if (selected && !engines.isReady(*selected)) {
        engineProgress_->hide();
        engineNoticeButton_->show();
        // A running download is checked first and replaces the button with the bar; the other
        // branches rely on the hide and show just above. The fraction is clamped, then used on two
        // scales: 0.375 sets the bar to 375 and the text to 37 %, because the percentage is cut
        // off, not rounded.
        if (engines.progress().contains(selected->id)) {
            const double p = engines.progress().value(selected->id);
            engineProgress_->setValue(int(std::clamp(p, 0.0, 1.0) * 1000));
            engineProgress_->show();
            engineNoticeButton_->hide();
            engineNoticeText_->setText(selected->name + QStringLiteral(" wird geladen (") +
                                       QString::number(qint64(std::trunc(std::clamp(p, 0.0, 1.0) * 100))) +
                                       QStringLiteral(" %). ") +
                                       (model_.transcriptionJobs().isWaiting(audio)
                                            ? tr("Danach transkribiert Sesvira diese Aufnahme von selbst.")
                                            : tr("Danach kannst du transkribieren.")));
        } else if (!selected->isRemote()) {
            engineNoticeText_->setText(tr("%1 ist noch nicht installiert.").arg(selected->name));
            engineNoticeButton_->setText(tr("Engines verwalten …"));
        } else if (const QString refusal = SesviraKit::RemoteAI::shared().transcriptionRefusal();
                   !refusal.isEmpty()) {
            engineNoticeText_->setText(refusal);
            engineNoticeButton_->setText(tr("Engines verwalten …"));
        } else {
            engineNoticeText_->setText(tr("Der externe Server ist noch nicht eingerichtet."));
            engineNoticeButton_->setText(tr("Externe KI öffnen …"));
        }
    }
    const auto error = model_.transcriptionJobs().error(audio);
    error_->setVisible(error.has_value());
    error_->setText(error.value_or(QString()));
    silent_->setVisible(systemSilent_);
    const auto note = model_.transcriptionJobs().note(audio);
    const bool noted = note.has_value();
    note_->setVisible(noted);
    noteText_->setText(noted
                           ? *note + QLatin1Char('\n') +
                                 tr("Das Transkript ist fertig, nur ohne Sprechertrennung. Installiere die "
                                    "Sprechermodelle unter Einstellungen › Engines, sobald der Modell-Hub "
                                    "erreichbar ist, oder schalte die Sprechertrennung unter Einstellungen › "
                                    "Transkription aus.")
                           : QString());
}

void RecordingDetail::updateContent() {
    const bool hasTranscript = transcript_.has_value();
    // The summary side needs a transcript, so without one the pane falls back to the transcript
    // side even if tab_ says summary. There, notes alone are enough to show the transcript view,
    // with notesHint_ explaining the missing text; with neither, the empty state appears.
    const bool summarySide = tab_ == Tab::summary && hasTranscript;
    tabs_->setVisible(hasTranscript);
    summaryView_->setVisible(summarySide);
    transcriptView_->setVisible(!summarySide && (hasTranscript || !notes_.empty()));
    empty_->setVisible(!summarySide && !hasTranscript && notes_.empty());
    notesHint_->setVisible(!summarySide && !hasTranscript && !notes_.empty());
    export_->setEnabled(hasTranscript);
}

// Installs the function that makes these panes, so the code using the factory needs no knowledge
// of this class. The constructor takes the recording by value, so the reference only has to last
// for the call, and the parent owns the new pane.
void registerRecordingDetail() {
    setRecordingDetailFactory([](AppModel& model, const SesviraKit::Recording& recording, QWidget* parent) {
        return new RecordingDetail(model, recording, parent);
    });
}

} // namespace Sesvira
