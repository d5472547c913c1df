#pragma once

#include <QString>

#include <vector>

// Audio fixtures written by the tests: sample lists through our own writer, speech by espeak-ng.
namespace SesviraTest {

// Mono samples at `rate` into a file whose extension picks the format ("wav" keeps the floats
// exactly, "m4a" is AAC as in recordings). Fails the current test on errors.
void writeAudio(const QString& path, const std::vector<float>& samples, double rate);

// Mono samples of any audio file at `rate` (channels summed).
std::vector<float> readAudio(const QString& path, double rate);

// espeak-ng speaks `text` with `voice` ("de", "en") into a WAV file; false (and a test failure)
// when espeak-ng does not succeed.
bool speak(const QString& path, const QString& voice, const QString& text);

} // namespace SesviraTest
