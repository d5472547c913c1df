#include "Sesvira/views/main/HelpBanner.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/views/common/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace Sesvira {

HelpBanner::HelpBanner(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , title_(new QLabel(this))
    , more_(new QPushButton(QStringLiteral("Mehr dazu"), this)) {
    setObjectName(QStringLiteral("helpBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(
        Symbols::icon(QStringLiteral("exclamationmark.triangle.fill"), QColor(255, 149, 0)).pixmap(16, 16));
    row->addWidget(symbol, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    QFont callout = font();
    callout.setPointSizeF(callout.pointSizeF() * 0.95);
    QFont bold = callout;
    bold.setBold(true);
    title_->setFont(bold);
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    more_->setFont(callout);
    more_->setFlat(true);
    more_->setCursor(Qt::PointingHandCursor);
    more_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: palette(link); }"));
    column->addWidget(title_);
    column->addWidget(more_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);

    connect(more_, &QPushButton::clicked, this, [this] { model_.windows().setSheet(Sheet::help); });
    // The same findings the help window shows, read again whenever one of their inputs changes.
    connect(&model_, &AppModel::findingsChanged, this, &HelpBanner::refresh);
    refresh();
}

void HelpBanner::refresh() {
    for (const HelpFinding& finding : model_.helpFindings()) {
        if (finding.level == HelpFinding::Level::warning) {
            title_->setText(finding.title);
            show();
            return;
        }
    }
    title_->clear();
    hide();
}

void HelpBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor yellow(255, 204, 0);
    yellow.setAlphaF(0.18);
    painter.fillRect(rect(), yellow);
}

} // namespace Sesvira
