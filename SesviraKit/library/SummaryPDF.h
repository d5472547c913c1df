#pragma once

#include <QString>

namespace SesviraKit {

// The designed summary report of a recording, "<name> – Zusammenfassung.pdf" beside its audio file.
class SummaryPDF {
public:
    // In the audio file's folder: the recording's name followed by " – Zusammenfassung.pdf"
    // (en dash). Computed from the path alone; the file need not exist.
    static QString url(const QString& audio);
};

} // namespace SesviraKit
