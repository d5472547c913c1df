#include "SesviraKit/audio/AudioPlayback.h"

#include "SesviraKit/audio/AudioFile.h"
#include "SesviraKit/core/Log.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/platform/pulse/PlaybackOutput.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace SesviraKit {

namespace {

constexpr double outputRate = 48000.0;
constexpr int64_t blockFrames = 1024; // about 21 ms: pause and seek react within one block

// Decodes on a worker thread into a libpulse playback stream. The worker owns the file and the
// stream; the main thread only sets requests and reads the published position.
class FilePlayback final : public AudioPlayback {
public:
    explicit FilePlayback(const QString& path)
        : path_(path)
        , file_(std::make_unique<AudioFile>(path))
    {
        channels_ = std::min<uint32_t>(2, std::max<uint32_t>(1, file_->channelCount()));
        const double rate = file_->sampleRate();
        totalFrames_ = rate > 0 ? int64_t(std::llround(double(file_->length()) * outputRate / rate)) : 0;
        file_->setOutputFormat(outputRate, channels_);
    }

    ~FilePlayback() override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    void prepareToPlay() override {}

    void play() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (heard_ >= totalFrames_) {
            // Playing again after the end starts from the beginning.
            seekTarget_ = 0;
            heard_ = 0;
        }
        wantPlaying_ = true;
        ended_ = false;
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }

    void pause() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        wantPlaying_ = false;
        wake_.notify_all();
    }

    bool isPlaying() const override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return wantPlaying_ && !ended_;
    }

    double currentTime() const override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return double(heard_) / outputRate;
    }

    void setCurrentTime(double seconds) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const int64_t target = std::clamp<int64_t>(int64_t(std::llround(seconds * outputRate)), 0, totalFrames_);
        seekTarget_ = target;
        heard_ = target;
        ended_ = false;
        wake_.notify_all();
    }

    double duration() const override { return double(totalFrames_) / outputRate; }

private:
    void run()
    {
        std::unique_ptr<Pulse::PlaybackOutput> output;
        std::vector<float> block;
        int64_t written = 0; // frames handed to the stream, as a file position
        bool streaming = false;
        for (;;) {
            std::optional<int64_t> seek;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!wantPlaying_ && streaming) {
                    // Paused: drop what the server still holds and continue later from what was heard.
                    lock.unlock();
                    output->flush();
                    lock.lock();
                    if (!seekTarget_) {
                        seekTarget_ = heard_;
                    }
                    streaming = false;
                }
                wake_.wait(lock, [&] { return quit_ || (wantPlaying_ && !ended_); });
                if (quit_) {
                    return;
                }
                seek = std::exchange(seekTarget_, std::nullopt);
            }
            try {
                if (!output) {
                    output = std::make_unique<Pulse::PlaybackOutput>(outputRate, channels_, QStringLiteral("Wiedergabe"));
                }
                if (seek) {
                    if (streaming) {
                        output->flush();
                    }
                file_->seek(*seek);
                    written = *seek;
                }
                block.clear();
                const int64_t got = file_->read(block, blockFrames);
                if (got == 0) {
                    output->drain();
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (!seekTarget_) {
                        ended_ = true;
                        heard_ = totalFrames_;
                    }
                    streaming = false;
                    continue;
                }
                output->write(block.data(), got);
                streaming = true;
                written += got;
                const int64_t latencyFrames = int64_t(output->latency() * outputRate);
                std::lock_guard<std::mutex> guard(mutex_);
                if (!seekTarget_) {
                    heard_ = std::clamp<int64_t>(written - latencyFrames, 0, totalFrames_);
                }
            } catch (const std::exception& error) {
                SV_LOG_ERROR() << QStringLiteral("Wiedergabe fehlgeschlagen: %1").arg(describe(error));
                std::lock_guard<std::mutex> guard(mutex_);
                ended_ = true;
                streaming = false;
                output.reset();
            }
        }
    }

    QString path_;
    std::unique_ptr<AudioFile> file_;
    uint32_t channels_ = 1;
    int64_t totalFrames_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool wantPlaying_ = false;
    bool ended_ = false;
    int64_t heard_ = 0;
    std::optional<int64_t> seekTarget_;
    std::thread worker_;
};

} // namespace

std::unique_ptr<AudioPlayback> AudioPlayback::open(const QString& path)
{
    try {
        return std::make_unique<FilePlayback>(path);
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace SesviraKit
