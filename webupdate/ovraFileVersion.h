#pragma once

#include <QString>

#include <optional>

// The "FileVersion" text of a program or library, or nothing when the file has no readable
// version information. Our binaries carry it in an ELF note (cmake/VersionNote.cmake); another
// format can be added here without touching the callers.
std::optional<QString> ReadFileVersion(const QString& path);
