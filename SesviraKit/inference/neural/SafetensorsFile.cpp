/*
 * Reads the header of a safetensors file, checks it in full against the file's size, and then
 * gives access to the tensors' bytes through a read-only memory mapping. open() parses the JSON
 * header into a table of types, shapes and byte spans, refusing any entry that doesn't add up.
 * Until map() has run, inside open() or later, each tensor's data pointer holds only its offset in
 * the data section and must not be read. map() turns those offsets into addresses, after which
 * allFinite() and toFloat() can work on the values. The object owns the mapping and the aligned
 * copies, so tensors are readable only while it lives.
 */
#include "SafetensorsFile.h"

#include "SesviraKit/core/FileSystem.h"
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/neural/Conversions.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace SesviraKit {

namespace {

// Doesn't return, so callers use it as a guard without an else. The reason is set between a colon
// and the closing full stop of the message, so it must be a clause without a full stop of its own.
[[noreturn]] void damaged(const QString& path, const QString& reason) {
    throw SesviraError::message(
        QStringLiteral("Die Modelldatei „%1“ ist beschädigt: %2.").arg(QFileInfo(path).fileName(), reason));
}

struct TypeInfo {
    const char* name;
    SafetensorsFile::DType type;
    size_t size;
};

// The one place that ties a header's dtype text to its type and element size. The text must match
// exactly, upper case included; a type added here is at once accepted by open() and known to
// elementSize() and typeName().
constexpr TypeInfo typeTable[] = {
    {"BOOL", SafetensorsFile::DType::boolean, 1},   {"U8", SafetensorsFile::DType::u8, 1},
    {"I8", SafetensorsFile::DType::i8, 1},          {"F8_E5M2", SafetensorsFile::DType::f8e5m2, 1},
    {"F8_E4M3", SafetensorsFile::DType::f8e4m3, 1}, {"I16", SafetensorsFile::DType::i16, 2},
    {"U16", SafetensorsFile::DType::u16, 2},        {"F16", SafetensorsFile::DType::f16, 2},
    {"BF16", SafetensorsFile::DType::bf16, 2},      {"I32", SafetensorsFile::DType::i32, 4},
    {"U32", SafetensorsFile::DType::u32, 4},        {"F32", SafetensorsFile::DType::f32, 4},
    {"F64", SafetensorsFile::DType::f64, 8},        {"I64", SafetensorsFile::DType::i64, 8},
    {"U64", SafetensorsFile::DType::u64, 8},
};

// A JSON number that is a whole count a file offset can hold exactly.
bool wholeCount(const QJsonValue& v, uint64_t& out) {
    // JSON numbers arrive as doubles, which hold every whole number exactly only up to 2^53, the
    // limit below. Written as !(d >= 0), the test turns away NaN along with negatives; the floor
    // test turns away fractions such as 1.5.
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!(d >= 0) || d > 9007199254740992.0 || std::floor(d) != d)
        return false;
    out = uint64_t(d);
    return true;
}

} // namespace

// An empty shape is a scalar and gives 1; a zero dimension gives 0. For tensors from open() the
// product can't overflow, since their byte size was checked against the data section.
int64_t SafetensorsFile::Tensor::elements() const {
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    return n;
}

// Returns 0 for a type that isn't in the table.
size_t SafetensorsFile::elementSize(DType type) {
    for (const TypeInfo& info : typeTable)
        if (info.type == type)
            return info.size;
    return 0;
}

QString SafetensorsFile::typeName(DType type) {
    for (const TypeInfo& info : typeTable)
        if (info.type == type)
            return QString::fromLatin1(info.name);
    return {};
}

// With mapData false the result serves for names, types, shapes and metadata alone, without
// mapping the data; map() can follow later. Any failure throws, so a partly checked file is never
// returned.
SafetensorsFile SafetensorsFile::open(const QString& path, bool mapData) {
    QFile file(path);
    const int fd = FileSystem::openRegular(path);
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw SesviraError::message(
            QStringLiteral("Die Modelldatei „%1“ lässt sich nicht öffnen.").arg(QFileInfo(path).fileName()));
    const int64_t fileSize = file.size();
    unsigned char lengthBytes[8];
    if (fileSize < 8 || file.read(reinterpret_cast<char*>(lengthBytes), 8) != 8)
        damaged(path, QStringLiteral("die Datei ist kürzer als die Länge ihres Kopfes"));
    // The length is little-endian, so the bytes are taken from the last to the first: 10 01 00 …
    // (hex) gives 0x0110 = 272, whatever the machine's byte order.
    uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | lengthBytes[i];
    if (headerLength > uint64_t(maxHeaderBytes))
        damaged(path, QStringLiteral("der Kopf ist größer als 100 MB"));
    // The limit above must come first: it keeps the cast to a signed number from wrapping.
    // Subtracting 8 from the file size, known to be at least 8, avoids a sum that could overflow.
    if (int64_t(headerLength) > fileSize - 8)
        damaged(path, QStringLiteral("der Kopf reicht über das Dateiende hinaus"));
    const QByteArray header = file.read(qint64(headerLength));
    if (header.size() != qsizetype(headerLength))
        damaged(path, QStringLiteral("der Kopf lässt sich nicht lesen"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(header, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        damaged(path, QStringLiteral("der Kopf ist kein gültiges JSON-Objekt"));

    SafetensorsFile result;
    result.path_ = path;
    const uint64_t dataStart = 8 + headerLength;
    const uint64_t dataSize = uint64_t(fileSize) - dataStart;
    struct Span {
        uint64_t begin, end;
        std::string name;
    };
    std::vector<Span> spans;
    const QJsonObject root = document.object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QString name = it.key();
        if (name == QLatin1String("__metadata__")) {
            if (!it.value().isObject())
                damaged(path, QStringLiteral("die Metadaten sind kein Objekt"));
            const QJsonObject meta = it.value().toObject();
            for (auto m = meta.begin(); m != meta.end(); ++m) {
                if (!m.value().isString())
                    damaged(path, QStringLiteral("der Metadaten-Eintrag „%1“ ist kein Text").arg(m.key()));
                result.metadata_[m.key().toStdString()] = m.value().toString().toStdString();
            }
            continue;
        }
        // An entry that is no object becomes an empty one here, its dtype an empty text, and so is
        // refused below as an unknown type.
        const QJsonObject entry = it.value().toObject();
        const QString typeText = entry.value(QLatin1String("dtype")).toString();
        const TypeInfo* info = nullptr;
        for (const TypeInfo& candidate : typeTable)
            if (typeText == QLatin1String(candidate.name))
                info = &candidate;
        if (!info)
            damaged(path,
                    QStringLiteral("Tensor „%1“ hat den unbekannten Datentyp „%2“").arg(name, typeText));
        const QJsonValue shapeValue = entry.value(QLatin1String("shape"));
        const QJsonValue offsetsValue = entry.value(QLatin1String("data_offsets"));
        if (!shapeValue.isArray() || shapeValue.toArray().size() > 16 || !offsetsValue.isArray() ||
            offsetsValue.toArray().size() != 2)
            damaged(path, QStringLiteral("Tensor „%1“ hat keine gültige Form oder Lage").arg(name));
        Tensor tensor;
        tensor.dtype = info->type;
        // The element count times the element size, refused on overflow before anything else
        // trusts it.
        uint64_t bytes = info->size;
        for (const QJsonValue& d : shapeValue.toArray()) {
            uint64_t dimension = 0;
            if (!wholeCount(d, dimension))
                damaged(path, QStringLiteral("Tensor „%1“ hat keine gültige Form oder Lage").arg(name));
            // Dividing tests the product before it is formed: with bytes at 2^55 (four-byte
            // elements times 2^53), a further dimension of 2^53 allows at most 2047, so it is
            // refused. A zero dimension skips the division and makes the tensor empty.
            if (dimension != 0 && bytes > UINT64_MAX / dimension)
                damaged(path, QStringLiteral("die Größe von Tensor „%1“ läuft über").arg(name));
            bytes *= dimension;
            tensor.shape.push_back(int64_t(dimension));
        }
        uint64_t begin = 0, end = 0;
        if (!wholeCount(offsetsValue.toArray().at(0), begin) ||
            !wholeCount(offsetsValue.toArray().at(1), end) || end < begin)
            damaged(path, QStringLiteral("Tensor „%1“ hat keine gültige Form oder Lage").arg(name));
        // The span must match the shape exactly, so a reader may go by elements() alone without
        // leaving the tensor's bytes.
        if (end - begin != bytes)
            damaged(path, QStringLiteral("Tensor „%1“ belegt %2 Bytes, seine Form verlangt %3")
                              .arg(name)
                              .arg(end - begin)
                              .arg(bytes));
        if (end > dataSize)
            damaged(path, QStringLiteral("Tensor „%1“ liegt außerhalb der Daten").arg(name));
        tensor.bytes = size_t(bytes);
        tensor.data = reinterpret_cast<const std::byte*>(uintptr_t(begin)); // rebased after mapping
        spans.push_back({begin, end, name.toStdString()});
        result.tensors_.emplace(name.toStdString(), std::move(tensor));
    }
    // Sorted by start, an overlap shows up against the span before it: [0, 100) and [64, 128)
    // clash because 64 < 100, while [100, 200) after [0, 100) passes. Gaps between spans are
    // accepted.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    const Span* previous = nullptr;
    for (const Span& span : spans) {
        // An empty tensor covers no bytes, so it may lie anywhere, even inside another's span.
        if (span.begin == span.end)
            continue;
        if (previous && span.begin < previous->end)
            damaged(path,
                    QStringLiteral("die Tensoren „%1“ und „%2“ überlappen")
                        .arg(QString::fromStdString(previous->name), QString::fromStdString(span.name)));
        if (!previous || span.end > previous->end)
            previous = &span;
    }

    // Kept for map(), which may run much later. The size is set even when nothing is mapped;
    // mapping_ alone tells whether there is something to unmap.
    result.dataStart_ = dataStart;
    result.mappedBytes_ = size_t(fileSize);
    if (mapData)
        result.map();
    return result;
}

void SafetensorsFile::map() {
    // A second pass would add the base address to pointers that are already addresses.
    if (mapped_)
        return;
    const int fd = FileSystem::openRegular(path_);
    if (fd < 0)
        throw SesviraError::message(
            QStringLiteral("Die Modelldatei „%1“ lässt sich nicht öffnen.").arg(QFileInfo(path_).fileName()));
    // The whole file is mapped from offset 0, because mmap takes only page-aligned offsets and the
    // data section can start at any byte. The mapping outlasts the descriptor, which is closed at
    // once.
    void* mapping = ::mmap(nullptr, mappedBytes_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED)
        throw SesviraError::message(
            QStringLiteral("Die Modelldatei „%1“ lässt sich nicht in den Speicher abbilden.")
                .arg(QFileInfo(path_).fileName()));
    // Stored before the loop, so that the destructor unmaps it if allocating a copy throws.
    mapping_ = mapping;
    mapped_ = true;
    const std::byte* data = static_cast<const std::byte*>(mapping_) + dataStart_;
    for (auto& [name, tensor] : tensors_) {
        tensor.data = data + reinterpret_cast<uintptr_t>(tensor.data);
        // The format lets a span start anywhere; the kernels read 16- and 32-bit values through
        // typed pointers, so a misaligned tensor is read from an aligned copy instead.
        const size_t size = elementSize(tensor.dtype);
        // With a header of 13 bytes the data starts at byte 21, so an F32 tensor at offset 0 has
        // remainder 1 and is copied. Words of eight bytes align the copy for the table's largest
        // elements; the size rounds up, 10 bytes taking two words.
        if (size > 1 && reinterpret_cast<uintptr_t>(tensor.data) % size != 0) {
            auto copy = std::make_unique<uint64_t[]>((tensor.bytes + 7) / 8);
            std::memcpy(copy.get(), tensor.data, tensor.bytes);
            tensor.data = reinterpret_cast<const std::byte*>(copy.get());
            aligned_.push_back(std::move(copy));
        }
    }
}

// Drops the mapping's pages from this process while its addresses stay valid: the next read brings
// them back from the file. Aligned copies are ordinary memory and stay.
void SafetensorsFile::releasePages() const {
    // The whole mapping, its last partial page too: madvise rounds the length up.
    if (mapping_)
        ::madvise(mapping_, mappedBytes_, MADV_DONTNEED);
}

// Tensor pointers stay right across a move, since neither the mapping nor the heap copies change
// address. The source loses its mapping_, so its destructor doesn't unmap what now belongs here.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : path_(std::move(other.path_))
    , mapping_(std::exchange(other.mapping_, nullptr))
    , mappedBytes_(std::exchange(other.mappedBytes_, 0))
    , dataStart_(other.dataStart_)
    , mapped_(std::exchange(other.mapped_, false))
    , tensors_(std::move(other.tensors_))
    , metadata_(std::move(other.metadata_))
    , aligned_(std::move(other.aligned_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
    if (this != &other) {
        // The old mapping goes before its address is overwritten, which ends the use of any tensor
        // data read from it.
        if (mapping_)
            ::munmap(mapping_, mappedBytes_);
        path_ = std::move(other.path_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappedBytes_ = std::exchange(other.mappedBytes_, 0);
        dataStart_ = other.dataStart_;
        mapped_ = std::exchange(other.mapped_, false);
        tensors_ = std::move(other.tensors_);
        metadata_ = std::move(other.metadata_);
        aligned_ = std::move(other.aligned_);
    }
    return *this;
}

SafetensorsFile::~SafetensorsFile() {
    if (mapping_)
        ::munmap(mapping_, mappedBytes_);
}

// Null when there is no such tensor. The result points into this object's table and isn't a copy.
const SafetensorsFile::Tensor* SafetensorsFile::find(const std::string& name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

bool SafetensorsFile::allFinite(const Tensor& tensor) {
    // An all-ones exponent is an infinity or NaN in each of the three formats.
    const size_t n = size_t(tensor.elements());
    // Works on the raw bits, so the sign plays no part: −infinity in F32 is 0xff800000, and masked
    // it equals the mask. The first hit ends the scan.
    const auto scan = [n](const auto* values, auto mask) {
        for (size_t i = 0; i < n; ++i)
            if ((values[i] & mask) == mask)
                return false;
        return true;
    };
    switch (tensor.dtype) {
    case DType::f32:
        return scan(tensor.as<uint32_t>(), uint32_t(0x7f800000));
    case DType::f16:
        return scan(tensor.as<uint16_t>(), uint16_t(0x7c00));
    case DType::bf16:
        return scan(tensor.as<uint16_t>(), uint16_t(0x7f80));
    // Other types are not scanned.
    default:
        return true;
    }
}

// Returns a copy that doesn't depend on the mapping afterwards. Only the three float formats are
// converted; any other type throws, integers included.
std::vector<float> SafetensorsFile::toFloat(const Tensor& tensor) {
    const size_t n = size_t(tensor.elements());
    std::vector<float> out(n);
    switch (tensor.dtype) {
    case DType::f32:
        std::memcpy(out.data(), tensor.data, n * sizeof(float));
        break;
    case DType::f16:
        Neural::halfToFloat(tensor.as<uint16_t>(), out.data(), n);
        break;
    case DType::bf16:
        Neural::bfloat16ToFloat(tensor.as<uint16_t>(), out.data(), n);
        break;
    default:
        throw SesviraError::message(
            QStringLiteral("Ein Tensor vom Typ %1 lässt sich nicht als Gleitkommazahlen "
                           "lesen.")
                .arg(typeName(tensor.dtype)));
    }
    return out;
}

} // namespace SesviraKit
