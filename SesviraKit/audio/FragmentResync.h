#pragma once

#include <QString>

#include <cstdint>
#include <memory>

struct AVFormatContext;

namespace SesviraKit::FragmentResync {

// Byte offset where the fragments of a fragmented MP4 begin (right after its "moov" box), found by
// walking the boxes from the start of the file; -1 when the first boxes cannot be walked.
int64_t firstFragment(const QString& path);

// Byte offset of the first intact-looking "moof" box that starts at or after `from`: its size fits
// the file and its first child is "mfhd". -1 when there is none.
int64_t nextFragment(const QString& path, int64_t from);

// The file as the MP4 reader should see it after a damaged stretch: the bytes between the end of
// the header boxes (`headerEnd`) and `fragment` read as one "free" box, so the reader takes its
// header from the start of the file and goes on with the fragment. Offsets stay those of the
// file. The input must outlive the context it opened.
class PatchedInput {
public:
    PatchedInput(const QString& path, int64_t headerEnd, int64_t fragment);
    ~PatchedInput();
    PatchedInput(const PatchedInput&) = delete;
    PatchedInput& operator=(const PatchedInput&) = delete;

    // An opened MP4 demuxer over the patched view; nullptr when it cannot be opened.
    AVFormatContext* open();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace SesviraKit::FragmentResync
