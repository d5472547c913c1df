/*
 * Drives a dialog that asks for a project name and a folder and hands both to the model. Its state
 * is the text of the name field plus an optional picked folder; targetFolder() derives the
 * destination from the two, and update() refreshes path, buttons and error text from the result.
 * Typing, picking or resetting a folder and the model's error signal all end in update(), so any
 * new input has to call it as well. create() closes the dialog only when the model reports
 * success.
 */
#include "Sesvira/views/common/NewProjectSheet.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/FileDialogLocale.h"
#include "Sesvira/views/common/LevelMeter.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

// Empty text counts as blank too, because the loop then finds no other character.
bool blankOnly(const QString& text) {
    for (QChar c : text) {
        if (c != QChar(u' ') && c != QChar(u'\t')) {
            return false;
        }
    }
    return true;
}

// At most two lines, shortened in the middle.
QString twoLines(const QString& text, const QFontMetrics& metrics, int width) {
    // Four average characters are held back as slack for the word wrap. With a width of 300 and an
    // average of 7 pixels, the text is elided to 2 * 300 - 28 = 572 pixels.
    return metrics.elidedText(text, Qt::ElideMiddle, 2 * width - metrics.averageCharWidth() * 4);
}

} // namespace

std::optional<QString> NewProjectSheet::targetFolder(const QString& name,
                                                     const std::optional<QString>& picked,
                                                     const QString& recordingsFolder) {
    // A picked folder wins outright: the name is not looked at, so it may still be blank when a
    // target is returned.
    if (picked) {
        return picked;
    }
    QString cleaned = name.trimmed();
    // " a/b:c " becomes "a-b-c". A "/" left inside would create nested levels, and one at the
    // front would make filePath() ignore the recordings folder.
    cleaned.replace(QLatin1Char('/'), QLatin1Char('-'));
    cleaned.replace(QLatin1Char(':'), QLatin1Char('-'));
    // Tested after trimming, so "  .x" is refused like ".x", and ".." cannot lead out of the
    // recordings folder.
    if (cleaned.isEmpty() || cleaned.startsWith(QLatin1Char('.'))) {
        return std::nullopt;
    }
    return QDir(recordingsFolder).filePath(cleaned);
}

std::optional<QString> NewProjectSheet::targetFolder() const {
    return targetFolder(name_->text(), folder_, model_.settings().folder());
}

NewProjectSheet::NewProjectSheet(AppModel& model, QWidget* parent)
    : QDialog(parent)
    , model_(model)
    , name_(new QLineEdit(this))
    , path_(new QLabel(this))
    , standard_(new QPushButton(QStringLiteral("Standard"), this))
    , choose_(new QPushButton(QStringLiteral("Anderen Ordner wählen …"), this))
    , create_(new QPushButton(QStringLiteral("Anlegen"), this))
    , cancel_(new QPushButton(QStringLiteral("Abbrechen"), this))
    , error_(new QLabel(this)) {
    setObjectName(QStringLiteral("newProjectSheet"));
    setWindowTitle(QStringLiteral("Neues Projekt"));
    setFixedWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(10);

    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    name_->setPlaceholderText(QStringLiteral("z. B. Brelin Website"));
    name_->setAccessibleName(QStringLiteral("Name"));
    form->addRow(QStringLiteral("Name"), name_);

    auto* folderColumn = new QVBoxLayout;
    folderColumn->setSpacing(4);
    path_->setTextFormat(Qt::PlainText);
    path_->setWordWrap(true);
    path_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    path_->setForegroundRole(QPalette::PlaceholderText);
    folderColumn->addWidget(path_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(standard_);
    buttons->addWidget(choose_);
    folderColumn->addLayout(buttons);
    form->addRow(QStringLiteral("Ordner"), folderColumn);
    column->addLayout(form);

    auto* note = new QLabel(
        QStringLiteral("Aufnahmen, Transkripte und Exporte des Projekts liegen alle in diesem Ordner."),
        this);
    note->setWordWrap(true);
    // This smaller font, 8.5 points for a 10 point base, is used again for the error label below.
    QFont caption = note->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    note->setFont(caption);
    note->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(note);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(cancel_);
    actions->addWidget(create_);
    column->addLayout(actions);

    error_->setObjectName(QStringLiteral("sheetError"));
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignCenter);
    error_->setFont(caption);
    error_->setStyleSheet(QStringLiteral("color: %1").arg(LevelBar::redColor().name()));
    error_->setContentsMargins(8, 8, 8, 8);
    column->addWidget(error_);

    // Return in the name field presses the default button. The other buttons give up auto-default,
    // otherwise one that has the focus would take Return over.
    create_->setDefault(true);
    cancel_->setAutoDefault(false);
    standard_->setAutoDefault(false);
    choose_->setAutoDefault(false);
    connect(name_, &QLineEdit::textChanged, this, &NewProjectSheet::update);
    connect(standard_, &QPushButton::clicked, this, &NewProjectSheet::resetFolder);
    connect(choose_, &QPushButton::clicked, this, &NewProjectSheet::chooseFolder);
    connect(create_, &QPushButton::clicked, this, &NewProjectSheet::create);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(&model_.windows(), &Windows::lastErrorChanged, this, &NewProjectSheet::update);
    // No signal has fired yet, so this call sets the first button states and hides an empty error
    // label.
    update();
}

void NewProjectSheet::chooseFolder() {
    QFileDialog dialog(this, QStringLiteral("Ordner wählen"), model_.settings().folder());
    dialog.setObjectName(QStringLiteral("projectFolderDialog"));
    // Qt's own dialog, in German like the rest of the program.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    showFilesInProgramLocale(dialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Wählen"));
    // Cancelling keeps whatever folder was picked before.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    pickFolder(dialog.selectedFiles().first());
}

void NewProjectSheet::pickFolder(const QString& folder) {
    // cleanPath() drops a trailing slash, without which fileName() below would be empty:
    // "/data/Garten/" gives the name "Garten". The folder is stored before setText(), whose
    // textChanged signal already runs update().
    folder_ = QDir::cleanPath(folder);
    if (blankOnly(name_->text())) {
        name_->setText(QFileInfo(*folder_).fileName());
    }
    // Still needed when the name was not blank, as no textChanged signal is sent then.
    update();
}

void NewProjectSheet::resetFolder() {
    // The name stays, even one filled in from the picked folder, and now decides the target again.
    folder_.reset();
    update();
}

void NewProjectSheet::create() {
    const auto target = targetFolder();
    // Repeats the condition that enables the button, because create() is public and can be called
    // without a click.
    if (!target || blankOnly(name_->text())) {
        return;
    }
    if (model_.createProject(name_->text(), *target)) {
        accept();
    }
}

void NewProjectSheet::update() {
    const auto target = targetFolder();
    // Before the first layout the label has no useful width, so at least 200 pixels are assumed.
    const int width = std::max(200, path_->width());
    path_->setText(target ? twoLines(*target, path_->fontMetrics(), width) : QStringLiteral("–"));
    path_->setToolTip(target ? target->toHtmlEscaped() : QString());
    standard_->setVisible(folder_.has_value());
    // Both tests are needed: a picked folder gives a target even while the name is blank.
    create_->setEnabled(target.has_value() && !blankOnly(name_->text()));
    const auto& error = model_.windows().lastError();
    error_->setText(error.value_or(QString()));
    error_->setVisible(error.has_value());
}

} // namespace Sesvira
