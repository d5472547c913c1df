/*
 * Maps the two list layouts to their stored text and German titles, and keeps the chosen one in
 * QSettings under a single key. No copy is held in memory: a read parses the stored text again.
 */
#include "Sesvira/views/common/ListLayout.h"

#include <QSettings>

namespace Sesvira {

namespace {
const QString layoutKey = QStringLiteral("listLayout");
}

const std::array<ListLayout, 2>& ListLayout::allCases() {
    static const std::array<ListLayout, 2> cases{tree, columns};
    return cases;
}

std::optional<ListLayout> ListLayout::fromRawValue(const QString& raw) {
    if (raw == QLatin1String("tree")) {
        return ListLayout(tree);
    }
    if (raw == QLatin1String("columns")) {
        return ListLayout(columns);
    }
    return std::nullopt;
}

QString ListLayout::rawValue() const {
    return value_ == columns ? QStringLiteral("columns") : QStringLiteral("tree");
}

QString ListLayout::title() const {
    return value_ == columns ? QStringLiteral("Drei Spalten") : QStringLiteral("Baum");
}

LayoutSetting& LayoutSetting::shared() {
    // Never deleted, so the reference stays valid while other static objects are destroyed.
    static LayoutSetting* setting = new LayoutSetting;
    return *setting;
}

ListLayout LayoutSetting::layout() const {
    return ListLayout::fromRawValue(QSettings().value(layoutKey).toString()).value_or(ListLayout::tree);
}

void LayoutSetting::setLayout(ListLayout layout) {
    // Has to be read before the write; afterwards the store already holds the new value and no
    // change would show.
    const ListLayout before = this->layout();
    QSettings().setValue(layoutKey, layout.rawValue());
    if (before != layout) {
        emit layoutChanged(layout);
    }
}

} // namespace Sesvira
