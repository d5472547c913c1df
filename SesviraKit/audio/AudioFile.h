#pragma once

#include "SesviraKit/audio/AudioFileWriter.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace SesviraKit {

// An audio file opened for reading: the one place besides the writer that opens audio files.
// Reads every container the program accepts, tells its rate, channels and length, and decodes
// it to interleaved 32-bit float at a rate and channel count of the caller's choice, in blocks.
// Not thread-safe; one reader belongs to one thread at a time.
class AudioFile final {
public:
    // The extensions accepted as audio files, lower case, without dot.
    static const QStringList& extensions();

    // Opens the file and finds its audio stream. Throws SesviraError with a German text naming
    // the file when it is missing, not an audio file or has no decoder.
    explicit AudioFile(const QString& path);
    ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    QString path() const { return path_; }
    // Last path component, for messages.
    QString fileName() const;

    // The file's own sample rate and channel count.
    double sampleRate() const;
    uint32_t channelCount() const;

    // Length in frames at the file's own rate: from the container where it states it, else
    // counted over the file's packets (without decoding). Computed once.
    int64_t length();

    // Chooses the decoded format; call before the first read. Defaults to the file's own rate
    // and channel count. More channels are downmixed, fewer are upmixed.
    void setOutputFormat(double sampleRate, uint32_t channels);
    double outputRate() const;
    uint32_t outputChannels() const;

    // Decodes up to `maxFrames` frames in the output format and appends them, interleaved, to
    // `out`. Returns the frames appended; 0 only at the end of the file (and at every later
    // call). A damaged stretch (undecodable packets, unreachable fragments) is skipped and read as
    // silence of its length, logged once per stretch ("<file>: beschädigte Stelle bei m:ss
    // übersprungen (n s)"); a file without any decodable audio reads as empty. Throws SesviraError
    // when the file cannot be read.
    int64_t read(std::vector<float>& out, int64_t maxFrames);

    // Moves the read position to `frame` (in output frames); the next read starts there. Throws
    // SesviraError when the file cannot be read there.
    void seek(int64_t frame);

    bool atEnd() const;

    // Whether skipped stretches are logged (on by default); off for a mere probe of the file.
    void setReportsDamage(bool reports);

private:
    QString path_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace SesviraKit
