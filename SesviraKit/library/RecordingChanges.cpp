// Rename, move and trash of a recording with all its items (members of RecordingLibrary). Each
// change writes an intent record beside the sidecar folders before its first step, so the next
// start can finish a change that a kill cut short, or undo it where it cannot be finished.
//
// A record lies in the user's folder and may have been put there by anyone (a synced or shared
// folder, an unpacked archive), so the start trusts nothing in it that it cannot see on disk: the
// record names each item by its identity (device and inode, which a rename keeps), every copy and
// temporary name carries the record's own random token, and the start only moves what it finds
// under those identities and only deletes names that carry the token. Across file systems the
// copies are listed by identity in a file named with the token beside them (the copy list), written
// before the first copy takes its place: a copy at a recording's name is taken back, and a source
// removed, only when that list names it. Whatever contradicts the record is left as it is.

#include "SesviraKit/library/RecordingLibrary.h"

#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/IntentRecord.h"
#include "SesviraKit/library/Trash.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace SesviraKit {

namespace {

// Records of earlier versions name their items by path alone; they are dropped unread.
constexpr int recordVersion = 2;
// Records the start is done with are cleared in one go; this many on the caller's thread at most.
constexpr qsizetype clearedAtOnce = 64;

QString text(const char* source) {
    return QCoreApplication::translate("SesviraKit", source);
}

// Items 1 to 6 of a recording, in the order of moves, the conflict check and trashing.
QStringList companionItems(const Recording& recording) {
    return QStringList{recording.audio(), recording.sidecarFolder()} + recording.exportFiles();
}

// "<folder>/.sesvira/.<32 hex digits>.intent": one record per recording, short for any name.
QString recordPath(const Recording& recording) {
    const QByteArray hash =
        QCryptographicHash::hash(recording.name().toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return recording.folder() + QStringLiteral("/.sesvira/.") + QString::fromLatin1(hash) +
           QStringLiteral(".intent");
}

QJsonArray toArray(const QStringList& list) {
    QJsonArray array;
    for (const QString& item : list) {
        array.append(item);
    }
    return array;
}

// Six identities ("" for an item that is not there); none when the value is anything else.
std::optional<QStringList> identities(const QJsonValue& value) {
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,20}:[0-9]{1,20})?$"));
    const QJsonArray array = value.toArray();
    if (array.size() != 6) {
        return std::nullopt;
    }
    QStringList list;
    for (const QJsonValue& item : array) {
        if (!item.isString() || !form.match(item.toString()).hasMatch()) {
            return std::nullopt;
        }
        list.append(item.toString());
    }
    return list;
}

// A rename that fell back to a hard link and was cut short leaves the item under both names; the
// old name goes. (One item under two spellings on a volume that ignores letter case has one link.)
bool settleLink(const QString& source, const QString& target, const QString& identity) {
    struct stat info {};
    if (FileSystem::identity(source) != identity || FileSystem::identity(target) != identity ||
        ::lstat(QFile::encodeName(source).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_nlink < 2) {
        return false;
    }
    FileSystem::step(QStringLiteral("Verknüpfung lösen ") + QFileInfo(source).fileName());
    return ::unlink(QFile::encodeName(source).constData()) == 0;
}

// Whether a copy has the shape of its source: the same kind, a file of the same size, a folder with
// the same names in it, each of the same shape.
bool sameShape(const QString& a, const QString& b) {
    struct stat first {};
    struct stat second {};
    if (::lstat(QFile::encodeName(a).constData(), &first) != 0 ||
        ::lstat(QFile::encodeName(b).constData(), &second) != 0 ||
        (first.st_mode & S_IFMT) != (second.st_mode & S_IFMT)) {
        return false;
    }
    if (S_ISREG(first.st_mode)) {
        return first.st_size == second.st_size;
    }
    if (!S_ISDIR(first.st_mode)) {
        return true;
    }
    const auto filter = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QStringList names = QDir(a).entryList(filter, QDir::Name);
    if (names != QDir(b).entryList(filter, QDir::Name)) {
        return false;
    }
    return std::all_of(names.begin(), names.end(), [&](const QString& name) {
        return sameShape(a + QLatin1Char('/') + name, b + QLatin1Char('/') + name);
    });
}

// After a rename: the transcript, the Markdown heading and existing exports carry the new name.
void refreshNamedFiles(const Recording& recording) {
    const auto transcript = recording.loadTranscript();
    if (!transcript) {
        return;
    }
    try {
        recording.writeTranscript(*transcript, recording.transcriptPath());
        recording.writeMarkdown(*transcript);
        for (const ExportFormat& format : ExportFormat::allCases()) {
            if (!FileSystem::exists(format.path(recording.audio()))) {
                continue;
            }
            recording.exportTranscript(format);
        }
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Überschrift nicht aktualisiert: %1").arg(describe(error));
    }
}

// What contradicts a record: the start leaves everything as it is.
struct Contradiction {
    QString what;
};

// One relocation as its record names it. `items` holds each source item's identity when the change
// began ("" for an item the recording does not have).
struct Relocation {
    Recording from;
    Recording to;
    QStringList items;
    bool across = false;
    QString id; // the record's token

    QStringList sources() const { return companionItems(from); }
    QStringList targets() const { return companionItems(to); }
    bool present(qsizetype k) const { return !items[k].isEmpty(); }

    QJsonObject plan() const {
        return {{QStringLiteral("change"), QStringLiteral("relocate")},
                {QStringLiteral("version"), recordVersion},
                {QStringLiteral("from"), from.audio()},
                {QStringLiteral("to"), to.audio()},
                {QStringLiteral("items"), toArray(items)},
                {QStringLiteral("across"), across},
                {QStringLiteral("id"), id}};
    }

    // The names of our own beside item k: its copy on the way to the other file system, and its
    // source on the way out. Both carry the token and are short whatever the recording's name.
    QString copyName(qsizetype k) const {
        return QFileInfo(targets()[k]).absolutePath() + QStringLiteral("/.") + id + QLatin1Char('-') +
               QString::number(k) + QStringLiteral(".partial");
    }
    QString goneName(qsizetype k) const {
        return QFileInfo(sources()[k]).absolutePath() + QStringLiteral("/.") + id + QLatin1Char('-') +
               QString::number(k) + QStringLiteral(".gone");
    }

    // "<target folder>/.sesvira/.<token>.copies": the copies' identities, beside them.
    QString copyListPath() const {
        return to.folder() + QStringLiteral("/.sesvira/.") + id + QStringLiteral(".copies");
    }

    // The identities of the copies, once the record says they are whole; none before.
    static std::optional<QStringList> copies(const IntentRecord& record) {
        for (const QJsonObject& step : record.steps()) {
            if (step.contains(QStringLiteral("copies"))) {
                return identities(step.value(QStringLiteral("copies")));
            }
        }
        return std::nullopt;
    }

    static bool placed(const IntentRecord& record) {
        return std::any_of(record.steps().begin(), record.steps().end(), [](const QJsonObject& step) {
            return step.value(QStringLiteral("placed")).toBool();
        });
    }
};

// Writes the copy list, flushed with its folder entry, before any copy takes a recording's name.
void writeCopyList(const Relocation& change, const QStringList& copies) {
    const QString path = change.copyListPath();
    FileSystem::step(QStringLiteral("Kopienliste anlegen ") + QFileInfo(path).fileName());
    QFile file(path);
    const QByteArray bytes = QJsonDocument(toArray(copies)).toJson(QJsonDocument::Compact);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() ||
        !file.flush() || ::fsync(file.handle()) != 0) {
        const int error = errno ? errno : EIO;
        file.close();
        QFile::remove(path);
        FileSystem::fail(text("kann nicht angelegt werden"), path, error);
    }
    file.close();
    FileSystem::syncFileSystem(change.to.folder());
}

// The copy list of the record's token: six identities from a regular file of this user; none when
// there is none or it is anything else.
std::optional<QStringList> readCopyList(const Relocation& change) {
    const QString path = change.copyListPath();
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::getuid()) {
        return std::nullopt;
    }
    const auto bytes = FileSystem::readRegular(path, 4096);
    if (!bytes) {
        return std::nullopt;
    }
    return identities(QJsonDocument::fromJson(*bytes).array());
}

void removeCopyList(const Relocation& change) {
    const QString path = change.copyListPath();
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode)) {
        FileSystem::step(QStringLiteral("Kopienliste entfernen ") + QFileInfo(path).fileName());
        ::unlink(QFile::encodeName(path).constData());
    }
}

// Same file system: one rename per item in plan order, `moved` the items at their target so far.
// A failure moves those back and is passed on. The start renames only, never copies.
void moveItems(const Relocation& change, const std::vector<qsizetype>& items, std::vector<qsizetype>& moved,
               bool resumed) {
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    try {
        for (const qsizetype k : items) {
            if (FileSystem::sameItem(sources[k], targets[k])) {
                // Only the letter case changes on a volume that ignores it.
                FileSystem::step(QStringLiteral("umbenennen ") + QFileInfo(sources[k]).fileName());
                if (::rename(QFile::encodeName(sources[k]).constData(),
                             QFile::encodeName(targets[k]).constData()) != 0) {
                    FileSystem::fail(text("kann nicht bewegt werden"), sources[k], errno);
                }
            } else if (resumed) {
                FileSystem::place(sources[k], targets[k]);
            } else {
                FileSystem::move(sources[k], targets[k]);
            }
            moved.push_back(k);
        }
    } catch (...) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            const qsizetype k = *it;
            try {
                if (FileSystem::exists(sources[k])) {
                    FileSystem::fail(text("kann nicht bewegt werden"), sources[k], EEXIST);
                }
                if (resumed) {
                    FileSystem::place(targets[k], sources[k]);
                } else {
                    FileSystem::move(targets[k], sources[k]);
                }
            } catch (const std::exception&) {
                SV_LOG_ERROR() << QStringLiteral("Zurückverschieben fehlgeschlagen: %1").arg(targets[k]);
            }
        }
        throw;
    }
}

// Across file systems an item cannot be renamed into place, and a copy can fail halfway (a full
// disk, the target folder removed or renamed meanwhile). So every item is copied beside its target
// under the token's name first, flushed, its identity on record, then all are put in place; only
// once the record says so are the sources removed, the audio file last.
void copyItems(const Relocation& change, IntentRecord& record) {
    const QStringList targets = change.targets();
    QStringList copies(6);
    for (qsizetype k = 0; k < 6; ++k) {
        if (change.present(k)) {
            FileSystem::copyAs(change.sources()[k], change.copyName(k));
        }
    }
    FileSystem::syncFileSystem(change.to.folder());
    for (qsizetype k = 0; k < 6; ++k) {
        copies[k] = change.present(k) ? FileSystem::identity(change.copyName(k)) : QString();
    }
    writeCopyList(change, copies);
    record.note({{QStringLiteral("copies"), toArray(copies)}});
    for (qsizetype k = 0; k < 6; ++k) {
        if (change.present(k)) {
            FileSystem::place(change.copyName(k), targets[k]);
        }
    }
    record.note({{QStringLiteral("placed"), true}});
}

// Before the copies were all placed every source is whole: what was made at the new place goes, a
// copy already placed only when the copy list names it, and back under its token's name first. A
// copy at a recording's name that no copy list names stays (a second copy, never a loss).
void removeCopies(const Relocation& change, const std::optional<QStringList>& copies) {
    const QStringList targets = change.targets();
    for (qsizetype k = 0; k < 6; ++k) {
        if (!change.present(k)) {
            continue;
        }
        try {
            if (copies && !(*copies)[k].isEmpty() && FileSystem::identity(targets[k]) == (*copies)[k]) {
                FileSystem::place(targets[k], change.copyName(k));
            }
            FileSystem::removeTree(change.copyName(k));
        } catch (const std::exception&) {
            SV_LOG_ERROR() << QStringLiteral("Kopie nicht entfernt: %1").arg(targets[k]);
        }
    }
}

// Everything is at the new place. A source that stays behind is a second copy, never a loss; the
// audio file goes last so that no sidecar is ever left without it. Each source still itself moves
// to the token's name before it is removed.
void removeSources(const Relocation& change) {
    const QStringList sources = change.sources();
    for (qsizetype n = 1; n <= 6; ++n) {
        const qsizetype k = n % 6;
        if (!change.present(k)) {
            continue;
        }
        try {
            if (FileSystem::identity(sources[k]) == change.items[k]) {
                FileSystem::place(sources[k], change.goneName(k));
            }
            if (FileSystem::identity(change.goneName(k)) == change.items[k]) {
                FileSystem::removeTree(change.goneName(k));
            }
        } catch (const std::exception& error) {
            SV_LOG_ERROR()
                << QStringLiteral("Quelle nach dem Verschieben nicht entfernt: %1").arg(describe(error));
        }
    }
}

std::vector<qsizetype> presentItems(const Relocation& change) {
    std::vector<qsizetype> items;
    for (qsizetype k = 0; k < 6; ++k) {
        if (change.present(k) && FileSystem::exists(change.sources()[k])) {
            items.push_back(k);
        }
    }
    return items;
}

// Carries a new change out. On failure it is undone and the failure passed on.
void carryOut(const Relocation& change, IntentRecord& record) {
    try {
        if (change.across) {
            copyItems(change, record);
        } else {
            std::vector<qsizetype> moved;
            moveItems(change, presentItems(change), moved, false);
        }
    } catch (...) {
        if (change.across) {
            removeCopies(change, readCopyList(change));
            removeCopyList(change);
        }
        record.finish();
        throw;
    }
    if (change.across) {
        removeSources(change);
    }
    if (change.to.name() != change.from.name()) {
        refreshNamedFiles(change.to);
    }
    if (change.across) {
        removeCopyList(change);
    }
    record.finish();
}

// What a kill left of a relocation. Same file system: when an item is already at its target (by
// its identity) the rest follows, else nothing had moved. Across: before all copies were placed
// they go; after, the sources go once every copy is found in place with the shape of its source.
// False when nothing had happened yet; throws when the change had to be undone.
bool resume(const Relocation& change, const IntentRecord& record) {
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    if (!change.across) {
        // The renames went in plan order, each freeing its source's name: an item counts as moved
        // only where the items before it moved too and nothing took its old name.
        std::vector<qsizetype> moved;
        std::vector<qsizetype> left;
        size_t before = 0; // present items before k
        for (qsizetype k = 0; k < 6; ++k) {
            if (!change.present(k)) {
                continue;
            }
            settleLink(sources[k], targets[k], change.items[k]);
            const bool atTarget = FileSystem::identity(targets[k]) == change.items[k];
            if (atTarget && !FileSystem::sameItem(sources[k], targets[k])) {
                if (moved.size() != before++) {
                    throw Contradiction{QStringLiteral("verschoben außer der Reihe: ") + targets[k]};
                }
                if (FileSystem::exists(sources[k])) {
                    throw Contradiction{QStringLiteral("alter Name besetzt: ") + sources[k]};
                }
                moved.push_back(k);
            } else {
                ++before;
                if (FileSystem::identity(sources[k]) == change.items[k]) {
                    left.push_back(k);
                }
            }
        }
        if (moved.empty()) {
            return false;
        }
        moveItems(change, left, moved, true);
    } else if (!Relocation::placed(record)) {
        const auto list = readCopyList(change);
        const auto copies = Relocation::copies(record);
        if (list && copies && *list != *copies) {
            throw Contradiction{QStringLiteral("Kopienliste stimmt nicht")};
        }
        removeCopies(change, list);
        removeCopyList(change);
        throw SesviraError::message(text("Das Verschieben auf das andere Laufwerk wurde unterbrochen."));
    } else {
        // A source goes only for a copy in place that the copy list names; with every source gone
        // already there is nothing left to remove.
        const auto copies = readCopyList(change);
        bool sourcesLeft = false;
        for (qsizetype k = 0; k < 6; ++k) {
            if (!change.present(k)) {
                continue;
            }
            sourcesLeft = sourcesLeft || FileSystem::identity(sources[k]) == change.items[k] ||
                          FileSystem::identity(change.goneName(k)) == change.items[k];
            if (copies && ((*copies)[k].isEmpty() || FileSystem::identity(targets[k]) != (*copies)[k])) {
                throw Contradiction{QStringLiteral("keine Kopie unter ") + targets[k]};
            }
            if (FileSystem::identity(sources[k]) == change.items[k] && !sameShape(sources[k], targets[k])) {
                throw Contradiction{QStringLiteral("Kopie unvollständig: ") + targets[k]};
            }
        }
        if (!copies && sourcesLeft) {
            throw Contradiction{QStringLiteral("keine Kopienliste")};
        }
        if (copies) {
            removeSources(change);
        }
    }
    if (change.to.name() != change.from.name()) {
        refreshNamedFiles(change.to);
    }
    if (change.across) {
        removeCopyList(change);
    }
    return true;
}

// The trash steps of one recording: every existing item, the audio file last (a sidecar left
// without it would count as an interrupted recording at the next start and be mixed back). Each
// slot is on record before its trash record is made, so no trash record of ours is ever unknown.
struct Trashing {
    Recording recording;
    QStringList items; // identities when the change began

    QStringList paths() const { return companionItems(recording); }
    static constexpr std::array<qsizetype, 6> order{1, 2, 3, 4, 5, 0};

    QJsonObject plan() const {
        return {{QStringLiteral("change"), QStringLiteral("trash")},
                {QStringLiteral("version"), recordVersion},
                {QStringLiteral("audio"), recording.audio()},
                {QStringLiteral("items"), toArray(items)}};
    }

    // The places on record, each for an item the recording had and in that item's own trash.
    std::vector<std::pair<qsizetype, Trash::Slot>> places(const IntentRecord& record) const {
        std::vector<std::pair<qsizetype, Trash::Slot>> found;
        for (const QJsonObject& step : record.steps()) {
            const QJsonValue item = step.value(QStringLiteral("item"));
            const qsizetype k = item.isDouble() ? qsizetype(item.toInt(-1)) : -1;
            if (k < 0 || k >= 6 || items[k].isEmpty()) {
                throw Contradiction{QStringLiteral("Papierkorb-Schritt ohne Teil")};
            }
            Trash::Slot slot;
            try {
                slot = Trash::slotFor(paths()[k], step.value(QStringLiteral("slot")).toString());
            } catch (const std::exception&) {
                slot = {};
            }
            if (slot.file.isEmpty()) {
                throw Contradiction{QStringLiteral("Papierkorb-Platz außerhalb des Papierkorbs")};
            }
            found.emplace_back(k, slot);
        }
        return found;
    }
};

void trashItems(const Trashing& change, IntentRecord& record) {
    const QStringList paths = change.paths();
    for (const qsizetype k : Trashing::order) {
        if (change.items[k].isEmpty() || FileSystem::identity(paths[k]) != change.items[k]) {
            continue; // never there, trashed before a kill, or no longer the recording's
        }
        const Trash::Slot slot = Trash::freeSlot(paths[k]);
        record.note({{QStringLiteral("item"), k}, {QStringLiteral("slot"), slot.file}});
        Trash::writeInfo(slot, paths[k]);
        try {
            Trash::moveIn(paths[k], slot);
        } catch (...) {
            Trash::dropInfo(slot, paths[k]);
            throw;
        }
    }
}

// When an item stays behind (no trash reachable) the ones already trashed come back, so the
// recording is wholly in the trash or wholly in place. Only an item found in its slot under its own
// identity is taken out.
void takeOutOfTrash(const Trashing& change, const IntentRecord& record) {
    const QStringList paths = change.paths();
    std::vector<std::pair<qsizetype, Trash::Slot>> places;
    try {
        places = change.places(record);
    } catch (const Contradiction&) {
        return;
    }
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
        const auto& [k, slot] = *it;
        if (FileSystem::identity(slot.file) == change.items[k] && !FileSystem::exists(paths[k])) {
            if (!Trash::putBack(slot, paths[k])) {
                SV_LOG_ERROR() << QStringLiteral("Aus dem Papierkorb nicht zurückgelegt: %1").arg(paths[k]);
            }
        } else {
            Trash::dropInfo(slot, paths[k]);
        }
    }
}

std::optional<QString> carryOut(const Trashing& change, IntentRecord& record) {
    try {
        trashItems(change, record);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Papierkorb fehlgeschlagen: %1").arg(describe(error));
        takeOutOfTrash(change, record);
        return text("„%1“ konnte nicht in den Papierkorb gelegt werden.").arg(change.recording.name());
    }
    return std::nullopt;
}

// What a kill left of a trashing: when an item already lies in a slot on record (by its identity)
// the rest follows; else nothing had moved, and trash records made for it go. A slot holding
// anything else is a contradiction. False when nothing had happened yet; throws when the rest could
// not follow (and what was trashed came back).
bool resume(const Trashing& change, IntentRecord& record) {
    const QStringList paths = change.paths();
    const auto places = change.places(record);
    bool begun = false;
    for (const auto& [k, slot] : places) {
        settleLink(paths[k], slot.file, change.items[k]);
        const QString inSlot = FileSystem::identity(slot.file);
        if (inSlot.isEmpty()) {
            continue;
        }
        if (inSlot != change.items[k]) {
            throw Contradiction{QStringLiteral("fremdes Element im Papierkorb: ") + slot.file};
        }
        begun = true;
    }
    for (const auto& [k, slot] : places) {
        Trash::dropInfo(slot, paths[k]);
    }
    if (!begun) {
        return false;
    }
    if (const auto failure = carryOut(change, record)) {
        throw SesviraError::message(*failure);
    }
    return true;
}

// A record is read back after a crash and lies in the user's folder: it is only followed for a
// recording of this very folder and a target in one of the library's folders.
bool inFolder(const QString& audio, const QString& folder) {
    return QFileInfo(audio).isAbsolute() && !FileSystem::holdsControl(audio) &&
           QDir::cleanPath(audio) == audio &&
           canonicalPath(QFileInfo(audio).absolutePath()) == canonicalPath(folder);
}

// The change a record names, or why it cannot be followed.
std::variant<Relocation, Trashing, QString> readChange(const IntentRecord& record, const QString& folder,
                                                       const QStringList& libraryFolders) {
    const QJsonObject& plan = record.plan();
    if (plan.value(QStringLiteral("version")).toInt() != recordVersion) {
        return QStringLiteral("unbekannte Fassung");
    }
    const QString change = plan.value(QStringLiteral("change")).toString();
    const bool trash = change == QLatin1String("trash");
    const QString from = plan.value(trash ? QStringLiteral("audio") : QStringLiteral("from")).toString();
    if (!inFolder(from, folder) ||
        QFileInfo(recordPath(Recording(from, {}))).fileName() != QFileInfo(record.path()).fileName()) {
        return QStringLiteral("Aufnahme nicht in diesem Ordner");
    }
    const auto items = identities(plan.value(QStringLiteral("items")));
    if (!items) {
        return QStringLiteral("Teile unlesbar");
    }
    const Recording recording(from, QDateTime::currentDateTimeUtc());
    if (trash) {
        return Trashing{recording, *items};
    }
    const QString to = plan.value(QStringLiteral("to")).toString();
    const QString id = plan.value(QStringLiteral("id")).toString();
    const QJsonValue across = plan.value(QStringLiteral("across"));
    if (change != QLatin1String("relocate") || to == from || !across.isBool() ||
        !QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch() ||
        std::none_of(libraryFolders.begin(), libraryFolders.end(),
                     [&](const QString& f) { return inFolder(to, f); })) {
        return QStringLiteral("Ziel unbrauchbar");
    }
    if ((*items)[0].isEmpty()) {
        return QStringLiteral("ohne Audiodatei");
    }
    Relocation relocation{recording, Recording(to, recording.created()), *items, across.toBool(), id};
    if (relocation.across == FileSystem::sameFileSystem(relocation.from.folder(), relocation.to.folder())) {
        return QStringLiteral("Laufwerksangabe stimmt nicht");
    }
    return relocation;
}

} // namespace

Recording RecordingLibrary::relocate(const Recording& recording, const QString& audio) const {
    Relocation change{recording,
                      Recording(audio, recording.created()),
                      {},
                      false,
                      QUuid::createUuid().toString(QUuid::Id128)};
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    for (const QString& source : sources) {
        change.items.append(FileSystem::identity(source));
    }

    // Checked before anything changes. The moves themselves never replace, so a target that appears
    // in between still cannot be overwritten.
    for (qsizetype k = 0; k < targets.size(); ++k) {
        if (!FileSystem::exists(targets[k]) || FileSystem::sameItem(sources[k], targets[k])) {
            continue;
        }
        if (k == 0) {
            throw SesviraError::message(text("„%1“ gibt es dort schon.").arg(change.to.name()));
        }
        throw SesviraError::message(
            text("„%1“ gibt es dort schon, bitte zuerst entfernen.").arg(QFileInfo(targets[k]).fileName()));
    }
    // Another audio file of that name would share the sidecar folder and Markdown file.
    for (const QString& other : audioNamed(change.to.folder(), change.to.name())) {
        if (!FileSystem::sameItem(other, recording.audio())) {
            throw SesviraError::message(text("„%1“ gibt es dort schon.").arg(change.to.name()));
        }
    }

    FileSystem::makeFolder(change.to.folder() + QStringLiteral("/.sesvira"));
    FileSystem::makeFolder(recording.folder() + QStringLiteral("/.sesvira"));
    change.across = !FileSystem::sameFileSystem(recording.folder(), change.to.folder());
    IntentRecord record = IntentRecord::create(recordPath(recording), change.plan(), recording.name());
    carryOut(change, record);
    return change.to;
}

std::optional<QString> RecordingLibrary::trash(const Recording& recording) const {
    try {
        Trashing change{recording, {}};
        for (const QString& item : change.paths()) {
            change.items.append(FileSystem::identity(item));
        }
        FileSystem::makeFolder(recording.folder() + QStringLiteral("/.sesvira"));
        IntentRecord record = IntentRecord::create(recordPath(recording), change.plan(), recording.name());
        const auto failure = carryOut(change, record);
        record.finish();
        return failure;
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Papierkorb fehlgeschlagen: %1").arg(describe(error));
        return text("„%1“ konnte nicht in den Papierkorb gelegt werden.").arg(recording.name());
    }
}

int RecordingLibrary::finishInterruptedChanges(QStringList* leftovers) const {
    int finished = 0;
    // A folder full of garbage is not logged line by line.
    constexpr int loggedEach = 20;
    int unusable = 0;
    int passedOver = 0;
    // Every record the start is done with, and what cut-short creations left: removed together at
    // the end, with one flush of each folder.
    QStringList done;
    const QStringList libraryFolders = folders();
    for (const QString& folder : libraryFolders) {
        for (const QString& path : IntentRecord::inFolder(folder + QStringLiteral("/.sesvira"), done)) {
            IntentRecord::Found found = IntentRecord::Found::busy;
            auto record = IntentRecord::claim(path, &found);
            if (!record) {
                if (++passedOver > loggedEach) {
                    continue;
                }
                SV_LOG() << (found == IntentRecord::Found::busy
                                 ? QStringLiteral("Änderung läuft noch in einem anderen Programm: %1")
                                 : QStringLiteral(
                                       "Änderungseintrag übergangen (keine Datei oder zu groß): %1"))
                                .arg(path);
                continue;
            }
            const auto change = readChange(*record, folder, libraryFolders);
            if (const auto* why = std::get_if<QString>(&change)) {
                done.append(record->release());
                if (++unusable > loggedEach) {
                    continue;
                }
                SV_LOG_ERROR()
                    << QStringLiteral("Unbrauchbarer Änderungseintrag entfernt: %1 (%2)").arg(path, *why);
                continue;
            }
            const Recording& recording = std::holds_alternative<Trashing>(change)
                                             ? std::get<Trashing>(change).recording
                                             : std::get<Relocation>(change).from;
            try {
                const bool acted = std::holds_alternative<Trashing>(change)
                                       ? resume(std::get<Trashing>(change), *record)
                                       : resume(std::get<Relocation>(change), *record);
                SV_LOG() << (acted ? QStringLiteral("Unterbrochene Änderung abgeschlossen: %1")
                                   : QStringLiteral("Unterbrochene Änderung hatte nichts geändert: %1"))
                                .arg(recording.name());
                ++finished;
            } catch (const Contradiction& contradiction) {
                SV_LOG_ERROR() << QStringLiteral(
                                      "Änderungseintrag widerspricht den Dateien, nichts geändert: %1 (%2)")
                                      .arg(path, contradiction.what);
            } catch (const std::exception& error) {
                ++finished;
                SV_LOG_ERROR() << QStringLiteral("Unterbrochene Änderung zurückgenommen: %1 %2")
                                      .arg(recording.name(), describe(error));
            }
            done.append(record->release());
        }
    }
    if (unusable > loggedEach) {
        SV_LOG_ERROR() << QStringLiteral("Weitere unbrauchbare Änderungseinträge entfernt: %1")
                              .arg(unusable - loggedEach);
    }
    if (passedOver > loggedEach) {
        SV_LOG() << QStringLiteral("Weitere Änderungseinträge übergangen: %1").arg(passedOver - loggedEach);
    }
    if (leftovers && done.size() > clearedAtOnce) {
        leftovers->append(done);
    } else {
        IntentRecord::clear(done);
    }
    return finished;
}

void RecordingLibrary::clearRecords(const QStringList& records) {
    IntentRecord::clear(records);
}

} // namespace SesviraKit
