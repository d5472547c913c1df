#pragma once

class QFileDialog;

namespace Sesvira {

// Qt's own file dialog lists sizes and dates in the system's locale, which is English on many desktops
// the German program runs on; this makes it show them in the program's locale (German). The dialog
// must be Qt's own (QFileDialog::DontUseNativeDialog).
void showFilesInProgramLocale(QFileDialog& dialog);

} // namespace Sesvira
