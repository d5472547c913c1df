/*
 * Builds small safetensors images in memory, writes them to a temporary folder and checks what the
 * reader makes of them. An image is an eight-byte header length, a JSON header and the raw tensor
 * bytes. One test reads valid tensors of several types, one expects an exact message for each kind
 * of damage, and one places tensors off their alignment. Within a folder the images share one file
 * name, so a later write replaces the earlier one.
 */
#include "SesviraKit/inference/neural/SafetensorsFile.h"
#include "SesviraKit/core/SesviraError.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace SesviraKit;

namespace {

// Shifting puts the lowest byte first whatever the host's byte order: 4096 (0x1000) becomes 00 10
// followed by six zero bytes.
QByteArray lengthPrefix(uint64_t n) {
    QByteArray bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = char((n >> (8 * i)) & 0xff);
    return bytes;
}

// The prefix is the header's true size here. Cases that need a false length call lengthPrefix
// themselves.
QByteArray fileWith(const QByteArray& header, const QByteArray& data) {
    return lengthPrefix(uint64_t(header.size())) + header + data;
}

// The damage test expects this file name in its messages. The QFile is closed when it goes out of
// scope, so the bytes are flushed before a caller opens the path.
QString write(const QTemporaryDir& dir, const QByteArray& bytes) {
    const QString path = dir.filePath(QStringLiteral("model.safetensors"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

// A successful open yields a placeholder instead of an empty string, so a damaged file that is
// accepted fails the comparison and shows why.
QString openError(const QString& path) {
    try {
        SafetensorsFile::open(path);
    } catch (const SesviraError& e) {
        return e.errorDescription();
    }
    return QStringLiteral("(no error)");
}

} // namespace

TEST(SafetensorsFile, readsTypesShapesMetadataAndWidensFloats) {
    QTemporaryDir dir;
    // F32 [2], BF16 [1,2] and F16 [2] and a U32 [3], with padding in the header as writers add it.
    QByteArray data;
    // Both values are exact in F32, BF16 and F16, which allows the widened results to be compared
    // with == and no tolerance.
    const float f32[2] = {1.5f, -2.25f};
    data.append(reinterpret_cast<const char*>(f32), 8);
    const uint16_t bf16[2] = {0x3fc0, 0xc010}; // 1.5, -2.25
    data.append(reinterpret_cast<const char*>(bf16), 4);
    const uint16_t f16[2] = {0x3e00, 0xc080}; // 1.5, -2.25
    data.append(reinterpret_cast<const char*>(f16), 4);
    const uint32_t u32[3] = {7, 0xffffffffu, 0x12345678};
    data.append(reinterpret_cast<const char*>(u32), 12);
    // Offsets count from the first byte after the header, and the spans adjoin: 8 + 4 + 4 + 12 =
    // 28 bytes. The trailing spaces are part of the header length, so the parser has to accept
    // them.
    const QByteArray header = R"({"__metadata__":{"format":"mlx"},)"
                              R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                              R"("b":{"dtype":"BF16","shape":[1,2],"data_offsets":[8,12]},)"
                              R"("c":{"dtype":"F16","shape":[2],"data_offsets":[12,16]},)"
                              R"("q":{"dtype":"U32","shape":[3],"data_offsets":[16,28]}})"
                              "      ";
    const SafetensorsFile file = SafetensorsFile::open(write(dir, fileWith(header, data)));
    // The header has five keys, but the metadata entry must not be counted as a tensor.
    ASSERT_EQ(file.tensors().size(), 4u);
    EXPECT_EQ(file.metadata().at("format"), "mlx");
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(SafetensorsFile::toFloat(*file.find(name)), (std::vector<float>{1.5f, -2.25f})) << name;
    const auto* q = file.find("q");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->dtype, SafetensorsFile::DType::u32);
    EXPECT_EQ(q->shape, (std::vector<int64_t>{3}));
    // A detour through float would round this value to 2^32, so it shows that the raw bits are
    // kept.
    EXPECT_EQ(q->as<uint32_t>()[1], 0xffffffffu);
    EXPECT_EQ(file.find("b")->shape, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(file.find("missing"), nullptr);
    // A file that cannot be opened gets its own message, distinct from the one for damaged files.
    EXPECT_TRUE(openError(dir.filePath("none.safetensors")).contains("lässt sich nicht öffnen"));

    // Moving keeps the mapped addresses valid.
    SafetensorsFile moved = SafetensorsFile::open(write(dir, fileWith(header, data)));
    // Equal addresses show that the move hands the mapping over. Reading a value through the
    // pointer afterwards shows that it is still mapped.
    const auto* before = moved.find("q")->data;
    SafetensorsFile target = std::move(moved);
    EXPECT_EQ(target.find("q")->data, before);
    EXPECT_EQ(target.find("q")->as<uint32_t>()[2], 0x12345678u);
}

// Messages are compared whole, so a case that trips another check than the intended one fails too.
TEST(SafetensorsFile, damagedFilesAreRefusedBeforeMapping) {
    const QByteArray eight(8, '\0');
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* reason;
    };
    // The header one byte over the limit also runs past the end of its file, so the size check has
    // to come first. In the overflow case 2^32 * 2^32 wraps to 0 in 64 bits. The tensor outside
    // the data has a span that fits its shape, 4 * 4 = 16 bytes, but only 8 exist. The overlapping
    // pair shares bytes 6 and 7 and lies within the 12 bytes given, so no other rule is broken.
    const Case cases[] = {
        {"shorter than the length", QByteArray("\x10\x00\x00", 3),
         "die Datei ist kürzer als die Länge ihres Kopfes"},
        {"header over 100 MB", lengthPrefix(100'000'001) + QByteArray(64, ' '),
         "der Kopf ist größer als 100 MB"},
        {"header past the end", lengthPrefix(4096) + QByteArray("{}"),
         "der Kopf reicht über das Dateiende hinaus"},
        {"header not JSON", fileWith("{\"a\":", {}), "der Kopf ist kein gültiges JSON-Objekt"},
        {"unknown type", fileWith(R"({"w":{"dtype":"Q4_K","shape":[2],"data_offsets":[0,8]}})", eight),
         "Tensor „w“ hat den unbekannten Datentyp „Q4_K“"},
        {"span against shape", fileWith(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight),
         "Tensor „w“ belegt 8 Bytes, seine Form verlangt 12"},
        {"size overflow",
         fileWith(R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight),
         "die Größe von Tensor „w“ läuft über"},
        {"negative dimension", fileWith(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight),
         "Tensor „w“ hat keine gültige Form oder Lage"},
        {"outside the data", fileWith(R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight),
         "Tensor „w“ liegt außerhalb der Daten"},
        {"overlapping",
         fileWith(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                  R"("b":{"dtype":"U16","shape":[2],"data_offsets":[6,10]}})",
                  QByteArray(12, '\0')),
         "die Tensoren „a“ und „b“ überlappen"},
        {"bad metadata", fileWith(R"({"__metadata__":{"n":3}})", {}),
         "der Metadaten-Eintrag „n“ ist kein Text"},
    };
    QTemporaryDir dir;
    for (const Case& c : cases)
        EXPECT_EQ(openError(write(dir, c.bytes)),
                  QStringLiteral("Die Modelldatei „model.safetensors“ ist beschädigt: %1.")
                      .arg(QString::fromUtf8(c.reason)))
            << c.what;
}

TEST(SafetensorsFile, misalignedTensorsAreReadFromAlignedCopiesAndNonFiniteValuesAreFound) {
    // The format puts no bound on where a span starts: a U8 of one byte pushes the F16 and F32
    // that follow off their alignment.
    QTemporaryDir dir;
    QByteArray data(1, char(7));
    const uint16_t half[3] = {0x3c00, 0xc000, 0x7c00}; // 1, -2, +inf
    data.append(reinterpret_cast<const char*>(half), 6);
    const float single[2] = {0.5f, std::nanf("")};
    data.append(reinterpret_cast<const char*>(single), 8);
    const QByteArray header = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                              R"("h":{"dtype":"F16","shape":[3],"data_offsets":[1,7]},)"
                              R"("f":{"dtype":"F32","shape":[2],"data_offsets":[7,15]}})";
    // With prefix and header both multiples of eight, only the offsets decide the alignment: 1 is
    // odd for the F16 and 7 % 4 = 3 for the F32. An unpadded header could shift them into place by
    // chance.
    QByteArray padded = header; // the data starts eight-aligned, as writers pad it
    while (padded.size() % 8 != 0)
        padded.append(' ');
    const SafetensorsFile file = SafetensorsFile::open(write(dir, fileWith(padded, data)));
    const SafetensorsFile::Tensor& h = *file.find("h");
    const SafetensorsFile::Tensor& f = *file.find("f");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.data) % 2, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.data) % 4, 0u);
    const std::vector<float> widened = SafetensorsFile::toFloat(h);
    ASSERT_EQ(widened.size(), 3u);
    EXPECT_EQ(widened[0], 1.0f);
    EXPECT_EQ(widened[1], -2.0f);
    // Treating 0x7c00 as an ordinary exponent would give the finite value 65536.
    EXPECT_TRUE(std::isinf(widened[2]));
    // Only the first element is compared, because the second is NaN and equals nothing.
    EXPECT_EQ(SafetensorsFile::toFloat(f)[0], 0.5f);
    // The one non-finite value sits last in each tensor, so a scan that stops early would miss it.
    // The integer tensor counts as finite.
    EXPECT_FALSE(SafetensorsFile::allFinite(h));
    EXPECT_FALSE(SafetensorsFile::allFinite(f));
    EXPECT_TRUE(SafetensorsFile::allFinite(*file.find("a")));
}
