#pragma once

#include <QString>

namespace SesviraKit {

// The characters of `text` that are letters, marks or numbers (any script), "-" or " ".
QString normalizedText(const QString& text);

// The form in which segment texts are compared: lower-cased, normalizedText, trimmed of blanks,
// in canonical composition so that composed and decomposed letters compare equal.
QString comparisonForm(const QString& text);

} // namespace SesviraKit
