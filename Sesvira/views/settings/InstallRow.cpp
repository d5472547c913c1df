/*
 * Lays out one row for an installable item and shows whatever state it is given. The constructor
 * creates every trailing control once; apply() then decides from a State which of them are visible
 * and replaces the notes below the caption. Clicks are only passed on as signals, so the row
 * starts no installation itself and changes its look only with the next apply(). Two static
 * helpers turn a manager's error and progress entries into parts of that state.
 */
#include "Sesvira/views/settings/InstallRow.h"

#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/settings/SelectionMark.h"
#include "SesviraKit/models/ModelInstalls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

using namespace SettingsForm;

// Texts given here stay fixed, while the notes and the trailing controls follow apply(). Call
// apply() before the row is first shown, since until then no control has been hidden.
InstallRow::InstallRow(const QString& id, const QString& name, const QString& summary, const QString& caption,
                       bool selectable, QWidget* parent)
    : QWidget(parent)
    , name_(plainLabel(name, this))
    , caption_(SettingsForm::caption(caption, this))
    , texts_(new QVBoxLayout)
    , bar_(new QProgressBar(this))
    , installedLabel_(SettingsForm::caption(QStringLiteral("installiert"), this))
    , fixed_(SettingsForm::caption(QString(), this))
    , update_(button(QStringLiteral("Aktualisieren"), this))
    , remove_(linkButton(QStringLiteral("Entfernen"), this))
    , install_(button(QStringLiteral("Installieren"), this)) {
    // The id makes the row's object name distinct: id "a" gives "Row:a". The parts inside carry
    // the same names in every row and have to be looked up within their row.
    setObjectName(QStringLiteral("Row:") + id);
    name_->setObjectName(QStringLiteral("InstallRow.name"));
    caption_->setObjectName(QStringLiteral("InstallRow.caption"));
    bar_->setObjectName(QStringLiteral("InstallRow.progress"));
    installedLabel_->setObjectName(QStringLiteral("InstallRow.installed"));
    fixed_->setObjectName(QStringLiteral("InstallRow.fixedCaption"));
    update_->setObjectName(QStringLiteral("InstallRow.update"));
    remove_->setObjectName(QStringLiteral("InstallRow.remove"));
    install_->setObjectName(QStringLiteral("InstallRow.install"));

    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    QLabel* summaryLabel = plainLabel(summary, this);
    summaryLabel->setObjectName(QStringLiteral("InstallRow.summary"));
    useCalloutFont(summaryLabel);
    installedLabel_->setWordWrap(false);
    installedLabel_->setAlignment(Qt::AlignRight);
    fixed_->setWordWrap(false);
    fixed_->setAlignment(Qt::AlignRight);
    // The explicit red would also apply to a disabled button, so the second rule sets a muted
    // colour for that case.
    remove_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; } "
                                          "QPushButton:disabled { color: palette(mid); }")
                               .arg(red().name()));
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(110);
    bar_->setMaximumHeight(12);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);
    // Without selection the pointer stays null, which is why apply() tests it and why callers of
    // selector() must too.
    if (selectable) {
        selector_ = new SelectionMark(this);
        selector_->setObjectName(QStringLiteral("InstallRow.selector"));
        layout->addWidget(selector_, 0, Qt::AlignTop);
        connect(selector_, &QPushButton::clicked, this, &InstallRow::selectClicked);
    }
    // The caption comes last, so the labels that apply() appends to this layout appear below it.
    texts_->setSpacing(3);
    texts_->addWidget(name_);
    texts_->addWidget(summaryLabel);
    texts_->addWidget(caption_);
    layout->addLayout(texts_, 1);

    // All controls share one column. Hidden widgets take no room in a layout, so the visible ones
    // move up to the top right.
    auto* trailing = new QVBoxLayout;
    trailing->setSpacing(2);
    trailing->setAlignment(Qt::AlignTop | Qt::AlignRight);
    trailing->addWidget(bar_, 0, Qt::AlignRight);
    trailing->addWidget(fixed_, 0, Qt::AlignRight);
    trailing->addWidget(installedLabel_, 0, Qt::AlignRight);
    trailing->addWidget(update_, 0, Qt::AlignRight);
    trailing->addWidget(remove_, 0, Qt::AlignRight);
    trailing->addWidget(install_, 0, Qt::AlignRight);
    layout->addLayout(trailing);

    connect(install_, &QPushButton::clicked, this, &InstallRow::installClicked);
    connect(update_, &QPushButton::clicked, this, &InstallRow::updateClicked);
    connect(remove_, &QPushButton::clicked, this, &InstallRow::removeClicked);
}

// Searches only the current notes. The pointer it returns is good until the next apply(), which
// discards the labels.
QLabel* InstallRow::note(const QString& name) const {
    for (QLabel* label : notes_) {
        if (label->objectName() == name) {
            return label;
        }
    }
    return nullptr;
}

// Gives a list with one entry or none, so a subclass can put it straight into State::notes or
// append further notes to it.
QList<InstallRow::Note> InstallRow::errorNote(const SesviraKit::ModelInstalls& manager, const QString& id) {
    const auto found = manager.errors().constFind(id);
    if (found == manager.errors().constEnd()) {
        return {};
    }
    return {Note{*found, red(), QStringLiteral("InstallRow.error")}};
}

// No entry and an entry of 0.0 are different: the first means that no download is running, the
// second that one has just begun and the bar must be shown.
std::optional<double> InstallRow::progressOf(const SesviraKit::ModelInstalls& manager, const QString& id) {
    const auto found = manager.progress().constFind(id);
    return found == manager.progress().constEnd() ? std::nullopt : std::optional<double>(*found);
}

void InstallRow::apply(const State& state) {
    if (selector_) {
        selector_->setMarked(state.selected);
    }

    // The old labels are hidden at once but destroyed later, from the event loop. Clearing the
    // list right after keeps notes() and note() from returning them in the meantime.
    for (QLabel* old : std::as_const(notes_)) {
        texts_->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    notes_.clear();
    for (const Note& note : state.notes) {
        QLabel* label = coloured(note.text, note.color, this);
        label->setObjectName(note.name);
        useCaptionFont(label);
        texts_->addWidget(label);
        label->show();
        notes_ << label;
    }

    // Each flag excludes the ones before it, so only one group of controls can show. An installed
    // item with a progress entry, for instance, shows only the bar, and its remove button returns
    // when the entry is gone.
    const bool downloading = state.progress.has_value();
    const bool fixed = !downloading && state.fixedCaption.has_value();
    const bool installed = !downloading && !fixed && state.installed;
    bar_->setVisible(downloading);
    if (downloading) {
        if (state.indeterminate) {
            // An empty range turns the bar into a busy indicator. The other branch therefore has
            // to restore 0 to 1000 before it sets a value.
            bar_->setRange(0, 0);
        } else {
            bar_->setRange(0, 1000);
            // The fraction is limited to 0 through 1 and scaled to the range: 0.25 becomes 250,
            // and 1.2 becomes 1000.
            bar_->setValue(int(qBound(0.0, *state.progress, 1.0) * 1000));
        }
    }
    fixed_->setVisible(fixed);
    fixed_->setText(state.fixedCaption.value_or(QString()));
    // The update button and the installed label take turns, while the remove button accompanies
    // either of them.
    update_->setVisible(installed && state.hasUpdate);
    installedLabel_->setVisible(installed && !state.hasUpdate);
    remove_->setVisible(installed);
    // Being allowed only enables or greys out a button; whether it is visible was settled above.
    update_->setEnabled(state.updateAllowed);
    remove_->setEnabled(state.removeAllowed);
    // What remains when no other group applies, as with a default State.
    install_->setVisible(!downloading && !fixed && !installed);
}

} // namespace Sesvira
