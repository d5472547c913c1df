#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <optional>

namespace Sesvira {

class ListLayout {
public:
    enum Case { tree, columns };

    constexpr ListLayout(Case value = tree)
        : value_(value) {}

    static const std::array<ListLayout, 2>& allCases();
    // Exactly "tree" or "columns".
    static std::optional<ListLayout> fromRawValue(const QString& raw);

    constexpr operator Case() const { return value_; }
    QString rawValue() const;
    // "Baum", "Drei Spalten".
    QString title() const;

private:
    Case value_;
};

// The one owner of the settings key "listLayout". The main window, the menu commands and the
// general settings all read and write through it, so a change anywhere switches an open window.
class LayoutSetting : public QObject {
    Q_OBJECT
public:
    static LayoutSetting& shared();

    // The stored layout; a missing or unknown text reads as `tree`.
    ListLayout layout() const;
    // Writes the key at once; signals when the layout differs from what was stored.
    void setLayout(ListLayout layout);

signals:
    void layoutChanged(Sesvira::ListLayout layout);

private:
    LayoutSetting() = default;
};

} // namespace Sesvira
