#pragma once

#include "Sesvira/views/main/Period.h"

#include <QDateTime>
#include <QWidget>

#include <functional>

class QComboBox;
class QDateEdit;
class QToolButton;

namespace Sesvira {

// The period picker above a list and, for `custom`, the two dates. The host owns period and dates;
// the bar shows what it is given and reports every edit at once.
class PeriodBar : public QWidget {
    Q_OBJECT
public:
    // With `newProject`, the bar offers the new-project button.
    explicit PeriodBar(std::function<void()> newProject = {}, QWidget* parent = nullptr);

    void setPeriod(Period period);
    void setFrom(const QDateTime& from);
    void setTo(const QDateTime& to);

    QComboBox* picker() const { return picker_; }
    QDateEdit* fromEdit() const { return fromEdit_; }
    QDateEdit* toEdit() const { return toEdit_; }
    QToolButton* newProjectButton() const { return newProjectButton_; }
    QWidget* datesRow() const { return dates_; }

signals:
    void periodChanged(Sesvira::Period period);
    void fromChanged(const QDateTime& from);
    void toChanged(const QDateTime& to);

private:
    QComboBox* picker_;
    QWidget* dates_;
    QDateEdit* fromEdit_;
    QDateEdit* toEdit_;
    QToolButton* newProjectButton_ = nullptr;
    QDateTime from_;
    QDateTime to_;
    bool updating_ = false;
};

} // namespace Sesvira
