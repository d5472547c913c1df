#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace SesviraKit {

// A read-only view of a .safetensors file: an 8-byte little-endian header length, a JSON header
// naming each tensor's type, shape and byte span, then the data. The file is outside input: the
// whole header is checked (length, types, spans against shapes, spans inside the data and apart
// from each other) before the data is mapped; damage ends in a German SesviraError. Tensors point
// into the mapping (or, where a span is misaligned for its type, into an aligned copy), which lives
// as long as this object (moving it keeps the addresses).
class SafetensorsFile {
public:
    static constexpr int64_t maxHeaderBytes = 100'000'000;

    enum class DType { boolean, u8, i8, f8e5m2, f8e4m3, i16, u16, f16, bf16, i32, u32, f32, f64, i64, u64 };

    struct Tensor {
        DType dtype = DType::f32;
        std::vector<int64_t> shape; // outermost first
        const std::byte* data = nullptr;
        size_t bytes = 0;

        int64_t elements() const;
        template <typename T> const T* as() const { return reinterpret_cast<const T*>(data); }
    };

    // Checks the header and maps the data; with `mapData` false only the header is read, and
    // tensors carry no data until map() is called (so a caller can check shapes first).
    static SafetensorsFile open(const QString& path, bool mapData = true);
    void map();
    bool isMapped() const { return mapped_; }
    // The mapping's pages leave the process; a tensor read afterwards comes from the file again.
    void releasePages() const;

    SafetensorsFile(SafetensorsFile&& other) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&& other) noexcept;
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;
    ~SafetensorsFile();

    const QString& path() const { return path_; }
    const std::map<std::string, Tensor>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    const Tensor* find(const std::string& name) const;

    static size_t elementSize(DType type);
    static QString typeName(DType type);
    // F32, F16 or BF16 widened to float32; other types throw.
    static std::vector<float> toFloat(const Tensor& tensor);
    // False when an F32, F16 or BF16 tensor holds an infinity or NaN (other types: true).
    static bool allFinite(const Tensor& tensor);

private:
    SafetensorsFile() = default;

    QString path_;
    void* mapping_ = nullptr;
    size_t mappedBytes_ = 0;
    uint64_t dataStart_ = 0;
    bool mapped_ = false;
    std::map<std::string, Tensor> tensors_;
    std::map<std::string, std::string> metadata_;
    std::vector<std::unique_ptr<uint64_t[]>> aligned_; // copies of misaligned tensors
};

} // namespace SesviraKit
