#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace SesviraKit {

// Writes interleaved 32-bit float into an audio file. The container and codec follow the
// extension: "m4a" is AAC in MP4 (what recordings use), "aac" ADTS AAC, "wav" 32-bit float PCM,
// "flac" and "mp3". Not thread-safe; one writer belongs to one queue.
class AudioFileWriter final {
public:
    struct Options {
        double sampleRate = 48000.0;
        uint32_t channels = 1;   // 1 or 2
        int64_t bitRate = 96000; // compressed codecs only
        // MP4 only: empty moov and fragments of about `fragmentSeconds` each, handed to the disk
        // as they are written, so a file cut off at any moment opens up to its last fragment.
        bool fragmented = false;
        double fragmentSeconds = 1.0;
        // With `fragmented`: also fdatasync the fragments (at most once per second), so they
        // survive a crash of the machine, not only of the program.
        bool syncToDisk = false;
    };

    // Creates (replaces) the file. Throws SesviraError with a German text naming the file.
    AudioFileWriter(const QString& path, const Options& options);
    // Closes the file; a failure then is logged, not thrown.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Encodes `frames` interleaved frames. Throws SesviraError when encoding or a hard write
    // error fails. A fragmented file whose disk refuses the bytes (full, quota, I/O error) keeps
    // them in memory and retries at the next write, so the file stays whole; the samples count
    // as written, and `deferredError` tells that the disk does not take them yet.
    void write(const float* interleaved, int64_t frames);

    // Flushes the encoder and finishes the container. Idempotent. Throws SesviraError.
    void close();

    // Frames handed to `write` so far.
    int64_t frames() const;

    // Set while bytes wait in memory because the disk refused them; none once they are written.
    std::optional<QString> deferredError() const;

    const Options& options() const { return options_; }
    QString path() const { return path_; }

private:
    QString path_;
    Options options_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace SesviraKit
