/*
 * Shows a period picker and, for a custom period, a row with two dates. Values set by the host
 * pass through the setters, which raise updating_ so that the widgets' change signals are not
 * reported back as edits. Edits by the user arrive through the same signals with the flag down and
 * are emitted to the host.
 */
#include "Sesvira/views/main/PeriodBar.h"

#include "Sesvira/views/common/Symbols.h"

#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace Sesvira {

namespace {

QDateEdit* dateEdit(const QString& accessibleName, QWidget* parent) {
    auto* edit = new QDateEdit(parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    edit->setAccessibleName(accessibleName);
    // QDateEdit's own default minimum is in 1752, so earlier dates need this to be accepted.
    edit->setMinimumDate(QDate(100, 1, 1));
    return edit;
}

// The edited day with the time of day the date had before, as a date picker keeps it.
QDateTime withDay(const QDateTime& before, const QDate& day) {
    // Moving 3 March 09:30 to the 5th gives 5 March 09:30. If no date has been set yet, the
    // current time of day is used.
    QDateTime result = before.isValid() ? before.toLocalTime() : QDateTime::currentDateTime();
    result.setDate(day);
    return result;
}

} // namespace

PeriodBar::PeriodBar(std::function<void()> newProject, QWidget* parent)
    : QWidget(parent)
    , picker_(new QComboBox(this))
    , dates_(new QWidget(this))
    , fromEdit_(dateEdit(QStringLiteral("Von"), dates_))
    , toEdit_(dateEdit(QStringLiteral("bis"), dates_)) {
    setObjectName(QStringLiteral("periodBar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 6, 10, 6);
    column->setSpacing(6);

    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    picker_->setAccessibleName(QStringLiteral("Zeitraum"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Items follow allCases, so an item's index equals the case's number. setPeriod and the index
    // handler below both depend on this.
    for (Period period : Period::allCases()) {
        picker_->addItem(period.title(), int(Period::Case(period)));
    }
    first->addWidget(picker_);
    first->addStretch(1);
    // Without a callback the button is not made, and newProjectButton() returns null.
    if (newProject) {
        newProjectButton_ = new QToolButton(this);
        newProjectButton_->setAutoRaise(true);
        newProjectButton_->setIcon(Symbols::icon(QStringLiteral("folder.badge.plus")));
        newProjectButton_->setToolTip(QStringLiteral("Neues Projekt mit eigenem Ordner"));
        newProjectButton_->setAccessibleName(QStringLiteral("Neues Projekt"));
        connect(newProjectButton_, &QToolButton::clicked, this, [newProject] { newProject(); });
        first->addWidget(newProjectButton_);
    }
    column->addLayout(first);

    auto* second = new QHBoxLayout(dates_);
    second->setContentsMargins(0, 0, 0, 0);
    second->setSpacing(6);
    second->addWidget(fromEdit_);
    second->addWidget(toEdit_);
    second->addStretch(1);
    column->addWidget(dates_);
    dates_->hide();

    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The index is -1 when nothing is selected; it is raised to 0, which is `all`.
        const Period period = Period::allCases()[std::size_t(std::max(index, 0))];
        dates_->setVisible(period == Period::custom);
        if (!updating_) {
            emit periodChanged(period);
        }
    });
    connect(fromEdit_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (!updating_) {
            from_ = withDay(from_, day);
            emit fromChanged(from_);
        }
    });
    connect(toEdit_, &QDateEdit::dateChanged, this, [this](const QDate& day) {
        if (!updating_) {
            to_ = withDay(to_, day);
            emit toChanged(to_);
        }
    });
}

// The row is set here as well, because currentIndexChanged is not emitted when the index stays the
// same.
void PeriodBar::setPeriod(Period period) {
    updating_ = true;
    picker_->setCurrentIndex(int(Period::Case(period)));
    dates_->setVisible(period == Period::custom);
    updating_ = false;
}

// The full value is kept in from_, since the edit holds only the day and withDay needs the time
// later.
void PeriodBar::setFrom(const QDateTime& from) {
    from_ = from;
    updating_ = true;
    fromEdit_->setDate(from.toLocalTime().date());
    updating_ = false;
}

void PeriodBar::setTo(const QDateTime& to) {
    to_ = to;
    updating_ = true;
    toEdit_->setDate(to.toLocalTime().date());
    updating_ = false;
}

} // namespace Sesvira
