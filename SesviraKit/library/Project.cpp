/*
 * Keeps a project as a JSON object and reads it back, with the folder stored as an encoded file
 * URL. toJSON and fromJSON must stay a pair: what one writes, the other has to accept.
 */
#include "SesviraKit/library/Project.h"

#include "SesviraKit/core/JsonCoding.h"

#include <QDir>
#include <QUrl>

namespace SesviraKit {

Project::Project(QString name, QString folder)
    : Project(QUuid::createUuid(), std::move(name), std::move(folder)) {}

Project::Project(QUuid id, QString name, QString folder)
    : id(id)
    , name(std::move(name))
    , folder(std::move(folder)) {}

QJsonObject Project::toJSON() const {
    QString url = QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
    if (!url.endsWith(QLatin1Char('/'))) {
        url += QLatin1Char('/'); // a directory URL
    }
    return QJsonObject{{QStringLiteral("id"), Json::uuidText(id)},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("folder"), url}};
}

Project Project::fromJSON(const QJsonValue& value) {
    const QJsonObject object = Json::object(value, "project");
    const QUuid id = Json::requireUUID(object, "id");
    const QString name = Json::requireString(object, "name");
    // Strict mode makes a malformed URL invalid instead of repairing it, so the check below can
    // reject it.
    const QUrl url(Json::requireString(object, "folder"), QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile() || !QDir::isAbsolutePath(url.toLocalFile())) {
        throw Json::DecodeError("\"folder\": expected an absolute file URL");
    }
    // Drops the trailing slash that toJSON adds and resolves "." and "..", so "/a/b" comes back as
    // "/a/b".
    QString folder = QDir::cleanPath(url.toLocalFile());
    // "%00" decodes to U+0000, which would make every file call act on a shorter path.
    if (folder.contains(QChar(u'\0')) || name.contains(QChar(u'\0'))) {
        throw Json::DecodeError("\"folder\": a path or name with U+0000");
    }
    return Project(id, name, folder);
}

size_t qHash(const Project& project, size_t seed) noexcept {
    // Covers the same three fields as operator==, so equal projects hash alike.
    return qHashMulti(seed, project.id, project.name, project.folder);
}

} // namespace SesviraKit
