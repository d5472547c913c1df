#pragma once

#include <cstddef>
#include <vector>

namespace SesviraKit {

// A small energy detector that cuts audio into stretches of at most one model window, cutting in
// the quietest place, and leaves out stretches without any voiced frame. Both recognisers use it
// to find the voice of a track and to leave out its long pauses: a microphone track is silent for
// most of a meeting.
class VoiceActivity {
public:
    struct Chunk {
        size_t begin = 0; // samples
        size_t end = 0;
        bool operator==(const Chunk&) const = default;
    };
    static constexpr size_t frameLength = 1600; // 100 ms at 16 kHz
    // Pauses at least this long are left out but for the margin on either side of the voice.
    static constexpr double skippedPauseSeconds = 3.0;
    static constexpr double pauseMarginSeconds = 1.0;

    // Stretches of the file read one after another as one signal: a model window without the long
    // pauses between its pieces. Pieces that follow on the file without a gap are one piece, so
    // every seam between two pieces is a pause left out.
    struct Window {
        struct Piece {
            size_t begin = 0; // on the file, in samples
            size_t end = 0;
            size_t at = 0; // where the piece starts in the window
        };
        std::vector<Piece> pieces;

        size_t length() const {
            return pieces.empty() ? 0 : pieces.back().at + pieces.back().end - pieces.back().begin;
        }
        // The piece that holds a time of the window (seconds); a time on a seam belongs to the later piece.
        size_t pieceAt(double seconds, int sampleRate) const;
        // A time of the window on the file's clock through the given piece, kept inside that piece.
        double onFile(size_t piece, double seconds, int sampleRate) const;
        // The window's signal: the file's own samples for a single piece, else the pieces copied
        // one after another into `joined`. length() samples.
        const float* audio(const std::vector<float>& samples, std::vector<float>& joined) const;
    };

    static std::vector<Chunk> chunks(const std::vector<float>& samples, size_t maxLength, size_t minLength);
    // Per-frame voiced flags and the threshold used.
    static std::vector<bool> voicedFrames(const std::vector<float>& samples, float* threshold = nullptr);
    // Windows of at most maxLength samples over the voice of a file: its voiced stretches with
    // what is left of their pauses (a long pause is left out but for the margin on either side of
    // the voice; shorter ones stay, and so does the whole file when it has no long pause), read one
    // after another and cut in their pauses as chunks() cuts, minLength as there. In file order.
    static std::vector<Window> windows(const std::vector<float>& samples, int sampleRate, size_t maxLength,
                                       size_t minLength);
};

} // namespace SesviraKit
