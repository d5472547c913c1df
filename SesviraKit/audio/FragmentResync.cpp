/*
 * Finds the way past a damaged stretch in a fragmented MP4 and presents the file to FFmpeg as if
 * that stretch were padding. firstFragment() gives the end of the header boxes and nextFragment()
 * a later fragment that looks usable; PatchedInput takes both offsets. Its read callback lays a
 * made-up box header over the bytes it delivers, so the file on disk is never changed. The demuxer
 * pulls its data through the read and seek callbacks, which share one position.
 */
#include "SesviraKit/audio/FragmentResync.h"

#include <QFile>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <algorithm>
#include <array>
#include <cstring>

namespace SesviraKit::FragmentResync {

namespace {

uint32_t bigEndian32(const uchar* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

uint64_t bigEndian64(const uchar* bytes) {
    return (uint64_t(bigEndian32(bytes)) << 32) | bigEndian32(bytes + 4);
}

constexpr int64_t headerBytes = 16; // a "free" box with a 64-bit size

} // namespace

int64_t firstFragment(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const int64_t size = file.size();
    int64_t at = 0;
    // Only the header boxes come before the first fragment; a long walk means something else.
    for (int boxes = 0; boxes < 64 && at + 8 <= size; ++boxes) {
        uchar header[16];
        // Up to 16 bytes are read to cover a 64-bit size, but 8 are enough for a short box at the
        // end of the file.
        if (!file.seek(at) || file.read(reinterpret_cast<char*>(header), 16) < 8) {
            return -1;
        }
        uint64_t boxSize = bigEndian32(header);
        // A 32-bit size of 1 means that the real size follows the type as a 64-bit number.
        if (boxSize == 1) {
            boxSize = bigEndian64(header + 8);
        }
        if (std::memcmp(header + 4, "moof", 4) == 0) {
            return at;
        }
        // A box smaller than its own header would stall the walk, and one larger than the rest of
        // the file would lead past its end. Size 0, a box running to the end of the file, is
        // refused here too.
        if (boxSize < 8 || boxSize > uint64_t(size - at)) {
            return -1;
        }
        at += int64_t(boxSize);
        // Fragments follow the header; what comes next may itself be the damage.
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            return at;
        }
    }
    return -1;
}

int64_t nextFragment(const QString& path, int64_t from) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || from < 0) {
        return -1;
    }
    const int64_t size = file.size();
    constexpr int64_t chunk = 1 << 20;
    for (int64_t start = from; start + 16 <= size; start += chunk) {
        if (!file.seek(start)) {
            return -1;
        }
        // Overlap the chunks by a box header so that no "moof" is cut in two.
        const QByteArray bytes = file.read(chunk + 16);
        const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
        // The type sits 4 bytes into a box, so the search starts at 4 to find a box beginning
        // exactly at `start`. Boxes that begin at or after the chunk's end are left to the next
        // round, which starts there.
        for (qsizetype i = bytes.indexOf("moof", 4); i >= 4 && i < chunk + 4;
             i = bytes.indexOf("moof", i + 1)) {
            // With the overlap this happens only where the file ends, and no room is left for the
            // child's type.
            if (i + 12 > bytes.size()) {
                break;
            }
            const int64_t box = start + i - 4;
            const uint32_t boxSize = bigEndian32(data + i - 4);
            // The letters "moof" can turn up by chance in audio data, so the size and the first
            // child must fit as well. 16 bytes is the least that holds the box header and the
            // child's size and type.
            if (boxSize >= 16 && int64_t(boxSize) <= size - box &&
                std::memcmp(data + i + 8, "mfhd", 4) == 0) {
                return box;
            }
        }
    }
    return -1;
}

struct PatchedInput::Impl {
    QFile file;
    int64_t size = 0;
    int64_t position = 0;
    int64_t patchAt = 0;
    std::array<uchar, headerBytes> patch{};
    AVIOContext* io = nullptr;

    static int read(void* opaque, uint8_t* buffer, int wanted) {
        auto* self = static_cast<Impl*>(opaque);
        if (self->position >= self->size || !self->file.seek(self->position)) {
            return AVERROR_EOF;
        }
        const qint64 got = self->file.read(reinterpret_cast<char*>(buffer), wanted);
        if (got <= 0) {
            return got == 0 ? AVERROR_EOF : AVERROR(EIO);
        }
        // Overlays the part of the patch that falls into this read, however the reads are cut.
        // With the patch at 1000 and a read from 992, it lands at buffer bytes 8 to 23; a read
        // starting at 1008 gets only its last 8 bytes.
        for (int64_t i = 0; i < headerBytes; ++i) {
            const int64_t at = self->patchAt + i - self->position;
            if (at >= 0 && at < got) {
                buffer[at] = self->patch[size_t(i)];
            }
        }
        self->position += got;
        return int(got);
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<Impl*>(opaque);
        // FFmpeg asks for the total size this way; the position must not move.
        if (whence & AVSEEK_SIZE) {
            return self->size;
        }
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            self->position = offset;
            break;
        case SEEK_CUR:
            self->position += offset;
            break;
        case SEEK_END:
            self->position = self->size + offset;
            break;
        default:
            return -1;
        }
        return self->position;
    }
};

PatchedInput::PatchedInput(const QString& path, int64_t headerEnd, int64_t fragment)
    : impl_(std::make_unique<Impl>()) {
    impl_->file.setFileName(path);
    impl_->patchAt = headerEnd;
    // The box spans header and hidden bytes together: from 1000 to 5096 its size is 4096, and the
    // demuxer skips straight to 5096. The gap must be at least headerBytes long, or the patch
    // would cover the start of the fragment.
    const uint64_t hidden = uint64_t(fragment - headerEnd);
    const uchar box[8] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    std::copy(std::begin(box), std::end(box), impl_->patch.begin());
    for (int i = 0; i < 8; ++i) {
        impl_->patch[size_t(8 + i)] = uchar(hidden >> (56 - 8 * i));
    }
}

PatchedInput::~PatchedInput() {
    if (impl_->io) {
        // FFmpeg may have replaced the buffer given to it in open(), so the one the context holds
        // now is freed, and before the context itself.
        av_freep(&impl_->io->buffer);
        avio_context_free(&impl_->io);
    }
}

AVFormatContext* PatchedInput::open() {
    Impl& d = *impl_;
    if (d.io || !d.file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    d.size = d.file.size();
    constexpr int bufferSize = 1 << 15;
    auto* buffer = static_cast<uchar*>(av_malloc(bufferSize));
    d.io =
        buffer ? avio_alloc_context(buffer, bufferSize, 0, &d, &Impl::read, nullptr, &Impl::seek) : nullptr;
    if (!d.io) {
        av_free(buffer);
        return nullptr;
    }
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        return nullptr;
    }
    context->pb = d.io;
    // Marks the I/O context as ours, so closing the demuxer leaves it for the destructor to free.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&context, nullptr, av_find_input_format("mov"), nullptr) < 0) {
        return nullptr; // the context is freed by the failed open
    }
    return context;
}

} // namespace SesviraKit::FragmentResync
