#include "SesviraKit/models/InstalledStore.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace SesviraKit {

namespace {

// The error as a developer reads it, not the text shown to users.
QString fullDescription(const std::exception& error) {
    if (const auto* own = dynamic_cast<const SesviraError*>(&error)) {
        if (const auto* audio = own->coreAudioPayload()) {
            return QStringLiteral("SesviraError.coreAudio(step: \"%1\", status: %2)")
                .arg(audio->step)
                .arg(audio->status);
        }
        return QStringLiteral("SesviraError.message(\"%1\")").arg(own->errorDescription());
    }
    return QString::fromUtf8(error.what());
}

// What the file holds: every record that decodes, and whether anything did not (a damaged record,
// or a file that is no object at all). A missing or unreadable file is whole and empty.
struct ReadTable {
    InstalledTable table;
    bool whole = true;
};

ReadTable readTable(const QString& path) {
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly)) {
        return {};
    }
    ReadTable read;
    QJsonObject object;
    try {
        object = Json::object(AppSupport::decode(input.readAll()), "install records");
    } catch (const std::exception&) {
        read.whole = false;
        return read;
    }
    // One damaged record must not make every other installed model look missing.
    for (auto it = object.begin(); it != object.end(); ++it) {
        try {
            read.table.insert(it.key(),
                              InstalledEngine::fromJSON(Json::object(it.value(), "install record")));
        } catch (const std::exception&) {
            read.whole = false;
        }
    }
    return read;
}

} // namespace

QString InstalledStore::path() const {
    return AppSupport::folder() + QLatin1Char('/') + file;
}

InstalledTable InstalledStore::load() const {
    return readTable(path()).table;
}

void InstalledStore::save(const InstalledTable& table) const {
    try {
        if (!QDir().mkpath(AppSupport::folder())) {
            throw SesviraError::message(
                QStringLiteral("Der Ordner „%1“ kann nicht angelegt werden.").arg(AppSupport::folder()));
        }
        QJsonObject object;
        for (auto it = table.begin(); it != table.end(); ++it) {
            object.insert(it.key(), it.value().toJSON());
        }
        // Encoded first, so nothing is moved for a table that cannot be written anyway.
        AppSupport::encode(object);
        // A file that did not read back whole still names models whose files are on disk: set it aside.
        if (const QFileInfo info(path()); info.isFile() && info.size() > 0 && !readTable(path()).whole) {
            const QString kept = FileSystem::keepDamaged(path());
            SV_LOG_ERROR() << QStringLiteral("Beschädigte Installationsliste aufbewahrt: %1").arg(kept);
        }
        AppSupport::writeJSON(path(), object);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << file + QStringLiteral(" nicht gespeichert: ") + fullDescription(error);
    }
}

} // namespace SesviraKit
