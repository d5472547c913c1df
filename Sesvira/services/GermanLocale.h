#pragma once

namespace Sesvira {

// The program speaks German whatever the system's language. Dates and numbers follow a German
// system locale (de_AT, de_CH, …) and otherwise de_DE, so no English month name sits in a German
// line. Qt's own texts (context menus of text fields, file dialogs, standard buttons) come from
// Qt's German translation. Returns false when that translation is not installed; the program
// then shows Qt's English texts.
bool installGermanLocale();

} // namespace Sesvira
