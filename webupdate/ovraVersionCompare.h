#pragma once

#include <QString>

#include <stdexcept>

// Raised when a text that must be a number is not one (a version part such as "1.x.3").
class EConvertError : public std::runtime_error
{
public:
    explicit EConvertError(const QString& message);
    QString Message() const;
};

// Compares two dotted version texts ("1.2.3.4"; "," separates parts where no "." remains).
// At most four parts are read as decimal numbers kept in 16 bits; an empty or missing part
// counts 0. The parts are compared as the two signed 32-bit values (first << 16 | second) and
// (third << 16 | fourth), so "1.2.3" equals "1.2.3.0" and "1.10" is greater than "1.9".
// Returns -1, 0 or 1. Throws EConvertError when a part is not a number.
int CompareVersionStrings(const QString& left, const QString& right);
