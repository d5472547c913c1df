#include "Sesvira/QtTexts.h"

#include "SesviraKit/core/Log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace Sesvira {

bool installGermanQtTexts() {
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
    translator = loaded;
    return true;
}

} // namespace Sesvira
