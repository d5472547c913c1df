#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace SesviraKit {
class RemoteAI;
}

namespace Sesvira {

class AppModel;
class SelectionMark;

// The selectable row of the external server in the engine list and in the summary-model list.
class RemoteRow : public QWidget {
    Q_OBJECT
public:
    RemoteRow(AppModel& model, SesviraKit::RemoteAI& remote, QWidget* parent = nullptr);

    // Makes the server the selection of the list that shows the row.
    std::function<void()> select;

    void setState(bool selected, bool usable, const QString& modelName);

    // "<model> auf <host>" when usable, else what is missing.
    static QString subtitle(bool usable, const QString& modelName, const std::optional<QString>& host);
    void openSetup();

    SelectionMark* mark() const { return mark_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QPushButton* setupButton() const { return setup_; }

private:
    void update();

    AppModel& model_;
    SesviraKit::RemoteAI& remote_;
    bool usable_ = false;
    QString modelName_;
    SelectionMark* mark_;
    QLabel* subtitle_;
    QPushButton* setup_;
};

} // namespace Sesvira
