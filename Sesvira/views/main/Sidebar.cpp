#include "Sesvira/views/main/Sidebar.h"

#include "Sesvira/views/main/RecorderBar.h"

#include <QFrame>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.15);
    palette.setColor(QPalette::WindowText, color);
    line->setPalette(palette);
    return line;
}

QWidget* padded(QWidget* inner, int margin, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(inner);
    return holder;
}

} // namespace

Sidebar::Sidebar(const QString& name, QWidget* parent)
    : QWidget(parent)
    , column_(new QVBoxLayout(this)) {
    setObjectName(name);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

void Sidebar::addRecorderBar(AppModel& model) {
    column_->addWidget(divider(this));
    recorderBar_ = new RecorderBar(model, this);
    connect(recorderBar_, &RecorderBar::notesPanelRequested, this, &Sidebar::notesPanelRequested);
    column_->addWidget(padded(recorderBar_, 10, this));
}

} // namespace Sesvira
