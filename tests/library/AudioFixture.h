#pragma once

#include <QString>

namespace LibraryTest {

// Writes a mono 48 kHz AAC ".m4a" file holding `frames` samples of a quiet tone (0 gives a file
// with an audio track but no frames). Returns false when FFmpeg fails.
bool writeM4A(const QString& path, int frames);

} // namespace LibraryTest
