#include "Sesvira/views/detail/ExportMenu.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/ExportHint.h"
#include "SesviraKit/library/ExportFormat.h"

#include <QMenu>
#include <QStyle>

namespace Sesvira {

ExportMenu::ExportMenu(AppModel& model, SesviraKit::Recording recording, QWidget* parent)
    : QToolButton(parent)
    , model_(model)
    , recording_(std::move(recording))
    , menu_(new QMenu(this)) {
    setText(tr("Exportieren"));
    setToolTip(exportMenuHint());
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, &ExportMenu::populate);
    populate();
}

void ExportMenu::populate() {
    menu_->clear();
    QList<SesviraKit::ExportFormat> all;
    for (const SesviraKit::ExportFormat& format : SesviraKit::ExportFormat::allCases()) {
        all << format;
        connect(menu_->addAction(format.title()), &QAction::triggered, this,
                [this, format] { model_.exportTranscripts(recording_, {format}); });
    }
    connect(menu_->addAction(tr("Beides")), &QAction::triggered, this,
            [this, all] { model_.exportTranscripts(recording_, all); });
    menu_->addSeparator();
    QAction* summary = menu_->addAction(tr("Zusammenfassung als PDF"));
    summary->setEnabled(recording_.loadSummary().has_value());
    connect(summary, &QAction::triggered, this, [this] { model_.exportSummaryPDF(recording_); });
    menu_->addSeparator();
    QAction* clean = menu_->addAction(tr("Transkript bereinigen"));
    clean->setEnabled(!model_.transcriptFiles().isCleaning(recording_.audio()));
    connect(clean, &QAction::triggered, this, [this] { model_.cleanTranscript(recording_); });
}

} // namespace Sesvira
