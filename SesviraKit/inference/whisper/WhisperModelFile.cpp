/*
 * Turns a GGML Whisper file into hyperparameters, mel filters, vocabulary and a map of named
 * tensors, in one pass from front to back. A small reader counts down the bytes left as it goes,
 * and the parser asks it before making room for large blocks. The sections carry no markers, so
 * each must be consumed in full for the next to be found. Loaded tensors are then moved out of the
 * map by name, which is when their shape and their numbers are checked.
 */
#include "WhisperModelFile.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Conversions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstring>

namespace SesviraKit {

namespace {

constexpr int32_t maxDimension = 1 << 20;
// Tested before each header is read: 20000 tensors pass, and any byte after them is an error.
constexpr int64_t maxTensors = 20000;

// Never returns, so callers go straight on after a failed check without a return of their own. The
// message shows the file's name without its folder.
[[noreturn]] void damaged(const QString& path, const QString& reason) {
    throw SesviraError::message(QStringLiteral("Die Whisper-Modelldatei „%1“ ist beschädigt: %2.")
                                    .arg(QFileInfo(path).fileName(), reason));
}

// Keeps left_ in step with the file's position, which holds only while the file is read and moved
// through this class. It starts from the whole size, so the file must stand at its beginning. File
// and path are held by reference and must outlive it.
class Reader {
public:
    Reader(QFile& file, const QString& path)
        : file_(file)
        , path_(path)
        , left_(file.size()) {}

    int64_t left() const { return left_; }

    void bytes(void* out, int64_t count) {
        if (count < 0 || count > left_)
            damaged(path_, QStringLiteral("die Datei ist abgeschnitten"));
        char* target = static_cast<char*>(out);
        int64_t done = 0;
        while (done < count) {
            const qint64 got = file_.read(target + done, count - done);
            // A read may deliver less than asked, hence the loop; zero bytes must count as failure
            // too, or a file that shrank after it was opened would keep it turning forever.
            if (got <= 0)
                damaged(path_, QStringLiteral("die Datei lässt sich nicht lesen"));
            done += got;
        }
        left_ -= count;
    }

    // Takes the four bytes in the machine's own order, without swapping.
    int32_t int32() {
        int32_t v;
        bytes(&v, sizeof v);
        return v;
    }

    void floats(float* out, int64_t count) { bytes(out, count * int64_t(sizeof(float))); }

    void skip(int64_t count) {
        // The count is compared first because QFile can seek past the end of a file without
        // failing, so the seek alone would not notice a truncated tensor.
        if (count < 0 || count > left_ || !file_.seek(file_.pos() + count))
            damaged(path_, QStringLiteral("die Datei ist abgeschnitten"));
        left_ -= count;
    }

private:
    QFile& file_;
    const QString& path_;
    int64_t left_;
};

QString shapeText(const std::vector<int64_t>& shape) {
    QStringList parts;
    for (int64_t d : shape)
        parts << QString::number(d);
    return parts.join(QStringLiteral("×"));
}

} // namespace

std::optional<QString> WhisperModelFile::fileName(const QString& variant) {
    if (variant.startsWith(QLatin1String("ggml-")) && variant.endsWith(QLatin1String(".bin")))
        return variant;
    static const std::pair<const char*, const char*> known[] = {
        {"openai_whisper-large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin"},
        {"openai_whisper-large-v3", "ggml-large-v3.bin"},
    };
    for (const auto& [name, file] : known)
        if (variant == QLatin1String(name))
            return QString::fromLatin1(file);
    return std::nullopt;
}

// For "openai_whisper-large-v3" this tries ggml-large-v3.bin in the folder, then
// openai_whisper-large-v3/ggml-large-v3.bin; the first that is a file wins, and a directory of
// that name does not count.
std::optional<QString> WhisperModelFile::locate(const QString& folder, const QString& variant) {
    const auto name = fileName(variant);
    if (!name)
        return std::nullopt;
    const QDir dir(folder);
    for (const QString& candidate : {dir.filePath(*name), dir.filePath(variant + QLatin1Char('/') + *name)}) {
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return std::nullopt;
}

WhisperModelFile WhisperModelFile::read(const QString& path, bool readData) {
    QFile file(path);
    const int fd = FileSystem::openRegular(path);
    // A negative descriptor stops here before QFile sees it. AutoCloseHandle hands the descriptor
    // to the QFile, so it is closed on a normal return and when a later check throws.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw SesviraError::message(QStringLiteral("Die Whisper-Modelldatei „%1“ lässt sich nicht öffnen.")
                                        .arg(QFileInfo(path).fileName()));
    Reader in(file, path);
    WhisperModelFile model;
    model.path = path;

    uint32_t fileMagic = 0;
    in.bytes(&fileMagic, sizeof fileMagic);
    if (fileMagic != magic)
        damaged(path, QStringLiteral("sie ist keine GGML-Whisper-Datei"));

    WhisperHyperparameters& h = model.hparams;
    // The list is in the file's order and must stay so. ftype has no limit below, since each
    // tensor states its own type.
    for (int32_t* field : {&h.nVocab, &h.nAudioCtx, &h.nAudioState, &h.nAudioHead, &h.nAudioLayer,
                           &h.nTextCtx, &h.nTextState, &h.nTextHead, &h.nTextLayer, &h.nMels, &h.ftype})
        *field = in.int32();
    const auto sane = [](int32_t v, int32_t limit) { return v > 0 && v <= limit; };
    // Zero is refused before the remainders are taken, so they never divide by zero. Heads must
    // split the state evenly: 1280 over 20 heads gives 64 each, while 24 heads would leave 8 and
    // are refused.
    if (!sane(h.nVocab, 1 << 20) || !sane(h.nAudioCtx, 1 << 16) || !sane(h.nAudioState, 1 << 14) ||
        !sane(h.nAudioHead, 1024) || !sane(h.nAudioLayer, 512) || !sane(h.nTextCtx, 1 << 16) ||
        !sane(h.nTextState, 1 << 14) || !sane(h.nTextHead, 1024) || !sane(h.nTextLayer, 512) ||
        !sane(h.nMels, 1024) || h.nAudioState % h.nAudioHead != 0 || h.nTextState % h.nTextHead != 0)
        damaged(path, QStringLiteral("die Modellmaße sind unplausibel"));

    model.melBands = in.int32();
    model.melBins = in.int32();
    if (!sane(model.melBands, 1024) || !sane(model.melBins, 1 << 16))
        damaged(path, QStringLiteral("die Mel-Filter sind unplausibel"));
    // 128 bands of 201 bins need 102912 bytes. The product is formed in 64 bits and compared
    // before the resize, so a short file cannot ask for a large buffer.
    if (int64_t(model.melBands) * model.melBins * 4 > in.left())
        damaged(path, QStringLiteral("die Datei ist abgeschnitten"));
    model.melFilters.resize(size_t(model.melBands) * size_t(model.melBins));
    in.floats(model.melFilters.data(), int64_t(model.melFilters.size()));

    // May be smaller than nVocab, even zero, but not larger.
    const int32_t tokens = in.int32();
    // Each token needs at least its four-byte length.
    if (tokens < 0 || tokens > h.nVocab || int64_t(tokens) * 4 > in.left())
        damaged(path, QStringLiteral("das Vokabular ist unplausibel"));
    model.vocabulary.reserve(size_t(tokens));
    for (int32_t i = 0; i < tokens; ++i) {
        const int32_t length = in.int32();
        // An empty entry is valid and keeps its place, as a token's id is its position in the
        // list.
        if (length < 0 || length > 4096)
            damaged(path, QStringLiteral("ein Eintrag des Vokabulars ist unplausibel"));
        std::string text(size_t(length), '\0');
        in.bytes(text.data(), length);
        model.vocabulary.push_back(std::move(text));
    }

    // The tensors have no count in front; they run to the last byte, so a few stray bytes at the
    // end are read as a header and fail as truncated.
    while (in.left() > 0) {
        if (int64_t(model.tensors.size()) >= maxTensors)
            damaged(path, QStringLiteral("sie enthält zu viele Tensoren"));
        const int32_t dims = in.int32();
        const int32_t nameLength = in.int32();
        const int32_t type = in.int32();
        if (dims < 1 || dims > 4 || nameLength < 1 || nameLength > 256)
            damaged(path, QStringLiteral("ein Tensorkopf ist unplausibel"));
        std::vector<int64_t> shape(static_cast<size_t>(dims));
        int64_t elements = 1;
        for (int32_t d = 0; d < dims; ++d) {
            const int32_t extent = in.int32();
            if (!sane(extent, maxDimension))
                damaged(path, QStringLiteral("ein Tensor hat unplausible Maße"));
            // Extents come innermost first: 1280 then 51866 fill index 1 then 0 and give {51866,
            // 1280}.
            shape[size_t(dims - 1 - d)] = extent;
            elements *= extent;
            // Checked after every factor: at most 2^34 times the next extent of at most 2^20 is
            // 2^54, which still fits in 64 bits.
            if (elements > (int64_t(1) << 34))
                damaged(path, QStringLiteral("ein Tensor hat unplausible Maße"));
        }
        std::string name(size_t(nameLength), '\0');
        in.bytes(name.data(), nameLength);
        // Tested only once the name is read, so that the message can say which tensor it is.
        if (type != 0 && type != 1)
            throw SesviraError::message(
                QStringLiteral("Die Whisper-Modelldatei „%1“ nutzt ein nicht unterstütztes Zahlenformat "
                               "(Typ %2 bei „%3“); nur f32 und f16 werden unterstützt.")
                    .arg(QFileInfo(path).fileName())
                    .arg(type)
                    .arg(QString::fromStdString(name)));
        const int64_t elementSize = type == 0 ? 4 : 2;
        if (elements * elementSize > in.left())
            damaged(path,
                    QStringLiteral("der Tensor „%1“ ist abgeschnitten").arg(QString::fromStdString(name)));
        // emplace() would silently keep the first of two tensors with one name.
        if (model.tensors.count(name))
            damaged(path,
                    QStringLiteral("der Tensor „%1“ kommt doppelt vor").arg(QString::fromStdString(name)));
        WhisperTensor tensor;
        tensor.shape = std::move(shape);
        // Noted before the values are read or skipped, while the position is still at the first of
        // them.
        tensor.offset = file.pos();
        if (!readData) {
            in.skip(elements * elementSize);
        } else if (type == 0) {
            tensor.data.resize(size_t(elements));
            in.floats(tensor.data.data(), elements);
        } else {
            tensor.halves.resize(size_t(elements));
            in.bytes(tensor.halves.data(), elements * 2);
        }
        model.tensors.emplace(std::move(name), std::move(tensor));
    }
    return model;
}

// Leaves lookup and checks to takeHalf(); an f32 tensor comes back from it unchanged.
WhisperTensor WhisperModelFile::take(const std::string& name, const std::vector<int64_t>& shape) {
    WhisperTensor tensor = takeHalf(name, shape);
    if (!tensor.halves.empty()) {
        // Widening a half is exact.
        tensor.data.resize(tensor.halves.size());
        Neural::halfToFloat(tensor.halves.data(), tensor.data.data(), tensor.halves.size());
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity.
        std::vector<uint16_t>().swap(tensor.halves);
    }
    return tensor;
}

// The tensor leaves the map before its shape is checked, so a name can be taken once, even if that
// attempt throws. After a read without data, both value vectors are empty and the number check
// passes with nothing to look at.
WhisperTensor WhisperModelFile::takeHalf(const std::string& name, const std::vector<int64_t>& shape) {
    const auto it = tensors.find(name);
    if (it == tensors.end())
        throw SesviraError::message(QStringLiteral("Der Whisper-Modelldatei fehlt der Tensor „%1“.")
                                        .arg(QString::fromStdString(name)));
    WhisperTensor tensor = std::move(it->second);
    tensors.erase(it);
    std::vector<int64_t> actual = tensor.shape;
    // A stored {1280, 1} satisfies an expected {1280}, but {1, 1280} does not. Only the copy is
    // shortened, so the error message still shows the file's own shape.
    if (shape.size() == 1 && actual.size() == 2 && actual[1] == 1)
        actual.pop_back();
    if (actual != shape)
        throw SesviraError::message(
            QStringLiteral("Der Tensor „%1“ der Whisper-Modelldatei hat die Maße %2 statt %3.")
                .arg(QString::fromStdString(name), shapeText(tensor.shape), shapeText(shape)));
    tensor.shape = shape;
    // A weight that is infinite or not a number would decode as one token repeated.
    bool finite = true;
    // In a half, all five exponent bits set means infinity or not a number: 0x3c00 (1.0) passes,
    // 0xfc00 (minus infinity) does not.
    for (uint16_t h : tensor.halves)
        finite = finite && (h & 0x7c00) != 0x7c00;
    for (float v : tensor.data)
        finite = finite && std::isfinite(v);
    if (!finite)
        throw SesviraError::message(
            QStringLiteral("Die Whisper-Modelldatei ist beschädigt: der Tensor „%1“ enthält "
                           "ungültige Zahlen.")
                .arg(QString::fromStdString(name)));
    return tensor;
}

} // namespace SesviraKit
