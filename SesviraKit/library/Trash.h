#pragma once

#include <QString>

namespace SesviraKit::Trash {

// The user's trash as the desktops share it: a trash folder holds the items in "files" and, for each,
// a record "info/<name>.trashinfo" with the item's original path and the deletion date. The record
// is written, whole and flushed, before the item moves in, so a trashed item never lacks its way
// back. Every step throws SesviraError with a German text.

// One place in a trash folder: the item's new path and its record.
struct Slot {
    QString file;
    QString info;
};

// The trash folder for an item: the home trash ("<data home>/Trash") when the item lies on its file
// system, else the volume's own (".Trash/<uid>" when the volume offers a shared ".Trash", else
// ".Trash-<uid>" at the volume's top). Creates its folders; throws when none can be made.
QString folderFor(const QString& item);
// A free place for the item in that folder ("Name.m4a", then "Name.2.m4a", …), its name cut where
// the record's name would not fit in 255 bytes. Changes nothing.
Slot freeSlot(const QString& item);
// The place a path below a trash's "files" lies in; none (empty) when the path is not a direct
// entry of the trash folder that `item` belongs in.
Slot slotFor(const QString& item, const QString& file);
// Writes the slot's record, created exclusively; throws, with EEXIST when the slot is taken.
void writeInfo(const Slot& slot, const QString& item);
// Whether the slot's record exists and names this item.
bool infoNames(const Slot& slot, const QString& item);
// Moves the item into the slot, never replacing anything there.
void moveIn(const QString& item, const Slot& slot);
// Moves the item back from the slot and removes its record; false when it cannot be put back.
bool putBack(const Slot& slot, const QString& item);
// Removes the slot's record when no item lies in the slot and the record names this item (one made
// for an item that never moved in). Never throws.
void dropInfo(const Slot& slot, const QString& item);

} // namespace SesviraKit::Trash
