#include "Sesvira/views/main/SheetRouter.h"

#include <QDialog>
#include <QHash>
#include <QWidget>

namespace Sesvira {

namespace {

QHash<int, SheetFactory>& factories() {
    static QHash<int, SheetFactory> table;
    return table;
}

} // namespace

void registerSheet(Sheet sheet, SheetFactory factory) {
    factories().insert(int(sheet), std::move(factory));
}

SheetRouter::SheetRouter(AppModel& model, QWidget* window)
    : QObject(window)
    , model_(model)
    , window_(window) {
    connect(&model_.windows(), &Windows::sheetChanged, this, &SheetRouter::present);
}

void SheetRouter::present() {
    const std::optional<Sheet> wanted = model_.windows().sheet();
    if (wanted == shown_ && (current_ != nullptr) == wanted.has_value()) {
        return;
    }
    if (current_) {
        // Replaced or closed from outside: this close must not clear the new sheet.
        QDialog* old = current_;
        current_ = nullptr;
        old->disconnect(this);
        old->close();
        old->deleteLater();
    }
    shown_ = wanted;
    if (!wanted || !window_->isVisible()) {
        return;
    }
    const auto factory = factories().constFind(int(*wanted));
    if (factory == factories().constEnd()) {
        model_.windows().setSheet(std::nullopt);
        return;
    }
    QDialog* dialog = (*factory)(model_, window_);
    if (!dialog) {
        model_.windows().setSheet(std::nullopt);
        return;
    }
    current_ = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (current_ == dialog) {
            current_ = nullptr;
            shown_.reset();
            dialog->deleteLater();
            model_.windows().setSheet(std::nullopt);
        }
    });
    dialog->open();
}

} // namespace Sesvira
