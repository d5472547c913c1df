/*
 * Builds the note-taking view once in the constructor and then keeps it in step with the model
 * through signals: updateClock, updateProjects and updateNotes each redraw one part from the
 * recorder and the settings. Input goes the other way. textChanged stamps the moment typing began,
 * and Enter passes through eventFilter to submitNote, which hands text and stamp to the model and
 * empties the field. A choice in the project picker goes to the recorder, with updatingPicker_
 * telling a user's choice from a rebuild of the list.
 */
#include "Sesvira/views/panels/NotesPanelView.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/Symbols.h"
#include "SesviraKit/core/Format.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace Sesvira {

NotesPanelView::NotesPanelView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model) {
    setFixedWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 10, 14, 12);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Symbols::icon(QStringLiteral("record.circle.fill"), Qt::red).pixmap(16, 16));
    auto* title = new QLabel(QStringLiteral("Notizen zur Aufnahme"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    clock_ = new QLabel(this);
    clock_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    clock_->setForegroundRole(QPalette::PlaceholderText);
    close_ = new QToolButton(this);
    close_->setAutoRaise(true);
    close_->setIcon(Symbols::icon(QStringLiteral("xmark")));
    close_->setToolTip(QStringLiteral("Ausblenden (über die Menüleiste wieder einblenden)"));
    header->addWidget(symbol);
    header->addWidget(title);
    header->addWidget(clock_);
    header->addStretch();
    header->addWidget(close_);
    column->addLayout(header);

    projectRow_ = new QWidget(this);
    auto* projectLayout = new QHBoxLayout(projectRow_);
    projectLayout->setContentsMargins(0, 0, 0, 0);
    projectLayout->setSpacing(8);
    auto* folder = new QLabel(projectRow_);
    folder->setPixmap(
        Symbols::icon(QStringLiteral("folder"), palette().color(QPalette::PlaceholderText)).pixmap(16, 16));
    picker_ = new QComboBox(projectRow_);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker_->setToolTip(QStringLiteral("Die Aufnahme wird nach dem Stoppen in diesem Projekt abgelegt."));
    projectLayout->addWidget(folder);
    projectLayout->addWidget(picker_);
    projectLayout->addStretch();
    column->addWidget(projectRow_);

    field_ = new QPlainTextEdit(this);
    field_->setPlaceholderText(QStringLiteral("Was ist gerade wichtig?"));
    // Tab moves the focus on instead of putting a tab character into the note.
    field_->setTabChangesFocus(true);
    QFont big = field_->font();
    big.setPointSizeF(big.pointSizeF() * 1.25);
    field_->setFont(big);
    // Room for three to six lines of the enlarged font. The 22 is the frame from the style sheet,
    // 1 px border and 10 px padding on both sides; with a line spacing of 20 the field is 82 to
    // 142 high.
    const int line = QFontMetrics(big).lineSpacing();
    field_->setMinimumHeight(3 * line + 22);
    field_->setMaximumHeight(6 * line + 22);
    field_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid rgba(128,128,128,102); border-radius: 8px;"
                       " padding: 10px; background: palette(base); }"
                       "QPlainTextEdit:focus { border: 2px solid palette(highlight); }"));
    // The text edit would turn Enter into a line break itself, so the key has to be caught before
    // it gets there.
    field_->installEventFilter(this);
    column->addWidget(field_);

    auto* hint = new QLabel(
        QStringLiteral("Enter speichert die Notiz. Sie erscheint im Transkript an der Stelle, an der "
                       "du angefangen hast zu tippen."),
        this);
    hint->setWordWrap(true);
    QFont small = hint->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    hint->setFont(small);
    hint->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(hint);

    notesBox_ = new QWidget(this);
    notesLayout_ = new QVBoxLayout(notesBox_);
    notesLayout_->setContentsMargins(0, 0, 0, 0);
    notesLayout_->setSpacing(4);
    column->addWidget(notesBox_);

    clockTimer_ = new QTimer(this);
    // Single shot, because updateClock works out a new interval for every tick.
    clockTimer_->setSingleShot(true);
    clockTimer_->setTimerType(Qt::PreciseTimer);
    connect(clockTimer_, &QTimer::timeout, this, &NotesPanelView::updateClock);
    connect(close_, &QToolButton::clicked, this, [this] {
        // window() is the view itself when it sits in no other window; then there is nothing to
        // hide.
        if (window() != this) {
            window()->hide();
        }
    });
    connect(field_, &QPlainTextEdit::textChanged, this, &NotesPanelView::textChanged);
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // An emptied picker reports index -1, and a rebuild in updateProjects reports indexes
        // nobody chose; neither may reach the recorder.
        if (updatingPicker_ || index < 0) {
            return;
        }
        // The first entry, "Ohne Projekt", carries no data, so its invalid variant becomes
        // nullopt: no project.
        const QVariant id = picker_->itemData(index);
        model_.recorder().setRecordingProject(id.isValid() ? std::optional(id.toUuid()) : std::nullopt);
    });
    connect(&model_.recorder(), &Recorder::stateChanged, this, &NotesPanelView::updateClock);
    connect(&model_.settings(), &UserSettings::projectsChanged, this, &NotesPanelView::updateProjects);
    connect(&model_.recorder(), &Recorder::recordingProjectChanged, this, &NotesPanelView::updateProjects);
    connect(&model_.recorder(), &Recorder::liveNotesChanged, this, &NotesPanelView::updateNotes);
    // The signals report only later changes, so the present state is drawn once here.
    updateClock();
    updateProjects();
    updateNotes();
}

QString NotesPanelView::clockText(double seconds) {
    return SesviraKit::Format::time(seconds);
}

void NotesPanelView::focusNoteField() {
    field_->setFocus(Qt::OtherFocusReason);
}

void NotesPanelView::updateClock() {
    const auto& state = model_.recorder().state();
    clock_->setVisible(state.isRecording());
    if (!state.isRecording()) {
        // No ticks run outside a recording; stateChanged calls this method again when one starts.
        clockTimer_->stop();
        return;
    }
    // A system clock set back during the recording would make the difference negative; it then
    // counts as 0.
    const qint64 elapsed = std::max<qint64>(0, state.since().msecsTo(QDateTime::currentDateTime()));
    // The recording's own time, as the notes show it.
    const double shown = model_.recordingSeconds(double(elapsed) / 1000.0);
    // With 12.25 s shown, the timer below waits 750 + 5 = 755 ms. The extra 5 ms keep a tick from
    // landing just before the new second and showing the old one again.
    clock_->setText(clockText(shown));
    // The next tick just after the next whole second of the recording.
    clockTimer_->start(int((1.0 - (shown - std::floor(shown))) * 1000.0) + 5);
}

void NotesPanelView::updateProjects() {
    // Adding the first item to an empty picker makes it current and emits currentIndexChanged.
    // Without this flag the handler would set the recorder to no project before the loop has asked
    // which one is chosen.
    updatingPicker_ = true;
    picker_->clear();
    picker_->addItem(QStringLiteral("Ohne Projekt"));
    // Stays 0, "Ohne Projekt", when the recorder has no project or one that is no longer in the
    // list. The second project, for example, ends up at picker index 2.
    int current = 0;
    for (const auto& project : model_.settings().projects()) {
        picker_->addItem(project.name, project.id);
        if (model_.recorder().recordingProject() == project.id) {
            current = picker_->count() - 1;
        }
    }
    picker_->setCurrentIndex(current);
    updatingPicker_ = false;
    projectRow_->setVisible(!model_.settings().projects().isEmpty());
    // The view changes its own size first, then the window around it follows, so that a hidden or
    // shown row leaves no gap.
    adjustSize();
    if (window() != this) {
        window()->adjustSize();
    }
}

void NotesPanelView::updateNotes() {
    // takeAt() hands the item to the caller but leaves its widget alive, so both are deleted; a
    // row takes its labels with it. layout() is null for a widget's item, and deleting null does
    // nothing.
    while (QLayoutItem* item = notesLayout_->takeAt(0)) {
        delete item->widget();
        delete item->layout();
        delete item;
    }
    const auto& notes = model_.recorder().liveNotes();
    notesBox_->setVisible(!notes.empty());
    if (!notes.empty()) {
        auto* divider = new QFrame(notesBox_);
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Sunken);
        notesLayout_->addWidget(divider);
    }
    // Of 8 notes the indexes 3 to 7 are shown. The comparison also guards the unsigned
    // subtraction, which would wrap around with fewer than 5.
    const size_t first = notes.size() > 5 ? notes.size() - 5 : 0;
    for (size_t i = first; i < notes.size(); ++i) {
        auto* row = new QWidget(notesBox_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* time = new QLabel(SesviraKit::Format::time(model_.recordingSeconds(notes[i].time)), row);
        time->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        time->setForegroundRole(QPalette::PlaceholderText);
        time->setAlignment(Qt::AlignTop);
        auto* text = new QLabel(row);
        // shownNotes() finds the text labels by this name, which keeps the time labels out of its
        // result.
        text->setObjectName(QStringLiteral("noteText"));
        // Markup typed into a note is shown as typed, not rendered.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        const QFontMetrics metrics(text->font());
        // Caps the row at two lines of text. The label still holds the whole note, and
        // shownNotes() returns it uncut.
        text->setMaximumHeight(2 * metrics.lineSpacing());
        text->setText(notes[i].text);
        layout->addWidget(time, 0, Qt::AlignTop);
        layout->addWidget(text, 1);
        notesLayout_->addWidget(row);
    }
    adjustSize();
    if (window() != this) {
        window()->adjustSize();
    }
}

QStringList NotesPanelView::shownNotes() const {
    QStringList texts;
    // The rows are created from the oldest note to the newest, and the search follows the order of
    // the children.
    for (const QLabel* label : notesBox_->findChildren<QLabel*>(QStringLiteral("noteText"))) {
        texts.append(label->text());
    }
    return texts;
}

void NotesPanelView::textChanged() {
    // The stamp is set by the first character and kept through later edits. Emptying the field
    // drops it, so a note begun afresh gets a new time.
    const QString text = field_->toPlainText();
    if (text.isEmpty()) {
        typingBegan_.reset();
    } else if (!typingBegan_) {
        typingBegan_ = QDateTime::currentDateTime();
    }
}

void NotesPanelView::submitNote() {
    // Taken before clear(), which empties typingBegan_ by way of textChanged. Without a stamp the
    // present moment counts.
    const QDateTime began = typingBegan_.value_or(QDateTime::currentDateTime());
    const QString text = field_->toPlainText();
    model_.addLiveNote(text, began);
    field_->clear();
    typingBegan_.reset();
}

// Enter submits, Shift+Enter breaks the line.
bool NotesPanelView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Key_Return is the main key, Key_Enter the one on the number pad. Returning true stops
        // the event, so no line break enters the field that was just emptied.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !(key->modifiers() & Qt::ShiftModifier)) {
            submitNote();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace Sesvira
