/*
 * Reads and writes safetensors data: an 8-byte little-endian header length, a JSON header, then
 * raw tensor bytes. open() maps a file and from_bytes() adopts a string; both set base_ and size_
 * and then run parse(), which fills entries_ with validated absolute offsets. WeightStore adds a
 * name prefix on top of a shared file and turns entries into F32 tensors, relying on those checks
 * instead of repeating them. The writer at the end builds the same layout in memory before saving
 * it.
 */
#include "nembra_embed/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

namespace quillo::nembra_embed {

namespace {

// Bytes per element; 0 marks an unknown dtype, which parse() refuses.
std::size_t element_size(std::string_view dtype) {
    if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
    if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
    if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
    if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype == "F8_E4M3" || dtype == "F8_E5M2") return 1;
    return 0;
}

bool mul_overflows(std::size_t a, std::size_t b, std::size_t& out) { return __builtin_mul_overflow(a, b, &out); }

}  // namespace

// Bytes from from_bytes() belong to owned_ and free themselves; only a real mapping needs munmap.
SafeTensorsFile::~SafeTensorsFile() {
    if (mapped_ && base_) munmap(const_cast<unsigned char*>(base_), size_);
}

Result<std::shared_ptr<const SafeTensorsFile>> SafeTensorsFile::open(const std::filesystem::path& path) {
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<SafeTensorsFile> f(new SafeTensorsFile());
    f->path_ = path.string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("opening {}: {}", f->path_, std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("opening {}: not a regular file", f->path_);
    }
    f->size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero. An empty file keeps a null base_, and parse() refuses it by
    // size before reading through the pointer.
    if (f->size_ > 0) {
        void* p = mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            // Saved first because close() may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail("mapping {}: {}", f->path_, std::strerror(e));
        }
        f->base_ = static_cast<const unsigned char*>(p);
        f->mapped_ = true;
    }
    ::close(fd);
    // The mapping outlives the descriptor closed above; from here on the destructor of f unmaps
    // it.
    TRY_CTX(fmt::format("reading {}", f->path_), f->parse());
    return std::shared_ptr<const SafeTensorsFile>(std::move(f));
}

Result<std::shared_ptr<const SafeTensorsFile>> SafeTensorsFile::from_bytes(std::string bytes) {
    std::shared_ptr<SafeTensorsFile> f(new SafeTensorsFile());
    f->path_ = "<memory>";
    f->owned_ = std::move(bytes);
    // Taken after the move, since a short string keeps its characters inside the object and moving
    // it changes their address.
    f->base_ = reinterpret_cast<const unsigned char*>(f->owned_.data());
    f->size_ = f->owned_.size();
    TRY_CTX("reading <memory>", f->parse());
    return std::shared_ptr<const SafeTensorsFile>(std::move(f));
}

Status SafeTensorsFile::parse() {
    if (size_ < 8) return fail("the file is too short for a safetensors header ({} bytes)", size_);
    std::uint64_t header_len = 0;
    // Going from the last byte to the first makes this little-endian on any host: bytes 10 01
    // followed by six zeros (in hex) give 0x0110 = 272.
    for (int i = 7; i >= 0; --i) header_len = header_len << 8 | base_[i];
    // Subtracting from the size, which is at least 8 here, avoids the wrap that adding 8 to a huge
    // header_len could cause.
    if (header_len > size_ - 8)
        return fail("the header claims {} bytes but the file has {} after the length", header_len, size_ - 8);
    std::string_view text(reinterpret_cast<const char*>(base_ + 8), static_cast<std::size_t>(header_len));
    std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
    std::size_t data_size = size_ - data_start;

    // A repeated name would let two entries disagree about one tensor: refuse it.
    std::vector<std::set<std::string>> keys;
    // keys holds one set per open object, so "dtype" may occur in every tensor entry but not twice
    // in the same one. The check must run during parsing, because the finished JSON object no
    // longer shows repeats.
    bool duplicate = false;
    std::string duplicate_name;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (ev == E::object_start) keys.emplace_back();
        else if (ev == E::object_end && !keys.empty()) keys.pop_back();
        else if (ev == E::key && !keys.empty() && parsed.is_string()) {
            if (!keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
                duplicate = true;
                duplicate_name = parsed.get<std::string>();
            }
        }
        // Keeps every value: the callback observes and filters nothing.
        return true;
    };
    // The final false turns off exceptions, so malformed text comes back as a discarded value.
    nlohmann::json header = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    if (header.is_discarded()) return fail("the header is not valid JSON");
    if (duplicate) return fail("the header repeats the key \"{}\"", duplicate_name);
    if (!header.is_object()) return fail("the header is not a JSON object");

    for (auto& [name, value] : header.items()) {
        if (name == "__metadata__") continue;
        if (!value.is_object()) return fail("tensor {}: entry is not an object", name);
        auto dt = value.find("dtype");
        auto sh = value.find("shape");
        auto off = value.find("data_offsets");
        if (dt == value.end() || !dt->is_string()) return fail("tensor {}: missing or invalid dtype", name);
        if (sh == value.end() || !sh->is_array()) return fail("tensor {}: missing or invalid shape", name);
        if (off == value.end() || !off->is_array() || off->size() != 2)
            return fail("tensor {}: missing or invalid data_offsets", name);
        TensorEntry e;
        e.dtype = dt->get<std::string>();
        std::size_t esize = element_size(e.dtype);
        if (esize == 0) return fail("tensor {}: unknown dtype {}", name, e.dtype);
        // Starting at 1 makes an empty shape a scalar with one element; a zero dimension gives
        // zero bytes.
        std::size_t count = 1;
        for (const auto& d : *sh) {
            // The parser stores non-negative integers as unsigned, so -1 and 2.0 both fail here.
            if (!d.is_number_unsigned()) return fail("tensor {}: shape entries must be non-negative integers", name);
            std::size_t v = d.get<std::size_t>();
            if (mul_overflows(count, v, count)) return fail("tensor {}: shape is too large", name);
            e.shape.push_back(v);
        }
        std::size_t bytes = 0;
        if (mul_overflows(count, esize, bytes)) return fail("tensor {}: shape is too large", name);
        const auto& b = (*off)[0];
        const auto& en = (*off)[1];
        if (!b.is_number_unsigned() || !en.is_number_unsigned())
            return fail("tensor {}: data_offsets must be non-negative integers", name);
        std::uint64_t begin = b.get<std::uint64_t>(), end = en.get<std::uint64_t>();
        // Testing begin > end first keeps end - begin from wrapping below.
        if (begin > end || end > data_size)
            return fail("tensor {}: data_offsets [{}, {}] lie outside the {} data bytes", name, begin, end, data_size);
        // The range must match exactly: F16 with shape [2, 3] needs 6 · 2 = 12 bytes. get()
        // depends on this when it reads by shape alone.
        if (end - begin != bytes)
            return fail("tensor {}: {} bytes for shape {} of {} need {}", name, end - begin, shape_text(e.shape),
                        e.dtype, bytes);
        // Header offsets count from the start of the data. A 96-byte header puts that at 104, so
        // an offset of 12 becomes 116.
        e.begin = data_start + static_cast<std::size_t>(begin);
        e.bytes = bytes;
        entries_.emplace(name, std::move(e));
    }
    return {};
}

void SafeTensorsFile::release(std::size_t begin, std::size_t bytes) const {
    if (!mapped_ || bytes == 0) return;
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds inwards so that pages shared with neighbouring tensors stay resident. With 4096-byte
    // pages, begin 5000 and 10000 bytes give first = 8192 and last = 12288, so one page is
    // dropped; a range covering no whole page drops nothing.
    std::size_t first = (begin + page - 1) / page * page, last = (begin + bytes) / page * page;
    if (last > first) madvise(const_cast<unsigned char*>(base_) + first, last - first, MADV_DONTNEED);
}

const TensorEntry* SafeTensorsFile::find(std::string_view name) const {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// ---- WeightStore -------------------------------------------------------------------------

WeightStore::WeightStore(std::shared_ptr<const SafeTensorsFile> file, Device device)
    : file_(std::move(file)), device_(device) {}

Result<WeightStore> WeightStore::open(const std::filesystem::path& path, Device device) {
    auto file = TRY_CTX(fmt::format("mapping {}", path.string()), SafeTensorsFile::open(path));
    return WeightStore(std::move(file), device);
}

// The copy shares the file and leaves this store's prefix alone, so sibling layers can branch from
// one parent.
WeightStore WeightStore::pp(std::string_view segment) const {
    WeightStore s = *this;
    s.prefix_ = full_name(segment);
    return s;
}

std::string WeightStore::full_name(std::string_view name) const {
    // Without a prefix there must be no leading dot, or top-level names would not be found.
    if (prefix_.empty()) return std::string(name);
    return fmt::format("{}.{}", prefix_, name);
}

// A default-constructed store has no file and contains nothing.
bool WeightStore::contains(std::string_view name) const { return file_ && file_->find(full_name(name)); }

Result<Tensor> WeightStore::get(std::string_view name, const Shape& shape) const {
    std::string full = full_name(name);
    const TensorEntry* e = file_ ? file_->find(full) : nullptr;
    if (!e) return tensor_fail("cannot find tensor {}", full);
    // Shapes must be identical; an equal element count is not enough.
    if (e->shape != shape)
        return tensor_fail("shape mismatch for {}, expected {}, got {}", full, shape_text(shape), shape_text(e->shape));
    const unsigned char* src = file_->base() + e->begin;
    std::size_t n = shape_numel(shape);
    if (e->dtype == "F32") {
        // parse() does not require aligned offsets, so a tensor may start at an address where a
        // float cannot be read directly. Those bytes are copied instead.
        if (reinterpret_cast<std::uintptr_t>(src) % alignof(float) == 0)
            return Tensor::borrowed(shape, reinterpret_cast<const float*>(src), file_);
        Tensor t = Tensor::empty(shape);
        std::memcpy(t.data(), src, n * 4);
        return t;
    }
    if (e->dtype == "F16" || e->dtype == "BF16") {
        bool bf = e->dtype == "BF16";
        Tensor t = Tensor::empty(shape);
        float* d = t.data();
        // Converts in chunks of 65536 elements, the count rounded up: n = 100000 gives two, the
        // second ending at n. Chunks write disjoint ranges of d, so their order does not matter.
        parallel_for((n + 65535) / 65536, [&](std::size_t c) {
            std::size_t i1 = std::min(n, (c + 1) * 65536);
            for (std::size_t i = c * 65536; i < i1; ++i) {
                // Assembled from single bytes, low byte first, so src needs no alignment.
                std::uint16_t h = static_cast<std::uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
                d[i] = bf ? bf16_to_f32(h) : f16_to_f32(h);
            }
        });
        // The converted copy is what stays resident, not both.
        file_->release(e->begin, e->bytes);
        return t;
    }
    // Integer, F64 and F8 entries pass parse() but end here.
    return tensor_fail("unsupported element type {} for {}", e->dtype, full);
}

// ---- writer ------------------------------------------------------------------------------

std::string safetensors_bytes(const std::map<std::string, TensorToWrite>& tensors) {
    // ordered_json keeps insertion order, which is the sorted order of the map and also the order
    // of the data.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::string data;
    for (const auto& [name, t] : tensors) {
        std::size_t begin = data.size();
        std::size_t n = shape_numel(t.shape);
        for (std::size_t i = 0; i < n; ++i) {
            // Missing values become zero and surplus ones are ignored, so the byte count always
            // follows the shape, as parse() demands.
            float v = i < t.values.size() ? t.values[i] : 0.0f;
            if (t.dtype == DType::F32) {
                char b[4];
                std::memcpy(b, &v, 4);
                data.append(b, 4);
            } else {
                std::uint16_t h = t.dtype == DType::F16 ? f32_to_f16(v) : f32_to_bf16(v);
                // Low byte first, matching how get() reads it back.
                data.push_back(static_cast<char>(h & 0xff));
                data.push_back(static_cast<char>(h >> 8));
            }
        }
        // begin was taken before this tensor's bytes were appended and data.size() is read after,
        // so consecutive ranges meet without gaps.
        header[name] = {{"dtype", t.dtype == DType::F32 ? "F32" : t.dtype == DType::F16 ? "F16" : "BF16"},
                        {"shape", t.shape},
                        {"data_offsets", {begin, data.size()}}};
    }
    // Trailing spaces are valid JSON whitespace, so they can pad the header. A 61-byte header gets
    // 3, making 8 + 64 = 72, and the data starts on a multiple of 8.
    std::string h = header.dump();
    while ((8 + h.size()) % 8) h.push_back(' ');
    std::string out(8, '\0');
    // Measured after padding, because readers find the data from this length.
    std::uint64_t len = h.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    return out + h + data;
}

Status write_safetensors(const std::filesystem::path& path, const std::map<std::string, TensorToWrite>& tensors) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string bytes = safetensors_bytes(tensors);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    // A failed open, write or final flush leaves the stream in a failed state, so one test after
    // close() covers them all.
    if (!f) return fail("writing {}", path.string());
    return {};
}

}  // namespace quillo::nembra_embed
