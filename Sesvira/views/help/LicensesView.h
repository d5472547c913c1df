#pragma once

#include <QDialog>
#include <QList>

#include <optional>

class QPushButton;
class QToolButton;

namespace SesviraKit {
struct ThirdParty;
}

namespace Sesvira {

// The open-source notices: every component the program links and every model it downloads, with
// badge, use, credit, source link and, where the program ships it, the licence text (one open at
// a time).
class LicensesView : public QDialog {
    Q_OBJECT
public:
    explicit LicensesView(QWidget* parent = nullptr);

    // The entry whose licence text is open, by name.
    const std::optional<QString>& shown() const { return shown_; }
    void setShown(const std::optional<QString>& name);

    QPushButton* closeButton() const { return close_; }
    // The row of an entry, by name ("entryRow:<name>"), or null.
    QWidget* entryRow(const QString& name) const;
    // The "Lizenztext" toggle of a row, or null when the row has no text.
    QToolButton* licenseToggle(const QString& name) const;
    // The licence text area of a row, or null.
    QWidget* licenseTextView(const QString& name) const;

private:
    QWidget* makeRow(const SesviraKit::ThirdParty& entry, QWidget* parent);

    std::optional<QString> shown_;
    QPushButton* close_;
};

} // namespace Sesvira
