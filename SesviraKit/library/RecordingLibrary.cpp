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
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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

// An imported file's name with each run of line breaks, tabs or other control characters as one
// blank, trimmed: no later step (rename, move, the start's recovery of a change) takes them in a
// recording's name.
QString withoutControlCharacters(const QString& name) {
    QString cleaned;
    bool control = false;
    for (const QChar c : name) {
        if (FileSystem::holdsControl(QString(c))) {
            control = true;
            continue;
        }
        if (control && !cleaned.isEmpty()) {
            cleaned.append(QLatin1Char(' '));
        }
        control = false;
        cleaned.append(c);
    }
    return cleaned.trimmed();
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
        // An earlier modification time came along with a copy (an imported meeting): the day it was.
        QDateTime created = entry.birthTime();
        const QDateTime modified = entry.lastModified();
        if (!created.isValid() || (modified.isValid() && modified < created)) {
            created = modified;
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
    return !audioNamed(folder, name).isEmpty() || companionTaken(folder, name);
}

bool RecordingLibrary::companionTaken(const QString& folder, const QString& name) {
    if (FileSystem::exists(folder + QStringLiteral("/.sesvira/") + name)) {
        return true;
    }
    // The Markdown copy and the exports are written under the recording's name: a user's own
    // "<name>.md" or "<name>.txt" there would be overwritten by the next save.
    const QStringList files =
        Recording(folder + QLatin1Char('/') + name + QStringLiteral(".m4a"), {}).exportFiles();
    return std::any_of(files.begin(), files.end(),
                       [](const QString& file) { return FileSystem::exists(file); });
}

QString RecordingLibrary::refusal(const QString& file) {
    if (!isAudioName(QFileInfo(file).fileName())) {
        return text("keine Audiodatei");
    }
    struct stat info {};
    if (FileSystem::holdsNul(file) || ::stat(QFile::encodeName(file).constData(), &info) != 0) {
        return errno == EACCES ? text("kein Zugriff") : text("nicht gefunden");
    }
    if (S_ISDIR(info.st_mode)) {
        return text("ein Ordner, keine Audiodatei");
    }
    if (!S_ISREG(info.st_mode)) {
        return text("keine gewöhnliche Datei");
    }
    if (::access(QFile::encodeName(file).constData(), R_OK) != 0) {
        return text("kein Zugriff");
    }
    return {};
}

RecordingLibrary::ImportResult RecordingLibrary::importFiles(const QStringList& files,
                                                             const std::optional<Project>& project,
                                                             const ImportProgress& progress) const {
    ImportResult result;
    const QString target = destination(project);
    const auto notAdded = [&result](const QString& fileName, const QString& reason) {
        result.notAdded.append(fileName);
        result.reasons.append(reason);
    };
    // The folder's audio names read once: a name check per file would list it again each time.
    QSet<QString> audioBases;
    for (const QString& entry : QDir(target).entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (isAudioName(entry)) {
            audioBases.insert(splitName(entry).first);
        }
    }
    qint64 before = 0; // bytes of the earlier copies
    bool stopped = false;
    for (const QString& file : files) {
        const QString fileName = QFileInfo(file).fileName();
        const qsizetype done = result.added.size() + result.notAdded.size();
        stopped = stopped || (progress && !progress(done, before));
        if (stopped) {
            notAdded(fileName, text("abgebrochen"));
            continue;
        }
        if (const QString reason = refusal(file); !reason.isEmpty()) {
            notAdded(fileName, reason);
            continue;
        }
        const auto [named, extension] = splitName(fileName);
        const QString base = withoutControlCharacters(named);
        if (base.isEmpty() || base.startsWith(QLatin1Char('.')) != named.startsWith(QLatin1Char('.'))) {
            SV_LOG_ERROR()
                << QStringLiteral("Import fehlgeschlagen: %1: %2").arg(fileName, controlCharactersText());
            notAdded(fileName, controlCharactersText());
            continue;
        }
        qint64 copied = 0;
        const FileSystem::CopyProgress heard = [&](qint64 bytes) {
            copied = bytes;
            return !progress || progress(done, before + bytes);
        };
        try {
            for (qint64 n = 1;; ++n) {
                const QString candidateBase =
                    n == 1 ? base : base + QStringLiteral(" (") + QString::number(n) + QStringLiteral(")");
                const QString candidate =
                    target + QLatin1Char('/') + candidateBase + QLatin1Char('.') + extension;
                if (audioBases.contains(candidateBase) || FileSystem::exists(candidate) ||
                    companionTaken(target, candidateBase)) {
                    continue;
                }
                if (!FileSystem::isFolder(target)) {
                    // The destination is never created; a missing one fails each file.
                    FileSystem::fail(text("kann nicht kopiert werden"), file, ENOENT);
                }
                try {
                    FileSystem::copyFile(file, candidate, heard);
                } catch (const std::exception&) {
                    // Taken meanwhile (a recording finished under that name): the next name.
                    if (FileSystem::exists(candidate)) {
                        continue;
                    }
                    throw;
                }
                result.added.append(candidate);
                audioBases.insert(candidateBase);
                break;
            }
        } catch (const std::exception& error) {
            const QString description = describe(error);
            SV_LOG_ERROR() << QStringLiteral("Import fehlgeschlagen: %1").arg(description);
            stopped = progress && !progress(done, before + copied);
            // The system's reason, without the name the list shows already.
            const QString action = text("kann nicht kopiert werden") + QStringLiteral(": ");
            const qsizetype at = description.indexOf(action);
            notAdded(fileName, stopped
                                   ? text("abgebrochen")
                                   : text("Kopie fehlgeschlagen: %1")
                                         .arg(at < 0 ? description : description.mid(at + action.size())));
        }
        before += copied;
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
