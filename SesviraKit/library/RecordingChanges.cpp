// Rename, move and trash of a recording with all its items (members of RecordingLibrary). Each
// change writes an intent record beside the sidecar folders before its first step, and every step
// is skipped when it is done already, so the next start finishes a change that a kill cut short,
// or undoes it where it cannot be finished.

#include "SesviraKit/library/RecordingLibrary.h"

#include "SesviraKit/core/CanonicalPath.h"
#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/ExportFormat.h"
#include "SesviraKit/library/IntentRecord.h"
#include "SesviraKit/library/Trash.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstdio>

namespace SesviraKit {

namespace {

QString text(const char* source) {
    return QCoreApplication::translate("SesviraKit", source);
}

// Items 1 to 6 of a recording, in the order of moves, the conflict check and trashing.
QStringList companionItems(const Recording& recording) {
    return QStringList{recording.audio(), recording.sidecarFolder()} + recording.exportFiles();
}

QString recordPath(const Recording& recording) {
    return recording.folder() + QStringLiteral("/.sesvira/.") + recording.name() + QStringLiteral(".intent");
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

// One relocation as its record names it. `present` marks the items that existed when it began.
struct Relocation {
    Recording from;
    Recording to;
    std::vector<bool> present;
    bool across = false;
    QString id;

    QStringList sources() const { return companionItems(from); }
    QStringList targets() const { return companionItems(to); }

    QJsonObject plan() const {
        QJsonArray items;
        for (const bool item : present) {
            items.append(item);
        }
        return {{QStringLiteral("change"), QStringLiteral("relocate")},
                {QStringLiteral("from"), from.audio()},
                {QStringLiteral("to"), to.audio()},
                {QStringLiteral("present"), items},
                {QStringLiteral("across"), across},
                {QStringLiteral("id"), id}};
    }

    // The copy of item k on its way to the other file system.
    QString temporary(qsizetype k) const {
        const QFileInfo target(targets()[k]);
        return target.absolutePath() + QStringLiteral("/.") + target.fileName() + QLatin1Char('.') + id +
               QStringLiteral(".partial");
    }

    bool placed(const IntentRecord& record) const {
        for (const QJsonObject& step : record.steps()) {
            if (step.value(QStringLiteral("placed")).toBool()) {
                return true;
            }
        }
        return false;
    }
};

// Same file system: one rename per item; an item already at its target is skipped.
void moveItems(const Relocation& change) {
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    for (qsizetype k = 0; k < sources.size(); ++k) {
        if (!change.present[size_t(k)] || !FileSystem::exists(sources[k])) {
            continue;
        }
        if (FileSystem::sameItem(sources[k], targets[k])) {
            // Only the letter case changes on a volume that ignores it.
            FileSystem::step(QStringLiteral("umbenennen ") + QFileInfo(sources[k]).fileName());
            if (::rename(QFile::encodeName(sources[k]).constData(),
                         QFile::encodeName(targets[k]).constData()) != 0) {
                FileSystem::fail(text("kann nicht bewegt werden"), sources[k], errno);
            }
        } else {
            FileSystem::move(sources[k], targets[k]);
        }
    }
}

void moveItemsBack(const Relocation& change) {
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    for (qsizetype k = sources.size() - 1; k >= 0; --k) {
        if (!change.present[size_t(k)] || FileSystem::exists(sources[k]) || !FileSystem::exists(targets[k])) {
            continue;
        }
        try {
            FileSystem::move(targets[k], sources[k]);
        } catch (const std::exception&) {
            SV_LOG_ERROR() << QStringLiteral("Zurückverschieben fehlgeschlagen: %1").arg(targets[k]);
        }
    }
}

// Across file systems an item cannot be renamed into place, and a copy can fail halfway (a full
// disk, the target folder removed or renamed meanwhile). So every item is copied beside its target
// under a temporary name first, then all are put in place; only once the record says so are the
// sources removed, the audio file last.
void copyItems(const Relocation& change, IntentRecord& record) {
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    for (qsizetype k = 0; k < sources.size(); ++k) {
        if (change.present[size_t(k)] && !FileSystem::exists(targets[k])) {
            FileSystem::removeTree(change.temporary(k));
            FileSystem::copyAs(sources[k], change.temporary(k));
        }
    }
    for (qsizetype k = 0; k < sources.size(); ++k) {
        if (change.present[size_t(k)] && !FileSystem::exists(targets[k])) {
            FileSystem::place(change.temporary(k), targets[k]);
        }
    }
    record.note({{QStringLiteral("placed"), true}});
}

// Everything is at the new place. A source that stays behind is a second copy, never a loss; the
// audio file goes last so that no sidecar is ever left without it.
void removeSources(const Relocation& change) {
    const QStringList sources = change.sources();
    for (qsizetype n = 1; n <= sources.size(); ++n) {
        const qsizetype k = n % sources.size();
        if (!change.present[size_t(k)]) {
            continue;
        }
        try {
            FileSystem::removeTree(sources[k]);
        } catch (const std::exception& error) {
            SV_LOG_ERROR()
                << QStringLiteral("Quelle nach dem Verschieben nicht entfernt: %1").arg(describe(error));
        }
    }
}

// Before the copies were placed every source is whole: what was made at the new place goes.
void removeCopies(const Relocation& change) {
    const QStringList sources = change.sources();
    const QStringList targets = change.targets();
    for (qsizetype k = 0; k < sources.size(); ++k) {
        if (!change.present[size_t(k)]) {
            continue;
        }
        for (const QString& made : {change.temporary(k), targets[k]}) {
            if (made == targets[k] && !FileSystem::exists(sources[k])) {
                continue;
            }
            try {
                FileSystem::removeTree(made);
            } catch (const std::exception&) {
                SV_LOG_ERROR() << QStringLiteral("Kopie nicht entfernt: %1").arg(made);
            }
        }
    }
}

// Carries the change out from wherever it stands. On failure it is undone and the failure passed on.
void carryOut(const Relocation& change, IntentRecord& record, bool resumed) {
    try {
        if (!change.across) {
            moveItems(change);
        } else if (!change.placed(record)) {
            if (resumed) {
                // Cut short while copying: the copies are not known to be whole.
                throw SesviraError::message(
                    text("Das Verschieben auf das andere Laufwerk wurde unterbrochen."));
            }
            copyItems(change, record);
        }
    } catch (...) {
        if (change.across) {
            removeCopies(change);
        } else {
            moveItemsBack(change);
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
    record.finish();
}

// The trash steps of one recording: every existing item, the audio file last (a sidecar left
// without it would count as an interrupted recording at the next start and be mixed back).
struct Trashing {
    Recording recording;

    QStringList order() const {
        const QStringList items = companionItems(recording);
        QStringList result = items.mid(1);
        result.append(items.front());
        return result;
    }

    QJsonObject plan() const {
        return {{QStringLiteral("change"), QStringLiteral("trash")},
                {QStringLiteral("audio"), recording.audio()}};
    }

    // The place the record gave an item, when it is one of the item's trash.
    static Trash::Slot slotOf(const IntentRecord& record, const QString& item) {
        Trash::Slot slot;
        for (const QJsonObject& step : record.steps()) {
            if (step.value(QStringLiteral("item")).toString() == item) {
                try {
                    slot = Trash::slotFor(item, step.value(QStringLiteral("trash")).toString());
                } catch (const std::exception&) {
                    slot = {};
                }
            }
        }
        return slot;
    }
};

void trashItems(const Trashing& change, IntentRecord& record) {
    for (const QString& item : change.order()) {
        if (!FileSystem::exists(item)) {
            continue; // never there, or trashed before a kill
        }
        Trash::Slot slot = Trashing::slotOf(record, item);
        if (slot.file.isEmpty() || FileSystem::exists(slot.file) ||
            (FileSystem::exists(slot.info) && !Trash::infoNames(slot, item))) {
            slot = Trash::freeSlot(item);
            // The place is on record before its trash record is made, so no trash record of ours is
            // ever left unknown.
            record.note({{QStringLiteral("item"), item}, {QStringLiteral("trash"), slot.file}});
        }
        if (!FileSystem::exists(slot.info)) {
            Trash::writeInfo(slot, item);
        }
        try {
            Trash::moveIn(item, slot);
        } catch (...) {
            Trash::dropInfo(slot);
            throw;
        }
    }
}

// When an item stays behind (no trash reachable) the ones already trashed come back, so the
// recording is wholly in the trash or wholly in place.
void takeOutOfTrash(const Trashing& change, const IntentRecord& record) {
    const QStringList order = change.order();
    for (qsizetype i = order.size() - 1; i >= 0; --i) {
        const Trash::Slot slot = Trashing::slotOf(record, order[i]);
        if (slot.file.isEmpty()) {
            continue;
        }
        if (FileSystem::exists(slot.file) && !FileSystem::exists(order[i])) {
            if (!Trash::putBack(slot, order[i])) {
                SV_LOG_ERROR() << QStringLiteral("Aus dem Papierkorb nicht zurückgelegt: %1").arg(order[i]);
            }
        } else {
            Trash::dropInfo(slot);
        }
    }
}

std::optional<QString> carryOut(const Trashing& change, IntentRecord& record) {
    try {
        trashItems(change, record);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Papierkorb fehlgeschlagen: %1").arg(describe(error));
        takeOutOfTrash(change, record);
        record.finish();
        return text("„%1“ konnte nicht in den Papierkorb gelegt werden.").arg(change.recording.name());
    }
    record.finish();
    return std::nullopt;
}

// A record is read back after a crash and lies in the user's folder: it is only followed for a
// recording of this very folder and a target in one of the library's folders.
bool inFolder(const QString& audio, const QString& folder) {
    return QFileInfo(audio).isAbsolute() && !FileSystem::holdsControl(audio) &&
           QDir::cleanPath(audio) == audio &&
           canonicalPath(QFileInfo(audio).absolutePath()) == canonicalPath(folder);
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
        change.present.push_back(FileSystem::exists(source));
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
    IntentRecord record = IntentRecord::create(recordPath(recording), change.plan());
    carryOut(change, record, false);
    return change.to;
}

std::optional<QString> RecordingLibrary::trash(const Recording& recording) const {
    try {
        FileSystem::makeFolder(recording.folder() + QStringLiteral("/.sesvira"));
        IntentRecord record = IntentRecord::create(recordPath(recording), Trashing{recording}.plan());
        return carryOut(Trashing{recording}, record);
    } catch (const std::exception& error) {
        SV_LOG_ERROR() << QStringLiteral("Papierkorb fehlgeschlagen: %1").arg(describe(error));
        return text("„%1“ konnte nicht in den Papierkorb gelegt werden.").arg(recording.name());
    }
}

int RecordingLibrary::finishInterruptedChanges() const {
    int finished = 0;
    const QStringList libraryFolders = folders();
    for (const QString& folder : libraryFolders) {
        for (const QString& path : IntentRecord::inFolder(folder + QStringLiteral("/.sesvira"))) {
            auto record = IntentRecord::claim(path);
            if (!record) {
                SV_LOG() << QStringLiteral("Änderung läuft noch in einem anderen Programm: %1").arg(path);
                continue;
            }
            const QJsonObject& plan = record->plan();
            const QString change = plan.value(QStringLiteral("change")).toString();
            const QString from = plan.value(change == QLatin1String("trash") ? QStringLiteral("audio")
                                                                             : QStringLiteral("from"))
                                     .toString();
            const QString to = plan.value(QStringLiteral("to")).toString();
            const QJsonArray present = plan.value(QStringLiteral("present")).toArray();
            const bool targetKnown = std::any_of(libraryFolders.begin(), libraryFolders.end(),
                                                 [&](const QString& f) { return inFolder(to, f); });
            const bool usable =
                inFolder(from, folder) &&
                QFileInfo(recordPath(Recording(from, {}))).fileName() == QFileInfo(path).fileName() &&
                ((change == QLatin1String("trash")) ||
                 (change == QLatin1String("relocate") && targetKnown && present.size() == 6 &&
                  QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                      .match(plan.value(QStringLiteral("id")).toString())
                      .hasMatch()));
            if (!usable) {
                SV_LOG_ERROR() << QStringLiteral("Unbrauchbarer Änderungseintrag entfernt: %1").arg(path);
                record->finish();
                continue;
            }
            ++finished;
            const Recording recording(from, QDateTime::currentDateTimeUtc());
            try {
                if (change == QLatin1String("trash")) {
                    if (const auto failure = carryOut(Trashing{recording}, *record)) {
                        SV_LOG_ERROR()
                            << QStringLiteral("Unterbrochene Änderung zurückgenommen: %1").arg(*failure);
                        continue;
                    }
                } else {
                    Relocation relocation{recording,
                                          Recording(to, recording.created()),
                                          {},
                                          plan.value(QStringLiteral("across")).toBool(),
                                          plan.value(QStringLiteral("id")).toString()};
                    for (const QJsonValue& item : present) {
                        relocation.present.push_back(item.toBool());
                    }
                    carryOut(relocation, *record, true);
                }
                SV_LOG() << QStringLiteral("Unterbrochene Änderung abgeschlossen: %1").arg(recording.name());
            } catch (const std::exception& error) {
                SV_LOG_ERROR() << QStringLiteral("Unterbrochene Änderung zurückgenommen: %1 %2")
                                      .arg(recording.name(), describe(error));
            }
        }
    }
    return finished;
}

} // namespace SesviraKit
