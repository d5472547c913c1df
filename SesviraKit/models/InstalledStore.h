#pragma once

#include "SesviraKit/models/InstalledEngine.h"

#include <QMap>
#include <QString>

namespace SesviraKit {

using InstalledTable = QMap<QString, InstalledEngine>;

// A named JSON file of install records in the application-support folder ("engines.json",
// "summary-models.json"): one object from model id to record. The owner keeps the table.
struct InstalledStore {
    QString file;

    QString path() const;
    // Never fails: every record that decodes; a missing, unreadable or undecodable file gives an
    // empty table. A file with anything that did not decode is set aside as "<name>-damaged.json"
    // by the next save.
    InstalledTable load() const;
    // Writes the whole table atomically; a failure is logged as "<file> nicht gespeichert: …" and
    // otherwise ignored.
    void save(const InstalledTable& table) const;
};

} // namespace SesviraKit
