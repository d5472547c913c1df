#include "Sesvira/views/settings/SelectionMark.h"

#include "Sesvira/views/common/SettingsForm.h"
#include "Sesvira/views/common/Symbols.h"

#include <QApplication>
#include <QPalette>

namespace Sesvira {

SelectionMark::SelectionMark(QWidget* parent)
    : QPushButton(parent) {
    setAutoDefault(false);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(18, 18));
    setFixedSize(24, 24);
    setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    setMarked(false);
}

void SelectionMark::setMarked(bool marked) {
    marked_ = marked;
    setIcon(marked ? Symbols::icon(QStringLiteral("checkmark.circle.fill"),
                                   QApplication::palette().color(QPalette::Highlight))
                   : Symbols::icon(QStringLiteral("circle"), SettingsForm::secondary()));
    setAccessibleName(marked ? QStringLiteral("Ausgewählt") : QStringLiteral("Auswählen"));
}

} // namespace Sesvira
