/*
 * Brings settings, models and other data of the sandboxed build from its container in the user's
 * home into this installation, once. run copies the settings, then each data entry, then rewrites
 * old paths in two JSON files, and finally stores a done mark that stops later runs. Entries are
 * copied under a temporary name and renamed, and a failed entry is logged without holding up the
 * others.
 */
#include "Sesvira/model/FlatpakImport.h"

#include "Sesvira/model/AppModel.h"
#include "Sesvira/services/SettingsValue.h"
#include "SesviraKit/core/AppSupport.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SaveFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Sesvira {

namespace FlatpakImport {

namespace {

// Marks a copy still in progress. Both directory loops skip names that end in it, so an unfinished
// copy is not taken for data.
const QString importSuffix = QStringLiteral(".sesvira-import");

fs::path native(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

// Links are not followed, so a dangling link still counts as existing and keeps its place. A path
// whose status cannot be read counts as absent.
bool existsHere(const QString& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(native(path), error));
}

// Copies a file or folder tree to `to`, leaving out symbolic links. Throws std::filesystem_error.
void copyTree(const fs::path& from, const fs::path& to) {
    // The status is that of the link itself; following it could copy content from outside the
    // tree. Special files such as sockets match none of the branches and are left out too.
    const auto status = fs::symlink_status(from);
    if (fs::is_symlink(status)) {
        return;
    }
    if (fs::is_directory(status)) {
        fs::create_directory(to);
        for (const auto& entry : fs::directory_iterator(from)) {
            copyTree(entry.path(), to / entry.path().filename());
        }
        return;
    }
    if (fs::is_regular_file(status)) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }
}

// Copies under "<to>.sesvira-import" and renames that into place (replacing what is there when
// `replace`). A link is not copied at all.
void copyEntry(const QString& from, const QString& to, bool replace) {
    if (QFileInfo(from).isSymLink()) {
        return;
    }
    const fs::path temporary = native(to + importSuffix);
    fs::remove_all(temporary); // left by an import that was cut short
    try {
        copyTree(native(from), temporary);
        // Tested again after the copy, which may have taken long, because the rename would replace
        // an existing file. The exception also leads to the removal of the temporary copy.
        if (!replace && existsHere(to)) {
            throw fs::filesystem_error("exists", native(to), std::make_error_code(std::errc::file_exists));
        }
        // Both names are in the same folder, so this is a rename within one directory and the
        // target does not appear half copied.
        fs::rename(temporary, native(to));
    } catch (...) {
        // The error code variant keeps a failed cleanup from throwing in place of the original
        // error.
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
        throw;
    }
}

// For file system errors the bare system message is used, since what() would usually add the
// operation and paths to it.
QString describe(const std::exception& error) {
    if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error)) {
        return QString::fromLocal8Bit(fsError->code().message().c_str());
    }
    return QString::fromLocal8Bit(error.what());
}

void logFailure(const QString& name, const std::exception& error) {
    SV_LOG_ERROR()
        << QStringLiteral("Übernahme %1 aus der Store-Version fehlgeschlagen: %2").arg(name, describe(error));
}

// A missing file counts as dated 1970, so an existing file with a usual date is newer.
QDateTime modified(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.lastModified() : QDateTime::fromMSecsSinceEpoch(0);
}

// Adds only engines that are missing here: with a and b in the source and a in the target, only b
// is copied. Names are compared at the top level only, and the first failure ends the merge.
void mergeEngines(const QString& from, const QString& to) {
    const QStringList names = QDir(from).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (name.endsWith(importSuffix)) {
            continue;
        }
        const QString target = QDir(to).filePath(name);
        if (existsHere(target)) {
            continue;
        }
        try {
            copyEntry(QDir(from).filePath(name), target, false);
        } catch (const std::exception& error) {
            logFailure(QStringLiteral("Engines"), error);
            return;
        }
    }
}

// JSON may write a slash plainly or escaped, so the prefix is replaced in both forms: /a/b/ and
// \/a\/b\/. A file that contains neither is not written again.
void rewritePaths(const QString& file, const QString& oldPrefix, const QString& newPrefix) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        return;
    }
    QString text = QString::fromUtf8(in.readAll());
    in.close();
    QString escapedOld = oldPrefix;
    escapedOld.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    QString escapedNew = newPrefix;
    escapedNew.replace(QLatin1Char('/'), QStringLiteral("\\/"));
    if (!text.contains(escapedOld) && !text.contains(oldPrefix)) {
        return;
    }
    text.replace(escapedOld, escapedNew);
    text.replace(oldPrefix, newPrefix);
    SesviraKit::SaveFile out(file);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(text.toUtf8());
        // The new text takes the place of the file only with this call.
        out.commit();
    }
}

} // namespace

// Taken from the user database and not from the environment. Returns an empty text if there is no
// entry or no directory in it.
QString userHome() {
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir) {
        return {};
    }
    return QString::fromLocal8Bit(entry->pw_dir);
}

QString containerRoot(const QString& home) {
    return home + QStringLiteral("/.var/app/com.kestrova.sesvira");
}

QString sourceSettings(const QString& home) {
    return containerRoot(home) + QStringLiteral("/config/Kestrova/Sesvira.conf");
}

QString sourceData(const QString& home) {
    return containerRoot(home) + QStringLiteral("/data/Sesvira");
}

// Safe to call at each start, as the stored mark ends it early. givenHome replaces the user's home
// when it is not empty.
void run(QSettings& defaults, const QString& givenHome, const QString& appSupport) {
    const auto markDone = [&] { defaults.setValue(QLatin1String(doneKey), true); };
    if (SettingsValue::readBool(defaults, QLatin1String(doneKey)).value_or(false)) {
        return;
    }
    const QString home = givenHome.isEmpty() ? userHome() : givenHome;
    if (home.isEmpty()) {
        markDone();
        return;
    }
    const QString data = sourceData(home);
    const QString settingsFile = sourceSettings(home);
    // With neither data nor settings there is nothing to import, and that is final as well: a
    // container that appears later is not picked up.
    if (!QFileInfo(data).isDir() && !QFileInfo::exists(settingsFile)) {
        markDone();
        return;
    }

    if (QFileInfo(settingsFile).isFile()) {
        const QSettings source(settingsFile, QSettings::IniFormat);
        if (source.status() == QSettings::NoError) {
            for (const QString& key : source.allKeys()) {
                // All other keys overwrite values of the same name in this installation; the
                // bookmarks stay behind.
                if (key != QLatin1String("folderBookmarks")) {
                    defaults.setValue(key, source.value(key));
                }
            }
        }
    }

    QDir().mkpath(appSupport);
    // Hidden and system entries are included, as the default filter would pass over them.
    const QStringList names = QDir(data).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (name == QLatin1String("Recording") || name.endsWith(importSuffix)) {
            continue;
        }
        const QString source = QDir(data).filePath(name);
        const QString target = QDir(appSupport).filePath(name);
        try {
            // Three cases: what is missing here is copied, an existing JSON file is replaced only
            // by a newer one, and an existing Engines folder is merged. With equal times, or for
            // anything else that exists, the local entry stays.
            if (!existsHere(target)) {
                copyEntry(source, target, false);
            } else if (name.endsWith(QLatin1String(".json"))) {
                if (modified(source) > modified(target)) {
                    copyEntry(source, target, true);
                }
            } else if (name == QLatin1String("Engines")) {
                mergeEngines(source, target);
            }
        } catch (const std::exception& error) {
            logFailure(name, error);
        }
    }

    // The closing slash keeps the replacement from hitting a neighbour: a path below
    // /data/Sesvira2/ does not contain /data/Sesvira/.
    const QString oldPrefix = data + QLatin1Char('/');
    const QString newPrefix = appSupport + QLatin1Char('/');
    // Runs after the copying, because these files may have just arrived with paths into the old
    // container.
    for (const char* file : {"engines.json", "summary-models.json"}) {
        rewritePaths(QDir(appSupport).filePath(QLatin1String(file)), oldPrefix, newPrefix);
    }
    SV_LOG() << QStringLiteral("Einstellungen und Modelle aus der Store-Version übernommen");
    // Set even if single entries failed above; those were logged and are not tried again at the
    // next start.
    markDone();
}

} // namespace FlatpakImport

void AppModel::importFromFlatpakBuild() {
    // Limits the import to the first model created in this process, whatever the stored mark says.
    static bool ranInThisProcess = false;
    if (ranInThisProcess) {
        return;
    }
    ranInThisProcess = true;
    FlatpakImport::run(*defaults_, services_.flatpakHome, SesviraKit::AppSupport::folder());
}

} // namespace Sesvira
