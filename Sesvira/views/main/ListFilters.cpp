#include "Sesvira/views/main/ListFilters.h"

#include "Sesvira/views/main/HelpBanner.h"
#include "Sesvira/views/main/PeriodBar.h"
#include "Sesvira/views/main/SearchField.h"

#include <QVBoxLayout>

namespace Sesvira {

ListFilters ListFilters::add(AppModel& model, QVBoxLayout* column, QWidget* parent,
                             std::function<void()> newProject) {
    ListFilters filters;
    filters.banner = new HelpBanner(model, parent);
    column->addWidget(filters.banner);
    filters.searchField = new SearchField(parent);
    column->addWidget(filters.searchField);
    filters.periodBar = new PeriodBar(std::move(newProject), parent);
    column->addWidget(filters.periodBar);
    return filters;
}

} // namespace Sesvira
