/*
 * Reads the build-id of a 64-bit ELF shared object in the machine's byte order and returns it in
 * lower-case hex. elf_build_id checks the file header, walks the program headers and gives note
 * segments to build_id_in, stopping at the first id. An unreadable or unsuitable file is an error;
 * a good file without an id is an empty optional.
 */
#include "main/elf_build_id.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

namespace torvane {

namespace {

// Notes beyond this size are not build-ids worth reading.
constexpr uint64_t MAX_NOTES_BYTES = 64 * 1024;

// Owns the descriptor, so each early return below closes it. A copy would close it twice, hence
// none.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Exactly `size` bytes at `offset`, or false (a short file counts as unreadable).
bool read_at(int fd, void* out, size_t size, uint64_t offset) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        // pread may deliver less than asked, so the loop goes on until all is read; 0 means the
        // file ended first.
        ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

uint64_t aligned(uint64_t n, uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// The build-id among the notes of one PT_NOTE segment, whose entries are padded to `alignment`.
std::optional<std::string> build_id_in(const std::vector<unsigned char>& notes, uint64_t alignment) {
    uint64_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header{};
        std::memcpy(&header, notes.data() + at, sizeof header);
        const uint64_t name_at = at + sizeof header;
        const uint64_t desc_at = name_at + aligned(header.n_namesz, alignment);
        const uint64_t next = desc_at + aligned(header.n_descsz, alignment);
        // Checked before the name or content is touched. The sizes are 32-bit and the sums 64-bit,
        // so they cannot wrap. With padding to 4, a 20-byte id at 0 has its name at 12, its
        // content at 16 and the next note at 36.
        if (desc_at > notes.size() || desc_at + header.n_descsz > notes.size()) return std::nullopt;
        // The four bytes compared include the name's final zero.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes.data() + name_at, "GNU", 4) == 0 && header.n_descsz > 0) {
            static const char* digits = "0123456789abcdef";
            std::string hex;
            for (uint64_t i = 0; i < header.n_descsz; ++i) {
                const unsigned char b = notes[desc_at + i];
                hex += digits[b >> 4];
                hex += digits[b & 0xf];
            }
            return hex;
        }
        at = next;
    }
    return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> elf_build_id(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at this path from blocking the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return Error::from_errno("open", path.string(), errno);
    Elf64_Ehdr elf{};
    // The headers are copied straight into the structs, so class, byte order and entry size have
    // to match them. The read comes first: the other tests need its bytes.
    const bool elf_of_this_kind = read_at(fd.get(), &elf, sizeof elf, 0) &&
                                  std::memcmp(elf.e_ident, ELFMAG, SELFMAG) == 0 &&
                                  elf.e_ident[EI_CLASS] == ELFCLASS64 &&
                                  elf.e_ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB
                                                                                                       : ELFDATA2MSB) &&
                                  elf.e_type == ET_DYN && elf.e_phentsize == sizeof(Elf64_Phdr);
    if (!elf_of_this_kind) return Error("pas une bibliothèque ELF de cette machine");
    for (uint16_t i = 0; i < elf.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(fd.get(), &segment, sizeof segment, elf.e_phoff + uint64_t{i} * sizeof segment)) {
            return Error("en-têtes ELF tronqués");
        }
        // The size cap also bounds the allocation below; a larger segment is skipped, not an
        // error.
        if (segment.p_type != PT_NOTE || segment.p_filesz == 0 || segment.p_filesz > MAX_NOTES_BYTES) continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        if (!read_at(fd.get(), notes.data(), notes.size(), segment.p_offset)) return Error("notes ELF tronquées");
        if (auto id = build_id_in(notes, segment.p_align == 8 ? 8 : 4)) return id;
    }
    return std::optional<std::string>();
}

}  // namespace torvane
