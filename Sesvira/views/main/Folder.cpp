#include "Sesvira/views/main/Folder.h"

#include "SesviraKit/core/JsonCoding.h"

namespace Sesvira {

QString Folder::raw() const {
    switch (kind) {
    case all:
        return QStringLiteral("all");
    case inbox:
        return QStringLiteral("inbox");
    case project:
        return SesviraKit::Json::uuidText(id);
    }
    return QStringLiteral("all");
}

Folder Folder::fromRaw(const QString& raw) {
    if (raw == QLatin1String("inbox")) {
        return inboxFolder();
    }
    if (raw == QLatin1String("all")) {
        return allRecordings();
    }
    const QUuid id = QUuid::fromString(raw);
    if (!id.isNull()) {
        return projectFolder(id);
    }
    return allRecordings();
}

} // namespace Sesvira
