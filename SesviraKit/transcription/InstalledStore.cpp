/*
 * Keeps the table of installed engines as one JSON object in a file below the app support folder,
 * each member name being a table key. Both directions absorb std::exception: load answers a file
 * it can't open or decode with an empty table, and save writes the reason to the log. A caller
 * therefore can't tell from the result that either failed.
 */
#include "SesviraKit/transcription/InstalledStore.h"

#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/JsonCoding.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"

#include <QDir>
#include <QFile>

namespace SesviraKit {

namespace {

// The error as a developer reads it, not the text shown to users.
QString fullDescription(const std::exception& error) {
    // Tested first because what() can't give the audio step and status that the payload carries.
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

} // namespace

QString InstalledStore::url() const {
    return AppSupport::folder() + QLatin1Char('/') + file;
}

InstalledTable InstalledStore::load() const {
    QFile input(url());
    // A file that can't be opened, such as one not yet written, counts as no records and isn't
    // logged.
    if (!input.open(QIODevice::ReadOnly)) {
        return {};
    }
    try {
        const QJsonObject object = Json::object(AppSupport::decode(input.readAll()), "install records");
        InstalledTable table;
        for (auto it = object.begin(); it != object.end(); ++it) {
            // An exception from a single record abandons the entries gathered so far, so the
            // result is the whole table or an empty one.
            table.insert(it.key(), InstalledEngine::fromJSON(Json::object(it.value(), "install record")));
        }
        return table;
    } catch (const std::exception&) {
        return {};
    }
}

void InstalledStore::save(const InstalledTable& table) const {
    try {
        // mkpath also succeeds when the folder already exists; a failure goes to the catch below,
        // not to the caller.
        if (!QDir().mkpath(AppSupport::folder())) {
            throw SesviraError::message(
                QStringLiteral("Der Ordner „%1“ kann nicht angelegt werden.").arg(AppSupport::folder()));
        }
        QJsonObject object;
        for (auto it = table.begin(); it != table.end(); ++it) {
            object.insert(it.key(), it.value().toJSON());
        }
        AppSupport::writeJSON(url(), object);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << file + QStringLiteral(" nicht gespeichert: ") + fullDescription(error);
    }
}

} // namespace SesviraKit
