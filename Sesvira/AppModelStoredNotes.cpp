#include "Sesvira/AppModel.h"

#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/library/Recording.h"

#include <algorithm>

namespace Sesvira {

void AppModel::deleteNote(const QUuid& id, const SesviraKit::Recording& recording) {
    std::vector<SesviraKit::RecordingNote> notes = recording.loadNotes();
    std::erase_if(notes, [&](const SesviraKit::RecordingNote& note) { return note.id == id; });
    try {
        recording.saveNotes(std::move(notes));
    } catch (const std::exception& error) {
        setLastError(SesviraKit::describe(error));
    }
}

} // namespace Sesvira
