// Memory-mapped safetensors files and the weight store that the layers load from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nembra_embed/tensor.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed {

// One tensor entry of a safetensors header, offsets already checked against the file.
struct TensorEntry {
    std::string dtype;  // as written: "F32", "F16", "BF16", ...
    Shape shape;
    std::size_t begin = 0;  // absolute byte offset in the file
    std::size_t bytes = 0;
};

// A read-only mapping of one safetensors file. open() checks every header entry: known
// element size, shape product matching the byte range, and the range inside the file.
class SafeTensorsFile {
public:
    static Result<std::shared_ptr<const SafeTensorsFile>> open(const std::filesystem::path& path);
    // Same checks over bytes already in memory (used by tests of damaged headers).
    static Result<std::shared_ptr<const SafeTensorsFile>> from_bytes(std::string bytes);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const TensorEntry* find(std::string_view name) const;
    const std::map<std::string, TensorEntry, std::less<>>& entries() const { return entries_; }
    const unsigned char* base() const { return base_; }
    std::size_t size() const { return size_; }
    const std::string& path() const { return path_; }
    // Drops the resident pages of a byte range that has been converted into other memory; the
    // mapping stays valid (pages come back from the file if read again).
    void release(std::size_t begin, std::size_t bytes) const;

private:
    SafeTensorsFile() = default;
    Status parse();

    std::string path_;
    std::string owned_;  // from_bytes only
    const unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::map<std::string, TensorEntry, std::less<>> entries_;
};

// A view of a safetensors file under a dotted name prefix, on one device. Tensors come out in
// F32: F32 data is borrowed from the mapping when aligned, F16 and BF16 are converted.
class WeightStore {
public:
    WeightStore() = default;
    WeightStore(std::shared_ptr<const SafeTensorsFile> file, Device device = Device::cpu());
    static Result<WeightStore> open(const std::filesystem::path& path, Device device = Device::cpu());

    // The store narrowed by one more prefix segment ("mlp" then "gate_proj").
    WeightStore pp(std::string_view segment) const;
    // The tensor stored under prefix + name, after checking its shape.
    Result<Tensor> get(std::string_view name, const Shape& shape) const;
    bool contains(std::string_view name) const;

    const std::string& prefix() const { return prefix_; }
    Device device() const { return device_; }

private:
    std::string full_name(std::string_view name) const;

    std::shared_ptr<const SafeTensorsFile> file_;
    std::string prefix_;
    Device device_;
};

// A tensor to be written: element type, shape and its values (converted when written).
struct TensorToWrite {
    DType dtype = DType::F32;
    Shape shape;
    std::vector<float> values;
};

// Serialises tensors as a safetensors file (header padded to 8 bytes, names sorted).
std::string safetensors_bytes(const std::map<std::string, TensorToWrite>& tensors);
Status write_safetensors(const std::filesystem::path& path, const std::map<std::string, TensorToWrite>& tensors);

}  // namespace quillo::nembra_embed
