/*
 * Reads a version text from a dedicated note section of an ELF file. ReadFileVersion checks the
 * magic, the byte order and the class. ReadFromElf then walks the section header table and finds
 * the note section by its name in the section-name table. VersionFromNotes scans that section for
 * the note with the expected owner and type. Each read is bounded by the file size and a 1 MiB
 * cap, and any mismatch or short read gives nothing.
 */
#include "webupdate/ovraFileVersion.h"

#include <QFile>

#include <cstring>
#include <elf.h>

namespace {

// The note our build writes (cmake/VersionNote.cmake): owner "KeelGuard", type 1, the version
// text as descriptor.
constexpr char kNoteSection[] = ".note.keelguard.version";
constexpr char kNoteOwner[] = "KeelGuard";
constexpr quint32 kNoteType = 1;
// Section tables and notes of real binaries are small; anything larger is not ours.
constexpr quint64 kMaxTableBytes = 1 << 20;

template <class T> bool ReadAt(QFile& file, quint64 offset, T& value)
{
    // Headers are read raw in native byte order, which is why ReadFileVersion rejects files of the
    // other order.
    return file.seek(static_cast<qint64>(offset)) &&
           file.read(reinterpret_cast<char*>(&value), sizeof(T)) == static_cast<qint64>(sizeof(T));
}

QByteArray ReadBytesAt(QFile& file, quint64 offset, quint64 size)
{
    // Oversized requests, ranges past the end of the file and short reads all give an empty array,
    // and callers treat that empty array as failure.
    if (size > kMaxTableBytes || offset + size > static_cast<quint64>(file.size()) ||
        !file.seek(static_cast<qint64>(offset)))
        return QByteArray();
    const QByteArray bytes = file.read(static_cast<qint64>(size));
    return bytes.size() == static_cast<qsizetype>(size) ? bytes : QByteArray();
}

std::optional<QString> VersionFromNotes(const QByteArray& notes)
{
    quint64 at = 0;
    // Note names and descriptors are padded to 4-byte boundaries, so a 10-byte name occupies 12
    // bytes.
    auto align4 = [](quint64 n) { return (n + 3) & ~quint64(3); };
    while (at + 12 <= static_cast<quint64>(notes.size())) {
        quint32 header[3];
        // The three words are, in order, the name size, the descriptor size and the type.
        std::memcpy(header, notes.constData() + at, sizeof(header));
        const quint64 nameAt = at + 12;
        const quint64 descAt = nameAt + align4(header[0]);
        const quint64 next = descAt + align4(header[1]);
        // A descriptor running past the section ends the search. A padded end past the section
        // simply fails the loop test on the next round.
        if (descAt + header[1] > static_cast<quint64>(notes.size()))
            return std::nullopt;
        const QByteArray owner = notes.mid(static_cast<qsizetype>(nameAt), static_cast<qsizetype>(header[0]));
        // sizeof counts the array's terminating NUL, so the owner must match the note's name size
        // exactly, NUL included.
        if (header[2] == kNoteType && owner == QByteArray(kNoteOwner, sizeof(kNoteOwner))) {
            QByteArray text = notes.mid(static_cast<qsizetype>(descAt), static_cast<qsizetype>(header[1]));
            // The descriptor may be NUL-padded, so it is cut at the first NUL and trimmed; a blank
            // text counts as no version.
            const int nul = text.indexOf('\0');
            if (nul >= 0)
                text.truncate(nul);
            const QString version = QString::fromUtf8(text).trimmed();
            if (version.isEmpty())
                return std::nullopt;
            return version;
        }
        at = next;
    }
    return std::nullopt;
}

template <class Ehdr, class Shdr> std::optional<QString> ReadFromElf(QFile& file)
{
    Ehdr header;
    // Entries are copied by sizeof(Shdr), so any other entry size is refused; e_shstrndx must
    // index the table.
    if (!ReadAt(file, 0, header) || header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum)
        return std::nullopt;
    const QByteArray table =
        ReadBytesAt(file, header.e_shoff, static_cast<quint64>(header.e_shnum) * sizeof(Shdr));
    if (table.isEmpty())
        return std::nullopt;
    auto section = [&table](int index) {
        Shdr value;
        std::memcpy(&value, table.constData() + static_cast<size_t>(index) * sizeof(Shdr), sizeof(Shdr));
        return value;
    };
    const Shdr names = section(header.e_shstrndx);
    // An unreadable name table comes back empty, so every sh_name fails the bound check and the
    // result is nothing.
    const QByteArray nameTable = ReadBytesAt(file, names.sh_offset, names.sh_size);
    for (int i = 0; i < header.e_shnum; ++i) {
        const Shdr candidate = section(i);
        if (candidate.sh_type != SHT_NOTE || candidate.sh_name >= static_cast<quint64>(nameTable.size()))
            continue;
        const char* name = nameTable.constData() + candidate.sh_name;
        const size_t room = static_cast<size_t>(nameTable.size()) - candidate.sh_name;
        // The name must end inside the table; otherwise strcmp could read past it.
        if (strnlen(name, room) == room || std::strcmp(name, kNoteSection) != 0)
            continue;
        // The first section with the right name decides the result, even when it holds no usable
        // note.
        return VersionFromNotes(ReadBytesAt(file, candidate.sh_offset, candidate.sh_size));
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> ReadFileVersion(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    unsigned char ident[EI_NIDENT];
    if (file.read(reinterpret_cast<char*>(ident), EI_NIDENT) != EI_NIDENT ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    // Only files of this machine's byte order: ours always are.
    const bool little = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    if (ident[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB))
        return std::nullopt;
    if (ident[EI_CLASS] == ELFCLASS64)
        return ReadFromElf<Elf64_Ehdr, Elf64_Shdr>(file);
    if (ident[EI_CLASS] == ELFCLASS32)
        return ReadFromElf<Elf32_Ehdr, Elf32_Shdr>(file);
    return std::nullopt;
}
