#pragma once

namespace Sesvira {

// The program speaks German whatever the system's language: Qt's own texts (context menus of
// text fields, file dialogs, standard buttons) come from Qt's German translation. Returns false
// when that translation is not installed; the program then shows Qt's English texts.
bool installGermanQtTexts();

} // namespace Sesvira
