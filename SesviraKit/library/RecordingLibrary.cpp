#include "SesviraKit/library/RecordingLibrary.h"

#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/SummaryPDF.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace SesviraKit {

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("SesviraKit", source);
}

// A leading dot does not start an extension.
std::pair<QString, QString> splitName(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) {
        return {fileName, QString()};
    }
    return {fileName.left(dot), fileName.mid(dot + 1)};
}

QString controlCharactersText() {
    return text("Der Name darf keine Zeilenumbrüche oder Steuerzeichen enthalten.");
}

bool isAudioName(const QString& fileName) {
    return Recording::audioExtensions().contains(splitName(fileName).second.toLower());
}

QDateTime distantPast() {
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

void sortNewestFirst(std::vector<Recording>& recordings) {
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const Recording& a, const Recording& b) { return a.created() > b.created(); });
}

} // namespace

QStringList RecordingLibrary::audioNamed(const QString& folder, const QString& name) {
    QStringList found;
    const QStringList entries = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& entry : entries) {
        const auto [base, extension] = splitName(entry);
        if (base == name && Recording::audioExtensions().contains(extension.toLower())) {
            found.append(folder + QLatin1Char('/') + entry);
        }
    }
    return found;
}

RecordingLibrary::RecordingLibrary(QString folder, QList<Project> projects)
    : folder_(std::move(folder))
    , projects_(std::move(projects)) {}

std::vector<Recording> RecordingLibrary::recordings(const QString& folder) {
    std::vector<Recording> result;
    // Hidden entries (".sesvira" among them) are left out; the listing caches each entry's stat.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (!isAudioName(entry.fileName())) {
            continue;
        }
        // Without a birth time the modification time stands in, so such files do not all sort last.
        QDateTime created = entry.birthTime();
        if (!created.isValid()) {
            created = entry.lastModified();
        }
        if (!created.isValid()) {
            created = distantPast();
        }
        Recording recording(entry.absoluteFilePath(), created.toUTC());
        // A recording of ours was created when it started, the moment its name gives; its audio file
        // appears only when it is finished. Imported files have no metadata and keep the file's date.
        if (const auto meta = recording.loadMeta(); meta && meta->started.isValid()) {
            recording.setCreated(meta->started.toUTC());
        }
        result.push_back(std::move(recording));
    }
    sortNewestFirst(result);
    return result;
}

QStringList RecordingLibrary::folders() const {
    QStringList candidates{folder_};
    for (const Project& project : projects_) {
        candidates.append(project.folder);
    }
    QSet<QString> seen;
    QStringList result;
    for (const QString& folder : candidates) {
        const QString canonical = canonicalPath(folder);
        if (seen.contains(canonical)) {
            continue;
        }
        seen.insert(canonical);
        result.append(folder);
    }
    return result;
}

std::vector<Recording> RecordingLibrary::allRecordings() const {
    std::vector<Recording> result;
    for (const QString& folder : folders()) {
        std::vector<Recording> found = recordings(folder);
        result.insert(result.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
    }
    sortNewestFirst(result);
    return result;
}

std::optional<Project> RecordingLibrary::project(const QString& audio) const {
    const QString folder = canonicalPath(QFileInfo(audio).absolutePath());
    for (const Project& project : projects_) {
        if (canonicalPath(project.folder) == folder) {
            return project;
        }
    }
    return std::nullopt;
}

QString RecordingLibrary::destination(const std::optional<Project>& project) const {
    return project ? project->folder : folder_;
}

Project RecordingLibrary::makeProject(const QString& name, const QString& folder) const {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        throw SesviraError::message(text("Bitte einen Namen eingeben."));
    }
    if (FileSystem::holdsControl(trimmed)) {
        throw SesviraError::message(controlCharactersText());
    }
    const QString canonical = canonicalPath(folder);
    for (const Project& project : projects_) {
        if (canonicalPath(project.folder) == canonical) {
            throw SesviraError::message(text("Der Ordner gehört schon zum Projekt „%1“.").arg(project.name));
        }
    }
    FileSystem::makeFolder(folder);
    return Project(trimmed, folder);
}

bool RecordingLibrary::nameTaken(const QString& folder, const QString& name) {
    if (FileSystem::exists(folder + QStringLiteral("/.sesvira/") + name) ||
        !audioNamed(folder, name).isEmpty()) {
        return true;
    }
    // The Markdown copy and the exports are written under the recording's name: a user's own
    // "<name>.md" or "<name>.txt" there would be overwritten by the next save.
    const QStringList files =
        Recording(folder + QLatin1Char('/') + name + QStringLiteral(".m4a"), {}).exportFiles();
    return std::any_of(files.begin(), files.end(),
                       [](const QString& file) { return FileSystem::exists(file); });
}

RecordingLibrary::ImportResult RecordingLibrary::importFiles(const QStringList& files,
                                                             const std::optional<Project>& project) const {
    ImportResult result;
    const QString target = destination(project);
    for (const QString& file : files) {
        const QString fileName = QFileInfo(file).fileName();
        if (!isAudioName(fileName)) {
            result.notAdded.append(fileName);
            continue;
        }
        const auto [base, extension] = splitName(fileName);
        try {
            for (qint64 n = 1;; ++n) {
                const QString candidateBase =
                    n == 1 ? base : base + QStringLiteral(" (") + QString::number(n) + QStringLiteral(")");
                const QString candidate =
                    target + QLatin1Char('/') + candidateBase + QLatin1Char('.') + extension;
                if (FileSystem::exists(candidate) || nameTaken(target, candidateBase)) {
                    continue;
                }
                if (!FileSystem::isFolder(target)) {
                    // The destination is never created; a missing one fails each file.
                    FileSystem::fail(text("kann nicht kopiert werden"), file, ENOENT);
                }
                FileSystem::copyFile(file, candidate);
                result.added.append(candidate);
                break;
            }
        } catch (const std::exception& error) {
            SV_LOG_ERROR() << QStringLiteral("Import fehlgeschlagen: %1").arg(describe(error));
            result.notAdded.append(fileName);
        }
    }
    return result;
}

std::optional<Recording> RecordingLibrary::rename(const Recording& recording, const QString& name) const {
    QString cleaned = name.trimmed();
    cleaned.replace(QLatin1Char('/'), QLatin1Char('-'));
    cleaned.replace(QLatin1Char(':'), QLatin1Char('-'));
    if (cleaned.isEmpty() || cleaned.startsWith(QLatin1Char('.')) || cleaned == recording.name()) {
        return std::nullopt;
    }
    if (FileSystem::holdsControl(cleaned)) {
        throw SesviraError::message(controlCharactersText());
    }
    const QString extension = splitName(QFileInfo(recording.audio()).fileName()).second;
    QString audio = recording.folder() + QLatin1Char('/') + cleaned;
    if (!extension.isEmpty()) {
        audio += QLatin1Char('.') + extension;
    }
    return relocate(recording, audio);
}

std::optional<Recording> RecordingLibrary::move(const Recording& recording,
                                                const std::optional<Project>& project) const {
    const QString target = destination(project);
    if (canonicalPath(target) == canonicalPath(recording.folder())) {
        return std::nullopt;
    }
    return relocate(recording, target + QLatin1Char('/') + QFileInfo(recording.audio()).fileName());
}

} // namespace SesviraKit
