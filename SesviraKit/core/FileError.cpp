#include "SesviraKit/core/FileError.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SaveFile.h"

#include <QCoreApplication>
#include <QFileDevice>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace SesviraKit {

namespace {

QString diskFull() {
    return QCoreApplication::translate("SesviraKit", "Nicht genug Speicherplatz auf dem Datenträger.");
}

} // namespace

QString systemErrorText(int error) {
    if (error == ENOSPC || error == EDQUOT) {
        return diskFull();
    }
    // The C library speaks English where its German catalogue is not installed (most systems).
    struct Reason {
        int error;
        const char* text;
    };
    static constexpr Reason reasons[] = {
        {ENOENT, "Nicht gefunden."},
        {EACCES, "Kein Zugriff."},
        {EPERM, "Kein Zugriff."},
        {EROFS, "Der Datenträger ist schreibgeschützt."},
        {EIO, "Lese- oder Schreibfehler des Datenträgers."},
        {EEXIST, "Gibt es dort schon."},
        {ENOTDIR, "Ein Teil des Pfads ist kein Ordner."},
        {EISDIR, "Ist ein Ordner."},
        {ENOTEMPTY, "Der Ordner ist nicht leer."},
        {ENAMETOOLONG, "Der Name ist zu lang."},
        {ELOOP, "Zu viele symbolische Verknüpfungen."},
        {EXDEV, "Liegt auf einem anderen Datenträger."},
        {EBUSY, "Wird gerade benutzt."},
        {EFBIG, "Zu groß für diesen Datenträger."},
        {EMFILE, "Zu viele offene Dateien."},
        {ENFILE, "Zu viele offene Dateien."},
        {ENOMEM, "Nicht genug Arbeitsspeicher."},
        {ENOTSUP, "Vom Datenträger nicht unterstützt."},
        {EINVAL, "Ungültiger Name oder Wert."},
        {ECANCELED, "Abgebrochen."},
        {ETIMEDOUT, "Zeitüberschreitung."},
        {ENOTCONN, "Der Datenträger ist nicht mehr verbunden."},
        {ENODEV, "Das Gerät gibt es nicht (mehr)."},
        {ENXIO, "Das Gerät gibt es nicht (mehr)."},
    };
    for (const Reason& reason : reasons) {
        if (reason.error == error) {
            return QCoreApplication::translate("SesviraKit", reason.text);
        }
    }
    return QString::fromLocal8Bit(std::strerror(error));
}

QString fileErrorText(const QFileDevice& file) {
    // Qt reports a full disk as a resource error.
    if (file.error() == QFileDevice::ResourceError) {
        return diskFull();
    }
    return file.errorString();
}

bool writeWhole(SaveFile& file, const QByteArray& bytes) {
    const QString name = QFileInfo(file.fileName()).fileName();
    FileSystem::step(QStringLiteral("schreiben ") + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size()) {
        return false;
    }
    FileSystem::step(QStringLiteral("festschreiben ") + name);
    return file.commit();
}

} // namespace SesviraKit
