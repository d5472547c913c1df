#pragma once

#include <functional>

class QVBoxLayout;
class QWidget;

namespace Sesvira {

class AppModel;
class HelpBanner;
class PeriodBar;
class SearchField;

// The rows above a list of recordings: the help banner, the search field and the period bar.
struct ListFilters {
    HelpBanner* banner = nullptr;
    SearchField* searchField = nullptr;
    PeriodBar* periodBar = nullptr;

    // Adds the three rows to `column` of `parent`; with `newProject` the period bar offers the
    // new-project button.
    static ListFilters add(AppModel& model, QVBoxLayout* column, QWidget* parent,
                           std::function<void()> newProject = {});
};

} // namespace Sesvira
