/*
 * Sets the default locale, then loads and installs Qt's German texts once; the application object
 * must exist first, as it becomes the translator's parent.
 */
#include "Sesvira/services/GermanLocale.h"

#include "SesviraKit/core/Log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace Sesvira {

bool installGermanLocale() {
    if (QLocale::system().language() != QLocale::German) {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    static QTranslator* translator = nullptr;
    if (translator) {
        return true;
    }
    auto* loaded = new QTranslator(QCoreApplication::instance());
    if (!loaded->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete loaded;
        SV_LOG_ERROR() << "Qt-Übersetzung „qtbase_de“ nicht gefunden; Qt-eigene Texte bleiben englisch.";
        return false;
    }
    QCoreApplication::installTranslator(loaded);
    // Remembered only after success, so a call after a failed load tries again, while one after a
    // success installs nothing twice.
    translator = loaded;
    return true;
}

} // namespace Sesvira
